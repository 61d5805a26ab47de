// SPDX-License-Identifier: MIT
// The send form against the Postfix test servers on the SMTP port: the TLS switch decides between a
// plain session and STARTTLS, and a certificate that verifies asks no question.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTimer>

#include "Unit1.h"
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

}  // namespace
