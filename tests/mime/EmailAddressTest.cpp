// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/krEmailAddress.h"

using namespace krinet;

// Checks how mailbox text is split into a display name and an address, how the pair is written
// back as one mailbox, and how a text with several recipients is cut into a list. Table rows run
// through a fresh TkrEmailAddressItem, so no row sees the state of another, and the text streamed
// after a check names the failing row. For a bare address the item leaves the name empty, while
// the free function GetEmailAddressParts returns the address as the name too. The list test passes
// its expected mailboxes through the same item, so it relies on the reading and writing tests
// above it.
TEST(EmailAddress, SetFullAddress_SplitsNameAndAddress) {
  // Broken input still gives a result: a quote without its partner is dropped from the name, a
  // missing closing bracket leaves "Name <" as the name, and text without an address becomes the
  // name.
  struct {
    std::string Text;
    std::string Name;
    std::string Email;
  } Cases[] = {
      {"john@example.com", "", "john@example.com"},
      {"John Doe <john@example.com>", "John Doe", "john@example.com"},
      {"\"Doe, John\" <john@example.com>", "Doe, John", "john@example.com"},
      {"\"John \\\"JD\\\" Doe\" <jd@example.com>", "John \"JD\" Doe", "jd@example.com"},
      {"john@example.com (John Doe)", "John Doe", "john@example.com"},
      {"'John' <j@x.org>", "John", "j@x.org"},
      {"<only@x.org>", "", "only@x.org"},
      {"no address here", "no address here", ""},
      {"", "", ""},
      {"\"unbalanced <a@b.c>", "unbalanced", "a@b.c"},
      {"Name <a@b.c", "Name <", "a@b.c"},
      // With a character outside ASCII a space no longer ends a bare address.
      {"J\xC3\xB6rg j@x.org", "", "J\xC3\xB6rg j@x.org"},
      {"J\xC3\xB6rg <j@x.org>", "J\xC3\xB6rg", "j@x.org"},
  };
  for (const auto& C : Cases) {
    TkrEmailAddressItem Item;
    Item.SetFullAddress(C.Text);
    EXPECT_EQ(Item.Name(), C.Name) << C.Text;
    EXPECT_EQ(Item.Email(), C.Email) << C.Text;
  }
}

TEST(EmailAddress, FullAddress_QuotesNameOnlyWhenNeeded) {
  struct {
    std::string Name;
    std::string Email;
    std::string Expected;
  } Cases[] = {
      {"", "a@b.c", "a@b.c"},
      {"a@b.c", "a@b.c", "a@b.c"},
      {"John", "a@b.c", "John <a@b.c>"},
      {"John Doe", "a@b.c", "\"John Doe\" <a@b.c>"},
      {"John \"JD\" Doe", "a@b.c", "\"John \\\"JD\\\" Doe\" <a@b.c>"},
      {"Say \"hi\"", "a@b.c", "\"Say \\\"hi\\\"\" <a@b.c>"},
      {"back\\slash", "a@b.c", "\"back\\\\slash\" <a@b.c>"},
      {"J.Doe", "a@b.c", "J.Doe <a@b.c>"},
      {"J\xC3\xB6rg", "a@b.c", "J\xC3\xB6rg <a@b.c>"},
      // A comma or other separator would split the mailbox when read back.
      {"Doe,John", "a@b.c", "\"Doe,John\" <a@b.c>"},
      {"x<y>", "a@b.c", "\"x<y>\" <a@b.c>"},
  };
  for (const auto& C : Cases) {
    TkrEmailAddressItem Item;
    Item.SetName(C.Name);
    Item.SetEmail(C.Email);
    EXPECT_EQ(Item.FullAddress(), C.Expected) << C.Name;
    // What is written reads back as the same name and address.
    TkrEmailAddressItem Back;
    Back.SetFullAddress(Item.FullAddress());
    EXPECT_EQ(Back.Email(), C.Email) << C.Name;
    if (C.Name != C.Email) {
      EXPECT_EQ(Back.Name(), C.Name) << C.Name;
    }
  }
}

// A line break kept inside an address would begin a new line once the address is written into a
// command or header, such as the RCPT TO and Bcc in these rows.
TEST(EmailAddress, AddressWithLineBreakIsRefused) {
  for (const std::string Text :
       {"<a@b.c\r\nRCPT TO:x@y.z>", "x <a@b.c\nBcc: v@w.x>", "J\xC3\xB6rg a@b\r\n.c"}) {
    TkrEmailAddressItem Item;
    Item.SetFullAddress(Text);
    EXPECT_EQ(Item.Email().find_first_of("\r\n"), std::string::npos) << Text;
  }
  std::string Name, Email;
  GetEmailAddressParts("<a@b.c\r\nDATA>", Name, Email);
  EXPECT_EQ(Email, "");
}

TEST(EmailAddress, ItemAssignClearAndNotify) {
  TkrEmailAddressList List;
  int Changes = 0;
  List.OnChange = [&](TkrObject*) { ++Changes; };
  TkrEmailAddressItem* Item = List.Add("A <a@x.org>");
  // The counter restarts here so that only the SetName calls below are measured, whatever Add has
  // reported.
  Changes = 0;
  Item->SetName("A");
  EXPECT_EQ(Changes, 0);
  Item->SetName("B");
  EXPECT_EQ(Changes, 1);

  TkrEmailAddressItem Copy;
  // The two spaces differ from what Item holds, so the later check shows that Assign copies name
  // and address but leaves the delimiter alone.
  Copy.SetDelimiter("  ");
  Copy.Assign(Item);
  EXPECT_EQ(Copy.Name(), "B");
  EXPECT_EQ(Copy.Email(), "a@x.org");
  EXPECT_EQ(Copy.Delimiter(), "  ");
  EXPECT_EQ(Copy.GetDisplayName(), "B");
  EXPECT_THROW(Copy.Assign(&List), EkrConvertError);
  Copy.Clear();
  EXPECT_EQ(Copy.FullAddress(), "");
  Copy.SetEmail("e@x.org");
  EXPECT_EQ(Copy.GetDisplayName(), "e@x.org");
}

TEST(EmailAddress, SetEmailAddresses_SplitsOnlyAtSeparatorsOutsideQuotesCommentsAndBrackets) {
  struct {
    std::string Text;
    std::vector<std::string> Expected;
  } Cases[] = {
      {" a@x.org ; b@y.org,  c@z.org ", {"a@x.org", "b@y.org", "c@z.org"}},
      {"", {}},
      {" ,;, ", {}},
      {"\"Doe, John\" <j@x.org>, k@y.org", {"\"Doe, John\" <j@x.org>", "k@y.org"}},
      // An apostrophe inside a name is a letter: neither recipient may be lost to it.
      {"\"O'Neil, Pat\" <p@x.org>", {"\"O'Neil, Pat\" <p@x.org>"}},
      {"O'Brien <ob@x.org>, a@b.org", {"O'Brien <ob@x.org>", "a@b.org"}},
      {"'Ann' <a@x.org>, b@y.org", {"Ann <a@x.org>", "b@y.org"}},
      {"x@y.org (Smith, J), z@w.org", {"\"Smith, J\" <x@y.org>", "z@w.org"}},
      {"a@x.org\r\nb@y.org", {"a@x.org", "b@y.org"}},
      // Obsolete source routes separate their relays with commas inside the brackets.
      {"Ann <@relay.example,@hub.example:ann@example.com>, bob@example.com",
       {"Ann <ann@example.com>", "bob@example.com"}},
      {"Ann <@relay.example;@hub.example:ann@example.com>; <@a.example:c@d.example>",
       {"Ann <ann@example.com>", "c@d.example"}},
  };
  for (const auto& C : Cases) {
    TkrEmailAddressList List;
    // SetEmailAddresses replaces the content: this entry must be gone even for the rows that yield
    // no recipient.
    List.Add("stale@x.org");
    List.SetEmailAddresses(C.Text);
    TkrStringList Out;
    Out.Add("kept");
    // With false the addresses are appended after "kept", hence the one extra entry in the count
    // and the shift by one in the index; true empties Out first.
    List.GetEmailAddresses(Out, false);
    ASSERT_EQ(Out.Count(), static_cast<int>(C.Expected.size()) + 1) << C.Text;
    for (std::size_t I = 0; I < C.Expected.size(); ++I) {
      TkrEmailAddressItem Want;
      Want.SetFullAddress(C.Expected[I]);
      EXPECT_EQ(Out[static_cast<int>(I) + 1], Want.FullAddress()) << C.Text;
    }
    List.GetEmailAddresses(Out, true);
    EXPECT_EQ(Out.Count(), static_cast<int>(C.Expected.size()));
  }
}

TEST(EmailAddress, GetEmailAddressParts_ReportsWhetherNameWasPresent) {
  std::string Name, Email;
  // False means that the text held no separate name.
  EXPECT_FALSE(GetEmailAddressParts("a@x.org", Name, Email));
  EXPECT_EQ(Name, "a@x.org");
  EXPECT_EQ(Email, "a@x.org");
  EXPECT_TRUE(GetEmailAddressParts("Ann Lee <a@x.org>", Name, Email));
  EXPECT_EQ(Name, "Ann Lee");
  EXPECT_EQ(Email, "a@x.org");
}
