// The send form: server, port, TLS switch, credentials, sender, recipient, subject and letter; Send
// delivers the letter through krSmtp1 and asks the user about a server certificate that did not verify.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSettings>

#include <memory>
#include <string>

#include "DemoBaseFormUnit.h"
#include "mime/krMailMessage.h"
#include "smtp/krSmtp.h"

class TkrCertificate;

// The sample values the fields start with; they point at a local capture server (krmailsink with its
// demo defaults).
struct TkrSampleValues {
  static const char* const Server;
  static const char* const Port;
  static const char* const User;
  static const char* const Password;
  static const char* const From;
  static const char* const To;
  static const char* const Subject;
  static const char* const Letter;  // twelve lines
};

class TForm1 : public TkrDemoBaseForm {
 public:
  explicit TForm1(QWidget* AParent = nullptr);
  ~TForm1() override;

  // The field contents from the settings, with the sample values as defaults; the password is never
  // part of the settings.
  void LoadSettings(QSettings& ASettings);
  void SaveSettings(QSettings& ASettings) const;

  QLabel* Label1 = nullptr;
  QLineEdit* edtServer = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* edtPort = nullptr;
  QCheckBox* cbUseTLS = nullptr;
  QLabel* Label3 = nullptr;
  QLineEdit* edtUser = nullptr;
  QLabel* Label4 = nullptr;
  QLineEdit* edtPassword = nullptr;
  QLabel* Label5 = nullptr;
  QLineEdit* edtFrom = nullptr;
  QLabel* Label6 = nullptr;
  QLineEdit* edtTo = nullptr;
  QLabel* Label7 = nullptr;
  QLineEdit* edtSubject = nullptr;
  QPlainTextEdit* memBody = nullptr;
  QPushButton* btnSend = nullptr;

  std::unique_ptr<TkrSmtp> krSmtp1;
  std::unique_ptr<TkrMailMessage> krMailMessage1;

  void btnSendClick(QObject* Sender);
  void krSmtp1VerifyServer(TkrObject* Sender, TkrCertificate* ACertificate, const std::string& AStatusText,
                           int AStatusCode, bool& AVerified);

  // True from the click that starts a send until that send has ended.
  bool Sending() const { return FSending; }

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  bool FSending = false;
};

extern TForm1* Form1;
