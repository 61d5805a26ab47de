#include <gtest/gtest.h>

#include <string>

#include "mime/krMailUtils.h"
#include "text/krIdnTranslator.h"

TEST(MailUtils, EmailToAscii_EncodesLocalPartAndDomain) {
  EXPECT_EQ(EmailToAscii("user@example.com"), "user@example.com");
  EXPECT_EQ(EmailToAscii("j\xC3\xB6rg@b\xC3\xBC"
                         "cher.de"),
            "xn--jrg-sna@xn--bcher-kva.de");
  EXPECT_EQ(EmailToAscii("no-at-sign-\xC3\xBC"), "no-at-sign-\xC3\xBC");
  EXPECT_THROW(EmailToAscii("a@\xFF"), EkrIdnError);
}

TEST(MailUtils, GenerateMessageId_IsUniqueAndWellFormed) {
  const std::string A = GenerateMessageId("host.example");
  const std::string B = GenerateMessageId("host.example");
  EXPECT_NE(A, B);
  for (const std::string& Id : {A, B}) {
    ASSERT_GE(Id.size(), 30u);
    EXPECT_EQ(Id.front(), '<');
    EXPECT_EQ(Id.substr(Id.size() - 14), "@host.example>");
    EXPECT_EQ(Id.find_first_not_of("0123456789ABCDEF", 1), Id.size() - 14) << Id;
  }
}
