// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "krPreparedMessage.h"
#include "krSendmail.h"

using namespace krinet;

namespace {

// Checks the steps by which a sendmail-style call becomes a krsend command line.
// ReadPreparedMessage takes sender, recipients and the lines to send from a message text, and
// ParseSendmailArgs turns the caller's arguments into a request. LoadSendmailConfig reads the
// server settings, which KrsendArgsForSendmail then joins with a request. The config tests work on
// a real file, because whether a password is accepted depends on the file's mode.
TEST(PreparedMessage, CollectsRecipientsOnceAndDropsEveryBccField) {
  // The text mixes LF with CR LF line ends and folds the first Bcc over two lines. The folded part
  // repeats Bob in capitals, so six addresses give five recipients, in order of appearance and
  // with the first spelling kept. The later "Bcc:" line follows the blank line and must survive as
  // body text.
  const std::string Text =
      "From: Ann <ann@example.com>\n"
      "To: Bob <bob@example.org>, carol@example.org\n"
      "Bcc: secret@example.net,\n"
      "  BOB@example.org\n"
      "Cc: dave@example.org\r\n"
      "bcc: other@example.net\r\n"
      "Subject: hi\n"
      "\n"
      "Bcc: this line is text, not a header\n"
      ".\n"
      "after the dot\n";
  const TkrPreparedMessage M = ReadPreparedMessage(Text, false);
  EXPECT_EQ(M.From, "ann@example.com");
  EXPECT_EQ(M.Recipients,
            (std::vector<std::string>{"bob@example.org", "carol@example.org", "secret@example.net",
                                      "dave@example.org", "other@example.net"}));
  const std::string Out = M.Lines.Text();
  EXPECT_EQ(Out.find("secret@"), std::string::npos);
  EXPECT_EQ(Out.find("other@"), std::string::npos);
  EXPECT_NE(Out.find("Bcc: this line is text"), std::string::npos);
  EXPECT_NE(Out.find("after the dot"), std::string::npos);
  EXPECT_EQ(M.Lines[0], "From: Ann <ann@example.com>");
}

TEST(PreparedMessage, ALoneDotEndsTheInputOnlyWhenAsked) {
  // Six lines in all: asked to stop at the dot, the reader keeps the four before it; otherwise the
  // dot and the line after it count too.
  const std::string Text = "From: a@example.com\nTo: b@example.com\n\nbody\n.\nignored\n";
  EXPECT_EQ(ReadPreparedMessage(Text, true).Lines.Count(), 4);
  EXPECT_EQ(ReadPreparedMessage(Text, false).Lines.Count(), 6);
  // Text without a header field is an error, and so is empty input.
  EXPECT_THROW(ReadPreparedMessage("no header here\n", false), EkrException);
  EXPECT_THROW(ReadPreparedMessage("", false), EkrException);
}

TEST(PreparedMessage, SenderStandsInForAMissingFrom) {
  EXPECT_EQ(ReadPreparedMessage("Sender: s@example.com\nTo: b@example.com\n\nx\n", false).From,
            "s@example.com");
}

TEST(SendmailArgs, ReadsWhatCronGitAndScriptsPass) {
  struct Case {
    std::vector<std::string> Args;
    std::string From;
    std::vector<std::string> Recipients;
    bool FromHeader;
    bool DotEnds;
  };
  // DotEnds starts out true and is cleared by -i, also when spelled -oi or bundled as in -ti. The
  // value of -f may be attached or be the next argument, and "--" ends the options. Recipients on
  // the command line are kept even when -t asks for those in the header as well.
  const Case Cases[] = {
      {.Args = {"-t"}, .From = "", .Recipients = {}, .FromHeader = true, .DotEnds = true},
      {.Args = {"-i", "-f", "ann@example.com", "--", "bob@example.org"},
       .From = "ann@example.com",
       .Recipients = {"bob@example.org"},
       .FromHeader = false,
       .DotEnds = false},
      {.Args = {"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"},
       .From = "",
       .Recipients = {"root"},
       .FromHeader = false,
       .DotEnds = false},
      {.Args = {"-oi", "-t", "-fann@example.com", "x@example.org"},
       .From = "ann@example.com",
       .Recipients = {"x@example.org"},
       .FromHeader = true,
       .DotEnds = false},
      {.Args = {"-ti", "-bm"}, .From = "", .Recipients = {}, .FromHeader = true, .DotEnds = false},
  };
  for (const Case& C : Cases) {
    const TkrSendmailRequest R = ParseSendmailArgs(C.Args);
    // The first argument differs in each case, so it is enough to name the one that failed.
    EXPECT_EQ(R.From, C.From) << C.Args[0];
    EXPECT_EQ(R.Recipients, C.Recipients) << C.Args[0];
    EXPECT_EQ(R.RecipientsFromHeader, C.FromHeader) << C.Args[0];
    EXPECT_EQ(R.DotEnds, C.DotEnds) << C.Args[0];
  }
  // "-i" alone fails because it leaves neither a recipient nor -t, and "-f" because its value is
  // missing. "-bp" is refused even with a recipient beside it.
  for (const std::vector<std::string>& Bad :
       std::vector<std::vector<std::string>>{{"-bs"}, {"-q"}, {"-i"}, {"-f"}, {"-bp", "x@example.org"}}) {
    EXPECT_THROW(ParseSendmailArgs(Bad), EkrException) << Bad[0];
  }
}

// Gives each test an empty directory and removes it afterwards. The process id in the name keeps
// test processes that run at the same time apart.
class SendmailConfig : public ::testing::Test {
 protected:
  std::filesystem::path Dir =
      std::filesystem::temp_directory_path() / ("krsend-config-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(Dir); }
  void TearDown() override { std::filesystem::remove_all(Dir); }
  // Each call replaces the same file, so a path returned earlier then leads to the new text and
  // mode.
  std::string Write(const std::string& AText, mode_t AMode) {
    const std::string File = (Dir / "config").string();
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode changes. The explicit chmod makes the mode exact, whatever the umask or an earlier call
    // left.
    std::ofstream(File) << AText;
    ::chmod(File.c_str(), AMode);
    return File;
  }
};

TEST_F(SendmailConfig, BecomesAKrsendCommandLineWithThePasswordOutsideIt) {
  const std::string File = Write(
      "# submission server\nserver = mail.example.com\nport = 587\ntls = explicit\nuser = ann\n"
      "password = s3cret # not on the command line\nfrom = ann@example.com\n",
      0600);
  const TkrSendmailConfig C = LoadSendmailConfig(File);
  EXPECT_EQ(C.Password, "s3cret");
  // The request names no sender, so the configured address appears as --default-from; its
  // untouched DotEnds yields --dot-ends.
  TkrSendmailRequest R;
  R.Recipients = {"bob@example.org"};
  const std::vector<std::string> Args = KrsendArgsForSendmail(R, C, "KRSEND_CONFIG_PASSWORD");
  // The whole list is compared, so order counts too. Only the name of the environment variable
  // stands for the password.
  const std::vector<std::string> Expected{"--server",
                                          "mail.example.com",
                                          "--message",
                                          "-",
                                          "--port",
                                          "587",
                                          "--tls",
                                          "explicit",
                                          "--unverified",
                                          "refuse",
                                          "--user",
                                          "ann",
                                          "--password-env",
                                          "KRSEND_CONFIG_PASSWORD",
                                          "--add-missing-headers",
                                          "--queue",
                                          "auto",
                                          "--default-from",
                                          "ann@example.com",
                                          "--to",
                                          "bob@example.org",
                                          "--dot-ends",
                                          "--quiet"};
  EXPECT_EQ(Args, Expected);
  for (const std::string& A : Args) EXPECT_EQ(A.find("s3cret"), std::string::npos);
}

TEST_F(SendmailConfig, RefusesAPasswordOthersCanReadAndUnknownSettings) {
  // Mode 0644 is refused only when the password itself is in the file; naming a password file is
  // fine. The next two cases use 0600, so that the mode cannot be what makes them fail: one has a
  // misspelt key, the other no server.
  EXPECT_THROW(LoadSendmailConfig(Write("server = x\npassword = s3cret\n", 0644)), EkrException);
  EXPECT_NO_THROW(LoadSendmailConfig(Write("server = x\npassword-file = /run/secret\n", 0644)));
  EXPECT_THROW(LoadSendmailConfig(Write("server = x\nsever = typo\n", 0600)), EkrException);
  EXPECT_THROW(LoadSendmailConfig(Write("port = 25\n", 0600)), EkrException);
  EXPECT_THROW(LoadSendmailConfig((Dir / "missing").string()), EkrException);
}

}  // namespace
