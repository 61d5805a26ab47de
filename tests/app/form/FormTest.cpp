// The send form under Qt's offscreen platform: its layout, its settings, and whole sends against
// krmailsink with the message boxes answered the way a user would.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QDesktopServices>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>

#include "Unit1.h"
#include "app/common/KrProcess.h"
#include "krDemoApplication.h"
#include "platform/krMessages.h"

using ::testing::HasSubstr;

namespace {

// Answers every message box the form shows, as a user would, and notes what it said.
class TBoxAnswerer {
 public:
  struct TSeen {
    std::string Name;
    std::string Text;
  };
  std::vector<TSeen> Seen;
  QMessageBox::StandardButton VerifyAnswer = QMessageBox::Yes;
  // Runs while a box is up, before it is answered (e.g. a second click on Send).
  std::function<void(const std::string& AName)> WhileShown;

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
    Seen.push_back({Name, Box->text().toStdString()});
    if (WhileShown) WhileShown(Name);
    QAbstractButton* Button = Box->button(Name == "VerifyBox" ? VerifyAnswer : QMessageBox::Ok);
    if (Button) Button->click();
  }

  QTimer FTimer;
};

std::vector<std::string> Names(const std::vector<TBoxAnswerer::TSeen>& ASeen) {
  std::vector<std::string> R;
  for (const auto& S : ASeen) R.push_back(S.Name);
  return R;
}

const char* const KPrompt = "\r\n Do you wish to proceed ?";

class FormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QSettings().clear();
    Form = std::make_unique<TForm1>();
    Form->show();
  }
  void TearDown() override { Form.reset(); }

  // Points the form at a sink's implicit TLS port (TLS checked and a port other than 25: TLS
  // starts right after connecting).
  void PointAt(const krtest::TMailSink& ASink) {
    Form->edtServer->setText("localhost");
    Form->edtPort->setText(QString::number(ASink.TlsPort()));
    Form->cbUseTLS->setChecked(true);
  }

  std::unique_ptr<TForm1> Form;
};

TEST_F(FormTest, Layout_MatchesTheDesign) {
  EXPECT_EQ(Form->windowTitle(), "SMTP Client with SSL / TLS support - Sample");
  EXPECT_EQ(Form->size(), QSize(639, 480));
  EXPECT_EQ(Form->pnlLogo->geometry(), QRect(0, 0, 639, 78));
  EXPECT_EQ(Form->imLogoLeft->geometry(), QRect(0, 0, 406, 78));
  EXPECT_EQ(Form->imLogoRight->geometry(), QRect(639 - 209, 0, 209, 78));
  EXPECT_EQ(Form->imLogoMiggle->geometry(), QRect(406, 0, 639 - 406 - 209, 78));
  EXPECT_EQ(Form->pnlMain->geometry(), QRect(0, 78, 639, 480 - 78));
  for (TkrImage* Image : {Form->imLogoLeft, Form->imLogoMiggle, Form->imLogoRight}) {
    EXPECT_EQ(Image->cursor().shape(), Qt::PointingHandCursor);
    EXPECT_FALSE(Image->pixmap().isNull());
  }
  struct TControl {
    const char* Name;
    QRect Place;
    const char* Caption;
  };
  const TControl Controls[] = {
      {"edtServer", {56, 13, 558, 21}, nullptr},        {"edtPort", {56, 40, 59, 21}, "25"},
      {"cbUseTLS", {124, 43, 97, 17}, "Use SSL / TLS"}, {"edtUser", {288, 40, 115, 21}, nullptr},
      {"edtPassword", {494, 40, 120, 21}, nullptr},     {"edtFrom", {56, 75, 558, 21}, nullptr},
      {"edtTo", {56, 102, 558, 21}, nullptr},           {"edtSubject", {56, 129, 558, 21}, nullptr},
      {"memBody", {16, 160, 598, 162}, nullptr},        {"btnSend", {492, 329, 122, 25}, "Send"},
  };
  for (const TControl& C : Controls) {
    QWidget* W = Form->pnlMain->findChild<QWidget*>(C.Name);
    ASSERT_NE(W, nullptr) << C.Name;
    EXPECT_EQ(W->geometry(), C.Place) << C.Name;
    if (!C.Caption) continue;
    if (auto* E = qobject_cast<QLineEdit*>(W)) {
      EXPECT_EQ(E->text(), C.Caption);
    }
    if (auto* B = qobject_cast<QAbstractButton*>(W)) {
      EXPECT_EQ(B->text(), C.Caption);
    }
  }
  const std::pair<const char*, QPoint> Labels[] = {
      {"Server", {16, 16}}, {"Port", {16, 43}}, {"User", {256, 43}},   {"Password", {442, 43}},
      {"From", {16, 78}},   {"To", {16, 105}},  {"Subject", {16, 132}}};
  int Found = 0;
  for (QLabel* L : Form->pnlMain->findChildren<QLabel*>()) {
    for (const auto& [Caption, Pos] : Labels) {
      if (L->text() != Caption) continue;
      ++Found;
      EXPECT_EQ(L->pos(), Pos) << Caption;
      // The caption fits its label in the form's font.
      EXPECT_GE(L->width(), L->fontMetrics().horizontalAdvance(Caption)) << Caption;
    }
  }
  EXPECT_EQ(Found, 7);
  EXPECT_TRUE(Form->cbUseTLS->isChecked());
  EXPECT_EQ(Form->edtPassword->echoMode(), QLineEdit::Password);
  EXPECT_EQ(Form->memBody->toPlainText().split('\n').size(), 12);
  EXPECT_EQ(Form->krSmtp1->MailAgent(), "Krandor Internet Suite");
  EXPECT_EQ(Form->krMailMessage1->CharSet(), "iso-8859-1");
  EXPECT_EQ(Form->krMailMessage1->ContentType(), "text/plain");
}

TEST_F(FormTest, Settings_KeepTheFieldsButNeverThePassword) {
  Form->edtServer->setText("mail.example.org");
  Form->edtPort->setText("587");
  Form->cbUseTLS->setChecked(false);
  Form->edtPassword->setText("pw-that-must-not-be-stored");
  Form->close();
  {
    QSettings Settings;
    Settings.sync();
    const std::string Stored = krtest::ReadFile(Settings.fileName().toStdString());
    EXPECT_THAT(Stored, HasSubstr("mail.example.org"));
    EXPECT_THAT(Stored, ::testing::Not(HasSubstr("pw-that-must-not-be-stored")));
    for (const QString& Key : Settings.allKeys()) EXPECT_FALSE(Key.contains("Password", Qt::CaseInsensitive));
  }
  TForm1 Again;
  EXPECT_EQ(Again.edtServer->text(), "mail.example.org");
  EXPECT_EQ(Again.edtPort->text(), "587");
  EXPECT_FALSE(Again.cbUseTLS->isChecked());
  EXPECT_EQ(Again.edtPassword->text().toStdString(), TkrSampleValues::Password);
}

TEST_F(FormTest, Send_OutcomesShownInTheirBoxes) {
  struct TCase {
    const char* Name;
    QMessageBox::StandardButton Answer;
    const char* To;
    std::vector<std::string> Boxes;
    std::size_t Stored;
  };
  const TCase Cases[] = {
      {"certificate accepted", QMessageBox::Yes, nullptr, {"VerifyBox", "MessageBox"}, 1},
      {"certificate refused", QMessageBox::No, nullptr, {"VerifyBox", "ErrorBox"}, 0},
      {"recipient refused", QMessageBox::Yes, "nobody@example.com", {"VerifyBox", "ErrorBox"}, 0},
  };
  for (const TCase& Case : Cases) {
    krtest::TMailSink Sink({"--reject", "nobody@example.com"});
    ASSERT_TRUE(Sink.Started()) << Sink.Log();
    PointAt(Sink);
    if (Case.To) Form->edtTo->setText(Case.To);
    TBoxAnswerer Answerer;
    Answerer.VerifyAnswer = Case.Answer;
    Form->btnSend->click();

    ASSERT_EQ(Names(Answerer.Seen), Case.Boxes) << Case.Name;
    const std::string Verify = Answerer.Seen[0].Text;
    ASSERT_GT(Verify.size(), std::strlen(KPrompt));
    EXPECT_EQ(Verify.substr(Verify.size() - std::strlen(KPrompt)), KPrompt) << Case.Name;
    const std::string Status = Verify.substr(0, Verify.size() - std::strlen(KPrompt));
    EXPECT_THAT(Status, HasSubstr("self-signed")) << Case.Name;
    const std::string Last = Answerer.Seen[1].Text;
    if (Case.Boxes[1] == "MessageBox") {
      EXPECT_EQ(Last, "The message was sent successfully.");
    } else if (Case.Answer == QMessageBox::No) {
      EXPECT_EQ(Last, Status) << "the TLS layer's error";
    } else {
      EXPECT_EQ(Last, "550 5.1.1 <nobody@example.com>: Recipient address rejected: User unknown");
    }
    EXPECT_FALSE(Form->krSmtp1->Active()) << Case.Name;
    EXPECT_FALSE(Form->Sending());
    ASSERT_EQ(Sink.Messages().size(), Case.Stored) << Case.Name << Sink.Log();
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

TEST_F(FormTest, Send_SecondClickWhileSendingDoesNothing) {
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  PointAt(Sink);
  TBoxAnswerer Answerer;
  // During the certificate question the client is still connecting; during the success box it is
  // connected. A click in either moment must not start another send.
  int Clicks = 0;
  Answerer.WhileShown = [this, &Clicks](const std::string&) {
    ++Clicks;
    Form->btnSend->click();
  };
  Form->btnSend->click();
  EXPECT_EQ(Clicks, 2);
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"VerifyBox", "MessageBox"}));
  EXPECT_EQ(Sink.Messages().size(), 1u);
}

TEST_F(FormTest, Send_SecondClickWhileConnectingDoesNothing) {
  // A listener whose backlog is full: a connect to it waits, and the client is not active yet.
  krtest::TTempDir Dir;
  const auto Ready = Dir.Path() / "ready";
  krtest::TBackground Server({"/usr/bin/python3", "-c", R"PY(
import socket, sys, time, os
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(0)
port = s.getsockname()[1]
fill = []
for _ in range(3):
    c = socket.socket(); c.setblocking(False)
    try: c.connect(('127.0.0.1', port))
    except BlockingIOError: pass
    fill.append(c)
time.sleep(0.3)
open(sys.argv[1] + '.part', 'w').write('%d 0\n' % port); os.rename(sys.argv[1] + '.part', sys.argv[1])
time.sleep(30)
)PY",
                              Ready.string()},
                             Dir.Path() / "server.log");
  int Port = 0, Unused = 0;
  ASSERT_TRUE(krtest::ReadPorts(Ready, Port, Unused)) << Server.Log();
  Form->edtServer->setText("127.0.0.1");
  Form->edtPort->setText(QString::number(Port));
  Form->cbUseTLS->setChecked(false);
  TBoxAnswerer Answerer;
  bool WasConnecting = false;
  QTimer::singleShot(300, [&] {
    WasConnecting = Form->Sending() && !Form->krSmtp1->Active();
    Form->btnSend->click();
    // Then give up on the connect, as closing would.
    QTimer::singleShot(100, [&] { Form->krSmtp1->Close(); });
  });
  Form->btnSend->click();
  EXPECT_TRUE(WasConnecting);
  // Only the first click's send ran, and it ended with one error.
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"ErrorBox"}));
  EXPECT_FALSE(Form->Sending());
}

TEST_F(FormTest, Send_NonNumericPortShowsTheConversionErrorAndSendsNothing) {
  krtest::TMailSink Sink;
  ASSERT_TRUE(Sink.Started());
  PointAt(Sink);
  Form->edtPort->setText("abc");
  TBoxAnswerer Answerer;
  Form->btnSend->click();
  ASSERT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"ErrorBox"}));
  EXPECT_EQ(Answerer.Seen[0].Text, "'abc' is not a valid integer value");
  EXPECT_FALSE(Form->krSmtp1->Active());
  EXPECT_TRUE(Sink.Messages().empty());
  // The program goes on: the next click sends.
  PointAt(Sink);
  Form->btnSend->click();
  EXPECT_EQ(Names(Answerer.Seen), (std::vector<std::string>{"ErrorBox", "VerifyBox", "MessageBox"}));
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
  EXPECT_EQ(Answerer.Seen[0].Text, "554 5.3.2 Not accepting mail");
  // The form's own timer kept running while the send waited for the greeting.
  EXPECT_GT(TicksWhileSending, 5);
}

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
  QDesktopServices::unsetUrlHandler("https");
  ASSERT_EQ(Catcher.Urls.size(), 3);
  for (const QUrl& U : Catcher.Urls) EXPECT_EQ(U.toString(), Form->GetSupportUrl());
}

}  // namespace

#include "FormTest.moc"
