// SPDX-License-Identifier: MIT
// The table of international messages and the readers that check them: shared by the message tests
// and the end-to-end test that sends the same table through the test servers.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "mime/MessageOracle.h"
#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"
#include "platform/krSysUtils.h"
#include "text/krIdnTranslator.h"

using namespace krinet;

namespace intltest {

// Defines a table of messages in various scripts and charsets, and checks that independent mail
// readers get back what was put in. A row goes through Compose, which writes its attachment to
// disk and fills a TkrMailMessage; the lines made from that message then go to
// ExpectEveryReaderGets. That function runs Python's email, mailparser, GMime and a set of
// command-line MIME tools on the lines and compares subject, addresses, text and file with the
// row. The parsers defined here turn tagged records into result structs, where Status must be 0
// before the other fields mean anything.
struct TIntlCase {
  const char* Name;
  const char* CharSet;
  const char* FromName;
  const char* FromEmail;
  const char* ToName;
  const char* ToEmail;
  const char* Subject;
  const char* Text;
  const char* FileName;
  const char* FileType;
  // The charset the text is labelled with when it is not CharSet (the chosen one cannot carry it).
  const char* Written = nullptr;
};

// GoogleTest finds this overload through the namespace of the argument and prints the row's name
// where it would otherwise dump the bytes of the struct. It has to stay in the same namespace as
// TIntlCase.
inline void PrintTo(const TIntlCase& C, std::ostream* AOut) {
  *AOut << C.Name;
}

// clang-format off
inline const TIntlCase kIntlCases[] = {
    {.Name = "latin_utf8", .CharSet = "utf-8",
     .FromName = "J\u00f6rg M\u00fcller", .FromEmail = "joerg@example.de",
     .ToName = "B\u00fcchermensch", .ToEmail = "user@b\u00fccher.example",
     .Subject = "Gr\u00fc\u00dfe aus K\u00f6ln \u2013 Stra\u00dfe und \u00c4rger",
     .Text = "Gr\u00fc\u00dfe, J\u00f6rg\r\n\u00c4\u00d6\u00dc \u00e4\u00f6\u00fc \u00df \u00e9\u00e8\u00ea \u00e7\u00f1",
     .FileName = "\u00dcbersicht M\u00e4rz.pdf", .FileType = "application/pdf"},
    {.Name = "latin1", .CharSet = "iso-8859-1",
     .FromName = "Fran\u00e7ois", .FromEmail = "francois@example.fr",
     .ToName = "Ren\u00e9e", .ToEmail = "renee@caf\u00e9.example",
     .Subject = "Caf\u00e9 cr\u00e8me \u00e0 la fran\u00e7aise",
     .Text = "Bonjour \u00e0 tous,\r\nl'\u00e9t\u00e9 est l\u00e0: na\u00efve fa\u00e7ade.",
     .FileName = "r\u00e9sum\u00e9.txt", .FileType = "text/plain"},
    {.Name = "latin2", .CharSet = "iso-8859-2",
     .FromName = "Pawe\u0142", .FromEmail = "pawel@example.pl",
     .ToName = "\u0141ucja", .ToEmail = "lucja@\u0142\u00f3d\u017a.example",
     .Subject = "Za\u017c\u00f3\u0142\u0107 g\u0119\u015bl\u0105 ja\u017a\u0144",
     .Text = "P\u0159\u00edli\u0161 \u017elu\u0165ou\u010dk\u00fd k\u016f\u0148\r\n\u00fap\u011bl \u010f\u00e1belsk\u00e9 \u00f3dy.",
     .FileName = "\u0142\u00f3d\u017a.pdf", .FileType = "application/pdf"},
    {.Name = "latin9", .CharSet = "iso-8859-15",
     .FromName = "\u0152dipe", .FromEmail = "oedipe@example.fr",
     .ToName = "\u0160ime", .ToEmail = "sime@example.hr",
     .Subject = "Prix 10 \u20ac pour l'\u0153uvre",
     .Text = "Le prix est de 10 \u20ac.\r\n\u0152uvre, \u0161, \u017e, \u0178.",
     .FileName = "\u0153uvre \u20ac.txt", .FileType = "text/plain"},
    {.Name = "cyrillic_1251", .CharSet = "windows-1251",
     .FromName = "\u0418\u0432\u0430\u043d \u041f\u0435\u0442\u0440\u043e\u0432", .FromEmail = "ivan@example.ru",
     .ToName = "\u041e\u043b\u044c\u0433\u0430", .ToEmail = "olga@\u043f\u0440\u0438\u043c\u0435\u0440.\u0440\u0444",
     .Subject = "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440! \u041e\u0442\u0447\u0451\u0442 \u0437\u0430 \u043c\u0430\u0440\u0442",
     .Text = "\u0414\u043e\u0431\u0440\u044b\u0439 \u0434\u0435\u043d\u044c!\r\n\u041e\u0442\u0447\u0451\u0442 \u0432\u043e \u0432\u043b\u043e\u0436\u0435\u043d\u0438\u0438.",
     .FileName = "\u043e\u0442\u0447\u0451\u0442.pdf", .FileType = "application/pdf"},
    {.Name = "western_1252", .CharSet = "windows-1252",
     .FromName = "Se\u00f1or L\u00f3pez", .FromEmail = "lopez@example.es",
     .ToName = "Zo\u00eb", .ToEmail = "zoe@example.com",
     .Subject = "\u201cSmart quotes\u201d \u2014 \u20acuro \u2026 \u2122",
     .Text = "\u201cQuoted\u201d \u2013 dash \u2014 ellipsis\u2026\r\n\u20ac 5, \u0160koda, \u017d.",
     .FileName = "pr\u00e9sentation \u2013 final.txt", .FileType = "text/plain"},
    {.Name = "cyrillic_koi8r", .CharSet = "koi8-r",
     .FromName = "\u0421\u0435\u0440\u0433\u0435\u0439", .FromEmail = "sergey@example.ru",
     .ToName = "\u041d\u0430\u0442\u0430\u0448\u0430", .ToEmail = "natasha@example.ru",
     .Subject = "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445 \u043c\u044f\u0433\u043a\u0438\u0445 \u0431\u0443\u043b\u043e\u043a",
     .Text = "\u0421\u044a\u0435\u0448\u044c \u0436\u0435 \u0435\u0449\u0451 \u044d\u0442\u0438\u0445\r\n\u0444\u0440\u0430\u043d\u0446\u0443\u0437\u0441\u043a\u0438\u0445 \u0431\u0443\u043b\u043e\u043a.",
     .FileName = "\u0431\u0443\u043b\u043a\u0438.txt", .FileType = "text/plain"},
    {.Name = "cyrillic_default_charset", .CharSet = "iso-8859-1",
     .FromName = "\u0418\u0432\u0430\u043d", .FromEmail = "ivan@example.ru",
     .ToName = "\u041f\u0451\u0442\u0440", .ToEmail = "petr@example.ru",
     .Subject = "\u041f\u0440\u0438\u0432\u0435\u0442",
     .Text = "\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440",
     .FileName = "\u0444\u0430\u0439\u043b.pdf", .FileType = "application/pdf", .Written = "utf-8"},
    {.Name = "greek_default_charset", .CharSet = "iso-8859-1",
     .FromName = "\u039d\u03af\u03ba\u03bf\u03c2", .FromEmail = "nikos@example.gr",
     .ToName = "\u0395\u03bb\u03ad\u03bd\u03b7", .ToEmail = "eleni@\u03c0\u03b1\u03c1\u03ac\u03b4\u03b5\u03b9\u03b3\u03bc\u03b1.gr",
     .Subject = "\u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 \u03ba\u03cc\u03c3\u03bc\u03b5",
     .Text = "\u039e\u03b5\u03c3\u03ba\u03b5\u03c0\u03ac\u03b6\u03c9 \u03c4\u03ae\u03bd \u03c8\u03c5\u03c7\u03bf\u03c6\u03b8\u03cc\u03c1\u03b1",
     .FileName = "\u03b1\u03c1\u03c7\u03b5\u03af\u03bf.txt", .FileType = "text/plain", .Written = "utf-8"},
    {.Name = "japanese_shift_jis", .CharSet = "shift_jis",
     .FromName = "\u5c71\u7530\u592a\u90ce", .FromEmail = "taro@example.jp",
     .ToName = "\u9234\u6728", .ToEmail = "suzuki@\u4f8b\u3048.jp",
     .Subject = "\u4f1a\u8b70\u306e\u304a\u77e5\u3089\u305b\uff08\u8868\u30fb\u80fd\u30fb\u5f8c\uff09",
     .Text = "\u3053\u3093\u306b\u3061\u306f\u3002\r\n\u8868\u3068\u80fd\u3068\u30bd\u306e\u5b57\u3002",
     .FileName = "\u5831\u544a\u66f8.pdf", .FileType = "application/pdf"},
    {.Name = "japanese_euc_jp", .CharSet = "euc-jp",
     .FromName = "\u4f50\u85e4", .FromEmail = "sato@example.jp",
     .ToName = "\u9ad8\u6a4b", .ToEmail = "takahashi@example.jp",
     .Subject = "\u65e5\u672c\u8a9e\u306e\u4ef6\u540d\u3067\u3059",
     .Text = "\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3067\u3059\u3002",
     .FileName = "\u8cc7\u6599.txt", .FileType = "text/plain"},
    {.Name = "japanese_iso_2022_jp", .CharSet = "iso-2022-jp",
     .FromName = "\u7530\u4e2d", .FromEmail = "tanaka@example.jp",
     .ToName = "\u4e2d\u6751", .ToEmail = "nakamura@example.jp",
     .Subject = "\u4eca\u65e5\u306e\u4f1a\u8b70\u306b\u3064\u3044\u3066\u306e\u3054\u9023\u7d61\u3068\u8cc7\u6599\u306e\u304a\u9001\u308a\u3067\u3059\u3002\u3088\u308d\u3057\u304f\u304a\u9858\u3044\u3057\u307e\u3059",
     .Text = "\u304a\u75b2\u308c\u69d8\u3067\u3059\u3002\r\n\u8cc7\u6599\u3092\u304a\u9001\u308a\u3057\u307e\u3059\u3002",
     .FileName = "\u4f1a\u8b70\u8cc7\u6599.pdf", .FileType = "application/pdf"},
    {.Name = "chinese_gb2312", .CharSet = "gb2312",
     .FromName = "\u738b\u4f1f", .FromEmail = "wang@example.cn",
     .ToName = "\u674e\u5a1c", .ToEmail = "li@\u4f8b\u5b50.\u4e2d\u56fd",
     .Subject = "\u4f60\u597d\uff0c\u4e16\u754c\uff01\u4f1a\u8bae\u901a\u77e5",
     .Text = "\u4f60\u597d\uff01\r\n\u8fd9\u662f\u4e00\u5c01\u6d4b\u8bd5\u90ae\u4ef6\u3002",
     .FileName = "\u6587\u4ef6.txt", .FileType = "text/plain"},
    {.Name = "chinese_big5", .CharSet = "big5",
     .FromName = "\u9673\u5927\u6587", .FromEmail = "chen@example.tw",
     .ToName = "\u6797\u5c0f\u83ef", .ToEmail = "lin@example.tw",
     .Subject = "\u7e41\u9ad4\u4e2d\u6587\u6e2c\u8a66\u4fe1\u4ef6",
     .Text = "\u9019\u662f\u7e41\u9ad4\u4e2d\u6587\u3002\r\n\u8a31\u529f\u84cb\u3002",
     .FileName = "\u5831\u544a.pdf", .FileType = "application/pdf"},
    {.Name = "emoji_utf8", .CharSet = "utf-8",
     .FromName = "Party \U0001F389 Team", .FromEmail = "party@example.com",
     .ToName = "Friend \U0001F600", .ToEmail = "friend@example.com",
     .Subject = "Party \U0001F389 time \U0001F600 with \U0001F468\u200D\U0001F469\u200D\U0001F467 family",
     .Text = "See you there \U0001F44B\r\n\U0001F382 cake \u2764\uFE0F",
     .FileName = "\U0001F389 invite.png", .FileType = "image/png"},
    {.Name = "rtl_hebrew_arabic", .CharSet = "utf-8",
     .FromName = "\u05d3\u05d5\u05d3 \u05db\u05d4\u05df", .FromEmail = "david@example.co.il",
     .ToName = "\u0645\u062d\u0645\u062f", .ToEmail = "mohamed@\u0645\u062b\u0627\u0644.example",
     .Subject = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd \u2014 \u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645",
     .Text = "\u05e9\u05dc\u05d5\u05dd \u05e2\u05d5\u05dc\u05dd\r\n\u0645\u0631\u062d\u0628\u0627 \u0628\u0627\u0644\u0639\u0627\u0644\u0645 123",
     .FileName = "\u05de\u05e1\u05de\u05da.pdf", .FileType = "application/pdf"},
};
// clang-format on

inline TkrByteArray CaseData(const TIntlCase& C) {
  // The case name makes the data differ from row to row, so a file left over from another case
  // cannot pass for this one.
  std::string Data = std::string("data of ") + C.Name + "\n";
  // Appended as a single character, because a zero inside a string literal would end the append
  // there. The zero and the bytes after it show whether a reader treats the file as text: FE and
  // FF never occur in UTF-8.
  Data += '\0';
  Data += "\x01\xFE\xFF";
  return TkrByteArray(Data.begin(), Data.end());
}

inline std::string WrittenCharSet(const TIntlCase& C) {
  // The Greek row asks for iso-8859-1, which has no Greek letters, and names utf-8 in Written; the
  // latin1 row leaves Written null and keeps its own charset.
  return C.Written ? C.Written : C.CharSet;
}

// The message of a case: text, one attachment, sender, one recipient and the subject.
inline std::unique_ptr<TkrMailMessage> Compose(const TIntlCase& C, const msgtest::TempDir& ADir,
                                               const TkrByteArray& AData) {
  auto M = std::make_unique<TkrMailMessage>();
  // This is the charset asked for, not always the one that ends up in the message; WrittenCharSet
  // tells which label to expect.
  M->SetCharSet(C.CharSet);
  // The message receives only a path, so the attachment's name has to come from the name on disk.
  // The directory must therefore accept names outside ASCII, encoded as UTF-8.
  const std::string Path = ADir.File(C.FileName);
  // The file belongs to the caller's directory, so it is still there after this function has
  // returned the message.
  msgtest::WriteBytes(Path, AData);
  TkrStringList Attachments;
  Attachments.Add(Path);
  M->BuildMessage(C.Text, "", nullptr, &Attachments);
  M->From().SetName(C.FromName);
  M->From().SetEmail(C.FromEmail);
  // The list creates the item and hands out a pointer to it, so nothing is deleted here.
  TkrEmailAddressItem* To = M->ToList().Add();
  To->SetName(C.ToName);
  To->SetEmail(C.ToEmail);
  M->SetSubject(C.Subject);
  return M;
}

// The address as the header carries it: the display name, and the domain in ACE form.
inline std::string ExpectedAddress(const std::string& AName, const std::string& AEmail) {
  return AName + " <" + EmailDomainToAscii(AEmail) + ">";
}

inline std::string MailparserAddress(const std::string& AName, const std::string& AEmail) {
  // Mailparser's text form puts the name in double quotes. Nothing inside the name is escaped
  // here, so this fits names that contain no quote or backslash themselves.
  return "\"" + AName + "\" <" + EmailDomainToAscii(AEmail) + ">";
}

inline std::string GMimeAddress(const std::string& AName, const std::string& AEmail) {
  // The result equals that of ExpectedAddress. If GMime's way of printing an address differs one
  // day, the change belongs here and leaves the comparison with Python's email untouched.
  return AName + " <" + EmailDomainToAscii(AEmail) + ">";
}

// GMime's reader, built once per test program; empty when GMime is not installed.
inline std::string GMimeReader() {
  // A static local is initialized once, even with several threads, so the compiler runs at most
  // once. A failure is remembered too, as the empty string, and is not tried again.
  static const std::string Reader = [] {
    // Starts as a failure, so a run that never sets it is not mistaken for success.
    int Status = -1;
    msgtest::Run("pkg-config --exists gmime-3.0", Status);
    if (Status != 0) return std::string();
    // Static as well, because the built program has to remain on disk after this lambda returns; a
    // plain local directory would end its life right here.
    static msgtest::TempDir Dir;
    const std::string Path = Dir.File("gmime_reader");
    // pkg-config supplies the compiler and linker flags inside the command. The compiler's
    // messages are sent into the output of Run, which is dropped, so a failed build shows only in
    // Status.
    msgtest::Run("cc -o " + Path + " " + msgtest::OracleDir() +
                     "/gmime_reader.c $(pkg-config --cflags --libs gmime-3.0) 2>&1",
                 Status);
    return Status == 0 ? Path : std::string();
  }();
  return Reader;
}

// Addresses is keyed by the header's name, such as "From". Texts and Files are lists so that the
// caller can check that there is exactly one of each and notice a part that was counted twice.
struct TGMimeResult {
  int Status = -1;
  std::string Subject;
  std::map<std::string, std::string> Addresses;
  std::vector<std::string> Texts;
  std::vector<std::pair<std::string, std::string>> Files;  // name, content type
};

inline TGMimeResult ParseWithGMime(const std::string& AReader, const TkrStringList& ALines,
                                   const msgtest::TempDir& ADir) {
  TGMimeResult R;
  // Each record is a list of fields that begins with a tag: S for the subject, A for an address
  // header, X for a text and N for a file. Records with another tag are passed over.
  for (const auto& F : msgtest::RunOnMessage(AReader, ALines, ADir, "message-gmime.eml", R.Status)) {
    // Ensures that F[1] exists for the lines below; the tags that read a third field test for it
    // themselves.
    if (F.size() < 2) continue;
    // Texts travel as hex, so line breaks and bytes outside ASCII cannot disturb the records, and
    // they are decoded only here.
    if (F[0] == "S") R.Subject = msgtest::Unhex(F[1]);
    if (F[0] == "A" && F.size() >= 3) R.Addresses[F[1]] = msgtest::Unhex(F[2]);
    if (F[0] == "X") R.Texts.push_back(msgtest::Unhex(F[1]));
    // Only the name is in hex; the content type is taken as it comes.
    if (F[0] == "N" && F.size() >= 3) R.Files.emplace_back(msgtest::Unhex(F[1]), F[2]);
  }
  return R;
}

// Munpack and Ripmime keep the content in hex, so it is compared with the hex of the attachment
// and binary data stays readable in a failure message.
struct TToolsResult {
  int Status = -1;
  std::string ReformimeSubject;
  std::vector<std::string> ReformimeTexts, ReformimeFiles;
  std::map<std::string, std::string> Munpack, Ripmime;  // file name -> hex of the content
};

// reformime, munpack and ripmime on the composed lines (tests/oracles/mime_tools.sh).
inline TToolsResult ParseWithMimeTools(const TkrStringList& ALines, const msgtest::TempDir& ADir) {
  TToolsResult R;
  for (const auto& F : msgtest::RunOnMessage("sh " + msgtest::OracleDir() + "/mime_tools.sh", ALines, ADir,
                                             "message-tools.eml", R.Status)) {
    // The same guard as in the GMime parser: a record without a second field carries nothing to
    // store.
    if (F.size() < 2) continue;
    if (F[0] == "RS") R.ReformimeSubject = msgtest::Unhex(F[1]);
    // The text is the third field; the second is not used.
    if (F[0] == "RX" && F.size() >= 3) R.ReformimeTexts.push_back(msgtest::Unhex(F[2]));
    // A section without a file name has "-" in the fifth field. Leaving it out keeps the message
    // text from being counted as a file.
    if (F[0] == "R" && F.size() >= 5 && F[4] != "-") R.ReformimeFiles.push_back(msgtest::Unhex(F[4]));
    // The name is decoded because it serves as the key, while the content stays in hex. Two files
    // saved under one name would leave only the later one in the map.
    if (F[0] == "M" && F.size() >= 3) R.Munpack[msgtest::Unhex(F[1])] = F[2];
    if (F[0] == "P" && F.size() >= 3) R.Ripmime[msgtest::Unhex(F[1])] = F[2];
  }
  return R;
}

// Every reader gets the case's subject, sender and recipient (at the addresses given), text and file.
inline void ExpectEveryReaderGets(const TIntlCase& C, const TkrStringList& Lines, const TkrByteArray& Data,
                                  const std::string& AFromEmail, const std::string& AToEmail,
                                  const msgtest::TempDir& Dir) {
  // The addresses come from the parameters and not from the row, so a caller can send the same
  // message to mailboxes of its own and still use this check.
  const std::string From = ExpectedAddress(C.FromName, AFromEmail);
  const std::string To = ExpectedAddress(C.ToName, AToEmail);

  // Python's email: every field decoded, and no defect at all.
  const msgtest::TEmailResult Py = msgtest::ParseWithEmail(Lines, Dir);
  // An ASSERT leaves only this function, so the readers after it are not tried, but the calling
  // test goes on unless it checks for a fatal failure.
  ASSERT_EQ(Py.Status, 0);
  EXPECT_TRUE(Py.Defects.empty()) << ::testing::PrintToString(Py.Defects);
  // at throws when the header is absent and so fails the test, where the index operator would not
  // even compile on this const result if Headers is a standard map.
  EXPECT_EQ(Py.Headers.at("Subject"), C.Subject);
  EXPECT_EQ(Py.Headers.at("From"), From);
  EXPECT_EQ(Py.Headers.at("To"), To);
  // Both sides pass through Normalized, so a difference that it levels out does not count as an
  // error.
  EXPECT_EQ(msgtest::Normalized(Py.Text("text/plain")), msgtest::Normalized(C.Text));
  // The loop checks only the leaves it meets. Without this flag a message that lost its attachment
  // would pass.
  bool SawFile = false;
  for (const msgtest::TPart& P : Py.Leaves()) {
    // An attachment can be text/plain too, as in the latin1 row, so the missing file name is what
    // marks the message text.
    if (P.ContentType == "text/plain" && P.FileName.empty()) {
      EXPECT_EQ(P.CharSet, LowerCase(WrittenCharSet(C)));
    }
    if (P.FileName.empty()) continue;
    SawFile = true;
    EXPECT_EQ(P.FileName, C.FileName);
    EXPECT_EQ(P.ContentType, C.FileType);
    // Built from both ends of the data and not from a C string, which would stop at the zero byte.
    EXPECT_EQ(P.Payload, std::string(Data.begin(), Data.end()));
  }
  EXPECT_TRUE(SawFile);

  if (msgtest::MailparserAvailable()) {
    const msgtest::TMailparserResult Mp = msgtest::ParseWithMailparser(Lines, Dir);
    ASSERT_EQ(Mp.Status, 0);
    EXPECT_EQ(Mp.Subject, C.Subject);
    EXPECT_EQ(Mp.From, MailparserAddress(C.FromName, AFromEmail));
    EXPECT_EQ(msgtest::Normalized(Mp.Text), msgtest::Normalized(C.Text));
    ASSERT_EQ(Mp.Attachments.size(), 1u);
    EXPECT_EQ(Mp.Attachments[0].FileName, C.FileName);
    EXPECT_EQ(Mp.Attachments[0].Content, std::string(Data.begin(), Data.end()));
  } else {
    // A missing reader fails the test instead of skipping it, so a machine without mailparser
    // cannot report success for a check that never ran. The same holds for GMime below.
    ADD_FAILURE() << "npm mailparser is not installed (scripts/deps/message.npm)";
  }

  // The reader's path is declared in the condition, which keeps it in scope for the whole branch;
  // an empty path means that GMime is absent or the build failed.
  if (const std::string Reader = GMimeReader(); !Reader.empty()) {
    const TGMimeResult G = ParseWithGMime(Reader, Lines, Dir);
    ASSERT_EQ(G.Status, 0);
    EXPECT_EQ(G.Subject, C.Subject);
    EXPECT_EQ(G.Addresses.at("From"), GMimeAddress(C.FromName, AFromEmail));
    EXPECT_EQ(G.Addresses.at("To"), GMimeAddress(C.ToName, AToEmail));
    // Exactly one text is expected. In rows whose file is text/plain, two would mean that the
    // attachment was taken for message text.
    ASSERT_EQ(G.Texts.size(), 1u);
    EXPECT_EQ(msgtest::Normalized(G.Texts[0]), msgtest::Normalized(C.Text));
    // The size is asserted before element 0 is read, since reading an empty vector would be
    // undefined behaviour.
    ASSERT_EQ(G.Files.size(), 1u);
    EXPECT_EQ(G.Files[0].first, C.FileName);
    EXPECT_EQ(G.Files[0].second, C.FileType);
  } else {
    ADD_FAILURE() << "GMime's reader could not be built (libgmime-3.0-dev, scripts/deps/i18n.txt)";
  }

  const TToolsResult T = ParseWithMimeTools(Lines, Dir);
  ASSERT_EQ(T.Status, 0);
  // reformime: the subject through its header decoder, the text and the file name of each section.
  EXPECT_EQ(T.ReformimeSubject, C.Subject);
  // Here too a text/plain attachment must not show up as a second text.
  ASSERT_EQ(T.ReformimeTexts.size(), 1u);
  EXPECT_EQ(msgtest::Normalized(T.ReformimeTexts[0]), msgtest::Normalized(C.Text));
  ASSERT_EQ(T.ReformimeFiles.size(), 1u);
  EXPECT_EQ(T.ReformimeFiles[0], C.FileName);
  // ripmime saves the file under its name.
  ASSERT_EQ(T.Ripmime.count(C.FileName), 1u) << ::testing::PrintToString(T.Ripmime);
  EXPECT_EQ(T.Ripmime.at(C.FileName), msgtest::Hex(Data));
  // munpack saves the file's data. Its own limitation: it decodes neither RFC 2231 nor RFC 2047
  // parameters, so a non-ASCII file name is saved under a name of munpack's making.
  const auto Saved = std::find_if(T.Munpack.begin(), T.Munpack.end(),
                                  [&](const auto& AFile) { return AFile.second == msgtest::Hex(Data); });
  // Must come before Saved is dereferenced, as the end iterator points to no entry. The file is
  // searched by content because its name cannot be relied on.
  ASSERT_NE(Saved, T.Munpack.end()) << ::testing::PrintToString(T.Munpack);
  if (TkrIdnTranslator::IsAscii(C.FileName)) {
    EXPECT_EQ(Saved->first, C.FileName);
  }
}

}  // namespace intltest
