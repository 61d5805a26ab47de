#include "Unit1.h"

#include <QCloseEvent>
#include <QMessageBox>
#include <algorithm>

#include "krDemoApplication.h"
#include "platform/krSysUtils.h"
#include "security/krCertificate.h"

TForm1* Form1 = nullptr;

const char* const TkrSampleValues::Server = "localhost";
const char* const TkrSampleValues::Port = "25";
const char* const TkrSampleValues::User = "demo";
const char* const TkrSampleValues::Password = "demo";
const char* const TkrSampleValues::From = "Sample Sender <sender@example.com>";
const char* const TkrSampleValues::To = "Sample Recipient <recipient@example.com>";
const char* const TkrSampleValues::Subject = "A test message from the krinet sample";
const char* const TkrSampleValues::Letter =
    "Hello,\n"
    "\n"
    "this letter was sent by the krinet sample program.\n"
    "It travelled over SMTP, secured with TLS when the switch is on,\n"
    "after a login with the user name and password of the form.\n"
    "\n"
    "With the sample settings it went to krmailsink on this machine,\n"
    "which keeps every message it receives as an .eml file.\n"
    "Change the server, the port and the addresses to send real mail.\n"
    "\n"
    "Best regards,\n"
    "the krinet sample";

namespace {

// Texts from the form go to the library as UTF-8, the library's local text.
std::string Str(const QString& AText) {
  return AText.toStdString();
}

QLabel* MakeLabel(QWidget* AParent, const char* AName, const char* ACaption, int ALeft, int ATop, int AWidth,
                  int AHeight) {
  auto* Label = new QLabel(ACaption, AParent);
  Label->setObjectName(AName);
  // Labels size themselves to their caption, so a wider font never clips it.
  Label->setGeometry(ALeft, ATop, std::max(AWidth, Label->sizeHint().width()), AHeight);
  return Label;
}

QLineEdit* MakeEdit(QWidget* AParent, const char* AName, int ALeft, int ATop, int AWidth, int AHeight) {
  auto* Edit = new QLineEdit(AParent);
  Edit->setObjectName(AName);
  Edit->setGeometry(ALeft, ATop, AWidth, AHeight);
  return Edit;
}

}  // namespace

TForm1::TForm1(QWidget* AParent) : TkrDemoBaseForm(AParent) {
  setWindowTitle("SMTP Client with SSL / TLS support - Sample");
  QWidget* P = pnlMain;

  Label1 = MakeLabel(P, "Label1", "Server", 16, 16, 32, 13);
  edtServer = MakeEdit(P, "edtServer", 56, 13, 558, 21);
  Label2 = MakeLabel(P, "Label2", "Port", 16, 43, 20, 13);
  edtPort = MakeEdit(P, "edtPort", 56, 40, 59, 21);
  cbUseTLS = new QCheckBox("Use SSL / TLS", P);
  cbUseTLS->setObjectName("cbUseTLS");
  cbUseTLS->setGeometry(124, 43, 97, 17);
  Label3 = MakeLabel(P, "Label3", "User", 256, 43, 22, 13);
  edtUser = MakeEdit(P, "edtUser", 288, 40, 115, 21);
  Label4 = MakeLabel(P, "Label4", "Password", 442, 43, 46, 13);
  edtPassword = MakeEdit(P, "edtPassword", 494, 40, 120, 21);
  edtPassword->setEchoMode(QLineEdit::Password);
  Label5 = MakeLabel(P, "Label5", "From", 16, 78, 24, 13);
  edtFrom = MakeEdit(P, "edtFrom", 56, 75, 558, 21);
  Label6 = MakeLabel(P, "Label6", "To", 16, 105, 12, 13);
  edtTo = MakeEdit(P, "edtTo", 56, 102, 558, 21);
  Label7 = MakeLabel(P, "Label7", "Subject", 16, 132, 36, 13);
  edtSubject = MakeEdit(P, "edtSubject", 56, 129, 558, 21);
  memBody = new QPlainTextEdit(P);
  memBody->setObjectName("memBody");
  memBody->setGeometry(16, 160, 598, 162);
  btnSend = new QPushButton("Send", P);
  btnSend->setObjectName("btnSend");
  btnSend->setGeometry(492, 329, 122, 25);
  connect(btnSend, &QPushButton::clicked, this, [this] { RunGuarded([this] { btnSendClick(btnSend); }); });

  // The password field shows '*' for each character, whatever the style's own mask character is.
  edtPassword->setStyleSheet("lineedit-password-character: 42");

  edtPort->setText(TkrSampleValues::Port);
  cbUseTLS->setChecked(true);
  edtPassword->setText(TkrSampleValues::Password);

  krSmtp1 = std::make_unique<TkrSmtp>();
  krSmtp1->SetName("krSmtp1");
  krSmtp1->SetMailAgent("Krandor Internet Suite");
  krSmtp1->OnVerifyServer = [this](TkrObject* Sender, TkrCertificate* ACertificate,
                                   const std::string& AStatusText, int AStatusCode, bool& AVerified) {
    krSmtp1VerifyServer(Sender, ACertificate, AStatusText, AStatusCode, AVerified);
  };

  krMailMessage1 = std::make_unique<TkrMailMessage>();
  krMailMessage1->SetName("krMailMessage1");
  krMailMessage1->SetCharSet("iso-8859-1");
  krMailMessage1->SetContentType("text/plain");

  QSettings Settings;
  LoadSettings(Settings);
}

TForm1::~TForm1() {
  if (Form1 == this) Form1 = nullptr;
}

void TForm1::LoadSettings(QSettings& ASettings) {
  ASettings.beginGroup("Form1");
  edtServer->setText(ASettings.value("Server", TkrSampleValues::Server).toString());
  edtPort->setText(ASettings.value("Port", TkrSampleValues::Port).toString());
  cbUseTLS->setChecked(ASettings.value("UseTLS", true).toBool());
  edtUser->setText(ASettings.value("User", TkrSampleValues::User).toString());
  edtFrom->setText(ASettings.value("From", TkrSampleValues::From).toString());
  edtTo->setText(ASettings.value("To", TkrSampleValues::To).toString());
  edtSubject->setText(ASettings.value("Subject", TkrSampleValues::Subject).toString());
  memBody->setPlainText(ASettings.value("Letter", TkrSampleValues::Letter).toString());
  ASettings.endGroup();
}

void TForm1::SaveSettings(QSettings& ASettings) const {
  ASettings.beginGroup("Form1");
  ASettings.setValue("Server", edtServer->text());
  ASettings.setValue("Port", edtPort->text());
  ASettings.setValue("UseTLS", cbUseTLS->isChecked());
  ASettings.setValue("User", edtUser->text());
  ASettings.setValue("From", edtFrom->text());
  ASettings.setValue("To", edtTo->text());
  ASettings.setValue("Subject", edtSubject->text());
  ASettings.setValue("Letter", memBody->toPlainText());
  ASettings.endGroup();
}

void TForm1::closeEvent(QCloseEvent* AEvent) {
  QSettings Settings;
  SaveSettings(Settings);
  TkrDemoBaseForm::closeEvent(AEvent);
}

void TForm1::btnSendClick(QObject* /*Sender*/) {
  // Waits dispatch the window's events, so Send can be clicked again while a send runs. Active alone
  // does not cover the connect and the handshake, during which the client is not active yet.
  if (krSmtp1->Active() || FSending) return;
  FSending = true;
  struct TResetSending {
    bool& Flag;
    ~TResetSending() { Flag = false; }
  } ResetSending{FSending};

  krSmtp1->SetServer(Str(edtServer->text()));
  krSmtp1->SetPort(StrToInt(Str(edtPort->text())));
  krSmtp1->SetUserName(Str(edtUser->text()));
  krSmtp1->SetPassword(Str(edtPassword->text()));
  krSmtp1->SetUseTLS(cbUseTLS->isChecked() ? ctAutomatic : ctNone);

  krSmtp1->Open();
  try {
    krMailMessage1->BuildMessage(Str(memBody->toPlainText()), "");
    krMailMessage1->From().SetFullAddress(Str(edtFrom->text()));
    krMailMessage1->ToList().SetEmailAddresses(Str(edtTo->text()));
    krMailMessage1->SetSubject(Str(edtSubject->text()));
    krSmtp1->Send(krMailMessage1.get());

    QMessageBox Box(QMessageBox::NoIcon, windowTitle(), "The message was sent successfully.", QMessageBox::Ok,
                    this);
    Box.setObjectName("MessageBox");
    Box.exec();
  } catch (...) {
    krSmtp1->Close();
    throw;
  }
  krSmtp1->Close();
}

void TForm1::krSmtp1VerifyServer(TkrObject* /*Sender*/, TkrCertificate* /*ACertificate*/,
                                 const std::string& AStatusText, int /*AStatusCode*/, bool& AVerified) {
  if (AVerified) return;
  QMessageBox Box(QMessageBox::Warning, "Warning",
                  QString::fromStdString(AStatusText) + "\r\n Do you wish to proceed ?",
                  QMessageBox::Yes | QMessageBox::No, this);
  Box.setObjectName("VerifyBox");
  if (Box.exec() == QMessageBox::Yes) AVerified = true;
}
