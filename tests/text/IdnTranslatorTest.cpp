// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/krIdnTranslator.h"

using namespace krinet;

namespace {

// Picks the sequence length by range: one byte below 0x80, two below 0x800, three below 0x10000,
// four from there on. The tests write labels as code points and use this to get the UTF-8 text the
// translator takes. Callers pass valid code points, because surrogates are not filtered out here.
std::string Utf8(const std::u32string& AText) {
  std::string R;
  for (char32_t C : AText) {
    if (C < 0x80) {
      R += static_cast<char>(C);
    } else if (C < 0x800) {
      // U+00FC gives 0xC0 | 3 = 0xC3, then 0x80 | 0x3C = 0xBC.
      R += static_cast<char>(0xC0 | (C >> 6));
      R += static_cast<char>(0x80 | (C & 0x3F));
    } else if (C < 0x10000) {
      R += static_cast<char>(0xE0 | (C >> 12));
      R += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      R += static_cast<char>(0x80 | (C & 0x3F));
    } else {
      // The masks keep six bits for each trailing byte, so U+1F600 becomes F0 9F 98 80.
      R += static_cast<char>(0xF0 | (C >> 18));
      R += static_cast<char>(0x80 | ((C >> 12) & 0x3F));
      R += static_cast<char>(0x80 | ((C >> 6) & 0x3F));
      R += static_cast<char>(0x80 | (C & 0x3F));
    }
  }
  return R;
}

}  // namespace

// The sample strings of RFC 3492, section 7.1 (mixed-case annotations are not produced, so the
// expected digits are in lower case).
TEST(IdnTranslator, EncodeLabel_MatchesPublishedSamples) {
  // Expected leaves out the "xn--" prefix, which the loop below puts in front, so a new row must
  // not contain it.
  struct {
    std::u32string Label;
    std::string Expected;
  } Cases[] = {
      {U"\u0644\u064A\u0647\u0645\u0627\u0628\u062A\u0643\u0644\u0645\u0648\u0634\u0639\u0631\u0628\u064A"
       U"\u061F",
       "egbpdaj6bu4bxfgehfvwxn"},
      {U"\u4ED6\u4EEC\u4E3A\u4EC0\u4E48\u4E0D\u8BF4\u4E2D\u6587", "ihqwcrb4cv8a8dqg056pqjye"},
      {U"\u4ED6\u5011\u7232\u4EC0\u9EBD\u4E0D\u8AAA\u4E2D\u6587", "ihqwctvzc91f659drss3x8bo0yb"},
      {U"Pro\u010Dprost\u011Bnemluv\u00ED\u010Desky", "Proprostnemluvesky-uyb24dma41a"},
      {U"\u05DC\u05DE\u05D4\u05D4\u05DD\u05E4\u05E9\u05D5\u05D8\u05DC\u05D0\u05DE\u05D3\u05D1\u05E8\u05D9"
       U"\u05DD\u05E2"
       U"\u05D1\u05E8\u05D9\u05EA",
       "4dbcagdahymbxekheh6e0a7fei0b"},
      {U"\u306A\u305C\u307F\u3093\u306A\u65E5\u672C\u8A9E\u3092\u8A71\u3057\u3066\u304F\u308C\u306A\u3044"
       U"\u306E\u304B",
       "n8jok5ay5dzabd5bym9f0cm5685rrjetr6pdxa"},
      {U"\uC138\uACC4\uC758\uBAA8\uB4E0\uC0AC\uB78C\uB4E4\uC774\uD55C\uAD6D\uC5B4\uB97C\uC774\uD574\uD55C"
       U"\uB2E4\uBA74"
       U"\uC5BC\uB9C8\uB098\uC88B\uC744\uAE4C",
       "989aomsvi5e83db1d2a355cv1e0vak1dwrv93d5xbh15a0dt30a5jpsd879ccm6fea98c"},
      {U"\u043F\u043E\u0447\u0435\u043C\u0443\u0436\u0435\u043E\u043D\u0438\u043D\u0435\u0433\u043E\u0432"
       U"\u043E\u0440"
       U"\u044F\u0442\u043F\u043E\u0440\u0443\u0441\u0441\u043A\u0438",
       "b1abfaaepdrnnbgefbadotcwatmq2g4l"},
      {U"Porqu\u00E9nopuedensimplementehablarenEspa\u00F1ol",
       "PorqunopuedensimplementehablarenEspaol-fmd56a"},
      {U"T\u1EA1isaoh\u1ECDkh\u00F4ngth\u1EC3ch\u1EC9n\u00F3iti\u1EBFngVi\u1EC7t",
       "TisaohkhngthchnitingVit-kjcr8268qyxafd2f1b9g"},
      {U"3\u5E74B\u7D44\u91D1\u516B\u5148\u751F", "3B-ww4c5e180e575a65lsy2b"},
      {U"\u5B89\u5BA4\u5948\u7F8E\u6075-with-SUPER-MONKEYS", "-with-SUPER-MONKEYS-pc58ag80a8qai00g7n9n"},
      {U"Hello-Another-Way-\u305D\u308C\u305E\u308C\u306E\u5834\u6240",
       "Hello-Another-Way--fc4qua05auwb3674vfr0b"},
      {U"\u3072\u3068\u3064\u5C4B\u6839\u306E\u4E0B2", "2-u9tlzr9756bt3uc0v"},
      {U"Maji\u3067Koi\u3059\u308B5\u79D2\u524D", "MajiKoi5-783gue6qz075azm5e"},
      {U"\u30D1\u30D5\u30A3\u30FCde\u30EB\u30F3\u30D0", "de-jg4avhby1noc0d"},
      {U"\u305D\u306E\u30B9\u30D4\u30FC\u30C9\u3067", "d9juau41awczczp"},
      // Beyond the basic plane.
      {U"\U0001F600", "e28h"},
  };
  // Basic characters come first, in their order and case, followed by a hyphen and the digits. A
  // label without basic characters has no such hyphen, as the "e28h" row shows.
  for (const auto& C : Cases) EXPECT_EQ(TkrIdnTranslator::EncodeLabel(Utf8(C.Label)), "xn--" + C.Expected);
  // The all-basic sample is returned as it is, without a prefix.
  EXPECT_EQ(TkrIdnTranslator::EncodeLabel("-> $1.00 <-"), "-> $1.00 <-");
}

// Labels are encoded one by one, so "de" stays plain next to an encoded neighbour. Empty labels
// and a trailing dot must survive, and a plain domain keeps its upper case.
TEST(IdnTranslator, GetAscii_TranslatesLabelByLabel) {
  struct {
    std::string Domain;
    std::string Expected;
  } Cases[] = {
      {"Example.COM", "Example.COM"},
      {"b\xC3\xBC"
       "cher.de",
       "xn--bcher-kva.de"},
      {"b\xC3\xBC"
       "cher.test.",
       "xn--bcher-kva.test."},
      {"\xC3\xBC", "xn--tda"},
      {"a..b", "a..b"},
      {"", ""},
  };
  for (const auto& C : Cases) EXPECT_EQ(TkrIdnTranslator::GetAscii(C.Domain), C.Expected) << C.Domain;
  EXPECT_TRUE(TkrIdnTranslator::IsAscii(""));
  EXPECT_TRUE(TkrIdnTranslator::IsAscii("plain ~text"));
  EXPECT_FALSE(TkrIdnTranslator::IsAscii("\xC3\xBC"));
}

// Both failures raise the same exception type, so the message is what tells them apart.
TEST(IdnTranslator, BadInput_RaisesIdnError) {
  // Text that is not UTF-8 has no code points to encode.
  for (const std::string Bad : {"\xFF", "a\xC3", "\xC0\xAF", "\xED\xA0\x80"}) {
    // The inputs are a byte that cannot start a sequence, a sequence cut short, an overlong form
    // of "/" and an encoded surrogate. FAIL is reached only when nothing was thrown.
    try {
      TkrIdnTranslator::EncodeLabel(Bad);
      FAIL() << "no error";
    } catch (const EkrIdnError& E) {
      EXPECT_STREQ(E.what(), "Bad input value for the IDN translator");
    }
  }
  // A label long enough to run delta past 32 bits.
  std::string Long;
  // Punycode multiplies the jump to the next code point by the number of code points handled plus
  // one. Here that is (0x10FFFF - 0xEA) * 3001 = 3342744877, above the signed 32-bit limit of
  // 2147483647.
  for (int I = 0; I < 3000; ++I) Long += Utf8(U"\u00E9");
  Long += Utf8(U"\U0010FFFF");
  try {
    // The plain label in front shows that an error in a later label also reaches the caller of
    // GetAscii.
    TkrIdnTranslator::GetAscii("ok." + Long);
    FAIL() << "no error";
  } catch (const EkrIdnError& E) {
    EXPECT_STREQ(E.what(), "Input value needs wider integers to translate");
  }
}
