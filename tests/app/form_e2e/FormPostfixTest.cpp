// SPDX-License-Identifier: MIT
// The send form against the Postfix test servers on the SMTP port: the TLS switch decides between a
// plain session and STARTTLS, and a certificate that verifies asks no question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include "Unit1.h"
#include "app/common/KrProcess.h"
#include "e2e/TestEnv.h"

using namespace krinet;

using ::testing::HasSubstr;

namespace {

// Answers each message box with its default button and notes its name and text.
class TBoxes {
 public:
  std::vector<std::pair<std::string, std::string>> Seen;
  TBoxes() {
    FTimer.setInterval(10);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!Box || Box->property("answered").toBool()) return;
      Box->setProperty("answered", true);
      Seen.emplace_back(Box->objectName().toStdString(), Box->text().toStdString());
      QAbstractButton* B = Box->button(QMessageBox::Ok);
      if (!B) B = Box->button(QMessageBox::No);
      B->click();
    });
    FTimer.start();
  }

 private:
  QTimer FTimer;
};

TEST(FormPostfix, TlsSwitchOnPort25ChoosesStartTlsOrPlain) {
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();  // trusts the test CA
  ASSERT_EQ(Env.PortPlain, 25);
  for (bool UseTls : {true, false}) {
    QSettings().clear();
    TForm1 Form;
    const std::string Marker = krtest::UniqueMarker("form");
    Form.edtServer->setText(QString::fromStdString(Env.Host));
    Form.edtPort->setText("25");
    Form.cbUseTLS->setChecked(UseTls);
    Form.edtFrom->setText(QString::fromStdString("Form Sender <" + Env.Address("sender") + ">"));
    Form.edtTo->setText(QString::fromStdString(Env.Address("to")));
    Form.edtSubject->setText(QString::fromStdString(Marker));
    TBoxes Boxes;
    Form.btnSend->click();
    ASSERT_EQ(Boxes.Seen.size(), 1u) << UseTls;
    EXPECT_EQ(Boxes.Seen[0].first, "MessageBox") << Boxes.Seen[0].second;
    EXPECT_EQ(Boxes.Seen[0].second, "The message was sent successfully.");
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("to"), Marker);
    ASSERT_TRUE(Mail.has_value());
    // Postfix names the protocol of the session in its Received field: ESMTPS after STARTTLS.
    EXPECT_THAT(Mail->Content, HasSubstr(UseTls ? "with ESMTPS id" : "with ESMTP id")) << Mail->Content;
  }
}

TEST(FormPostfix, UseTlsOnEveryPortEncryptsAndAPortOfNeitherKindFollowsTheServer) {
  // 25 and 587 switch with STARTTLS, 465 speaks TLS at once, and 2587 (neither kind) greets in
  // plain text, so the form switches with STARTTLS there too: every session is encrypted.
  KR_REQUIRE_TESTENV();
  const auto& Env = krtest::GetTestEnv();
  struct TCase {
    int Port;
    std::string User, Password;
  };
  const TCase Cases[] = {{Env.PortPlain, "", ""},
                         {Env.PortSubmission, Env.User, Env.Password},
                         {Env.PortSmtps, Env.User, Env.Password},
                         {Env.PortNtlm, Env.NtlmUser, Env.NtlmPassword}};
  for (const TCase& Case : Cases) {
    SCOPED_TRACE(Case.Port);
    QSettings().clear();
    TForm1 Form;
    const std::string Marker = krtest::UniqueMarker("formtls");
    Form.edtServer->setText(QString::fromStdString(Env.Host));
    Form.edtPort->setText(QString::number(Case.Port));
    Form.cbUseTLS->setChecked(true);
    Form.edtUser->setText(QString::fromStdString(Case.User));
    Form.edtPassword->setText(QString::fromStdString(Case.Password));
    Form.edtFrom->setText(QString::fromStdString("Form Sender <" + Env.Address("sender") + ">"));
    Form.edtTo->setText(QString::fromStdString(Env.Address("to")));
    Form.edtSubject->setText(QString::fromStdString(Marker));
    TBoxes Boxes;
    Form.btnSend->click();
    ASSERT_EQ(Boxes.Seen.size(), 1u);
    EXPECT_EQ(Boxes.Seen[0].first, "MessageBox") << Boxes.Seen[0].second;
    const auto Mail = krtest::WaitForMessageContaining(Env.Address("to"), Marker);
    ASSERT_TRUE(Mail.has_value());
    EXPECT_THAT(Mail->Content, HasSubstr(Case.User.empty() ? "with ESMTPS id" : "with ESMTPSA id"));
  }
}

TEST(FormPostfix, UseTlsOnASilentPortStartsTheHandshake) {
  // OpenSSL's s_server says nothing until the client's hello: the form must not wait for a plain
  // greeting but start TLS, so the user is asked about its self-signed certificate.
  krtest::TTempDir Dir;
  const std::string Key = (Dir.Path() / "key.pem").string(), Cert = (Dir.Path() / "cert.pem").string();
  const krtest::TProcessResult Made =
      krtest::Run({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", Key,
                   "-out", Cert, "-days", "1", "-subj", "/CN=localhost"});
  ASSERT_EQ(Made.ExitCode, 0) << Made.Err;
  const int Port = 20042;
  krtest::TBackground Server({"/usr/bin/openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(Port),
                              "-key", Key, "-cert", Cert, "-naccept", "1", "-quiet"},
                             Dir.Path() / "s_server.log");
  // s_server listens once it has read its key.
  for (int I = 0; I < 100 && krtest::ReadFile(Dir.Path() / "s_server.log").empty(); ++I) QTest::qWait(20);
  QTest::qWait(300);
  QSettings().clear();
  TForm1 Form;
  Form.edtServer->setText("127.0.0.1");
  Form.edtPort->setText(QString::number(Port));
  Form.cbUseTLS->setChecked(true);
  TBoxes Boxes;
  Form.btnSend->click();
  ASSERT_EQ(Boxes.Seen.size(), 2u) << Server.Log();
  EXPECT_EQ(Boxes.Seen[0].first, "VerifyBox");
  EXPECT_THAT(Boxes.Seen[0].second, HasSubstr("self-signed"));
  EXPECT_EQ(Boxes.Seen[1].first, "ErrorBox");
  EXPECT_THAT(Boxes.Seen[1].second, ::testing::StartsWith("You did not trust the certificate of 127.0.0.1:"));
}

}  // namespace
