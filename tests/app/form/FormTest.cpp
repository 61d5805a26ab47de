// SPDX-License-Identifier: MIT
// The send form under Qt's offscreen platform: its layout and keyboard, its settings, and whole sends
// against krmailsink and scripted servers with the message boxes answered the way a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QPushButton>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>

#include "Unit1.h"
#include "app/common/KrProcess.h"
#include "krDemoApplication.h"
#include "platform/krMessages.h"

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// Answers every message box the form shows, as a user would, and notes what it said.
class TBoxAnswerer {
 public:
  struct TSeen {
    std::string Name;
    std::string Text;
    QMessageBox::StandardButton Default = QMessageBox::NoButton;
  };
  std::vector<TSeen> Seen;
  QMessageBox::StandardButton VerifyAnswer = QMessageBox::Yes;
  QMessageBox::StandardButton ClearLoginAnswer = QMessageBox::No;
  // Runs while a box is up, before it is answered (e.g. a second click on Send).
  std::function<void(const std::string& AName)> WhileShown;

  // A modal box runs its own event loop inside the click that started the send, so the test cannot
  // answer it after the click returns. A timer still fires in that loop. An answerer must
  // therefore exist before the send is started.
  TBoxAnswerer() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] { Poll(); });
    FTimer.start();
  }

 private:
  void Poll() {
    auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!Box || Box->property("answered").toBool()) return;
    Box->setProperty("answered", true);
    const std::string Name = Box->objectName().toStdString();
    EXPECT_EQ(Box->textFormat(), Qt::PlainText) << Name;
    QAbstractButton* Default = Box->defaultButton();
    Seen.push_back(
        {Name, Box->text().toStdString(), Default ? Box->standardButton(Default) : QMessageBox::NoButton});
    if (WhileShown) WhileShown(Name);
    QAbstractButton* Button = Box->button(Name == "VerifyBox"       ? VerifyAnswer
                                          : Name == "ClearLoginBox" ? ClearLoginAnswer
                                                                    : QMessageBox::Ok);
    if (Button) Button->click();
  }

  QTimer FTimer;
};

// Comparing the list of names checks the number, the kind and the order of the boxes in one step.
std::vector<std::string> Names(const std::vector<TBoxAnswerer::TSeen>& ASeen) {
  std::vector<std::string> R;
  for (const auto& S : ASeen) R.push_back(S.Name);
  return R;
}

// A caption as the user reads it: without the mnemonic marker.
QString Shown(const QString& ACaption) {
  // Works on a copy because remove() changes the string in place: "&Send" becomes "Send".
  QString R = ACaption;
  return R.remove('&');
}

// The leading line break belongs to the prompt. Send_OutcomesShownInTheirBoxesAndTheStatusLine
// subtracts the length of this text to cut the status out of the question.
const char* const KPrompt = "\r\n Do you wish to proceed ?";
const char* const KNotSent = "\n\nThe message was not sent.";

// A server on 127.0.0.1 that keeps everything it receives in a file. "silent" says nothing at all
// (a greeting or a TLS handshake that never comes); "smtp" answers every command until DATA and then
// only reads.
class TScriptedServer {
 public:
  // Starts a Python script that binds to port 0, so the system picks a free port, and takes one
  // connection. It writes the port to a ".part" file and renames it, so a reader cannot find a
  // half-written "ready" file. In "smtp" mode the reply to DATA is the last one, so the end of the
  // letter stays unanswered. That is what lets a test cancel while the client waits for it.
  explicit TScriptedServer(const char* AMode)
      : FProcess({"/usr/bin/python3", "-c", R"PY(
import socket, sys, os, time
mode, ready, log = sys.argv[1:4]
s = socket.socket()
# "slow": a small receive buffer and a few KB at a time once the data has begun, so that most of
# the letter waits in the client's send queue.
if mode == 'slow': s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(('127.0.0.1', 0)); s.listen(4)
open(ready + '.part', 'w').write('%d 0\n' % s.getsockname()[1]); os.rename(ready + '.part', ready)
c, _ = s.accept()
out = open(log, 'ab', buffering=0)
def reply(text): c.sendall(text.encode() + b'\r\n')
if mode in ('smtp', 'slow'): reply('220 scripted ESMTP')
buf, data = b'', False
while True:
    try: d = c.recv(2048 if data and mode == 'slow' else 65536)
    except ConnectionResetError: break
    if not d: break
    out.write(d)
    if data and mode == 'slow': time.sleep(0.01)
    if mode == 'silent' or data: continue
    buf += d
    while b'\r\n' in buf and not data:
        line, buf = buf.split(b'\r\n', 1)
        verb = line[:4].upper()
        if verb == b'DATA': reply('354 go on'); data = True
        elif verb == b'QUIT': reply('221 bye')
        else: reply('250 ok')
time.sleep(1)
)PY",
                  AMode, (FDir.Path() / "ready").string(), (FDir.Path() / "received").string()},
                 FDir.Path() / "server.log") {
    int Unused = 0;
    krtest::ReadPorts(FDir.Path() / "ready", FPort, Unused);
  }
  int Port() const { return FPort; }
  std::string Received() const { return krtest::ReadFile(FDir.Path() / "received"); }
  std::string Log() const { return FProcess.Log(); }

 private:
  krtest::TTempDir FDir;
  krtest::TBackground FProcess;
  int FPort = 0;
};

// Gives each test a shown form that starts from empty settings. Tests that loop over cases may
// replace Form with a new one in the same way.
class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Has to come before the form is built, since a new form loads the stored fields and would
    // start with those of an earlier test.
    QSettings().clear();
    Form = std::make_unique<TForm1>();
    Form->show();
  }
  void TearDown() override { Form.reset(); }

  // Points the form at a sink's implicit TLS port (TLS checked and a port other than 25: TLS
  // starts right after connecting).
  void PointAt(const krtest::TMailSink& ASink) {
    // The name, not the address: the tests expect "localhost:<port>" back in the box texts.
    Form->edtServer->setText("localhost");
    Form->edtPort->setText(QString::number(ASink.TlsPort()));
    Form->cbUseTLS->setChecked(true);
  }
  void PointAt(const TScriptedServer& AServer, bool AUseTls) {
    Form->edtServer->setText("127.0.0.1");
    Form->edtPort->setText(QString::number(AServer.Port()));
    Form->cbUseTLS->setChecked(AUseTls);
  }
  // Returns the whole status even when the label has cut it, and on the way checks the label
  // itself, so each use of it in a test is also a layout check.
  std::string Status() const {
    // What the line shows is the status, or its start when it does not fit.
    const QString Shown = Form->lblStatus->text();
    const QString Whole = Form->lblStatus->Status();
    // U+2026 is the ellipsis. A label showing "Connecting to 12…" passes if the full status starts
    // with "Connecting to 12".
    EXPECT_TRUE(Shown == Whole || (Shown.endsWith(QChar(0x2026)) && Whole.startsWith(Shown.chopped(1))))
        << Shown.toStdString();
    EXPECT_LE(Form->lblStatus->fontMetrics().horizontalAdvance(Shown), Form->lblStatus->width());
    EXPECT_EQ(Form->lblStatus->toolTip(), Whole);
    return Whole.toStdString();
  }

  std::unique_ptr<TForm1> Form;
};

// Every control keeps at least the room it asks for, inside the form, overlapping no other.
void ExpectEveryControlVisible(TForm1& AForm, const std::string& AWhen) {
  // rect() is in the panel's own coordinates, the same that geometry() of its direct children
  // uses, so the two can be compared directly.
  const QRect Area = AForm.pnlMain->rect();
  std::vector<QWidget*> Controls;
  for (QWidget* W : AForm.pnlMain->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    // The status line is left out because it may be narrower than its text; Status() checks it by
    // its own rule.
    if (W != AForm.lblStatus) Controls.push_back(W);
  }
  // A fixed count keeps the loops below from passing on an empty or short list. It has to change
  // whenever a control is added to or taken from the panel. A failure here leaves this helper, not
  // the test that called it.
  ASSERT_EQ(Controls.size(), 17u);
  for (QWidget* W : Controls) {
    const std::string Name = W->objectName().toStdString() + " " + AWhen;
    EXPECT_TRUE(W->isVisible()) << Name;
    EXPECT_TRUE(Area.contains(W->geometry())) << Name;
    // What the layout must give it: its own minimum where one is set, else what its style asks for.
    EXPECT_GE(W->width(), W->minimumWidth() > 0 ? W->minimumWidth() : W->minimumSizeHint().width()) << Name;
    EXPECT_GE(W->height(), W->minimumHeight() > 0 ? W->minimumHeight() : W->minimumSizeHint().height())
        << Name;
    for (QWidget* Other : Controls) {
      if (Other == W) continue;
      EXPECT_FALSE(W->geometry().intersects(Other->geometry()))
          << Name << " / " << Other->objectName().toStdString();
    }
  }
  for (QLabel* L : AForm.pnlMain->findChildren<QLabel*>()) {
    if (L == AForm.lblStatus) continue;
    // Measured without the '&', which takes no room on the screen.
    EXPECT_GE(L->width(), L->fontMetrics().horizontalAdvance(Shown(L->text())))
        << L->text().toStdString() << " " << AWhen;
  }
}

// Checks the exact design geometry at the start, then shrinks the window as far as it goes at two
// font sizes and checks that nothing is cut or overlaps.
TEST_F(FormTest, Layout_DesignLookAtTheStartAndEveryControlVisibleAtAnySizeOrFont) {
  EXPECT_EQ(Form->windowTitle(), "SMTP Client with SSL / TLS support - Sample");
  EXPECT_EQ(Form->size(), QSize(639, 480));
  EXPECT_EQ(Form->pnlLogo->geometry(), QRect(0, 0, 639, 78));
  EXPECT_EQ(Form->imLogoLeft->geometry(), QRect(0, 0, 406, 78));
  // Right-aligned: 639 - 209 puts it at x = 430, which leaves 24 pixels after the left logo's 406.
  EXPECT_EQ(Form->imLogoRight->geometry(), QRect(639 - 209, 0, 209, 78));
  EXPECT_EQ(Form->pnlMain->geometry(), QRect(0, 78, 639, 480 - 78));
  for (TkrImage* Image : {Form->imLogoLeft, Form->imLogoMiggle, Form->imLogoRight}) {
    EXPECT_EQ(Image->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(Image->pixmap().isNull());
  }
  // The system font, not a fixed pixel size.
  EXPECT_EQ(Form->font(), QApplication::font());
  // The design's columns: labels at 16, fields to 614, Send at the right under the letter.
  struct TControl {
    QWidget* Widget;
    const char* Caption;
  };
  const TControl Controls[] = {
      {.Widget = Form->edtServer, .Caption = nullptr},
      {.Widget = Form->edtPort, .Caption = "25"},
      {.Widget = Form->cbUseTLS, .Caption = "Use SSL / TLS"},
      {.Widget = Form->edtFrom, .Caption = nullptr},
      {.Widget = Form->edtTo, .Caption = nullptr},
      {.Widget = Form->edtSubject, .Caption = nullptr},
      {.Widget = Form->memBody, .Caption = nullptr},
      {.Widget = Form->btnSend, .Caption = "Send"},
      {.Widget = Form->edtPassword, .Caption = nullptr},
  };
  for (const TControl& C : Controls) {
    // A line edit without a caption in the table is not compared. A button is compared in any
    // case, so each button listed needs one.
    if (auto* E = qobject_cast<QLineEdit*>(C.Widget); E && C.Caption) {
      EXPECT_EQ(E->text(), C.Caption);
    }
    if (auto* B = qobject_cast<QAbstractButton*>(C.Widget)) {
      EXPECT_EQ(Shown(B->text()), C.Caption);
    }
  }
  for (QWidget* W : std::initializer_list<QWidget*>{Form->edtServer, Form->edtFrom, Form->edtTo,
                                                    Form->edtSubject, Form->memBody, Form->edtPassword,
                                                    static_cast<QWidget*>(Form->btnSend)}) {
    // QRect::right() is x + width - 1, the last column inside, so 1 is added to get the edge.
    EXPECT_EQ(W->geometry().right() + 1, 614) << W->objectName().toStdString();
  }
  EXPECT_EQ(Form->memBody->x(), 16);
  EXPECT_EQ(Form->btnSend->width(), 122);
  EXPECT_GT(Form->btnSend->y(), Form->memBody->geometry().bottom());
  EXPECT_TRUE(Form->cbUseTLS->isChecked());
  EXPECT_EQ(Form->edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Form->memBody->toPlainText().split('\n').size(), 12);
  EXPECT_EQ(Form->krSmtp1->MailAgent(), "Krandor Internet Suite");
  EXPECT_EQ(Form->krMailMessage1->CharSet(), "iso-8859-1");
  EXPECT_EQ(Form->krMailMessage1->ContentType(), "text/plain");
  ExpectEveryControlVisible(*Form, "at the start");

  // The window cannot shrink below what shows every control, at the system font or a large one.
  for (int PixelSize : {0, 22}) {
    // Size 0 stands for the font the form already has, so the first round changes nothing.
    if (PixelSize > 0) {
      QFont Large = Form->font();
      Large.setPixelSize(PixelSize);
      Form->setFont(Large);
      // The layout reacts to a new font through posted events; without handling them the old
      // minimum size would still be in force.
      QApplication::processEvents();
    }
    // Qt limits a resize to the minimum size, so asking for one pixel brings the window to the
    // smallest size it permits.
    Form->resize(1, 1);
    QApplication::processEvents();
    EXPECT_EQ(Form->size(), Form->minimumSize());
    ExpectEveryControlVisible(*Form, "at the minimum size, font " + std::to_string(PixelSize));
  }
}

TEST_F(FormTest, Keyboard_MnemonicsTabAndCtrlReturn) {
  // QApplication::focusWidget() reports a widget of the active window only, so without this the
  // focus checks below would have nothing to compare.
  QApplication::setActiveWindow(Form.get());
  ASSERT_TRUE(QTest::qWaitForWindowActive(Form.get()));
  const std::pair<Qt::Key, QWidget*> Mnemonics[] = {
      {Qt::Key_S, Form->edtServer},   {Qt::Key_P, Form->edtPort}, {Qt::Key_U, Form->edtUser},
      {Qt::Key_W, Form->edtPassword}, {Qt::Key_F, Form->edtFrom}, {Qt::Key_O, Form->edtTo},
      {Qt::Key_B, Form->edtSubject},
  };
  for (const auto& [Key, Field] : Mnemonics) {
    // The key goes to the form, not to the field, so it is the mnemonic that has to move the
    // focus.
    QTest::keyClick(Form.get(), Key, Qt::AltModifier);
    EXPECT_EQ(QApplication::focusWidget(), Field) << Field->objectName().toStdString();
  }
  // Tab leaves the letter rather than typing into it.
  Form->memBody->setFocus();
  // Kept for both checks below: neither Tab nor Ctrl+Return may leave a character in the letter.
  const QString Letter = Form->memBody->toPlainText();
  QTest::keyClick(Form->memBody, Qt::Key_Tab);
  EXPECT_EQ(QApplication::focusWidget(), Form->btnSend);
  EXPECT_EQ(Form->memBody->toPlainText(), Letter);

  // Ctrl+Return in the letter sends.
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  PointAt(Sink);
  TBoxAnswerer Answerer;
  Form->memBody->setFocus();
  // The key press returns after the whole send, because the send waits in event loops nested
  // inside the handler. The boxes and the stored message can therefore be checked right away.
  QTest::keyClick(Form->memBody, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
  EXPECT_EQ(Sink.Messages().size(), 1u);
  EXPECT_EQ(Form->memBody->toPlainText(), Letter);
}

// Fills in the form, closes it, and looks at the stored settings in two ways: as raw text in the
// file and through a second form that loads them.
TEST_F(FormTest, Settings_KeepTheFieldsButNeverThePassword) {
  Form->edtServer->setText("mail.example.org");
  Form->edtPort->setText("587");
  Form->cbUseTLS->setChecked(false);
  Form->edtPassword->setText("pw-that-must-not-be-stored");
  Form->close();
  {
    QSettings Settings;
    // Writes out what is still pending, since the file is read next as plain text, past QSettings.
    Settings.sync();
    const std::string Stored = krtest::ReadFile(Settings.fileName().toStdString());
    EXPECT_THAT(Stored, HasSubstr("mail.example.org"));
    EXPECT_THAT(Stored, ::testing::Not(HasSubstr("pw-that-must-not-be-stored")));
    // The key names are checked as well, so an entry for the password is found even if its value
    // is empty or stored in another form.
    for (const QString& Key : Settings.allKeys()) EXPECT_FALSE(Key.contains("Password", Qt::CaseInsensitive));
  }
  // Built while the first form still exists, so what it shows can come only from the settings. The
  // password is back at the sample value, not the one typed before.
  TForm1 Again;
  EXPECT_EQ(Again.edtServer->text(), "mail.example.org");
  EXPECT_EQ(Again.edtPort->text(), "587");
  EXPECT_FALSE(Again.cbUseTLS->isChecked());
  EXPECT_EQ(Again.edtPassword->text().toStdString(), TkrSampleValues::Password);
}

TEST_F(FormTest, Send_OutcomesShownInTheirBoxesAndTheStatusLine) {
  struct TCase {
    const char* Name;
    QMessageBox::StandardButton Answer;
    const char* To;
    std::vector<std::string> Boxes;
    std::size_t Stored;
  };
  const TCase Cases[] = {
      {.Name = "certificate accepted",
       .Answer = QMessageBox::Yes,
       .To = nullptr,
       .Boxes = {"VerifyBox", "MessageBox"},
       .Stored = 1},
      {.Name = "certificate refused",
       .Answer = QMessageBox::No,
       .To = nullptr,
       .Boxes = {"VerifyBox", "ErrorBox"},
       .Stored = 0},
      {.Name = "recipient refused",
       .Answer = QMessageBox::Yes,
       .To = "nobody@example.com",
       .Boxes = {"VerifyBox", "ErrorBox"},
       .Stored = 0},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    krtest::TMailSink Sink({"--reject", "nobody@example.com"});
    ASSERT_TRUE(Sink.Started()) << Sink.Log();
    PointAt(Sink);
    const std::string Target = "localhost:" + std::to_string(Sink.TlsPort());
    if (Case.To) Form->edtTo->setText(Case.To);
    TBoxAnswerer Answerer;
    Answerer.VerifyAnswer = Case.Answer;
    Form->btnSend->click();

    ASSERT_EQ(Names(Answerer.Seen), Case.Boxes);
    // The question names the server and the certificate, ends with the status and the prompt, and
    // Enter answers No.
    const TBoxAnswerer::TSeen& Verify = Answerer.Seen[0];
    EXPECT_EQ(Verify.Default, QMessageBox::No);
    EXPECT_THAT(Verify.Text, StartsWith("Server: " + Target +
                                        "\nCertificate: localhost\nIssued by: localhost\nValid until: 20"));
    EXPECT_THAT(Verify.Text, EndsWith(KPrompt));
    const std::size_t StatusAt = Verify.Text.rfind("\n\n") + 2;
    const std::string Status =
        Verify.Text.substr(StatusAt, Verify.Text.size() - StatusAt - std::strlen(KPrompt));
    EXPECT_THAT(Status, HasSubstr("self-signed"));

    const std::string Last = Answerer.Seen[1].Text;
    if (Case.Boxes[1] == "MessageBox") {
      EXPECT_EQ(Last, "The message was sent successfully.");
      EXPECT_EQ(this->Status(), "Sent");
    } else {
      // The library's text as it stands ("<address>" is text), then what the user needs.
      const std::string Error =
          Case.Answer == QMessageBox::No
              ? Status
              : "550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown";
      // A sentence naming the server and the next step, then the library's text and code.
      const std::string Sentence =
          Case.Answer == QMessageBox::No
              ? "You did not trust the certificate of " + Target + ": nothing was sent."
              : Target + " refused the recipient: check the address in To.";
      EXPECT_THAT(Last, StartsWith(Sentence + "\n\n" + Error + " (code "));
      EXPECT_THAT(Last, EndsWith(KNotSent));
      EXPECT_EQ(this->Status(), "Not sent: " + Sentence);
    }
    EXPECT_FALSE(Form->krSmtp1->Active());
    EXPECT_FALSE(Form->Sending());
    EXPECT_EQ(Shown(Form->btnSend->text()), "Send");
    ASSERT_EQ(Sink.Messages().size(), Case.Stored) << Sink.Log();
    if (Case.Stored) {
      const std::string Parsed = krtest::ParseWithPython(Sink.Messages()[0]);
      EXPECT_THAT(Parsed, HasSubstr(std::string("Subject: ") + TkrSampleValues::Subject));
      EXPECT_THAT(Parsed, HasSubstr(std::string("From: ") + TkrSampleValues::From));
      EXPECT_THAT(Parsed, HasSubstr("X-Mailer: Krandor Internet Suite"));
      EXPECT_THAT(Parsed, HasSubstr("this letter was sent by the krinet sample program."));
      EXPECT_THAT(Sink.Log(), HasSubstr("TLS, user demo"));
    }
  }
}

TEST_F(FormTest, Send_TlsOnAPortOfNeitherKindFollowsTheServer) {
  // The sink's STARTTLS port is neither 25, 587 nor 465: it greets in plain text, so the form
  // switches with STARTTLS; its implicit-TLS port stays silent and gets the handshake.
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  for (int Port : {Sink.Port(), Sink.TlsPort()}) {
    SCOPED_TRACE(Port);
    Form->edtServer->setText("localhost");
    Form->edtPort->setText(QString::number(Port));
    Form->cbUseTLS->setChecked(true);
    TBoxAnswerer Answerer;
    Form->btnSend->click();
    EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
    EXPECT_EQ(Status(), "Sent");
  }
  ASSERT_EQ(Sink.Messages().size(), 2u);
  EXPECT_THAT(Sink.Log(), HasSubstr("TLS, user demo"));
}

TEST_F(FormTest, Send_FieldsCheckedBeforeConnecting) {
  struct TCase {
    const char* Field;
    QLineEdit* TForm1::*Edit;
    const char* Text;
    const char* Error;
  };
  const TCase Cases[] = {
      {.Field = "port",
       .Edit = &TForm1::edtPort,
       .Text = "71001",
       .Error = "Port 71001 is not a port number: use 1 to 65535."},
      {.Field = "port",
       .Edit = &TForm1::edtPort,
       .Text = "0",
       .Error = "Port 0 is not a port number: use 1 to 65535."},
      {.Field = "port",
       .Edit = &TForm1::edtPort,
       .Text = "-25",
       .Error = "Port -25 is not a port number: use 1 to 65535."},
      {.Field = "port",
       .Edit = &TForm1::edtPort,
       .Text = "abc",
       .Error = "Port: \"abc\" is not a number: enter the server's port (25, 587 or 465)."},
      {.Field = "server",
       .Edit = &TForm1::edtServer,
       .Text = " ",
       .Error = "Enter the name of the SMTP server in Server."},
      {.Field = "sender",
       .Edit = &TForm1::edtFrom,
       .Text = "",
       .Error = "Enter the sender's address in From."},
      {.Field = "sender",
       .Edit = &TForm1::edtFrom,
       .Text = "Sender <sender.example.com>",
       .Error = "From: \"sender.example.com\" is not an e-mail address."},
      {.Field = "recipient",
       .Edit = &TForm1::edtTo,
       .Text = "",
       .Error = "Enter at least one recipient in To."},
      {.Field = "recipient",
       .Edit = &TForm1::edtTo,
       .Text = "recipient.example.com",
       .Error = "To: \"recipient.example.com\" is not an e-mail address."},
      {.Field = "recipient",
       .Edit = &TForm1::edtTo,
       .Text = "a@example.com; b@",
       .Error = "To: \"b@\" is not an e-mail address."},
  };
  // A server that would note any connection.
  TScriptedServer Server("silent");
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::string(Case.Field) + " " + Case.Text);
    QSettings().clear();
    Form = std::make_unique<TForm1>();
    Form->show();
    PointAt(Server, false);
    (Form.get()->*Case.Edit)->setText(Case.Text);
    TBoxAnswerer Answerer;
    Form->btnSend->click();
    ASSERT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"ErrorBox"}));
    EXPECT_EQ(Answerer.Seen[0].Text, std::string(Case.Error) + KNotSent);
    EXPECT_EQ(Status(), std::string("Not sent: ") + Case.Error);
    EXPECT_FALSE(Form->Sending());
  }
  EXPECT_EQ(Server.Received(), "");
  // The program goes on: with the fields mended the next click sends.
  Form->edtTo->setText(TkrSampleValues::To);
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started());
  PointAt(Sink);
  TBoxAnswerer Answerer;
  Form->btnSend->click();
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
}

// The charset is chosen per letter from subject and body together. The umlauts and sharp s of the
// first case exist in iso-8859-1, while the euro sign of the others does not. It stands once in
// the letter and once in the subject, so either text alone must bring the change to utf-8.
TEST_F(FormTest, Send_CharsetFallsBackToUtf8OnlyWhenATextDoesNotFit) {
  struct TCase {
    const char* Subject;
    const char* Letter;
    const char* CharSet;
  };
  // The literals are split before the "e" because a hex escape takes as many hex digits as follow:
  // "\x9F" and "e" written together would be read as one number.
  const TCase Cases[] = {
      {.Subject = "Gr\xC3\xBC\xC3\x9F"
                  "e",
       .Letter = "Sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F"
                 "e",
       .CharSet = "iso-8859-1"},
      {.Subject = "Price", .Letter = "It costs 5 \xE2\x82\xAC.", .CharSet = "utf-8"},
      {.Subject = "\xE2\x82\xAC 5", .Letter = "plain", .CharSet = "utf-8"},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.CharSet);
    krtest::TMailSink Sink;
    ASSERT_TRUE(Sink.Started());
    PointAt(Sink);
    Form->edtSubject->setText(QString::fromUtf8(Case.Subject));
    Form->memBody->setPlainText(QString::fromUtf8(Case.Letter));
    TBoxAnswerer Answerer;
    Form->btnSend->click();
    ASSERT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
    EXPECT_EQ(Form->SentCharSet(), Case.CharSet);
    ASSERT_EQ(Sink.Messages().size(), 1u);
    const std::string Parsed = krtest::ParseWithPython(Sink.Messages()[0]);
    // The parsed message is compared as UTF-8 whatever charset it was sent in, so this shows that
    // the text survived. The raw file below shows which charset was declared.
    EXPECT_THAT(Parsed, HasSubstr(std::string("Subject: ") + Case.Subject));
    EXPECT_THAT(Parsed, HasSubstr(Case.Letter));
    EXPECT_THAT(krtest::ReadFile(Sink.Messages()[0]),
                HasSubstr(std::string("charset=\"") + Case.CharSet + "\""));
  }
}

TEST_F(FormTest, Send_LoginWithoutTlsIsAskedBeforeThePasswordGoesOut) {
  // Without TLS the form asks after the server's hello, before AUTH: No (the default) sends
  // nothing, Yes logs in; with TLS nobody is asked.
  struct TCase {
    bool UseTls;
    QMessageBox::StandardButton Answer;
    std::vector<std::string> Boxes;
    const char* Status;
    std::size_t Stored;
  };
  const TCase Cases[] = {
      {false,
       QMessageBox::No,
       {"ClearLoginBox"},
       "Not sent: the password was not sent without encryption. Tick Use SSL / TLS to log in safely.",
       0},
      {false, QMessageBox::Yes, {"ClearLoginBox", "MessageBox"}, "Sent", 1},
      {true, QMessageBox::No, {"VerifyBox", "MessageBox"}, "Sent", 1},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(std::to_string(Case.UseTls) + " " + std::to_string(Case.Answer));
    krtest::TMailSink Sink;
    ASSERT_TRUE(Sink.Started());
    Form->edtServer->setText("localhost");
    Form->edtPort->setText(QString::number(Case.UseTls ? Sink.TlsPort() : Sink.Port()));
    Form->cbUseTLS->setChecked(Case.UseTls);
    TBoxAnswerer Answerer;
    Answerer.ClearLoginAnswer = Case.Answer;
    Form->btnSend->click();
    ASSERT_EQ(Names(Answerer.Seen), Case.Boxes);
    if (!Case.UseTls) {
      EXPECT_EQ(Answerer.Seen[0].Default, QMessageBox::No);
      EXPECT_THAT(Answerer.Seen[0].Text, HasSubstr("without encryption?"));
    }
    EXPECT_EQ(Status(), Case.Status);
    EXPECT_EQ(Sink.Messages().size(), Case.Stored);
    // No: the server never saw a login.
    if (Case.Answer == QMessageBox::No && !Case.UseTls) {
      EXPECT_THAT(Sink.Log(), ::testing::Not(HasSubstr("user demo")));
    }
  }
}

TEST_F(FormTest, Send_SecondSendWhileSendingDoesNothing) {
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  PointAt(Sink);
  TBoxAnswerer Answerer;
  // During the certificate question the client is still connecting: neither the click handler nor
  // Ctrl+Return may start another send.
  int Tries = 0;
  // The answerer calls this while the question is open, so both attempts fall in the middle of the
  // first send.
  Answerer.WhileShown = [this, &Tries](const std::string& AName) {
    if (AName != "VerifyBox") return;
    ++Tries;
    // Calls the handler itself, so the check holds even if the button could not be clicked while
    // the box is up.
    Form->btnSendClick(Form->btnSend);
    QTest::keyClick(Form->memBody, Qt::Key_Return, Qt::ControlModifier);
  };
  Form->btnSend->click();
  // Makes sure the attempts were really made. A second send that got through would show as further
  // boxes or a second message below.
  EXPECT_EQ(Tries, 1);
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
  EXPECT_EQ(Sink.Messages().size(), 1u);
}

TEST_F(FormTest, Cancel_EndsTheSendAtOnceWithNotSent) {
  struct TCase {
    const char* Name;
    const char* Mode;
    bool UseTls;
    bool CloseWindow;
    // True once the send is where the case cancels it.
    std::function<bool(TForm1&, const TScriptedServer&)> Ready;
    // What the server may have received by the end.
    std::function<void(const std::string&)> CheckReceived;
    int BitsPerSec = 0;
    const char* Status = "Not sent: cancelled.";
    // Cancelled in the data: the progress shown then is within 10 % of what the server had read.
    bool CheckProgress = false;
  };
  const auto Waiting = [](TForm1& F, const TScriptedServer&) { return F.krSmtp1->Connection().Active(); };
  const auto NothingSent = [](const std::string& R) { EXPECT_EQ(R, ""); };
  // A third of the letter shown as sent.
  const auto AThird = [](TForm1& F, const TScriptedServer&) {
    const QString S = F.lblStatus->Status();
    return S.startsWith("Sending ") && S.section(' ', 1, 1).toInt() >= 33;
  };
  const auto NeverEnded = [](const std::string& R) {
    EXPECT_THAT(R, HasSubstr("\r\nDATA\r\n"));
    EXPECT_THAT(R, ::testing::Not(HasSubstr("\r\n.\r\n"))) << "a cut message must never be ended";
  };
  const TCase Cases[] = {
      {.Name = "silent greeting",
       .Mode = "silent",
       .UseTls = false,
       .CloseWindow = false,
       .Ready = Waiting,
       .CheckReceived = NothingSent},
      {.Name = "TLS handshake",
       .Mode = "silent",
       .UseTls = true,
       .CloseWindow = false,
       .Ready = [](TForm1&, const TScriptedServer& S) { return !S.Received().empty(); },
       .CheckReceived =
           [](const std::string& R) { EXPECT_EQ(R.substr(0, 1), "\x16") << "a ClientHello only"; }},
      {.Name = "a third of the data to a slow server",
       .Mode = "slow",
       .UseTls = false,
       .CloseWindow = false,
       .Ready = AThird,
       .CheckReceived = NeverEnded,
       .CheckProgress = true},
      {.Name = "window closed in the data to a slow server",
       .Mode = "slow",
       .UseTls = false,
       .CloseWindow = true,
       .Ready = AThird,
       .CheckReceived = NeverEnded,
       .CheckProgress = true},
      {.Name = "reply to the end of the data",
       .Mode = "smtp",
       .UseTls = false,
       .CloseWindow = false,
       .Ready = [](TForm1& F, const TScriptedServer&) { return F.krSmtp1->DataEndSent(); },
       .CheckReceived = [](const std::string& R) { EXPECT_THAT(R, HasSubstr("\r\n.\r\n")); },
       .BitsPerSec = 0,
       // The message is out: the server may deliver it, so the form does not say that it did not.
       .Status = "Cancelled after the whole message went out: the server may have accepted it."},
      {.Name = "window closed",
       .Mode = "silent",
       .UseTls = false,
       .CloseWindow = true,
       .Ready = Waiting,
       .CheckReceived = NothingSent},
  };
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Name);
    QSettings().clear();
    Form = std::make_unique<TForm1>();
    Form->show();
    TScriptedServer Server(Case.Mode);
    ASSERT_GT(Server.Port(), 0) << Server.Log();
    PointAt(Server, Case.UseTls);
    Form->edtUser->clear();
    Form->memBody->setPlainText(QString(std::string(70, 'x').c_str()).append('\n').repeated(4000));
    Form->krSmtp1->SetBitsPerSec(Case.BitsPerSec);
    std::int64_t Total = 0;
    const TkrProgressEvent Shows = Form->krSmtp1->OnProgress;
    Form->krSmtp1->OnProgress = [&](TkrObject* ASender, std::int64_t ADone, std::int64_t ATotal) {
      if (ATotal > 0) Total = ATotal;
      Shows(ASender, ADone, ATotal);
    };
    std::size_t ServerReadAtCancel = 0;
    const std::string Target = "127.0.0.1:" + std::to_string(Server.Port());

    TBoxAnswerer Answerer;
    QElapsedTimer Clock;
    bool Cancelled = false;
    std::string StatusWhileWaiting;
    QString ButtonWhileWaiting;
    Qt::CursorShape CursorWhileWaiting = Qt::ArrowCursor;
    QTimer Poll;
    Poll.setInterval(20);
    QElapsedTimer Started;
    Started.start();
    QObject::connect(&Poll, &QTimer::timeout, [&] {
      if (Cancelled || !Form->Sending()) return;
      if (!Case.Ready(*Form, Server) && Started.elapsed() < 10000) return;
      StatusWhileWaiting = Status();
      ServerReadAtCancel = Server.Received().size();
      ButtonWhileWaiting = Shown(Form->btnSend->text());
      CursorWhileWaiting = Form->cursor().shape();
      Cancelled = true;
      Clock.start();
      if (Case.CloseWindow)
        Form->close();
      else
        Form->btnSend->click();
    });
    Poll.start();
    Form->btnSend->click();
    const qint64 Elapsed = Clock.elapsed();
    Poll.stop();
    QTest::qWait(50);

    ASSERT_TRUE(Cancelled);
    EXPECT_LT(Started.elapsed(), 10000) << "never reached the step to cancel: " << StatusWhileWaiting;
    EXPECT_LT(Elapsed, 1000) << "the cancelled send ended only after the time-out";
    EXPECT_EQ(ButtonWhileWaiting, "Cancel");
    EXPECT_EQ(CursorWhileWaiting, Qt::BusyCursor);
    if (std::string(Case.Mode) == "silent") {
      EXPECT_EQ(StatusWhileWaiting, "Connecting to " + Target);
    }
    EXPECT_TRUE(Answerer.Seen.empty()) << Answerer.Seen[0].Text;
    EXPECT_EQ(Status(), Case.Status);
    EXPECT_FALSE(Form->Sending());
    EXPECT_FALSE(Form->krSmtp1->Active());
    EXPECT_EQ(Shown(Form->btnSend->text()), "Send");
    EXPECT_EQ(Form->cursor().shape(), Qt::ArrowCursor);
    if (Case.CloseWindow) {
      // The last window is gone, so the program ends.
      EXPECT_FALSE(Form->isVisible());
      for (QWidget* W : QApplication::topLevelWidgets())
        EXPECT_FALSE(W->isVisible()) << W->objectName().toStdString();
    } else {
      EXPECT_TRUE(Form->isVisible());
    }
    QTest::qWait(300);
    const std::string Received = Server.Received();
    Case.CheckReceived(Received);
    if (Case.CheckProgress) {
      // What the server had read of the data when the user cancelled, against what the form showed.
      const std::size_t DataAt = Received.find("\r\nDATA\r\n");
      ASSERT_NE(DataAt, std::string::npos);
      ASSERT_GT(Total, 0);
      const std::size_t Before = DataAt + 8;
      const double ServerPercent =
          ServerReadAtCancel > Before ? 100.0 * static_cast<double>(ServerReadAtCancel - Before) / Total : 0;
      const int Shown = QString::fromStdString(StatusWhileWaiting).section(' ', 1, 1).toInt();
      EXPECT_NEAR(Shown, ServerPercent, 10.0) << StatusWhileWaiting;
      EXPECT_LT(ServerPercent, 90.0) << "the server must not have had nearly all of it";
    }
  }
}

TEST_F(FormTest, Send_WindowStaysResponsiveWhileWaiting) {
  // A server that keeps the client waiting before it refuses with its greeting.
  krtest::TTempDir Dir;
  const auto Ready = Dir.Path() / "ready";
  krtest::TBackground Server({"/usr/bin/python3", "-c", R"PY(
import socket, sys, time, os
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
open(sys.argv[1] + '.part', 'w').write('%d 0\n' % s.getsockname()[1]); os.rename(sys.argv[1] + '.part', sys.argv[1])
c, _ = s.accept(); time.sleep(0.8); c.sendall(b'554 5.3.2 Not accepting mail\r\n'); time.sleep(1)
)PY",
                              Ready.string()},
                             Dir.Path() / "server.log");
  int Port = 0, Unused = 0;
  ASSERT_TRUE(krtest::ReadPorts(Ready, Port, Unused)) << Server.Log();
  Form->edtServer->setText("127.0.0.1");
  Form->edtPort->setText(QString::number(Port));
  Form->cbUseTLS->setChecked(false);

  EXPECT_TRUE(HasHostHook());
  int TicksWhileSending = 0;
  QTimer Ticker;
  Ticker.setInterval(20);
  QObject::connect(&Ticker, &QTimer::timeout, [&] {
    if (Form->Sending() && !QApplication::activeModalWidget()) ++TicksWhileSending;
  });
  Ticker.start();
  TBoxAnswerer Answerer;
  Form->btnSend->click();
  ASSERT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"ErrorBox"}));
  EXPECT_EQ(Answerer.Seen[0].Text, "127.0.0.1:" + std::to_string(Port) +
                                       " takes no mail now: try again later.\n\n554 5.3.2 Not accepting mail "
                                       "(code 554)" +
                                       std::string(KNotSent));
  // The form's own timer kept running while the send waited for the greeting.
  EXPECT_GT(TicksWhileSending, 5);
}

// Takes the place of the browser. QDesktopServices calls its handler by slot name, so this has to
// be a QObject with Q_OBJECT, and the test needs the generated FormTest.moc at its end.
class TUrlCatcher : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> Urls;
 public slots:
  void Open(const QUrl& AUrl) { Urls << AUrl; }
};

TEST_F(FormTest, LogoClick_OpensTheSupportAddress) {
  TUrlCatcher Catcher;
  QDesktopServices::setUrlHandler("https", &Catcher, "Open");
  for (TkrImage* Image : {Form->imLogoLeft, Form->imLogoMiggle, Form->imLogoRight}) {
    QTest::mouseClick(Image, Qt::LeftButton);
  }
  // The handler is a local object, so it is taken out before the ASSERT below can leave the test;
  // later URLs must not be sent to an object that is gone.
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(Catcher.Urls.size(), 3);
  for (const QUrl& U : Catcher.Urls) EXPECT_EQ(U.toString(), Form->GetSupportUrl());
}

}  // namespace

#include "FormTest.moc"

using namespace krinet;
