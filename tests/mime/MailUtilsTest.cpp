// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "mime/krMailUtils.h"
#include "text/krIdnTranslator.h"

using namespace krinet;

TEST(MailUtils, EmailToAscii_EncodesTheDomainAndNeverTheLocalPart) {
  EXPECT_EQ(EmailToAscii("user@example.com"), "user@example.com");
  // The literal is split because a hex escape takes as many hex digits as follow: the "c" of
  // "cher" would become part of \xBC.
  EXPECT_EQ(EmailToAscii("user@b\xC3\xBC"
                         "cher.de"),
            "user@xn--bcher-kva.de");
  // The quoted local part contains an "@" of its own, so the domain must not be taken from the
  // first one.
  EXPECT_EQ(EmailDomainToAscii("\"a@b\"@b\xC3\xBC"
                               "cher.de"),
            "\"a@b\"@xn--bcher-kva.de");
  EXPECT_EQ(EmailToAscii("no-at-sign-\xC3\xBC"), "no-at-sign-\xC3\xBC");
  // The byte FF cannot occur in UTF-8, so the domain has no translation and the call throws.
  EXPECT_THROW(EmailToAscii("a@\xFF"), EkrIdnError);
  // Another mailbox must never be reached: a non-ASCII local part is an error that names the address.
  const std::string Ivan = "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@example.org";
  try {
    EmailToAscii(Ivan);
    ADD_FAILURE() << "a non-ASCII local part was translated";
  } catch (const EkrIdnError& E) {
    EXPECT_NE(std::string(E.what()).find(Ivan), std::string::npos) << E.what();
    EXPECT_NE(std::string(E.what()).find("SMTPUTF8"), std::string::npos) << E.what();
  }
  // This variant leaves the local part alone and does not throw; the domain is ASCII already, so
  // the address comes back unchanged.
  EXPECT_EQ(EmailDomainToAscii(Ivan), Ivan);
  EXPECT_TRUE(HasNonAsciiLocalPart(Ivan));
  EXPECT_FALSE(
      HasNonAsciiLocalPart("user@b\xC3\xBC"
                           "cher.de"));
}

TEST(MailUtils, GetMimeTypeOf_TakesTheSystemMediaTypes) {
  // The expected types come from this system file, so the test is skipped where it is absent.
  if (!std::filesystem::exists("/etc/mime.types")) GTEST_SKIP() << "the media-types package is not installed";
  const struct {
    const char* Name;
    const char* Type;
  } Cases[] = {
      {.Name = "report.pdf", .Type = "application/pdf"},
      {.Name = "/tmp/dir.x/Photo.JPG", .Type = "image/jpeg"},
      {.Name = "notes.txt", .Type = "text/plain"},
      {.Name = "mail.eml", .Type = "message/rfc822"},
      {.Name = "MAIL.EML", .Type = "message/rfc822"},
      {.Name = "archive.zip", .Type = "application/zip"},
      {.Name = "no-extension", .Type = ""},
      {.Name = "trailing.", .Type = ""},
      {.Name = "file.unknown-ext", .Type = ""},
  };
  // Case is ignored, and a dot in a directory name is not taken for an extension.
  for (const auto& C : Cases) EXPECT_EQ(GetMimeTypeOf(C.Name), C.Type) << C.Name;
}

TEST(MailUtils, GenerateMessageId_IsUniqueAndWellFormed) {
  const std::string A = GenerateMessageId("host.example");
  const std::string B = GenerateMessageId("host.example");
  EXPECT_NE(A, B);
  for (const std::string& Id : {A, B}) {
    // The suffix "@host.example>" has 14 characters, so 30 leaves at least 15 hex digits after
    // "<". It also keeps Id.size() - 14 from wrapping around.
    ASSERT_GE(Id.size(), 30u);
    EXPECT_EQ(Id.front(), '<');
    EXPECT_EQ(Id.substr(Id.size() - 14), "@host.example>");
    EXPECT_EQ(Id.find_first_not_of("0123456789ABCDEF", 1), Id.size() - 14) << Id;
  }
}
