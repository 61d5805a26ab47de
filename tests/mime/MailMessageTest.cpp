// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <set>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"

using namespace krinet;

using namespace msgtest;

namespace {

// Index of the header line that starts field AName (case ignored), -1 when absent.
int FieldLine(const TkrStringList& ALines, const std::string& AName) {
  // Stops at the empty line that ends the header, so body text that looks like a field is not
  // matched. The colon is part of the compared prefix: "To" becomes "To:", which does not match
  // "Topic: x".
  for (int I = 0; I < ALines.Count() && !ALines[I].empty(); ++I)
    if (StartsText(AName + ":", ALines[I])) return I;
  return -1;
}

// The unfolded value of a header field, "" when absent.
std::string Field(const TkrStringList& ALines, const std::string& AName) {
  // An absent field and a field with an empty value both give "". A test that must tell them apart
  // calls FieldLine and compares with -1.
  int I = FieldLine(ALines, AName);
  if (I < 0) return std::string();
  // Skips the name and its colon: for "From" the value starts at index 5.
  std::string V = Trim(ALines[I].substr(AName.size() + 1));
  // A folded field goes on in lines that start with a blank or a tab. They are trimmed and joined
  // with one blank, so callers compare values without knowing where the composer folded them.
  for (++I; I < ALines.Count() && !ALines[I].empty() && (ALines[I][0] == ' ' || ALines[I][0] == '\t'); ++I)
    V += " " + Trim(ALines[I]);
  return V;
}

// The header ends at the first empty line. Returns that line's index, or -1 when the list has no
// empty line.
int HeaderEndLine(const TkrStringList& ALines) {
  for (int I = 0; I < ALines.Count(); ++I)
    if (ALines[I].empty()) return I;
  return -1;
}

class TRecordingSigner : public TkrMessageSigner {
 public:
  using TkrMessageSigner::TkrMessageSigner;
  void Sign(TkrStringList& AMessage) override {
    ++Calls;
    AMessage.Insert(0, "DKIM-Signature: v=1; test");
  }
  int Calls = 0;
};

}  // namespace

TEST(MailMessage, Construction_HasTheDocumentedDefaults) {
  // Read before the constructor runs, so the message date can be checked against a clock reading
  // on either side of it.
  const TkrDateTime Before = Now();
  TkrMailMessage M;
  EXPECT_EQ(M.Bodies().Count(), 0);
  EXPECT_EQ(M.CharSet(), "iso-8859-1");
  EXPECT_EQ(M.ContentType(), "text/plain");
  EXPECT_EQ(M.Priority(), mpNormal);
  EXPECT_EQ(M.MessageFormat(), mfNone);
  EXPECT_EQ(M.Encoding(), cmNone);
  EXPECT_EQ(M.HeaderEncoding(), cmNone);
  EXPECT_EQ(M.CharsPerLine(), 76);
  EXPECT_FALSE(M.AllowESC());
  EXPECT_FALSE(M.UseHeaderEncodingExtensions());
  EXPECT_EQ(M.ErrorProcessing(), meExtractMaximumData);
  EXPECT_EQ(M.Dkim(), nullptr);
  // One day is 1.0, so 1.0 / 86400 allows one second of slack for rounding at both ends.
  EXPECT_GE(M.Date(), Before - 1.0 / 86400);
  EXPECT_LE(M.Date(), Now() + 1.0 / 86400);
  // The names that map to properties, in their order.
  ASSERT_EQ(M.KnownHeaderFields().Count(), 21);
  // The count of 21 is asserted first, which makes index 20 the last valid one. Checking both ends
  // catches a name added, dropped or moved at either end.
  EXPECT_EQ(M.KnownHeaderFields()[0], "Content-Type");
  EXPECT_EQ(M.KnownHeaderFields()[20], "References");
}

TEST(MailMessage, Setters_NotifyOnlyOnRealChanges) {
  TkrMailMessage M;
  int Count = 0;
  M.OnChanged = [&](TkrObject*) { ++Count; };
  M.SetSubject("a");
  M.SetSubject("a");
  EXPECT_EQ(Count, 1);
  M.SetSubject("A");  // case-sensitive comparison
  EXPECT_EQ(Count, 2);
  // Normal priority and 76 characters are the defaults already in place, so neither call is a
  // change and the count stays at 2.
  M.SetPriority(mpNormal);
  M.SetCharsPerLine(76);
  EXPECT_EQ(Count, 2);
  // Copying setters always notify.
  TkrEmailAddressList L;
  // The list is empty, as is the one it replaces, yet the count rises: list setters do not compare
  // before they copy.
  M.SetToList(L);
  EXPECT_EQ(Count, 3);
  // The string lists report their own changes.
  M.ExtraFields().Add("X-A: 1");
  EXPECT_EQ(Count, 4);

  // Updates nest. The counter goes 1, 2, 1, 0 here, and the two property changes are reported
  // once, when the outer EndUpdate brings it back to 0.
  M.BeginUpdate();
  M.SetSubject("b");
  M.SetMailer("m");
  M.BeginUpdate();
  M.EndUpdate();
  EXPECT_EQ(Count, 4) << "quiet while the outer update is open";
  M.EndUpdate();
  EXPECT_EQ(Count, 5);
  EXPECT_EQ(M.UpdateCount(), 0);
  // An EndUpdate without a matching BeginUpdate. If the counter went to -1, the next BeginUpdate
  // would bring it only to 0 and changes would no longer be held back.
  M.EndUpdate();
  EXPECT_EQ(M.UpdateCount(), 0) << "the counter never goes below 0";
}

TEST(MailMessage, Changed_IsQuietWhileLoadingOrDesigning) {
  TkrMailMessage M;
  int Count = 0;
  M.OnChanged = [&](TkrObject*) { ++Count; };
  // A change made while loading is held back and reported by EndLoading, so Count goes from 0 to 1
  // there and not in the setter.
  M.BeginLoading();
  M.SetSubject("x");
  EXPECT_EQ(Count, 0);
  M.EndLoading();
  EXPECT_EQ(Count, 1) << "one notification after loading";
  // Unlike loading, the designing state is not ended here, and the subject change leaves Count at
  // 1.
  M.SetDesigning(true);
  M.SetSubject("y");
  EXPECT_EQ(Count, 1);
}

TEST(MailMessage, CharSetIso2022Jp_SwitchesTo8BitWithEsc) {
  TkrMailMessage M;
  int Count = 0;
  M.OnChanged = [&](TkrObject*) { ++Count; };
  // One call changes three properties: the name is stored in lower case, the encoding becomes 8
  // bit and ESC is allowed, since ISO-2022-JP switches character sets with escape sequences. The
  // three changes still make one notification.
  M.SetCharSet("ISO-2022-JP");
  EXPECT_EQ(M.CharSet(), "iso-2022-jp");
  EXPECT_EQ(M.Encoding(), cm8Bit);
  EXPECT_TRUE(M.AllowESC());
  EXPECT_EQ(Count, 1);
}

TEST(MailMessage, Clear_KeepsCharSetAndEncodingsButResetsTheRest) {
  TkrMailMessage M;
  M.SetCharSet("utf-8");
  M.SetEncoding(cmBase64);
  M.SetHeaderEncoding(cmQuotedPrintable);
  M.SetCharsPerLine(60);
  M.SetSubject("s");
  M.SetContentType("text/html");
  M.NewsGroups().Add("a.b");
  M.Bodies().AddText("x");
  int Count = 0;
  // Attached after the setup, so the setters above are not counted and the expected 1 belongs to
  // Clear alone.
  M.OnChanged = [&](TkrObject*) { ++Count; };
  M.Clear();
  EXPECT_EQ(Count, 1);
  EXPECT_EQ(M.CharSet(), "utf-8");
  EXPECT_EQ(M.Encoding(), cmBase64);
  EXPECT_EQ(M.HeaderEncoding(), cmQuotedPrintable);
  EXPECT_EQ(M.CharsPerLine(), 60);
  EXPECT_EQ(M.Subject(), "");
  EXPECT_EQ(M.ContentType(), "text/plain");
  EXPECT_EQ(M.NewsGroups().Count(), 0);
  EXPECT_EQ(M.Bodies().Count(), 0);
}

// Walks through the combinations of text, HTML, image and attachment and checks the body tree that
// BuildMessage makes, then the composed lines through a second parser. An attachment without text
// still gets a text body in front of it, and a message with nothing in it has an empty content
// type.
TEST(MailMessage, BuildMessage_GivesEachShape) {
  TempDir Dir;
  const std::string Img = Dir.File("pic.png");
  const std::string Att = Dir.File("data.bin");
  WriteBytes(Img, RandomBytes(300, 1));
  WriteBytes(Att, RandomBytes(500, 2));
  struct TCase {
    const char* Text;
    const char* Html;
    bool Image, Attachment;
    const char* ContentType;
    const char* SubType;
    std::vector<std::string> Bodies;  // class names, nested ones after ">"
  } Cases[] = {
      {"", "", false, false, "", "", {}},
      {"hi", "", false, false, "text/plain", "", {"TkrTextBody"}},
      {"", "<p>hi</p>", false, false, "text/html", "", {"TkrTextBody"}},
      {"hi", "<p>hi</p>", false, false, "multipart/alternative", "", {"TkrTextBody", "TkrTextBody"}},
      {"hi", "", false, true, "multipart/mixed", "", {"TkrTextBody", "TkrAttachmentBody"}},
      {"", "", false, true, "multipart/mixed", "", {"TkrTextBody", "TkrAttachmentBody"}},
      {"hi",
       "<p>hi</p>",
       false,
       true,
       "multipart/mixed",
       "",
       {"TkrMultipartBody>TkrTextBody,TkrTextBody", "TkrAttachmentBody"}},
      {"",
       "<img src=\"PIC\">",
       true,
       false,
       "multipart/related",
       "text/html",
       {"TkrTextBody", "TkrImageBody"}},
      {"hi",
       "<img src=\"PIC\">",
       true,
       false,
       "multipart/related",
       "multipart/alternative",
       {"TkrMultipartBody>TkrTextBody,TkrTextBody", "TkrImageBody"}},
      {"hi",
       "<img src=\"PIC\">",
       true,
       true,
       "multipart/mixed",
       "",
       {"TkrMultipartBody>TkrMultipartBody,TkrImageBody", "TkrAttachmentBody"}},
  };
  for (const TCase& C : Cases) {
    SCOPED_TRACE(std::string(C.Text) + "|" + C.Html + "|" + (C.Image ? "img" : "") +
                 (C.Attachment ? "att" : ""));
    TkrMailMessage M;
    TkrStringList Images, Attachments;
    if (C.Image) Images.Add(Img);
    if (C.Attachment) Attachments.Add(Att);
    // The table holds the placeholder PIC because the path of the image in the temporary directory
    // is known only at run time.
    std::string Html = StringReplaceAll(C.Html, "PIC", Img);
    int Count = 0;
    M.OnChanged = [&](TkrObject*) { ++Count; };
    M.BuildMessage(C.Text, Html, &Images, &Attachments);
    EXPECT_EQ(Count, 1) << "one notification for the whole build";
    EXPECT_EQ(M.ContentType(), C.ContentType);
    EXPECT_EQ(M.ContentSubType(), C.SubType);
    // Asserted, not just expected, because the loop below uses the index of a body to read
    // C.Bodies.
    ASSERT_EQ(M.Bodies().Count(), static_cast<int>(C.Bodies.size()));
    for (int I = 0; I < M.Bodies().Count(); ++I) {
      // "TkrMultipartBody>TkrTextBody,TkrTextBody" splits into the class of the body itself and
      // the comma-separated classes nested in it. An entry without ">" gives one element and has
      // no nested check.
      const auto Spec = Split(C.Bodies[static_cast<std::size_t>(I)], '>');
      TkrMessageBody* B = M.Bodies().Items(I);
      EXPECT_EQ(B->ClassName(), Spec[0]);
      if (Spec.size() > 1) {
        auto* Mp = dynamic_cast<TkrMultipartBody*>(B);
        ASSERT_NE(Mp, nullptr);
        const auto Nested = Split(Spec[1], ',');
        ASSERT_EQ(Mp->Bodies().Count(), static_cast<int>(Nested.size()));
        for (int J = 0; J < Mp->Bodies().Count(); ++J)
          EXPECT_EQ(Mp->Bodies().Items(J)->ClassName(), Nested[static_cast<std::size_t>(J)]);
      }
    }
    if (C.Image) {
      // The image's file name in the HTML became its Content-ID reference.
      ASSERT_EQ(M.Images().size(), 1u);
      const std::string Cid = "cid:" + M.Images()[0]->ContentID();
      bool Found = false;
      // A std::function so that it can call itself. In the last case the HTML lies three levels
      // down: mixed, related, alternative.
      std::function<void(TkrMessageBodies&)> Walk = [&](TkrMessageBodies& L) {
        for (int I = 0; I < L.Count(); ++I) {
          if (auto* T = dynamic_cast<TkrTextBody*>(L.Items(I)); T && T->ContentType() == "text/html") {
            // Both halves matter: the local path must be gone from the HTML, and the cid reference
            // must be there in its place.
            EXPECT_EQ(T->Strings().Text().find(Img), std::string::npos);
            Found = T->Strings().Text().find(Cid) != std::string::npos;
          }
          if (auto* Mp = dynamic_cast<TkrMultipartBody*>(L.Items(I))) Walk(Mp->Bodies());
        }
      };
      Walk(M.Bodies());
      EXPECT_TRUE(Found);
    }
    // Python's email package reads every shape without a defect, with the parts that went in.
    const TEmailResult R = ParseWithEmail(M.MessageSource(), Dir);
    ASSERT_EQ(R.Status, 0);
    EXPECT_TRUE(R.Defects.empty()) << R.Defects.front();
    std::size_t Leaves = 0;
    for (const std::string& B : C.Bodies) {
      const auto Spec = Split(B, '>');
      if (Spec.size() == 1) {
        ++Leaves;
        continue;
      }
      // A multipart inside a multipart is the text and HTML pair, which counts as two leaves. The
      // last case gives 2 + 1 for the nested entry and 1 for the attachment, 4 in total.
      for (const std::string& N : Split(Spec[1], ',')) Leaves += N == "TkrMultipartBody" ? 2 : 1;
    }
    // The empty message has no bodies, but the parser still reports its header and empty content
    // as one leaf, hence the minimum of 1.
    EXPECT_EQ(R.Leaves().size(), std::max<std::size_t>(Leaves, 1));
    if (M.IsMultipart()) {
      EXPECT_EQ(R.Parts[0].ContentType, M.ContentType());
    }
  }
}

TEST(MailMessage, EmptyMessage_ComposesHeaderOnly) {
  TkrMailMessage M;
  M.BuildMessage("", "");
  const TkrStringList& L = M.MessageSource();
  // BuildMessage leaves the content type empty for a message without content, as the first shape
  // above shows. Composing writes text/plain with the default character set instead.
  EXPECT_EQ(Field(L, "Content-Type"), "text/plain; charset=\"iso-8859-1\"");
  EXPECT_EQ(Field(L, "Content-Transfer-Encoding"), "7bit");
  EXPECT_EQ(Field(L, "MIME-Version"), "1.0");
  EXPECT_FALSE(Field(L, "Date").empty());
  EXPECT_EQ(HeaderEndLine(L), L.Count() - 1) << "the empty line ends the message";
}

// With no encoding set, the composer chooses one from the text: short ASCII lines stay 7bit, a
// line of 100 characters or a non-ASCII letter gives quoted-printable, and a tab gives base64.
TEST(MailMessage, SinglePart_TransferEncodingFollowsTheText) {
  const struct {
    std::string Text;
    const char* Cte;
  } Cases[] = {
      {"short ascii lines\r\nand another", "7bit"},
      {std::string(100, 'x'), "quoted-printable"},
      {"caf\xC3\xA9", "quoted-printable"},  // é becomes the byte E9 in iso-8859-1
      {"a\tb", "base64"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Text);
    TkrMailMessage M;
    M.BuildMessage(C.Text, "");
    const TkrStringList& L = M.MessageSource();
    EXPECT_EQ(Field(L, "Content-Transfer-Encoding"), C.Cte);
    // Content-Type must follow MIME-Version directly, whichever transfer encoding was chosen.
    EXPECT_EQ(FieldLine(L, "Content-Type"), FieldLine(L, "MIME-Version") + 1);
  }
}

TEST(MailMessage, ForcedEncoding_AppliesToTheSingleBody) {
  TkrMailMessage M;
  M.SetEncoding(cmBase64);
  M.BuildMessage("plain", "");
  const TkrStringList& L = M.MessageSource();
  EXPECT_EQ(Field(L, "Content-Transfer-Encoding"), "base64");
  // The text's one line keeps its break: "plain\r\n".
  EXPECT_EQ(L[L.Count() - 1], "cGxhaW4NCg==");
}

TEST(MailMessage, SampleMessage_HasTheFieldsInOrder) {
  TkrMailMessage M;
  // The line has 94 characters, long enough to need quoted-printable, which is checked below.
  M.BuildMessage(std::string(90, 'a') + " end", "");
  M.From().SetFullAddress("sender@example.com");
  M.ToList().Add("rcpt@example.com");
  M.SetMessageID("<id@host>");
  M.SetSubject("Hello");
  const TkrStringList& L = M.MessageSource();
  const char* Order[] = {"Message-ID", "From",         "To",           "Subject",
                         "Date",       "MIME-Version", "Content-Type", "Content-Transfer-Encoding"};
  // The place in Order doubles as the expected line number. This holds because these eight fields
  // take one line each; a folded or extra field would shift the ones after it. The empty line then
  // stands at index 8.
  for (std::size_t I = 0; I < std::size(Order); ++I)
    EXPECT_EQ(FieldLine(L, Order[I]), static_cast<int>(I)) << Order[I];
  EXPECT_EQ(Field(L, "Content-Transfer-Encoding"), "quoted-printable");
  EXPECT_EQ(L[8], "");
}

TEST(MailMessage, Multipart_HeaderCarriesBoundaryAndPartsTheirOwnHeaders) {
  TkrMailMessage M;
  M.BuildMessage("text", "<b>html</b>");
  const TkrStringList& L = M.MessageSource();
  // The encoding belongs to the parts. FieldLine looks no further than the message header, so the
  // parts' own fields do not count here.
  EXPECT_EQ(FieldLine(L, "Content-Transfer-Encoding"), -1);
  const std::string Ct = Field(L, "Content-Type");
  EXPECT_EQ(Ct, "multipart/alternative; boundary=\"" + M.Boundary() + "\"");
  // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
  EXPECT_EQ(M.Boundary().rfind("Mark=_", 0), 0u);
  EXPECT_NE(L.IndexOf("This is a multi-part message in MIME format."), -1);
  // Counts the delimiters that open a part. The closing one has two more dashes at its end, so it
  // is not equal and does not count; it is checked as the last line.
  int Parts = 0;
  for (int I = 0; I < L.Count(); ++I)
    if (L[I] == "--" + M.Boundary()) {
      ++Parts;
      EXPECT_TRUE(StartsText("Content-Type: text/", L[I + 1]));
    }
  EXPECT_EQ(Parts, 2);
  EXPECT_EQ(L[L.Count() - 1], "--" + M.Boundary() + "--");
}

TEST(MailMessage, Priority_WritesImportanceAndXPriority) {
  // X-Priority runs against the enum's sense: 5 is low and 1 is high. Normal priority expects ""
  // for both, which is what Field returns for an absent field.
  const struct {
    TkrMessagePriority P;
    const char* Importance;
    const char* XPriority;
  } Cases[] = {{mpLow, "Low", "5"}, {mpNormal, "", ""}, {mpHigh, "High", "1"}};
  for (const auto& C : Cases) {
    TkrMailMessage M;
    M.BuildMessage("x", "");
    M.SetPriority(C.P);
    const TkrStringList& L = M.MessageSource();
    EXPECT_EQ(Field(L, "Importance"), C.Importance);
    EXPECT_EQ(Field(L, "X-Priority"), C.XPriority);
  }
}

TEST(MailMessage, NewsGroups_InsertLinesAfterDate) {
  TkrMailMessage M;
  // Two line breaks make three lines, which is the number expected in the Lines field.
  M.BuildMessage("one\r\ntwo\r\nthree", "");
  M.NewsGroups().Add("comp.a");
  M.NewsGroups().Add("comp.b");
  M.References().Add("<r1@x>");
  M.References().Add("<r2@x>");
  const TkrStringList& L = M.MessageSource();
  // The two lists are joined differently: newsgroups with a comma and no blank, references with a
  // blank.
  EXPECT_EQ(Field(L, "Newsgroups"), "comp.a,comp.b");
  EXPECT_EQ(Field(L, "References"), "<r1@x> <r2@x>");
  const int Date = FieldLine(L, "Date");
  // Needed before the next check: with no Date field the index would be -1, and Date + 1 would
  // read the first header line.
  ASSERT_GE(Date, 0);
  EXPECT_EQ(L[Date + 1], "Lines: 3");
}

// Several fields are not named after their property: the read receipt address goes into
// Disposition-Notification-To, and the mailer into X-Mailer. The Bcc list is written into the
// composed lines too.
TEST(MailMessage, AllHeaderProperties_AreWritten) {
  TkrMailMessage M;
  M.BuildMessage("x", "");
  M.SetInReplyTo("<p@x>");
  M.SetReplyTo("reply@example.com");
  M.CCList().Add("cc@example.com");
  M.BCCList().Add("bcc@example.com");
  M.SetMimeOLE("ole");
  M.SetMailer("mailer 1");
  M.SetReadReceiptTo("rr@example.com");
  M.SetListUnsubscribe("<mailto:u@example.com>");
  M.SetContentDisposition("inline");
  M.ExtraFields().Add("X-Extra: yes");
  const TkrStringList& L = M.MessageSource();
  EXPECT_EQ(Field(L, "In-Reply-To"), "<p@x>");
  EXPECT_EQ(Field(L, "Reply-To"), "reply@example.com");
  EXPECT_EQ(Field(L, "Cc"), "cc@example.com");
  EXPECT_EQ(Field(L, "Bcc"), "bcc@example.com");
  EXPECT_EQ(Field(L, "X-MimeOLE"), "ole");
  EXPECT_EQ(Field(L, "X-Mailer"), "mailer 1");
  EXPECT_EQ(Field(L, "Disposition-Notification-To"), "rr@example.com");
  EXPECT_EQ(Field(L, "List-Unsubscribe"), "<mailto:u@example.com>");
  EXPECT_EQ(Field(L, "Content-Disposition"), "inline");
  EXPECT_EQ(FieldLine(L, "X-Extra"), HeaderEndLine(L) - 1) << "extra fields close the header";
}

TEST(MailMessage, MessageSource_IsCachedUntilAChange) {
  TkrMailMessage M;
  M.BuildMessage("text", "<b>html</b>");
  M.From().SetFullAddress("a@example.com");
  TkrStringList& First = M.MessageSource();
  // A copy, because First refers to the message's own list: comparing that list with itself would
  // prove nothing. The boundary is copied for the same reason, as a new composition replaces it.
  const std::vector<std::string> Copy = First.ToVector();
  const std::string Boundary = M.Boundary();
  // The same address means the second call returned the kept list and did not build another.
  EXPECT_EQ(&M.MessageSource(), &First);
  EXPECT_EQ(M.MessageSource().ToVector(), Copy);
  // The caller may edit the lines in place; they stay as edited.
  First.Insert(0, "X-Mailer: edited");
  EXPECT_EQ(M.MessageSource()[0], "X-Mailer: edited");
  // Editing an address item directly does not notify the message...
  M.From().SetFullAddress("b@example.com");
  EXPECT_EQ(M.MessageSource()[0], "X-Mailer: edited");
  EXPECT_EQ(Field(M.MessageSource(), "From"), "a@example.com");
  // ...a message setter does, and the next composition uses the new sender and a new boundary.
  M.SetSubject("now");
  const TkrStringList& Again = M.MessageSource();
  EXPECT_EQ(Field(Again, "From"), "b@example.com");
  EXPECT_NE(Again[0], "X-Mailer: edited");
  // The new Content-Type line must not contain the old boundary anywhere, which shows that a new
  // one was made.
  EXPECT_EQ(Field(Again, "Content-Type").find(Boundary), std::string::npos);
}

TEST(MailMessage, MissingAttachment_RaisesTheFileErrorAndKeepsNothing) {
  TempDir Dir;
  const std::string Missing = Dir.File("not-there.pdf");
  TkrMailMessage M;
  TkrStringList Att;
  Att.Add(Missing);
  M.BuildMessage("text", "", nullptr, &Att);
  // Item 0 is the text, item 1 the attachment. Its encoding stays open because there is no file
  // content to choose one from.
  EXPECT_EQ(M.Bodies().Items(1)->Encoding(), cmNone) << "adding a missing file does not fail";
  // Written as try and catch, not EXPECT_THROW, because the error text is checked as well: it must
  // name the path that could not be opened.
  try {
    M.MessageSource();
    FAIL() << "composing must fail";
  } catch (const EkrFileStreamError& E) {
    EXPECT_NE(std::string(E.what()).find(Missing), std::string::npos) << E.what();
  }
  // The second call must fail like the first. If the failed attempt had left its lines behind as
  // the cached result, this call would return them without an error.
  EXPECT_THROW(M.MessageSource(), EkrFileStreamError) << "no half-written lines were kept to return";
}

TEST(MailMessage, Compose_FailsAgainUntilTheFileExists) {
  TempDir Dir;
  const std::string Later = Dir.File("later.bin");
  TkrMailMessage M;
  TkrStringList Att;
  Att.Add(Later);
  M.BuildMessage("text", "", nullptr, &Att);
  EXPECT_THROW(M.MessageSource(), EkrFileStreamError);
  // No setter runs between the failure and the next call: the file's appearance alone is enough,
  // so a failed composition must be tried again from the start.
  WriteBytes(Later, RandomBytes(100, 3));
  const TkrStringList& L = M.MessageSource();
  EXPECT_GT(L.Count(), 10);
}

TEST(MailMessage, Dkim_SignsWhileComposingAndIsDroppedWhenFreed) {
  TkrMailMessage M;
  // A plain pointer, since the message does not own its signer and the test deletes it itself to
  // see the message let go of it.
  auto* Signer = new TRecordingSigner;
  M.SetDkim(Signer);
  M.BuildMessage("x", "");
  EXPECT_EQ(M.MessageSource()[0], "DKIM-Signature: v=1; test");
  M.MessageSource();
  EXPECT_EQ(Signer->Calls, 1) << "the cached lines are not signed again";
  delete Signer;
  EXPECT_EQ(M.Dkim(), nullptr);
  // The change forces a new composition. Without it the call could return the cached lines, which
  // were signed while the signer still existed.
  M.SetSubject("again");
  EXPECT_NE(M.MessageSource()[0], "DKIM-Signature: v=1; test");
}

TEST(MailMessage, Dkim_ForgetsAMessageThatGoesFirst) {
  auto Signer = std::make_unique<TRecordingSigner>();
  {
    // The inner scope destroys the message while the signer lives on, the reverse of the order in
    // the test above.
    TkrMailMessage M;
    M.SetDkim(Signer.get());
    M.BuildMessage("x", "");
    EXPECT_EQ(M.MessageSource()[0], "DKIM-Signature: v=1; test");
  }
  // The signer goes on signing the next message; when it goes away it tells that one only (a link
  // left to the first message would be a write to freed memory, which the sanitizer build reports).
  TkrMailMessage Next;
  Next.SetDkim(Signer.get());
  Next.BuildMessage("y", "");
  EXPECT_EQ(Next.MessageSource()[0], "DKIM-Signature: v=1; test");
  // One call for each of the two messages, as each was composed once with the signer set.
  EXPECT_EQ(Signer->Calls, 2);
  Signer.reset();
  EXPECT_EQ(Next.Dkim(), nullptr);
  Next.SetSubject("unsigned now");
  EXPECT_NE(Next.MessageSource()[0], "DKIM-Signature: v=1; test");
}

// Puts line breaks into the subject, an address, the message ID, the mailer, an extra field and a
// file name. The rule is that a value stays within its own field, whatever it contains.
TEST(MailMessage, HeaderValues_NeverBreakIntoNewLines) {
  TempDir Dir;
  const std::string Att = Dir.File("a\r\nBcc: evil@example.com.txt");
  WriteBytes(Att, RandomBytes(64, 4));
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("body", "", nullptr, &Files);
  M.SetSubject("Hi\r\nBcc: evil@example.com");
  M.From().SetFullAddress("Me\nBcc: evil@example.com <me@example.com>");
  M.ToList().Add("x@example.com\r\nBcc: evil@example.com");
  M.SetMessageID("<a@b>\r\nBcc: evil@example.com");
  M.SetMailer("m\nBcc: evil@example.com");
  M.ExtraFields().Add("X-A: 1\r\nBcc: evil@example.com");
  const TkrStringList& L = M.MessageSource();
  for (int I = 0; I < L.Count(); ++I) {
    // The two checks cover different cases: a break left inside one list item, and a value split
    // into a separate item that would then read as a field of its own.
    EXPECT_EQ(L[I].find_first_of("\r\n"), std::string::npos) << I << ": " << L[I];
    EXPECT_FALSE(StartsText("Bcc:", L[I])) << I << ": " << L[I];
  }
  const TEmailResult R = ParseWithEmail(L, Dir);
  ASSERT_EQ(R.Status, 0);
  EXPECT_EQ(R.Headers.count("Bcc"), 0u);
  // The break is removed but the words after it are kept, so the subject loses no text.
  EXPECT_NE(R.Headers.at("Subject").find("Bcc: evil"), std::string::npos) << "kept as text of the subject";
}

TEST(MailMessage, NestedBoundaries_NeverClash) {
  TempDir Dir;
  const std::string Img = Dir.File("p.gif");
  const std::string Att = Dir.File("d.bin");
  WriteBytes(Img, RandomBytes(50, 5));
  WriteBytes(Att, RandomBytes(50, 6));
  TkrStringList Images, Attachments;
  Images.Add(Img);
  Attachments.Add(Att);
  // Three levels of multipart are composed within the same millisecond many times over.
  for (int Round = 0; Round < 200; ++Round) {
    TkrMailMessage M;
    M.BuildMessage("t", "<img src=\"" + Img + "\">", &Images, &Attachments);
    const TkrStringList& L = M.MessageSource();
    // Fresh for each message: boundaries are compared within one message, where a clash would mix
    // up the levels.
    std::set<std::string> Seen;
    for (int I = 0; I < L.Count(); ++I) {
      const std::string& S = L[I];
      const std::size_t P = S.find("boundary=\"");
      if (P == std::string::npos) continue;
      // The text boundary=" is 10 characters long, so the value starts at P + 10 and runs to the
      // next quote; its length is that quote's position minus P minus 10.
      const std::string B = S.substr(P + 10, S.find('"', P + 10) - P - 10);
      // Being different is not enough. If one boundary were "ab" and another "abc", the line
      // "--abc" would also start with "--ab", and a parser that compares beginnings could end the
      // wrong level.
      for (const std::string& Other : Seen)
        ASSERT_FALSE(B.rfind(Other, 0) == 0 || Other.rfind(B, 0) == 0) << B << " vs " << Other;
      Seen.insert(B);
    }
    ASSERT_EQ(Seen.size(), 3u);
  }
}

TEST(MailMessage, LoadHandler_SuppliesDataAndMayRename) {
  TkrMailMessage M;
  int Calls = 0;
  M.OnLoadAttachment = [&](TkrObject*, TkrMessageBody*, std::string& Name, std::unique_ptr<TkrStream>& Data,
                           bool& Handled) {
    ++Calls;
    Name = "renamed.txt";
    auto S = std::make_unique<TkrMemoryStream>();
    S->WriteString("from the handler");
    // Rewinds the stream so that reading begins at the first byte of the text just written.
    S->SetPosition(0);
    Data = std::move(S);
    Handled = true;
  };
  TkrStringList Files;
  // This path does not exist, so composing can succeed only with the data from the handler.
  Files.Add("/nonexistent/original.txt");
  M.BuildMessage("t", "", nullptr, &Files);
  const TkrStringList& L = M.MessageSource();
  auto* A = M.Attachments().at(0);
  EXPECT_EQ(A->FileName(), "renamed.txt");
  // The header names the file the data came from.
  bool NameInHeader = false;
  for (int I = 0; I < L.Count(); ++I) NameInHeader |= L[I].find("renamed.txt") != std::string::npos;
  EXPECT_TRUE(NameInHeader);
  EXPECT_NE(L.IndexOf("from the handler"), -1) << L.Text();
  // Only a lower bound, because the handler may run when the attachment is added and again when
  // the message is composed.
  EXPECT_GE(Calls, 1);
}

TEST(MailMessage, LoadHandler_RenamingToAMissingFileLeavesTheEncodingOpen) {
  TempDir Dir;
  const std::string Missing = Dir.File("renamed-missing.bin");
  TkrMailMessage M;
  // Changes the name but supplies no data and leaves Handled alone, so the content is looked for
  // under the new name.
  M.OnLoadAttachment = [&](TkrObject*, TkrMessageBody*, std::string& Name, std::unique_ptr<TkrStream>&,
                           bool&) { Name = Missing; };
  M.Bodies().AddText("t");
  TkrAttachmentBody* A = nullptr;
  ASSERT_NO_THROW(A = M.Bodies().AddAttachment(Dir.File("original.bin")));
  // The new name is in place before anything is composed, which shows that AddAttachment itself
  // calls the handler.
  EXPECT_EQ(A->FileName(), Missing);
  EXPECT_EQ(A->Encoding(), cmNone);
  try {
    M.MessageSource();
    FAIL() << "composing must fail";
  } catch (const EkrFileStreamError& E) {
    EXPECT_NE(std::string(E.what()).find(Missing), std::string::npos) << E.what();
  }
}

TEST(MailMessage, SeveralBodiesUnderASinglePartType_ComposeAsMultipartMixed) {
  TkrMailMessage M;
  M.Bodies().AddText("one");
  M.Bodies().AddText("two");
  // The property keeps its single-part type. The header line differs from it because two bodies
  // cannot be written under text/plain.
  ASSERT_EQ(M.ContentType(), "text/plain");
  const TkrStringList& L = M.MessageSource();
  EXPECT_EQ(Field(L, "Content-Type"), "multipart/mixed; boundary=\"" + M.Boundary() + "\"");
  TempDir Dir;
  const TEmailResult R = ParseWithEmail(L, Dir);
  ASSERT_EQ(R.Status, 0);
  EXPECT_TRUE(R.Defects.empty()) << R.Defects.front();
  EXPECT_EQ(R.Leaves().size(), 2u);
}

TEST(MailMessage, EncodingProgress_ReachesTheTotal) {
  TempDir Dir;
  const std::string Att = Dir.File("big.bin");
  // The size is 3,145,745 bytes. A line of 76 characters carries 57 bytes, so this makes 55,188
  // full lines and a last one of 29 bytes, or 40 characters.
  const TkrByteArray Data = RandomBytes(3 * 1024 * 1024 + 17, 7);
  WriteBytes(Att, Data);
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("t", "", nullptr, &Files);
  // Starts at -1 so that a first report of 0 passes the comparison with Last.
  std::int64_t Last = -1, Total = 0;
  bool Monotonic = true;
  M.OnEncodingProgress = [&](TkrObject*, TkrMessageBody* B, std::int64_t P, std::int64_t T) {
    // Progress is reported per body, so reports for the text body are skipped; its positions and
    // total would mix with those of the attachment.
    if (dynamic_cast<TkrAttachmentBody*>(B) == nullptr) return;
    Monotonic &= P >= Last;
    Last = P;
    Total = T;
  };
  const TkrStringList& L = M.MessageSource();
  EXPECT_TRUE(Monotonic);
  EXPECT_EQ(Total, static_cast<std::int64_t>(Data.size()));
  EXPECT_EQ(Last, Total);
  // Every base64 line but the last is full.
  const int Close = L.Count() - 1;
  int I = 0;
  while (I < L.Count() && !StartsText("Content-Disposition: attachment", L[I])) ++I;
  // Without this check a missing attachment header would send the next loop past the end of the
  // list.
  ASSERT_LT(I, L.Count());
  while (!L[I].empty()) ++I;
  const int First = I + 1;
  // The bound leaves out the two lines before the closing delimiter, as the short last base64 line
  // is one of them.
  for (int J = First; J < Close - 2; ++J) ASSERT_EQ(L[J].size(), 76u) << J;
}

TEST(MailMessage, GenerateMessageId_IsUniqueWithinTheSameMillisecond) {
  std::set<std::string> Ids;
  // The loop is fast enough for many IDs to share a clock reading. A set drops duplicates, so a
  // size of 1000 means that no two were equal.
  for (int I = 0; I < 1000; ++I) Ids.insert(GenerateMessageId("host.example"));
  EXPECT_EQ(Ids.size(), 1000u);
  const std::string Id = *Ids.begin();
  EXPECT_EQ(Id.front(), '<');
  EXPECT_NE(Id.find("@host.example>"), std::string::npos);
}

TEST(MailMessage, UUencodeFormat_WritesBeginAndEndWithoutMimeFields) {
  TempDir Dir;
  const std::string Att = Dir.File("f.dat");
  WriteBytes(Att, TkrByteArray{'a'});
  TkrMailMessage M;
  TkrStringList Files;
  Files.Add(Att);
  M.BuildMessage("hello", "", nullptr, &Files);
  M.SetMessageFormat(mfUUencode);
  const TkrStringList& L = M.MessageSource();
  EXPECT_EQ(FieldLine(L, "MIME-Version"), -1);
  EXPECT_EQ(FieldLine(L, "Content-Type"), -1);
  const int Begin = L.IndexOf("begin 644 f.dat");
  ASSERT_GT(Begin, 0);
  // "!" is 32 + 1, a line of one byte. The bits of 'a' are 01100001: the first six give 24,
  // written as 56 or "8", and the last two, filled up with zeros, give 16, written as 48 or "0".
  // The "`" on the next line is a length of zero.
  EXPECT_EQ(L[Begin + 1], "!80");
  EXPECT_EQ(L[Begin + 2], "`");
  EXPECT_EQ(L[Begin + 3], "end");
  EXPECT_EQ(L.IndexOf("--" + M.Boundary()), -1);
  const TEmailResult R = ParseWithEmail(L, Dir);
  ASSERT_EQ(R.Status, 0);
  EXPECT_TRUE(R.Defects.empty());
  // Without a Content-Type field the parser takes the whole body as text/plain, so the encoded
  // block is found inside the text.
  EXPECT_NE(R.Text("text/plain").find("begin 644 f.dat"), std::string::npos);
}
