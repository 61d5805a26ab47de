// SPDX-License-Identifier: MIT
// International messages composed by the library and read back by every independent reader at hand:
// Python's email (policy.default), npm mailparser, GMime, maildrop's reformime, ripmime and munpack.
// Each reader must get the exact subject, addresses, text and file name that went in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <map>

#include "mime/InternationalCases.h"
#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"
#include "platform/krCommon.h"
#include "text/krIdnTranslator.h"

using namespace krinet;

using namespace msgtest;
using namespace intltest;

namespace {

class InternationalMail : public ::testing::TestWithParam<TIntlCase> {};

TEST_P(InternationalMail, EveryReaderGetsWhatWentIn) {
  const TIntlCase& C = GetParam();
  TempDir Dir;
  const TkrByteArray Data = CaseData(C);
  std::unique_ptr<TkrMailMessage> M = Compose(C, Dir, Data);
  const TkrStringList& Lines = M->MessageSource();
  const std::string Source = Lines.Text();
  TkrScopeGuard ShowOnFailure([&] {
    if (HasFailure()) std::cerr << "The message:\n" << Source;
  });

  // Without SMTPUTF8 nothing 8-bit may stand in the header, and the declared charset is what the
  // text needed: the chosen one, or UTF-8 when that cannot carry it.
  for (int I = 0; I < Lines.Count() && !Lines[I].empty(); ++I)
    EXPECT_TRUE(TkrIdnTranslator::IsAscii(Lines[I])) << "8-bit header line: " << Lines[I];
  ExpectEveryReaderGets(C, Lines, Data, C.FromEmail, C.ToEmail, Dir);
}

INSTANTIATE_TEST_SUITE_P(Cases, InternationalMail, ::testing::ValuesIn(kIntlCases),
                         [](const auto& AInfo) { return std::string(AInfo.param.Name); });

// An explicit setting keeps the chosen charset for callers who accept replacement characters.
TEST(InternationalMailSettings, KeepCharSet_WritesTheChosenCharSetWithReplacement) {
  TkrMailMessage M;
  M.SetKeepCharSet(true);
  M.BuildMessage("\xD0\x9F\xD1\x80\xD0\xB8", "");
  M.SetSubject("\xD0\x9F\xD1\x80\xD0\xB8");
  const std::string S = M.MessageSource().Text();
  EXPECT_NE(S.find("charset=\"iso-8859-1\""), std::string::npos) << S;
  EXPECT_EQ(S.find("utf-8"), std::string::npos) << S;
  EXPECT_NE(S.find("\r\n???"), std::string::npos) << S;
}

// A local part is never translated: with SMTPUTF8 the address is written as it is, without it the
// message must not go at all, and the error names the address.
TEST(InternationalMailSettings, Utf8LocalPart_NeedsSmtpUtf8AndIsNeverTranslated) {
  const std::string Ivan =
      "\xD0\xB8\xD0\xB2\xD0\xB0\xD0\xBD@\xD0\xBF\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80.org";
  TkrMailMessage M;
  M.SetCharSet("utf-8");
  M.BuildMessage("text", "");
  M.From().SetFullAddress("sender@example.org");
  M.ToList().Add(Ivan);
  M.SetSubject("s");
  EXPECT_TRUE(M.NeedsSmtpUtf8());
  try {
    M.CheckSmtpUtf8(false);
    ADD_FAILURE() << "no error without SMTPUTF8";
  } catch (const EkrIdnError& E) {
    EXPECT_NE(std::string(E.what()).find(Ivan), std::string::npos) << E.what();
  }
  EXPECT_NO_THROW(M.CheckSmtpUtf8(true));
  // Composed for a server without SMTPUTF8 (to be refused by the check above), the local part still
  // stands as it is and only the domain takes its ACE form.
  EXPECT_NE(M.MessageSource().Text().find("To: " + EmailDomainToAscii(Ivan) + "\r\n"), std::string::npos)
      << M.MessageSource().Text();

  M.SetSmtpUtf8(true);
  const std::string S = M.MessageSource().Text();
  EXPECT_NE(S.find("To: " + Ivan + "\r\n"), std::string::npos) << S;

  TempDir Dir;
  const TEmailResult Py = ParseWithEmail(M.MessageSource(), Dir);
  ASSERT_EQ(Py.Status, 0);
  EXPECT_EQ(Py.Headers.at("To"), Ivan);
  if (const std::string Reader = GMimeReader(); !Reader.empty()) {
    const TGMimeResult G = ParseWithGMime(Reader, M.MessageSource(), Dir);
    // GMime's own limitation: it prints every domain in its ACE form.
    EXPECT_EQ(G.Addresses.at("To"), EmailDomainToAscii(Ivan));
  }
  if (MailparserAvailable()) {
    EXPECT_EQ(ParseWithMailparser(M.MessageSource(), Dir).Status, 0);
  }

  // An ASCII local part at an IDN domain needs no SMTPUTF8: the header carries the ACE form.
  TkrMailMessage A;
  A.ToList().Add(
      "user@b\xC3\xBC"
      "cher.example");
  EXPECT_FALSE(A.NeedsSmtpUtf8());
  EXPECT_NO_THROW(A.CheckSmtpUtf8(false));
  A.SetSmtpUtf8(true);
  EXPECT_TRUE(A.NeedsSmtpUtf8()) << "a UTF-8 domain in the header needs SMTPUTF8";
}

// iso-2022-jp header text is B-encoded, each word a complete escape sequence, however it is cut.
TEST(InternationalMailSettings, Iso2022JpSubject_EveryWordIsCompleteAndNothingIsTrimmed) {
  const std::string Japanese = "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE4\xBB\xB6\xE5\x90\x8D";
  std::string Subject;
  for (int I = 0; I < 8; ++I) Subject += Japanese;
  for (const std::string& S : {Japanese, Subject, "ASCII " + Japanese + " tail"}) {
    TkrMailMessage M;
    M.SetCharSet("ISO-2022-JP");
    M.BuildMessage("t", "");
    M.SetSubject(S);
    TkrMailHeaderFieldList H("iso-2022-jp", 76, cmNone);
    H.Parse(0, M.MessageSource());
    const std::string Raw = H.GetFieldValue("Subject");
    EXPECT_EQ(Raw.find('\x1B'), std::string::npos) << Raw;
    EXPECT_NE(Raw.find("=?iso-2022-jp?B?"), std::string::npos) << Raw;
    EXPECT_EQ(TkrMailHeaderFieldList::DecodeHeaderText(Raw, "iso-2022-jp"), S);
    for (int I = 0; I < M.MessageSource().Count(); ++I)
      EXPECT_LE(M.MessageSource()[I].size(), 76u) << M.MessageSource()[I];
  }
}

}  // namespace
