// SPDX-License-Identifier: MIT
#include "Unit1.h"

#include <QCloseEvent>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QMessageBox>
#include <QShortcut>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string_view>

#include "krDemoApplication.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "security/krCertificate.h"
#include "security/krSspi.h"
#include "security/krTlsStream.h"
#include "text/krTranslator.h"

using namespace krinet;

// Does not own the form: main points it at a local object, and the form's destructor clears it if
// it still points there.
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

const char* const KMessageCharSet = "iso-8859-1";
const char* const KSendCaption = "S&end";
const char* const KCancelCaption = "&Cancel";
const char* const KReadyStatus = "Fill in the letter and press Send: the result appears here.";
const char* const KNotSentLine = "The message was not sent.";

// Texts from the form go to the library as UTF-8, the library's local text.
std::string Str(const QString& AText) {
  return AText.toStdString();
}

QString QStr(const std::string& AText) {
  return QString::fromStdString(AText);
}

// The buddy turns the "&" letter of the caption into a shortcut that moves the focus to the field,
// so a field has to be created before its label.
QLabel* MakeLabel(QWidget* AParent, const char* AName, const char* ACaption, QWidget* ABuddy) {
  auto* Label = new QLabel(ACaption, AParent);
  Label->setObjectName(AName);
  Label->setBuddy(ABuddy);
  return Label;
}

QLineEdit* MakeEdit(QWidget* AParent, const char* AName) {
  auto* Edit = new QLineEdit(AParent);
  Edit->setObjectName(AName);
  return Edit;
}

// A bare mailbox: something before and after the last "@", and nothing that would end or change the
// envelope address on the wire.
bool IsMailbox(const std::string& AEmail) {
  // Searching from the end makes "a@b@c" split before "c". "@host" fails because At is 0, "joe@"
  // because At + 1 equals the length 4.
  const std::size_t At = AEmail.rfind('@');
  if (At == std::string::npos || At == 0 || At + 1 == AEmail.size()) return false;
  return std::none_of(AEmail.begin(), AEmail.end(), [](char C) {
    // Without the cast, a UTF-8 byte above 0x7F would be negative where char is signed and would
    // count as a control character. With it, non-ASCII mailbox names pass.
    const auto U = static_cast<unsigned char>(C);
    return U <= 0x20 || U == 0x7F || std::string_view("<>,;").find(C) != std::string_view::npos;
  });
}

// A TkrDateTime (days since 1899-12-30, local time) as the user reads it.
QString DateText(TkrDateTime AValue) {
  const QDateTime Base(QDate(1899, 12, 30), QTime(0, 0));
  return Base.addMSecs(static_cast<qint64>(std::llround(AValue * 86400000.0))).toString("yyyy-MM-dd HH:mm");
}

// Rethrows the stored exception to sort it by type. For socket errors the top twelve bits decide:
// 0x80090326 is negative as an int and masks to 0x80000000, so it counts as TLS; a plain 111 is
// positive and does not, and -1 masks to 0xFFF00000 and does not either.
bool IsTlsFailure(std::exception_ptr AError) {
  try {
    std::rethrow_exception(AError);
  } catch (const EkrSSPIError&) {
    return true;
  } catch (const EkrSocketError& E) {
    // The security layer's statuses (SEC_E_*, CERT_E_*) have the top bit set.
    return E.ErrorCode() < 0 && (static_cast<unsigned>(E.ErrorCode()) & 0xFFF00000u) == 0x80000000u;
  } catch (...) {
    return false;
  }
}

}  // namespace

TkrStatusLine::TkrStatusLine(QWidget* AParent) : QLabel(AParent) {
  setTextFormat(Qt::PlainText);
  // A long server reply must not widen the form.
  setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// FStatus keeps the whole text and has to be set before Elide, which cuts from it.
void TkrStatusLine::SetStatus(const QString& AText) {
  FStatus = AText;
  setToolTip(AText);
  Elide();
}

void TkrStatusLine::resizeEvent(QResizeEvent* AEvent) {
  QLabel::resizeEvent(AEvent);
  Elide();
}

// Cuts from FStatus rather than from the text on show, so a widened form gets the hidden words
// back. For that it runs on every resize as well as on every new text.
void TkrStatusLine::Elide() {
  setText(fontMetrics().elidedText(FStatus, Qt::ElideRight, contentsRect().width()));
}

TForm1::TForm1(QWidget* AParent) : TkrDemoBaseForm(AParent) {
  setWindowTitle("SMTP Client with SSL / TLS support - Sample");
  QWidget* P = pnlMain;

  // Created in tab order.
  edtServer = MakeEdit(P, "edtServer");
  Label1 = MakeLabel(P, "Label1", "&Server", edtServer);
  edtPort = MakeEdit(P, "edtPort");
  Label2 = MakeLabel(P, "Label2", "&Port", edtPort);
  cbUseTLS = new QCheckBox("Use SSL / T&LS", P);
  cbUseTLS->setObjectName("cbUseTLS");
  edtUser = MakeEdit(P, "edtUser");
  Label3 = MakeLabel(P, "Label3", "&User", edtUser);
  edtPassword = MakeEdit(P, "edtPassword");
  Label4 = MakeLabel(P, "Label4", "Pass&word", edtPassword);
  edtPassword->setEchoMode(QLineEdit::Password);
  edtFrom = MakeEdit(P, "edtFrom");
  Label5 = MakeLabel(P, "Label5", "&From", edtFrom);
  edtTo = MakeEdit(P, "edtTo");
  Label6 = MakeLabel(P, "Label6", "T&o", edtTo);
  edtSubject = MakeEdit(P, "edtSubject");
  Label7 = MakeLabel(P, "Label7", "Su&bject", edtSubject);
  memBody = new QPlainTextEdit(P);
  memBody->setObjectName("memBody");
  // Tab moves on to Send rather than into the letter.
  memBody->setTabChangesFocus(true);
  btnSend = new QPushButton(KSendCaption, P);
  btnSend->setObjectName("btnSend");
  lblStatus = new TkrStatusLine(P);
  lblStatus->setObjectName("lblStatus");

  // The design's places as the default look: labels in a column at the left, fields to the edge,
  // port, TLS switch, user and password on one row, the letter taking the room that is left.
  auto* Grid = new QGridLayout(P);
  Grid->setContentsMargins(16, 13, 25, 13);
  Grid->setHorizontalSpacing(8);
  Grid->setVerticalSpacing(6);
  Grid->addWidget(Label1, 0, 0);
  Grid->addWidget(edtServer, 0, 1);
  Grid->addWidget(Label2, 1, 0);
  auto* Row = new QHBoxLayout;
  Row->setSpacing(8);
  edtPort->setMinimumWidth(59);
  edtPort->setMaximumWidth(std::max(59, edtPort->fontMetrics().horizontalAdvance("6553500")));
  Row->addWidget(edtPort);
  Row->addWidget(cbUseTLS);
  Row->addStretch(1);
  Row->addWidget(Label3);
  Row->addWidget(edtUser, 115);
  Row->addSpacing(16);
  Row->addWidget(Label4);
  Row->addWidget(edtPassword, 120);
  Grid->addLayout(Row, 1, 1);
  Grid->addWidget(Label5, 2, 0);
  Grid->addWidget(edtFrom, 2, 1);
  Grid->addWidget(Label6, 3, 0);
  Grid->addWidget(edtTo, 3, 1);
  Grid->addWidget(Label7, 4, 0);
  Grid->addWidget(edtSubject, 4, 1);
  Grid->addWidget(memBody, 5, 0, 1, 2);
  memBody->setMinimumHeight(memBody->fontMetrics().lineSpacing() * 3 + 12);
  Grid->setRowStretch(5, 1);
  auto* Bottom = new QHBoxLayout;
  Bottom->addWidget(lblStatus, 1);
  btnSend->setMinimumWidth(122);
  Bottom->addWidget(btnSend);
  Grid->addLayout(Bottom, 6, 0, 1, 2);

  connect(btnSend, &QPushButton::clicked, this, [this] { SendButtonClicked(); });
  for (const QKeySequence& Keys :
       {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)}) {
    auto* Shortcut = new QShortcut(Keys, this);
    connect(Shortcut, &QShortcut::activated, this, [this] { RunGuarded([this] { btnSendClick(btnSend); }); });
  }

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
  // The library counts the bytes the server has taken, so 100 % means the server has the letter.
  krSmtp1->OnProgress = [this](TkrObject*, std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
    if (ATotalBytes <= 0 || FCancelled) return;
    SetStatus(QString("Sending %1 %").arg(std::min<std::int64_t>(100, ABytesProceed * 100 / ATotalBytes)));
  };
  krSmtp1->OnSendCommand = [this](TkrObject*, const std::string& AText) { NoteCommand(AText); };
  krSmtp1->OnReceiveResponse = [this](TkrObject*, TkrStringList& AList) { NoteResponse(AList); };

  krMailMessage1 = std::make_unique<TkrMailMessage>();
  krMailMessage1->SetName("krMailMessage1");
  krMailMessage1->SetCharSet(KMessageCharSet);
  krMailMessage1->SetContentType("text/plain");

  QSettings Settings;
  LoadSettings(Settings);
  SetStatus(KReadyStatus);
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

// Group and keys must match those in LoadSettings: with a key renamed in one of them alone, that
// field falls back on its sample value at the next start.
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
  if (FSending) {
    // The send runs further down this stack: stop it, and close once it has unwound.
    FCloseAfterSend = true;
    CancelSend();
    AEvent->ignore();
    return;
  }
  // Reached only when no send runs. A close that was put off comes back here through the timer in
  // EndSending, and the settings are written then.
  QSettings Settings;
  SaveSettings(Settings);
  TkrDemoBaseForm::closeEvent(AEvent);
}

// One button serves both purposes, and FSending decides which. The click that cancels arrives
// while btnSendClick is still on the stack below.
void TForm1::SendButtonClicked() {
  if (FSending) {
    CancelSend();
    return;
  }
  RunGuarded([this] { btnSendClick(btnSend); });
}

void TForm1::SetStatus(const QString& AText) {
  lblStatus->SetStatus(AText);
}

void TForm1::BeginSending() {
  FSending = true;
  FCancelled = false;
  FCertificateRefused = false;
  FClearLoginRefused = false;
  FLastCommand.clear();
  btnSend->setText(KCancelCaption);
  SetFieldsEditable(false);
  setCursor(Qt::BusyCursor);
}

void TForm1::SetFieldsEditable(bool AEditable) {
  // What goes out is what the fields held at the click: they stay readable but cannot change.
  for (QLineEdit* Edit : {edtServer, edtPort, edtUser, edtPassword, edtFrom, edtTo, edtSubject})
    Edit->setReadOnly(!AEditable);
  memBody->setReadOnly(!AEditable);
  cbUseTLS->setEnabled(AEditable);
}

void TForm1::EndSending() {
  if (!FSending) return;
  FSending = false;
  SetFieldsEditable(true);
  btnSend->setText(KSendCaption);
  unsetCursor();
  if (FCloseAfterSend) {
    FCloseAfterSend = false;
    QTimer::singleShot(0, this, [this] { close(); });
  }
}

void TForm1::CancelSend() {
  if (!FSending || FCancelled) return;
  FCancelled = true;
  SetStatus("Cancelling...");
  // Every wait ends at once and the link is reset: what the system still queues (the end of the
  // letter is held back until the data before it has reached the server) never arrives.
  krSmtp1->Connection().Cancel();
}

void TForm1::NoteCommand(const std::string& AText) {
  const std::size_t End = AText.find_first_of(" \r\n");
  const std::string Verb = UpperCase(AText.substr(0, End));
  // The goodbye after a failure is not the step that failed.
  if (Verb != "QUIT" && Verb != "RSET") FLastCommand = Verb;
}

void TForm1::NoteResponse(const TkrStringList& AResponse) {
  // The hello reply is the last word before the login: asked here, the password has not gone out.
  if (FLastCommand != "EHLO" && FLastCommand != "HELO") return;
  if (krSmtp1->UserName().empty() && krSmtp1->Password().empty()) return;
  if (FCancelled || dynamic_cast<TkrTlsNetworkStream*>(krSmtp1->Connection().GetNetworkStream())) return;
  // STARTTLS follows this hello when the mode asks for it; the login then goes encrypted.
  if (cbUseTLS->isChecked()) return;
  bool OffersLogin = false;
  for (int I = 1; I < AResponse.Count(); ++I) {
    const std::string Line = UpperCase(AResponse[I]);
    if (Line.size() > 8 && Line.compare(4, 4, "AUTH") == 0) OffersLogin = true;
  }
  if (!OffersLogin) return;
  QMessageBox Box(QMessageBox::Warning, windowTitle(),
                  "Use SSL / TLS is off: the login to " + FTarget + " with the password of " +
                      edtUser->text() +
                      " would cross the network unencrypted, readable on the way.\n\n"
                      "Send the password without encryption?",
                  QMessageBox::Yes | QMessageBox::No, this);
  Box.setObjectName("ClearLoginBox");
  Box.setTextFormat(Qt::PlainText);
  Box.setDefaultButton(QMessageBox::No);
  Box.setEscapeButton(QMessageBox::No);
  if (Box.exec() == QMessageBox::Yes) return;
  FClearLoginRefused = true;
  krSmtp1->Connection().Cancel();
}

int TForm1::PortFromField() const {
  const QString Text = edtPort->text().trimmed();
  bool Ok = false;
  const int Port = Text.toInt(&Ok);
  if (Ok) return Port;
  if (Text.isEmpty()) throw EkrSendError("Enter the server's port in Port (25, 587 or 465).");
  throw EkrSendError("Port: \"" + Str(Text) +
                     "\" is not a number: enter the server's port (25, 587 or 465).");
}

// Parses From and To with the same calls btnSendClick uses to fill the message, so the addresses
// checked are the ones it will get. Spaces alone count as an empty server or sender, ports 0 and
// 65536 are refused, and a single bad recipient stops the whole send.
void TForm1::CheckFields(int APort) const {
  if (edtServer->text().trimmed().isEmpty())
    throw EkrSendError("Enter the name of the SMTP server in Server.");
  if (APort < 1 || APort > 65535)
    throw EkrSendError("Port " + std::to_string(APort) + " is not a port number: use 1 to 65535.");
  // An entry without a recognisable address keeps its text as the name.
  const auto Shown = [](const TkrEmailAddressItem& AItem) {
    return AItem.Email().empty() ? AItem.Name() : AItem.Email();
  };
  const std::string SenderText = Str(edtFrom->text().trimmed());
  if (SenderText.empty()) throw EkrSendError("Enter the sender's address in From.");
  TkrEmailAddressItem Sender;
  Sender.SetFullAddress(SenderText);
  if (!IsMailbox(Sender.Email()))
    throw EkrSendError("From: \"" + Shown(Sender) + "\" is not an e-mail address.");
  TkrEmailAddressList Recipients;
  Recipients.SetEmailAddresses(Str(edtTo->text()));
  if (Recipients.Count() == 0) throw EkrSendError("Enter at least one recipient in To.");
  for (int I = 0; I < Recipients.Count(); ++I) {
    const TkrEmailAddressItem& Recipient = *Recipients.Items(I);
    if (!IsMailbox(Recipient.Email()))
      throw EkrSendError("To: \"" + Shown(Recipient) + "\" is not an e-mail address.");
  }
}

TForm1::TFailure TForm1::DescribeFailure(std::exception_ptr AError) const {
  const QString Server = FTarget;
  const QString Host = edtServer->text().trimmed();
  QString Sentence;
  int Code = 0;
  try {
    std::rethrow_exception(AError);
  } catch (const EkrSendError& E) {
    // The field checks say everything themselves.
    return {QStr(E.Message()), QStr(E.Message()) + "\n\n" + KNotSentLine};
  } catch (const EkrSocketError& E) {
    Code = E.ErrorCode();
  } catch (const EkrSSPIError& E) {
    Code = E.ErrorCode();
  } catch (...) {
  }
  const bool Tls = IsTlsFailure(AError);
  const bool Reply = Code >= 200 && Code < 600;
  if (FCertificateRefused) {
    Sentence = "You did not trust the certificate of " + Server + ": nothing was sent.";
  } else if (Tls) {
    Sentence = "No TLS connection with " + Server +
               ". Check Port (465 uses TLS at once, 587 and 25 STARTTLS) or clear Use SSL / TLS.";
  } else if (Code == ECONNREFUSED) {
    Sentence = Server + " refused the connection: check Server and Port, and that the mail server runs.";
  } else if (Code == KR_SOCKET_TIMEOUT || Code == ETIMEDOUT) {
    Sentence = Server + " did not answer in time: check Server and Port, or try again later.";
  } else if (Code >= 11001 && Code <= 11004) {
    Sentence = "The server \"" + Host + "\" was not found: check the name in Server.";
  } else if (Code == EHOSTUNREACH || Code == ENETUNREACH) {
    Sentence = Server + " cannot be reached: check Server and the network.";
  } else if (Code == KR_SOCKET_PEER_CLOSED || Code == ECONNRESET || Code == EPIPE) {
    Sentence = Server + " closed the connection: check Port and Use SSL / TLS, or try again later.";
  } else if (Code == KR_SOCKET_INVALID_ADDRESS) {
    Sentence = "\"" + Host + "\" is not a server name: check Server.";
  } else if (Code == KR_SMTP_LOGIN_NOT_OFFERED) {
    Sentence = Server + " offers no login: clear User and Password, or check Port.";
  } else if (Code == KR_SMTP_RECIPIENTS_FAILED || (Reply && FLastCommand == "RCPT")) {
    Sentence = Server + " refused the recipient: check the address in To.";
  } else if (Code == KR_SMTP_MESSAGE_TOO_LARGE) {
    Sentence = "The letter is larger than " + Server + " takes: shorten it.";
  } else if (Reply && FLastCommand == "MAIL") {
    Sentence = Server + " refused the sender: check the address in From.";
  } else if (Reply && FLastCommand == "AUTH") {
    Sentence = Server + " refused the login: check User and Password.";
  } else if (Reply && FLastCommand == "STARTTLS") {
    Sentence = Server + " offers no TLS on this port: use port 465, or clear Use SSL / TLS.";
  } else if (Reply && FLastCommand.empty()) {
    Sentence = Server + " takes no mail now: try again later.";
  } else if (Reply) {
    Sentence = Server + " refused the letter: its reason is in the error box.";
  } else {
    Sentence = "Sending to " + Server + " failed: the reason is in the error box.";
  }
  QString Detail = ExceptionText(AError);
  if (Code != 0) Detail += QString(" (code %1)").arg(Code);
  return {Sentence, Sentence + "\n\n" + Detail + "\n\n" + KNotSentLine};
}

void TForm1::btnSendClick(QObject* /*Sender*/) {
  // Waits dispatch the window's events, so Send can be clicked again while a send runs. Active alone
  // does not cover the connect and the handshake, during which the client is not active yet.
  if (krSmtp1->Active() || FSending) return;
  BeginSending();
  TkrScopeGuard Done([this] { EndSending(); });

  try {
    const int Port = PortFromField();
    CheckFields(Port);
    krSmtp1->SetServer(Str(edtServer->text().trimmed()));
    krSmtp1->SetPort(Port);
    krSmtp1->SetUserName(Str(edtUser->text()));
    krSmtp1->SetPassword(Str(edtPassword->text()));
    krSmtp1->SetUseTLS(cbUseTLS->isChecked() ? ctAutomatic : ctNone);

    FTarget = QString("%1:%2").arg(edtServer->text().trimmed()).arg(Port);
    SetStatus("Connecting to " + FTarget);
    krSmtp1->Open();
    {
      // QUIT and disconnect also after an error; the error that ended the send is the one to show.
      TkrScopeGuard CloseOnError([this] {
        try {
          krSmtp1->Close();
        } catch (...) {
        }
      });
      if (FCancelled) throw EkrSendError("cancelled");
      SetStatus("Sending 0 %");
      const std::string Letter = Str(memBody->toPlainText());
      const std::string Subject = Str(edtSubject->text());
      const std::string From = Str(edtFrom->text());
      const std::string To = Str(edtTo->text());
      // The design's charset unless it would turn a character of the message into '?'.
      const std::string* const Texts[] = {&Letter, &Subject, &From, &To};
      const bool Fits = std::all_of(std::begin(Texts), std::end(Texts), [](const std::string* AText) {
        return TkrTranslator::CanEncode(*AText, KMessageCharSet);
      });
      FSentCharSet = Fits ? KMessageCharSet : "utf-8";
      krMailMessage1->SetCharSet(FSentCharSet);
      krMailMessage1->BuildMessage(Letter, "");
      krMailMessage1->From().SetFullAddress(From);
      krMailMessage1->ToList().SetEmailAddresses(To);
      krMailMessage1->SetSubject(Subject);
      krSmtp1->Send(krMailMessage1.get());
      // An aborted wait ends without an error: the send only counts when nobody cancelled it.
      if (FCancelled) throw EkrSendError("cancelled");
      CloseOnError.Dismiss();
    }
    try {
      krSmtp1->Close();
    } catch (...) {
      // The server has accepted the message; a failure to say goodbye does not undo that.
    }
  } catch (...) {
    const std::exception_ptr Error = std::current_exception();
    if (FClearLoginRefused) {
      SetStatus(
          "Not sent: the password was not sent without encryption. Tick Use SSL / TLS to log in safely.");
      return;
    }
    if (FCancelled) {
      // The final dot is held back until the data before it has reached the server, and Cancel
      // resets the link: a server that has not seen the dot never delivers.
      SetStatus(krSmtp1->DataEndSent()
                    ? "Cancelled after the whole message went out: the server may have accepted it."
                    : "Not sent: cancelled.");
      return;
    }
    const TFailure Failure = DescribeFailure(Error);
    SetStatus("Not sent: " + Failure.Sentence);
    throw EkrSendError(Str(Failure.BoxText));
  }

  // The send is over while the box is up: the button says Send again and the fields can change.
  EndSending();
  SetStatus("Sent");
  QMessageBox Box(QMessageBox::NoIcon, windowTitle(), "The message was sent successfully.", QMessageBox::Ok,
                  this);
  Box.setObjectName("MessageBox");
  Box.setTextFormat(Qt::PlainText);
  Box.exec();
}

// Asks only about a certificate the library did not accept; the answer goes back through
// AVerified, which stays false on No. Without a certificate the box shows just the server and the
// status text.
void TForm1::krSmtp1VerifyServer(TkrObject* /*Sender*/, TkrCertificate* ACertificate,
                                 const std::string& AStatusText, int /*AStatusCode*/, bool& AVerified) {
  if (AVerified) return;
  QString Text = "Server: " + FTarget + "\n";
  if (ACertificate) {
    Text += "Certificate: " + QStr(ACertificate->SubjectName()) + "\n";
    Text += "Issued by: " + QStr(ACertificate->IssuerName()) + "\n";
    Text += "Valid until: " + DateText(ACertificate->NotAfter()) + "\n";
  }
  Text += "\n" + QStr(AStatusText) + "\r\n Do you wish to proceed ?";
  QMessageBox Box(QMessageBox::Warning, "Warning", Text, QMessageBox::Yes | QMessageBox::No, this);
  Box.setObjectName("VerifyBox");
  // The names come from the server's certificate; as plain text, markup in them is shown and not
  // interpreted.
  Box.setTextFormat(Qt::PlainText);
  // Enter and Escape must never trust a certificate.
  Box.setDefaultButton(QMessageBox::No);
  Box.setEscapeButton(QMessageBox::No);
  if (Box.exec() == QMessageBox::Yes)
    AVerified = true;
  else
    FCertificateRefused = true;
}
