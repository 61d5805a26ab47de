// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>

#include "mime/krHeaderFieldList.h"

using namespace krinet;

namespace {

// Unfolding as every other reader does it: only the line breaks are removed.
std::string RfcUnfold(const TkrStringList& ALines, int AFirst, int ALast) {
  // Both bounds are inclusive, matching GetFieldStart and GetFieldEnd. The white space that opens
  // a continuation line stays, since it belongs to the value.
  std::string R;
  for (int I = AFirst; I <= ALast; ++I) R += ALines[I];
  return R;
}

}  // namespace

TEST(HeaderFieldList, Parse_IndexesFieldsUpToTheEmptyLine) {
  TkrStringList Lines{"A: 1", "\t2", "b:3", "", "x: y"};
  TkrHeaderFieldList H;
  // Parse returns the index of the empty line, so "x: y" behind it counts as body and is not found
  // as a field.
  EXPECT_EQ(H.Parse(0, Lines), 3);
  ASSERT_EQ(H.FieldNames().Count(), 2);
  // Names are indexed in lower case and looked up without regard to case, while GetFieldName gives
  // the spelling from the line itself.
  EXPECT_EQ(H.FieldNames()[0], "a");
  EXPECT_EQ(H.GetFieldStart(0), 0);
  EXPECT_EQ(H.GetFieldEnd(0), 1);
  EXPECT_EQ(H.GetFieldStart(H.GetFieldIndex("B")), 2);
  EXPECT_EQ(H.GetFieldName(0), "A");
  EXPECT_EQ(H.GetFieldValue("a"), "1\t2");
  EXPECT_EQ(H.GetFieldIndex("x"), -1);
  // An index out of range gives -1 or an empty string instead of an error.
  EXPECT_EQ(H.GetFieldStart(5), -1);
  EXPECT_EQ(H.GetFieldValue(7), "");
  TkrStringList Copy;
  H.GetFieldLines(0, Copy);
  EXPECT_EQ(Copy.Count(), 2);
}

TEST(HeaderFieldList, GetUnfoldedValue_RemovesOnlyTheLineBreaks) {
  TkrStringList Lines{"Subject: Hello", "\tWorld", "Other: abc", " def", "Third:x", "\t\tdeep"};
  TkrHeaderFieldList H;
  H.Parse(0, Lines);
  EXPECT_EQ(H.GetUnfoldedValue(0), "Hello\tWorld");
  EXPECT_EQ(H.GetUnfoldedValue(1), "abc def");
  EXPECT_EQ(H.GetUnfoldedValue(2), "x\t\tdeep");
}

TEST(HeaderFieldList, AddField_WritesNameValueAndSkipsEmptyValues) {
  TkrStringList Lines{"From: a@b.c", "", "body"};
  TkrHeaderFieldList H;
  // Parse ties the list to Lines: the later calls edit Lines itself, not a copy, so it has to stay
  // alive as long as H is used.
  H.Parse(0, Lines);
  // An empty value writes nothing. A field that should stand without a value goes through
  // AddEmptyField, as "key:" does below.
  H.AddField("Empty", "");
  H.AddField("To", "x@y.z");
  H.AddEmptyField("key");
  H.AddFieldIfAbsent("to", "other@y.z");
  H.AddUnfoldedField("Long", std::string(200, 'w'));
  EXPECT_EQ(Lines.ToVector(), (std::vector<std::string>{"From: a@b.c", "To: x@y.z", "key:",
                                                        "Long: " + std::string(200, 'w'), "", "body"}));
  // The end moved from 1 to 4 with the three added lines, which went in before the empty line so
  // that the body stays behind it.
  EXPECT_EQ(H.HeaderEnd(), 4);
  H.InsertEmptyField(0, "First");
  EXPECT_EQ(Lines[0], "First:");
  H.RemoveField("key");
  H.RemoveField(99);
  EXPECT_EQ(H.GetFieldIndex("key"), -1);
  // One line was inserted and one removed, so the count is back at 6; index 99 removed nothing.
  EXPECT_EQ(Lines.Count(), 6);
}

TEST(HeaderFieldList, InsertLine_FoldsOnlyBeforeSpaces) {
  struct {
    std::string Value;
  } Cases[] = {
      {"<" + std::string(40, 'a') + "@x> <" + std::string(40, 'b') + "@x> <" + std::string(30, 'c') + "@x>"},
      {"word " + std::string(90, 'z') + " tail"},
      {"one \"quoted value with spaces that is long enough to need folding somewhere\" end"},
      {std::string(150, 'q')},
      {"trailing spaces only at the end of a line that is quite long indeed, really     "},
  };
  for (const auto& C : Cases) {
    // The smallest header is just its closing empty line, and the field is inserted in front of
    // it.
    TkrStringList Lines{""};
    TkrHeaderFieldList H;
    H.SetCharsPerLine(40);
    H.Parse(0, Lines);
    H.AddField("References", C.Value);
    const int Last = H.GetFieldEnd(0);
    // Both ways of unfolding give the value back.
    EXPECT_EQ(RfcUnfold(Lines, 0, Last), "References: " + C.Value);
    EXPECT_EQ(H.GetUnfoldedValue(0), C.Value);
    for (int I = 1; I <= Last; ++I) {
      // The space that opens a continuation is the value's own, moved there and not added, which
      // is why simple joining restores the text.
      EXPECT_EQ(Lines[I][0], ' ');
      // A continuation made only of spaces could be taken for the empty line that ends the header;
      // the row with trailing spaces would provoke it.
      EXPECT_NE(Lines[I].find_first_not_of(' '), std::string::npos);
    }
    // A line is only longer than the width when it holds no place to break (outside quotes).
    for (int I = 0; I <= Last; ++I) {
      // "References: " is 12 characters. On later lines only the fold's space is dropped, so Body
      // holds the text in which a break might have been placed.
      const std::string Body = I == 0 ? Lines[0].substr(12) : Lines[I].substr(1);
      bool Breakable = false;
      // Starts at 1 and stops one short of the end so that both neighbours exist. Only a single
      // space between two other characters counts as a place to break; runs of spaces are left
      // out.
      for (std::size_t K = 1; K + 1 < Body.size(); ++K)
        Breakable |= Body[K] == ' ' && Body[K - 1] != ' ' && Body[K + 1] != ' ';
      if (Lines[I].size() > 40 && Body.find('"') == std::string::npos) {
        EXPECT_FALSE(Breakable) << Lines[I];
      }
    }
  }
}

TEST(HeaderFieldList, InsertLine_CutsOnlyBeyondTheLineLimit) {
  TkrStringList Lines{""};
  TkrHeaderFieldList H;
  H.SetCharsPerLine(76);
  H.Parse(0, Lines);
  const std::string Token(2500, 't');
  H.AddField("X-Token", Token);
  // 998 is the longest line RFC 5322 permits without its CR LF. The field has 2509 characters and
  // no space, so it has to be cut inside the word, though the preferred width is 76.
  for (int I = 0; I < H.HeaderEnd(); ++I) EXPECT_LE(Lines[I].size(), 998u);
  EXPECT_GT(H.HeaderEnd(), 1);
  // A word longer than a line cannot survive folding; it reads as every other reader reads it.
  EXPECT_EQ("X-Token: " + H.GetFieldValue("x-token"), RfcUnfold(Lines, 0, H.HeaderEnd() - 1));
}

TEST(HeaderFieldList, InsertLine_LineBreaksInValuesBecomeFolds) {
  TkrStringList Lines{"From: a@b.c", "", "body"};
  TkrHeaderFieldList H;
  H.Parse(0, Lines);
  // Written as it is, this value would add a Bcc field and end the header early. Each run of line
  // breaks turns into one space instead, the double one before "body text" included.
  H.AddField("X-Mailer", "agent\r\nBcc: victim@x.org\r\n\r\nbody text");
  H.AddField("X-Other", "a\nb\rc");
  EXPECT_EQ(H.GetFieldIndex("bcc"), -1);
  EXPECT_EQ(H.FieldNames().Count(), 3);
  EXPECT_EQ(H.GetFieldValue("x-mailer"), "agent Bcc: victim@x.org body text");
  EXPECT_EQ(H.GetFieldValue("x-other"), "a b c");
  // The header still ends at its own empty line, with the old body directly behind it.
  EXPECT_EQ(Lines[H.HeaderEnd()], "");
  EXPECT_EQ(Lines[H.HeaderEnd() + 1], "body");
}

TEST(HeaderFieldList, Parameters_AddedQuotedOnTheLineOrTheNext) {
  TkrStringList Lines{"Content-Type: text/plain", ""};
  TkrHeaderFieldList H;
  H.SetCharsPerLine(76);
  H.Parse(0, Lines);
  H.AddQuotedParameter("Content-Type", "charset", "iso-8859-1");
  EXPECT_EQ(Lines[0], "Content-Type: text/plain; charset=\"iso-8859-1\"");
  // The line already has 46 characters and the new parameter needs 67, which exceeds 76 together.
  // The semicolon therefore stays on the old line and the parameter starts the next one after a
  // tab.
  H.AddQuotedParameter("content-type", "name", std::string(60, 'n'));
  EXPECT_EQ(Lines[0], "Content-Type: text/plain; charset=\"iso-8859-1\";");
  EXPECT_EQ(Lines[1], "\tname=\"" + std::string(60, 'n') + "\"");
  // A quoted empty value is still written, as empty="", whereas AddParameter skips a blank value
  // and does nothing for a field that does not exist.
  H.AddQuotedParameter("Content-Type", "empty", "");
  EXPECT_EQ(H.GetParameterValue(H.GetFieldValue("content-type"), "empty"), "");
  EXPECT_NE(H.GetFieldValue("content-type").find("empty=\"\""), std::string::npos);
  H.AddParameter("Content-Type", "blank", "   ");
  H.AddParameter("Missing", "x", "y");
  EXPECT_EQ(H.GetFieldValue("content-type").find("blank"), std::string::npos);
  H.AddEmptyParameter("Content-Type", "b");
  const std::string V = H.GetFieldValue("content-type");
  EXPECT_EQ(V.substr(V.size() - 4), "; b=");
}

TEST(HeaderFieldList, Parameters_QuotesInsideValueCannotAddParameters) {
  TkrStringList Lines{"Content-Disposition: attachment", ""};
  TkrHeaderFieldList H;
  H.Parse(0, Lines);
  // Unescaped, the quote after x would close the value and turn the rest into a size parameter.
  // The writer escapes it and the reader takes the escape off again.
  H.AddQuotedParameter("Content-Disposition", "filename", "x\"; size=\"1");
  const std::string V = H.GetFieldValue("content-disposition");
  EXPECT_EQ(H.GetParameterValue(V, "filename"), "x\"; size=\"1");
  EXPECT_EQ(H.GetParameterValue(V, "size"), "");
}

// An empty name asks for the main value in front of the first semicolon. "name" must not match the
// tail of "filename" or a piece of quoted text, an = inside a value belongs to the value, and a
// quote that never closes makes the rest of the text the value, quote included.
TEST(HeaderFieldList, GetParameterValue_FindsWholeParameterNames) {
  TkrHeaderFieldList H;
  struct {
    std::string Value;
    std::string Name;
    std::string Expected;
  } Cases[] = {
      {"text/plain; charset=\"utf-8\"", "charset", "utf-8"},
      {"text/plain; charset=\"utf-8\"", "", "text/plain"},
      {"text/plain; CHARSET = utf-8 ; x=1", "charset", "utf-8"},
      {"filename=a; name=b", "name", "b"},
      {"x=ab=; b=2", "b", "2"},
      {"a; boundary=\"x;y,z\"; q=1", "boundary", "x;y,z"},
      {"a; name='single'", "name", "single"},
      {"a; name=\"unclosed; x=1", "name", "\"unclosed; x=1"},
      {"a; other=1", "name", ""},
      {"", "name", ""},
      {"a; namex=1; name", "name", ""},
      {"a; filename=\"x; name=y\"; name=z", "name", "z"},
      {"a; q=\"say \\\"hi\\\"\"", "q", "say \"hi\""},
  };
  for (const auto& C : Cases) EXPECT_EQ(H.GetParameterValue(C.Value, C.Name), C.Expected) << C.Value;
}

TEST(HeaderFieldList, RemoveAndClearParameter_EditTheFieldLines) {
  TkrHeaderFieldList H;
  struct {
    std::string Value;
    std::string Name;
    std::string Removed;
    std::string Cleared;
  } Cases[] = {
      {"text/plain; charset=\"utf-8\"; format=flowed", "charset", "text/plain; format=flowed",
       "text/plain; charset=; format=flowed"},
      {"text/plain; charset=utf-8", "charset", "text/plain", "text/plain; charset="},
      {"text/plain", "charset", "text/plain", "text/plain"},
  };
  for (const auto& C : Cases) {
    std::string V = C.Value;
    // Edits the string in place and takes one semicolon along, so no empty slot remains; a
    // parameter that is absent leaves the text as it was.
    H.RemoveParameter(V, C.Name);
    EXPECT_EQ(V, C.Removed);
    V = C.Value;
    H.ClearParameterValue(V, C.Name);
    EXPECT_EQ(V, C.Cleared);
  }
  TkrStringList Lines{"Content-Type: multipart/mixed;", "\tboundary=\"b1\"; type=x", "Next: 1", ""};
  H.Parse(0, Lines);
  // The parameter sits on the continuation line, so the edit has to cover the whole field and not
  // just its first line.
  H.RemoveFieldParameter("content-type", "boundary");
  EXPECT_EQ(H.GetFieldValue("content-type"), "multipart/mixed; type=x");
  H.ClearFieldParameter(0, "type");
  EXPECT_EQ(H.GetFieldValue("content-type"), "multipart/mixed; type=");
  // The field behind the edited one is still found, so the stored line indexes were kept in step.
  EXPECT_EQ(H.GetFieldValue("next"), "1");
}

TEST(HeaderFieldList, AddEndOfHeader_AddsOneEmptyLine) {
  struct {
    TkrStringList Lines;
    std::vector<std::string> Expected;
  } Cases[] = {
      {{"A: 1"}, {"A: 1", ""}},
      {{"A: 1", ""}, {"A: 1", ""}},
      {{"A: 1", "", "body"}, {"A: 1", "", "body"}},
  };
  // The rows are not const because Parse binds to their Lines and the calls change them.
  for (auto& C : Cases) {
    TkrHeaderFieldList H;
    H.Parse(0, C.Lines);
    H.AddEndOfHeader();
    // The second call finds the empty line in place and adds nothing.
    H.AddEndOfHeader();
    EXPECT_EQ(C.Lines.ToVector(), C.Expected);
  }
  // Without a Parse there are no lines to edit, so these calls do nothing and InsertLine reports 0
  // lines.
  TkrHeaderFieldList Unbound;
  Unbound.AddEndOfHeader();
  Unbound.AddField("A", "b");
  EXPECT_EQ(Unbound.InsertLine(0, "x", true), 0);
}

TEST(HeaderFieldList, Parse_FromAStartIndexForPartHeaders) {
  TkrStringList Lines{"Top: 1", "", "--b", "Content-Type: text/plain", "", "data"};
  TkrHeaderFieldList H;
  // Starts behind the boundary line and returns an index into the whole list, 4, not one relative
  // to the start. "Top" lies before it and stays unknown.
  EXPECT_EQ(H.Parse(3, Lines), 4);
  H.AddField("Content-Transfer-Encoding", "7bit");
  EXPECT_EQ(Lines[4], "Content-Transfer-Encoding: 7bit");
  EXPECT_EQ(Lines[5], "");
  EXPECT_EQ(H.HeaderStart(), 3);
  EXPECT_EQ(H.GetFieldIndex("top"), -1);
}
