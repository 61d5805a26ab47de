// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "mime/krMailHeader.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// The bars make line boundaries visible. A bar at the end of an expected string stands before the
// empty line that closes the header: {"Subject: Hello there", ""} gives "Subject: Hello there|".
std::string Joined(const TkrStringList& AList) {
  return AList.Join("|");
}

// The header lines of one field added to an empty header.
struct THeader {
  // The one empty line is the end of a header without fields. Parse ties List to these lines, so
  // fields added through List show up here, before that empty line.
  TkrStringList Lines{""};
  TkrMailHeaderFieldList List;
  explicit THeader(int ACharsPerLine = 76, const std::string& ACharSet = "utf-8",
                   TkrEncodeMethod AEncoding = cmNone)
      : List(ACharSet, ACharsPerLine, AEncoding) {
    List.Parse(0, Lines);
  }
  // Every line is a field line or a continuation, and none ends the header early.
  void ExpectWellFormed() const {
    // HeaderEnd() is the index of the closing empty line. An empty entry before it would cut the
    // header short, and a raw CR or LF inside an entry would turn into an extra line once the
    // message is sent. 998 is the longest line mail allows, without its CRLF.
    for (int I = 0; I < List.HeaderEnd(); ++I) {
      EXPECT_FALSE(Lines[I].empty());
      EXPECT_EQ(Lines[I].find_first_of("\r\n"), std::string::npos);
      EXPECT_LE(Lines[I].size(), 998u);
    }
    EXPECT_EQ(Lines[List.HeaderEnd()], "");
  }
};

}  // namespace

TEST(MailHeader, EncodeWord_QEscapesUnderscoreQuestionMarkAndSpace) {
  // The encoding is passed in and out: cmNone lets EncodeWord choose, and it writes its choice
  // back. Plain ASCII leaves it at cmNone, while the accented text below turns it into
  // cmQuotedPrintable.
  TkrEncodeMethod E = cmQuotedPrintable;
  // In Q encoding an underscore means a space, so a real underscore has to become =5F. A question
  // mark would be taken for the word's own delimiter and becomes =3F.
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeWord("a_? b", "iso-8859-1", E), "=?iso-8859-1?Q?a=5F=3F_b?=");
  E = cmNone;
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeWord("plain", "utf-8", E), "plain");
  EXPECT_EQ(E, cmNone);
  E = cmNone;
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeWord("caf\xC3\xA9", "iso-8859-1", E), "=?iso-8859-1?Q?caf=E9?=");
  EXPECT_EQ(E, cmQuotedPrintable);
  E = cmBase64;
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeWord("abc", "utf-8", E), "=?utf-8?B?YWJj?=");
}

TEST(MailHeader, EncodeHeaderText_SplitsLongTextIntoEncodedWords) {
  const std::string Seventy(70, 'a');
  // The wrapper "=?us-ascii?Q?" and "?=" takes 15 of the 67 characters, which leaves 52 for text.
  // The 70 letters therefore need two words, and they are shared out evenly as 35 and 35, not 52
  // and 18. Sixty letters fit on the line and stay plain.
  const std::string Out = TkrMailHeaderFieldList::EncodeHeaderText(Seventy, "us-ascii", cmNone, 67);
  EXPECT_EQ(Out,
            "=?us-ascii?Q?" + std::string(35, 'a') + "?=\r\n=?us-ascii?Q?" + std::string(35, 'a') + "?=");
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText(std::string(60, 'b'), "us-ascii", cmNone, 67),
            std::string(60, 'b'));
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("", "utf-8", cmNone, 67), "");
  // Encoded words know only B and Q, so with UU encoding the text comes back as it is.
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("uu", "utf-8", cmUUEncode, 67), "uu");
}

TEST(MailHeader, EncodeHeaderText_NeverSplitsACharacter) {
  std::string Text;
  // Characters of two and three bytes alternate, so a cut made by byte count alone would often
  // land inside one.
  for (int I = 0; I < 40; ++I) Text += "\xC3\xA9\xE2\x82\xAC";
  // The wrapper "=?utf-8?B?" and "?=" alone takes 12 characters, so the limits up to 7 leave no
  // room for text. The encoder must still move forward and lose nothing.
  for (int Max : {-5, 0, 1, 7, 20, 67}) {
    const std::string Out = TkrMailHeaderFieldList::EncodeHeaderText(Text, "utf-8", cmBase64, Max);
    // The tab stands in for the fold between two lines; white space between adjacent encoded words
    // is dropped on decoding, so it must not appear in the result.
    EXPECT_EQ(TkrMailHeaderFieldList::DecodeHeaderText(StringReplaceAll(Out, "\r\n", "\t"), "utf-8"), Text)
        << Max;
  }
}

TEST(MailHeader, DecodeHeaderText_JoinsAdjacentWordsAndKeepsPlainSpacing) {
  // White space vanishes only between two encoded words and stays next to plain text. Words that
  // are cut off or hold bad base64 stay as written, while an unknown charset or encoding letter
  // still yields the text inside. A language after "*" in the charset is ignored.
  struct {
    std::string Text;
    std::string Expected;
  } Cases[] = {
      {"=?utf-8?Q?a?= =?utf-8?Q?b?=", "ab"},
      {"=?utf-8?Q?a?=\r\n\t=?utf-8?B?Yg==?=", "ab"},
      {"=?utf-8?Q?Hello?= world", "Hello world"},
      {"pre =?iso-8859-1?q?caf=E9_au_lait?= post", "pre caf\xC3\xA9 au lait post"},
      {"=?utf-8?B?YW*j?= rest", "=?utf-8?B?YW*j?= rest"},
      {"=?unknown-cs?Q?abc?=", "abc"},
      {"=?utf-8*en?Q?lang?=", "lang"},
      {"=?utf-8?Q?unterminated", "=?utf-8?Q?unterminated"},
      {"=?broken", "=?broken"},
      {"=?x?Z?zz?=", "zz"},
      {"no words here", "no words here"},
      {"", ""},
  };
  for (const auto& C : Cases)
    EXPECT_EQ(TkrMailHeaderFieldList::DecodeHeaderText(C.Text, "utf-8"), C.Expected) << C.Text;
  // 8-bit text without encoded words is read in the list's charset.
  EXPECT_EQ(TkrMailHeaderFieldList::DecodeHeaderText("caf\xE9", "iso-8859-1"), "caf\xC3\xA9");
}

TEST(MailHeader, AddEncodedField_TextWithLineBreaksBecomesEncodedWords) {
  for (const std::string Subject :
       {"Hi\r\nBcc: victim@example.org", "one\ntwo", "tail\r\n", "x\r\n\r\nbody"}) {
    // Written raw, the text after a line break would become a header line of its own or end the
    // header. Inside encoded words the breaks are mere data, so there is still one field and the
    // subject reads back with its breaks.
    THeader H;
    H.List.AddEncodedField("Subject", Subject);
    H.ExpectWellFormed();
    EXPECT_EQ(H.List.FieldNames().Count(), 1) << Subject;
    EXPECT_EQ(H.List.GetDecodedFieldValue("subject"), Subject);
  }
}

TEST(MailHeader, AddEncodedField_PlainShortSubjectStaysPlain) {
  THeader H;
  H.List.AddEncodedField("Subject", "Hello there");
  // A value of nothing but spaces writes no field at all.
  H.List.AddEncodedField("Empty", "   ");
  EXPECT_EQ(Joined(H.Lines), "Subject: Hello there|");
  const std::string Long = "A rather long subject line that will not fit into the seventy six characters";
  H.List.AddEncodedField("Subject2", Long);
  H.ExpectWellFormed();
  // The first subject takes one line, so a header end above 2 proves that the long one was folded.
  EXPECT_GT(H.List.HeaderEnd(), 2);
  EXPECT_EQ(H.List.GetDecodedFieldValue("subject2"), Long);
}

TEST(MailHeader, SmallCharsPerLineStillWritesTheWords) {
  // "Subject: " is already 9 characters long, so most of these widths leave no room for the value.
  // The width is a goal that gives way; the content must survive.
  for (int Width : {0, 1, 5, 9, 12}) {
    THeader H(Width);
    H.List.AddEncodedField("Subject", "caf\xC3\xA9 subject text");
    H.List.AddEncodedAddress("From", "J\xC3\xB6rg M\xC3\xBCller <jm@example.org>");
    // The field has to exist before parameters are added to it, because they are appended to its
    // lines.
    H.List.AddEncodedField("Content-Type", "text/plain");
    H.List.AddEncodedParameter("Content-Type", "name", "r\xC3\xA9sum\xC3\xA9.txt");
    H.List.AddEncodedParameter("Content-Type", "name*", "r\xC3\xA9sum\xC3\xA9.txt");
    H.ExpectWellFormed();
    EXPECT_EQ(H.List.GetDecodedFieldValue("subject"), "caf\xC3\xA9 subject text") << Width;
    // GetFieldValue returns the unfolded but still encoded value; the parameter is decoded from
    // that string. "name" and "name*" are looked up as separate parameters.
    const std::string V = H.List.GetFieldValue("content-type");
    EXPECT_EQ(H.List.GetDecodedParameterValue(V, "name"), "r\xC3\xA9sum\xC3\xA9.txt") << Width;
    EXPECT_EQ(H.List.GetDecodedParameterValue(V, "name*"), "r\xC3\xA9sum\xC3\xA9.txt") << Width;
  }
}

TEST(MailHeader, AddEncodedAddress_QuotesOrEncodesTheName) {
  // An ASCII name is quoted, but an encoded word is not, since readers do not decode encoded words
  // inside quotes. An address without a name gets no angle brackets, and a blank one writes no
  // field.
  struct {
    std::string Address;
    std::string Expected;
  } Cases[] = {
      {"John Doe <jd@example.org>", "From: \"John Doe\" <jd@example.org>|"},
      {"jd@example.org", "From: jd@example.org|"},
      {"J\xC3\xB6rg <jm@example.org>", "From: =?utf-8?Q?J=C3=B6rg?= <jm@example.org>|"},
      {"   ", ""},
  };
  for (const auto& C : Cases) {
    THeader H;
    H.List.AddEncodedAddress("From", C.Address);
    EXPECT_EQ(Joined(H.Lines), C.Expected);
  }
}

TEST(MailHeader, AddEncodedAddress_LongAddressIsNeverCut) {
  THeader H(40);
  // The address has 62 characters against a width of 40. Folding may separate the name from the
  // address but must not break the address, so its line runs over the width.
  const std::string Email = std::string(50, 'u') + "@example.org";
  H.List.AddEncodedAddress("From", "Some Person <" + Email + ">");
  H.ExpectWellFormed();
  bool Whole = false;
  for (int I = 0; I < H.List.HeaderEnd(); ++I)
    Whole |= H.Lines[I].find("<" + Email + ">") != std::string::npos;
  EXPECT_TRUE(Whole) << Joined(H.Lines);
  TkrEmailAddressItem Item;
  Item.SetFullAddress(H.List.GetDecodedFieldValue("from"));
  EXPECT_EQ(Item.Email(), Email);
  EXPECT_EQ(Item.Name(), "Some Person");
}

TEST(MailHeader, AddEncodedAddressList_OneAddressPerLine) {
  THeader H;
  TkrEmailAddressList List;
  // Commas and semicolons both separate addresses on input; the header is written with commas
  // only.
  List.SetEmailAddresses("a@x.org, B Bee <b@y.org>; c@z.org");
  H.List.AddEncodedAddressList("To", List);
  EXPECT_EQ(Joined(H.Lines), "To: a@x.org,|\t\"B Bee\" <b@y.org>,|\tc@z.org|");
  // Unfolding removes the line break but keeps the tab, and a comma already at the line end is not
  // doubled.
  EXPECT_EQ(H.List.GetFieldValue("to"), "a@x.org,\t\"B Bee\" <b@y.org>,\tc@z.org");
  TkrEmailAddressList Empty;
  H.List.AddEncodedAddressList("Cc", Empty);
  EXPECT_EQ(H.List.GetFieldIndex("cc"), -1);
}

TEST(MailHeader, GetFieldValue_AddsCommasBetweenAddressLinesButNotInSubject) {
  // The first address line lacks its comma, so reading To has to supply one. The Subject line also
  // ends in ">" and gets none, so the field name decides. Only one space after the colon is
  // dropped, which is why the subject keeps a leading space.
  TkrStringList Lines{"To: <a@x.org>", "\t<b@y.org>", "Subject:  spaced >", "\tmore", ""};
  TkrMailHeaderFieldList L("utf-8", 76, cmNone);
  L.Parse(0, Lines);
  EXPECT_EQ(L.GetFieldValue("to"), "<a@x.org>,\t<b@y.org>");
  EXPECT_EQ(L.GetFieldValue("subject"), " spaced >\tmore");
}

TEST(MailHeader, AddEncodedParameter_QuotedOrExtendedOnItsOwnLine) {
  THeader H(76, "iso-8859-1");
  H.List.AddEncodedField("Content-Disposition", "attachment");
  H.List.AddEncodedParameter("Content-Disposition", "filename", "a b.txt");
  H.List.AddEncodedParameter("Content-Disposition", "filename*", "a b.txt");
  // A parameter for a field that is not there is ignored, and so is a blank value; neither leaves
  // a line or a stray semicolon.
  H.List.AddEncodedParameter("Missing", "filename", "x");
  H.List.AddEncodedParameter("Content-Disposition", "empty", "  ");
  EXPECT_EQ(Joined(H.Lines),
            "Content-Disposition: attachment;|\tfilename=\"a b.txt\";|\tfilename*=iso-8859-1''a%20b.txt|");
}

TEST(MailHeader, EncodeExtendedParameter_SectionsAndCharsetPrefix) {
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeExtendedParameter("filename*", "a b.txt", "iso-8859-1", 60),
            "filename*=iso-8859-1''a%20b.txt");
  // Without a charset the prefix with its two apostrophes is left out as well.
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeExtendedParameter("filename*", "plain.txt", "", 60),
            "filename*=plain.txt");
  const std::string Long(40, 'x');
  const std::string Sections =
      TkrMailHeaderFieldList::EncodeExtendedParameter("filename*", Long, "utf-8", 20);
  // "filename*0*=" takes 12 characters and "utf-8''" 7, so a limit of 20 leaves room for a single
  // x. Later sections carry no charset prefix and start with the text at once.
  EXPECT_EQ(Sections.substr(0, 20), "filename*0*=utf-8''x");
  EXPECT_NE(Sections.find(";\r\nfilename*1*=x"), std::string::npos);
}

TEST(MailHeader, ExtendedParameter_ReadsBackThroughEveryForm) {
  // The name holds the delimiters of both forms: semicolon and quotes for the quoted one, percent
  // sign and apostrophe for the extended one.
  const std::string Name = "r\xC3\xA9sum\xC3\xA9, final; \"v2\" 100%'s.txt";
  for (int Width : {30, 76, 200}) {
    THeader H(Width, "utf-8");
    H.List.AddEncodedField("Content-Disposition", "attachment");
    H.List.AddEncodedParameter("Content-Disposition", "filename*", Name);
    H.List.AddEncodedParameter("Content-Disposition", "filename", Name);
    H.ExpectWellFormed();
    const std::string V = H.List.GetFieldValue("content-disposition");
    EXPECT_EQ(H.List.GetDecodedParameterValue(V, "filename*"), Name) << V;
    EXPECT_EQ(H.List.GetDecodedParameterValue(V, "filename"), Name) << V;
    // Writing and reading an extended parameter by its starred name must not switch the list's own
    // mode.
    EXPECT_FALSE(H.List.Rfc2231Mode());
  }
  TkrMailHeaderFieldList L("utf-8", 76, cmNone);
  // Sections 0 and 2 end in "*" and are percent-decoded; section 1 has no star and is taken from
  // its quotes as it is. The charset named in section 0 turns %E9 into an accented e.
  const std::string Mixed = "attachment; name*0*=iso-8859-1'en'caf%E9; name*1=\" au\"; name*2*=%20lait";
  EXPECT_EQ(L.GetDecodedParameterValue(Mixed, "name*"), "caf\xC3\xA9 au lait");
  EXPECT_EQ(L.GetDecodedParameterValue("attachment", "name*"), "");
}

TEST(MailHeader, Rfc2231Encoder_ParsesAndFormatsExtendedValues) {
  TkrRfc2231HeaderEncoder E;
  std::string CharSet, Value, Language;
  // Parsing only splits the value at its apostrophes: %20 is still there afterwards.
  EXPECT_TRUE(E.ParseExtendedValue("utf-8'de'a%20b", CharSet, Value, Language));
  EXPECT_EQ(CharSet + "|" + Language + "|" + Value, "utf-8|de|a%20b");
  // With fewer than two apostrophes the parse fails, the charset and language left from the call
  // above are cleared, and the whole input becomes the value.
  EXPECT_FALSE(E.ParseExtendedValue("only'one", CharSet, Value, Language));
  EXPECT_EQ(CharSet + "|" + Language + "|" + Value, "||only'one");
  EXPECT_EQ(E.DecodeExtendedValue("iso-8859-1''caf%E9"), "caf\xC3\xA9");
  EXPECT_EQ(E.CharSet(), "iso-8859-1");
  // Without a charset prefix the text is not an extended value, so %41 is not decoded.
  EXPECT_EQ(E.DecodeExtendedValue("no-prefix%41"), "no-prefix%41");
  EXPECT_EQ(E.EncodeExtendedValue("a b", "utf-8", "en"), "utf-8'en'a%20b");
  EXPECT_EQ(E.Language(), "en");
  // An empty charset switches off prefix and escaping alike, and the language remembered from the
  // call before is cleared.
  EXPECT_EQ(E.EncodeExtendedValue("a b", "", "en"), "a b");
  EXPECT_EQ(E.Language(), "");
  // The counter is an int because a byte would wrap at 255 and the loop would not end. Percent
  // sign, apostrophe and asterisk are missing from the safe set since the extended syntax uses
  // them itself.
  for (int B = 0; B < 256; ++B) {
    const bool Safe =
        std::isalnum(B) || std::string("!#$&+-.^_`{|}~").find(static_cast<char>(B)) != std::string::npos;
    EXPECT_EQ(E.NeedsEncoding(static_cast<std::uint8_t>(B)), !Safe || B == 0) << B;
  }
}

TEST(MailHeader, GetEncodingByLetterAndExtendedNames) {
  EXPECT_EQ(TkrMailHeaderFieldList::GetEncodingByLetter('b'), cmBase64);
  EXPECT_EQ(TkrMailHeaderFieldList::GetEncodingByLetter('Q'), cmQuotedPrintable);
  EXPECT_EQ(TkrMailHeaderFieldList::GetEncodingByLetter('x'), cmNone);
  EXPECT_TRUE(TkrMailHeaderFieldList::IsExtendedParameter("name*"));
  EXPECT_FALSE(TkrMailHeaderFieldList::IsExtendedParameter("name"));
  EXPECT_FALSE(TkrMailHeaderFieldList::IsExtendedParameter(""));
}

// Without SMTPUTF8 every domain of an address field is written in ACE form and the names stay as
// they would be; with it the addresses keep their UTF-8 form. A name the charset cannot carry is
// encoded in UTF-8 instead of losing its characters.
TEST(MailHeader, AddressFields_AceDomainsUnlessSmtpUtf8) {
  // The literal is split because a hex escape takes in every hex digit that follows, and the "c"
  // of "cher" is one.
  const std::string Idn =
      "b\xC3\xBC"
      "cher.example";
  TkrEmailAddressList List;
  List.Add("user@" + Idn);
  List.Add("\"Smith, Anna\" <anna@" + Idn + ">");
  List.Add("\xD0\x98\xD0\xB2\xD0\xB0\xD0\xBD <ivan@example.org>");
  // ISO-8859-1 can carry the name in From but not the Cyrillic one, so only that one name moves to
  // UTF-8. The comma in the quoted name must not split the address.
  THeader H(76, "iso-8859-1");
  H.List.AddEncodedAddressList("To", List);
  H.List.AddEncodedAddress("From", "J\xC3\xB6rg <j@" + Idn + ">");
  EXPECT_EQ(Joined(H.Lines),
            "To: user@xn--bcher-kva.example,|\t\"Smith, Anna\" <anna@xn--bcher-kva.example>,"
            "|\t=?utf-8?B?0JjQstCw0L0=?= <ivan@example.org>|From: =?iso-8859-1?Q?J=F6rg?= "
            "<j@xn--bcher-kva.example>|");
  H.ExpectWellFormed();

  // A domain that is not even well-formed text is left as it is rather than failing the header.
  THeader Bad;
  // The length is given because the text starts with a NUL, which would otherwise end it. The byte
  // D2 opens a two-byte UTF-8 character, but the letter O cannot complete it.
  EXPECT_NO_THROW(Bad.List.AddEncodedAddress("From", std::string("\0@\xD2O", 4)));
  Bad.ExpectWellFormed();

  THeader U(76, "iso-8859-1");
  // Set before the list is added, since a field's lines are written at the moment it is added.
  U.List.SetSmtpUtf8(true);
  U.List.AddEncodedAddressList("To", List);
  EXPECT_EQ(U.Lines[0], "To: user@" + Idn + ",");
}

// A forced 8-bit header encoding (iso-2022-jp sets one) never leaves 8-bit bytes or escapes raw.
TEST(MailHeader, EncodeHeaderText_Forced8BitWritesOnlyAsciiRaw) {
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("plain text", "iso-2022-jp", cm8Bit, 70), "plain text");
  // The base64 holds the escape that enters the Japanese set, the two characters and the escape
  // back to ASCII, so the word is complete by itself.
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("\xE6\x97\xA5\xE6\x9C\xAC", "iso-2022-jp", cm8Bit, 70),
            "=?iso-2022-jp?B?GyRCRnxLXBsoQg==?=");
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("caf\xC3\xA9", "iso-8859-1", cm8Bit, 70),
            "=?iso-8859-1?Q?caf=E9?=");
  // Shift_JIS second bytes may be "\" or "@": the text is B-encoded, never Q.
  EXPECT_EQ(TkrMailHeaderFieldList::EncodeHeaderText("\xE8\xA1\xA8", "shift_jis", cmNone, 70),
            "=?shift_jis?B?lVw=?=");
}

// Long shapes read whole: every section of a parameter split many thousand times (a quoted one
// with a delimiter inside among them), and every line of a long folded address list.
TEST(MailHeader, LongShapes_ReadWhole) {
  std::string Value = "attachment; size=3; name*0*=utf-8''%C3%A9";
  std::string Want = "\xC3\xA9";
  for (int K = 1; K < 5000; ++K) {
    // Section 2500 is quoted and contains ";x=1": that semicolon must neither end the section nor
    // start a parameter.
    const std::string Piece = K == 2500 ? "\";x=1\"" : "s" + std::to_string(K);
    Value += "; name*" + std::to_string(K) + "=" + Piece;
    Want += K == 2500 ? ";x=1" : Piece;
  }
  TkrMailHeaderFieldList L("utf-8", 76, cmNone);
  EXPECT_EQ(L.GetDecodedParameterValue(Value, "name*"), Want);
  // The sections run from 0 to 4999. Number 5000 is absent, so reading stops there and the text of
  // 5001 is not appended.
  EXPECT_EQ(L.GetDecodedParameterValue(Value + "; name*5001=gap", "name*"), Want)
      << "a gap ends the sections";

  TkrStringList Lines{"To: <a0@x.org>"};
  std::string To = "<a0@x.org>";
  for (int I = 1; I < 20000; ++I) {
    Lines.Add(" <a" + std::to_string(I) + "@x.org> ");
    To += ", <a" + std::to_string(I) + "@x.org> ";
  }
  Lines.Add("");
  L.Parse(0, Lines);
  // The expected text is trimmed because the last line's trailing space is not part of the value.
  EXPECT_EQ(L.GetFieldValue("to"), Trim(To));
}
