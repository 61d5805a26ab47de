// SPDX-License-Identifier: MIT
// The send form: server, port, TLS switch, credentials, sender, recipient, subject and letter; Send
// delivers the letter through krSmtp1 and asks the user about a server certificate that did not verify.
// While a send runs, Send becomes Cancel and a status line under the letter says what is happening.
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

using namespace krinet;

namespace krinet {
class TkrCertificate;
}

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

// A send that failed, with what the user needs beside the library's text: that nothing was sent, the
// server it talked to and, where it helps, a hint.
class EkrSendError : public EkrException {
 public:
  using EkrException::EkrException;
};

// A one-line label for texts of any length: what does not fit ends in "...", and the whole text is
// its tool tip. Texts are shown as they are, never read as markup.
class TkrStatusLine : public QLabel {
 public:
  explicit TkrStatusLine(QWidget* AParent = nullptr);
  void SetStatus(const QString& AText);
  const QString& Status() const { return FStatus; }

 protected:
  void resizeEvent(QResizeEvent* AEvent) override;

 private:
  void Elide();
  QString FStatus;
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
  TkrStatusLine* lblStatus = nullptr;
  QPushButton* btnSend = nullptr;

  std::unique_ptr<TkrSmtp> krSmtp1;
  std::unique_ptr<TkrMailMessage> krMailMessage1;

  // Sends the letter; does nothing while a send runs. A failure raises EkrSendError; a cancelled send
  // raises nothing (the status line says so).
  void btnSendClick(QObject* Sender);
  void krSmtp1VerifyServer(TkrObject* Sender, TkrCertificate* ACertificate, const std::string& AStatusText,
                           int AStatusCode, bool& AVerified);
  // Stops the running send: its waits end at once and nothing more reaches the server.
  void CancelSend();

  // True from the click that starts a send until that send has ended.
  bool Sending() const { return FSending; }
  // The charset the last send wrote its text in: the message's own, or UTF-8 when that lacks a
  // character of the letter, the subject or the addresses.
  const std::string& SentCharSet() const { return FSentCharSet; }

 protected:
  void closeEvent(QCloseEvent* AEvent) override;

 private:
  void SendButtonClicked();
  void SetStatus(const QString& AText);
  void BeginSending();
  void EndSending();
  // The port field as a number; raises EkrSendError naming the field when it is none.
  int PortFromField() const;
  // The field checks made before anything is sent; raises EkrSendError for the first that fails.
  void CheckFields(int APort) const;
  // What a failed send tells the user: a sentence naming the field or the server and the next step
  // (for the status line), and the error box text, which adds the library's text and code.
  struct TFailure {
    QString Sentence;
    QString BoxText;
  };
  TFailure DescribeFailure(std::exception_ptr AError) const;
  void NoteCommand(const std::string& AText);
  // Asks before a login on a connection without TLS; answering No cancels the send.
  void NoteResponse(const TkrStringList& AResponse);
  void SetFieldsEditable(bool AEditable);

  bool FSending = false;
  bool FCancelled = false;
  bool FCloseAfterSend = false;
  bool FCertificateRefused = false;
  bool FClearLoginRefused = false;
  std::string FLastCommand;  // the verb of the last command sent ("" before the first)
  std::string FSentCharSet;
  QString FTarget;  // host:port of the running send
};

extern TForm1* Form1;
