// SPDX-License-Identifier: MIT
// The MIME lists read like every other list: Count(), operator[], range-for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/krEmailAddress.h"
#include "mime/krHeaderFieldList.h"
#include "mime/krMailMessage.h"

using namespace krinet;

TEST(MimeListAccess, EmailAddressList_IndexAndRangeFor) {
  TkrEmailAddressList L;
  L.SetEmailAddresses("Ann <ann@example.com>, bob@example.org");
  ASSERT_EQ(L.Count(), 2);
  EXPECT_EQ(L[0].Email(), "ann@example.com");
  // Compares addresses, not values: the index operator and Items() must reach the same stored
  // item.
  EXPECT_EQ(&L[1], L.Items(1));
  std::vector<std::string> Emails;
  for (const TkrEmailAddressItem& A : L) Emails.push_back(A.Email());
  EXPECT_EQ(Emails, (std::vector<std::string>{"ann@example.com", "bob@example.org"}));
  EXPECT_THROW(L[2], EkrListError);
}

TEST(MimeListAccess, HeaderFieldList_YieldsNameAndUnfoldedValue) {
  // The line that starts with a space continues Subject and the empty line ends the header, so
  // these five lines give two fields.
  TkrStringList Lines{"Subject: one", " two", "X-Tag:  t ", "", "Body: not a field"};
  TkrHeaderFieldList H;
  H.Parse(0, Lines);
  ASSERT_EQ(H.Count(), 2);
  EXPECT_EQ(H[0].Name, "Subject");
  EXPECT_EQ(H[0].Value, H.GetFieldValue(0));
  std::vector<std::string> Names;
  for (const TkrHeaderField& F : H) Names.push_back(F.Name + "=" + F.Value);
  EXPECT_EQ(Names, (std::vector<std::string>{"Subject=" + H.GetFieldValue(0), "X-Tag=t"}));
  EXPECT_THROW(H[2], EkrListError);
  // A list that was never parsed has no lines behind it, yet it must still iterate, as an empty
  // range.
  TkrHeaderFieldList Unbound;
  EXPECT_EQ(Unbound.Count(), 0);
  EXPECT_EQ(Unbound.begin(), Unbound.end());
}

TEST(MimeListAccess, MessageBodies_RangeForVisitsEveryBody) {
  TkrMailMessage M;
  M.Bodies().AddText("plain");
  M.Bodies().AddHtml("<p>html</p>");
  int Seen = 0;
  for (TkrMessageBody& B : M.Bodies()) {
    // Seen doubles as the index, so this checks order and identity at once: the loop yields the
    // stored bodies, not copies.
    EXPECT_EQ(&B, M.Bodies().Items(Seen));
    ++Seen;
  }
  EXPECT_EQ(Seen, 2);
  EXPECT_THROW(M.Bodies()[2], EkrListError);
}
