// SPDX-License-Identifier: MIT
// The send form on a real X server with a window manager (run by run-under-x11): where the window
// lands, and a picture of the whole screen at each step a person meets. The pictures go to
// KR_SCREENSHOT_DIR (scripts/screenshot keeps them in docs/).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPixmap>
#include <QScreen>
#include <QSettings>
#include <QTest>
#include <QTimer>

#include <functional>

#include "Unit1.h"
#include "app/common/KrProcess.h"

using namespace krinet;

using ::testing::HasSubstr;

namespace {

QString ShotDir() {
  const QByteArray Dir = qgetenv("KR_SCREENSHOT_DIR");
  return Dir.isEmpty() ? QDir::tempPath() : QString::fromLocal8Bit(Dir);
}

// The whole screen, window manager frames included. Under run-under-x11 the picture is a copy of the X
// server's framebuffer (KR_SCREEN_FILE, XWD; run-under-x11 turns it into PNG): what the screen shows,
// not what this process would paint.
void Shoot(const char* AName) {
  QApplication::processEvents();
  QTest::qWait(300);
  const QByteArray ScreenFile = qgetenv("KR_SCREEN_FILE");
  if (!ScreenFile.isEmpty()) {
    const QString Path = ShotDir() + "/" + AName + ".xwd";
    QFile::remove(Path);
    EXPECT_TRUE(QFile::copy(QString::fromLocal8Bit(ScreenFile), Path)) << Path.toStdString();
    return;
  }
  QScreen* Screen = QGuiApplication::primaryScreen();
  const QString Path = ShotDir() + "/" + AName + ".png";
  EXPECT_TRUE(Screen->grabWindow(0).save(Path, "PNG")) << Path.toStdString();
}

// Waits until the window manager has framed AWindow and the frame has kept still for a moment.
bool WaitForFrame(QWidget& AWindow) {
  QElapsedTimer Clock;
  Clock.start();
  QRect Last;
  int Still = 0;
  while (Clock.elapsed() < 5000) {
    QApplication::processEvents();
    const QRect Frame = AWindow.frameGeometry();
    const bool Framed = AWindow.isVisible() && Frame != AWindow.geometry();
    Still = Framed && Frame == Last ? Still + 1 : 0;
    if (Still >= 6) return true;
    Last = Frame;
    QTest::qWait(50);
  }
  return false;
}

// The window with its title bar and every control lies inside the screen's work area.
void ExpectOnScreen(TForm1& AForm) {
  const QRect Area = AForm.screen()->availableGeometry();
  EXPECT_TRUE(Area.contains(AForm.frameGeometry()))
      << "frame " << AForm.frameGeometry().x() << "," << AForm.frameGeometry().y() << " "
      << AForm.frameGeometry().width() << "x" << AForm.frameGeometry().height() << " in " << Area.width()
      << "x" << Area.height();
  for (QWidget* W : AForm.pnlMain->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
    const QRect Global(W->mapToGlobal(QPoint(0, 0)), W->size());
    EXPECT_TRUE(Area.contains(Global)) << W->objectName().toStdString();
  }
}

// Runs AStep while each message box is up, then answers a certificate question with AAnswer and any
// other box with OK.
class TBoxStep {
 public:
  TBoxStep(std::function<void(QMessageBox&)> AStep, QMessageBox::StandardButton AAnswer)
      : FStep(std::move(AStep)), FAnswer(AAnswer) {
    FTimer.setInterval(50);
    QObject::connect(&FTimer, &QTimer::timeout, [this] {
      auto* Box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
      if (!Box || Box->property("seen").toBool()) return;
      Box->setProperty("seen", true);
      Names.push_back(Box->objectName().toStdString());
      Texts.push_back(Box->text().toStdString());
      if (FStep) FStep(*Box);
      QAbstractButton* B = Box->button(Box->objectName() == "VerifyBox" ? FAnswer : QMessageBox::Ok);
      if (B) B->click();
    });
    FTimer.start();
  }
  std::vector<std::string> Names;
  std::vector<std::string> Texts;

 private:
  std::function<void(QMessageBox&)> FStep;
  QMessageBox::StandardButton FAnswer;
  QTimer FTimer;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The error box takes its title from here, as in the program.
    QApplication::setApplicationDisplayName("SMTP Client with SSL / TLS support - Sample");
    QSettings().clear();
    Form = std::make_unique<TForm1>();
    Form->show();
    ASSERT_TRUE(WaitForFrame(*Form)) << "no window manager framed the form";
  }
  std::unique_ptr<TForm1> Form;
};

TEST_F(ScreenTest, Scale1_EachStepOfASend) {
  if (Form->devicePixelRatio() != 1.0) GTEST_SKIP() << "scale 1 only";
  ExpectOnScreen(*Form);
  EXPECT_EQ(Form->size(), QSize(639, 480));
  Shoot("form-start");

  {
    // A server that accepts and never greets: the form waits, with Cancel, until the user cancels.
    krtest::TTempDir Dir;
    krtest::TBackground Server({"/usr/bin/python3", "-c", R"PY(
import socket, sys, os, time
s = socket.socket(); s.bind(('127.0.0.1', 0)); s.listen(1)
open(sys.argv[1] + '.part', 'w').write('%d 0\n' % s.getsockname()[1]); os.rename(sys.argv[1] + '.part', sys.argv[1])
c, _ = s.accept(); time.sleep(30)
)PY",
                                (Dir.Path() / "ready").string()},
                               Dir.Path() / "server.log");
    int Port = 0, Unused = 0;
    ASSERT_TRUE(krtest::ReadPorts(Dir.Path() / "ready", Port, Unused));
    Form->edtServer->setText("127.0.0.1");
    Form->edtPort->setText(QString::number(Port));
    Form->cbUseTLS->setChecked(false);
    QString Button;
    QTimer::singleShot(800, [&] {
      Button = Form->btnSend->text().remove('&');
      Shoot("form-waiting");
      Form->btnSend->click();
    });
    Form->btnSend->click();
    EXPECT_EQ(Button, "Cancel");
    EXPECT_EQ(Form->lblStatus->Status(), "Not sent: cancelled.");
    Shoot("form-cancelled");
  }

  krtest::TMailSink Sink({"--reject", "nobody@example.com"});
  ASSERT_TRUE(Sink.Started()) << Sink.Log();
  Form->edtServer->setText("localhost");
  Form->edtPort->setText(QString::number(Sink.TlsPort()));
  Form->cbUseTLS->setChecked(true);
  {
    TBoxStep Step(
        [](QMessageBox& Box) {
          if (Box.objectName() != "VerifyBox") return;
          EXPECT_TRUE(Box.screen()->availableGeometry().contains(Box.frameGeometry()));
          Shoot("form-certificate");
        },
        QMessageBox::No);
    Form->btnSend->click();
    EXPECT_EQ(Step.Names, (std::vector<std::string>{"VerifyBox", "ErrorBox"}));
  }
  {
    Form->edtTo->setText("Nobody <nobody@example.com>");
    TBoxStep Step(
        [](QMessageBox& Box) {
          if (Box.objectName() == "ErrorBox") Shoot("form-error");
        },
        QMessageBox::Yes);
    Form->btnSend->click();
    ASSERT_EQ(Step.Names.size(), 2u);
    EXPECT_THAT(Step.Texts[1], HasSubstr("<nobody@example.com>"));
  }
}

TEST_F(ScreenTest, Scale2_WindowAndSendFitTheScreen) {
  if (Form->devicePixelRatio() != 2.0) GTEST_SKIP() << "scale 2 only";
  ExpectOnScreen(*Form);
  Shoot("form-scale2");
}

}  // namespace
