// SPDX-License-Identifier: MIT
#include "smtp/krSmtp.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "mime/krEmailAddress.h"
#include "mime/krEncoder.h"
#include "mime/krMailHeader.h"
#include "mime/krMailMessage.h"
#include "mime/krMailUtils.h"
#include "net/krSocket.h"
#include "platform/krCommon.h"
#include "platform/krStreams.h"
#include "platform/krSysUtils.h"
#include "security/krSspi.h"
#include "text/krIdnTranslator.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

const char* const SkrSmtpDataEmpty = "The data list is empty";
const char* const SkrSmtpRecipientsEmpty = "The recipient list is empty";
const char* const SkrSmtpRecipientsFailed = "There are recipients that failed to receive the message";
const char* const SkrSmtpSpaFailed = "Unable to logon to the server using Secure Password Authentication";

namespace {

// Message data goes out in writes of this many bytes; commands go at once.
constexpr int kDataBatchSize = 64 * 1024;

const TkrErrorText kSmtpErrors[] = {
    {KR_SMTP_DATA_EMPTY, SkrSmtpDataEmpty},
    {KR_SMTP_RECIPIENTS_EMPTY, SkrSmtpRecipientsEmpty},
    {KR_SMTP_RECIPIENTS_FAILED, SkrSmtpRecipientsFailed},
    {KR_SMTP_INVALID_ADDRESS, "The e-mail address contains a CR, LF or NUL character"},
    {KR_SMTP_NUL_IN_DATA, "The message data contain a NUL character"},
    {KR_SMTP_NOT_A_BARE_ADDRESS, "The envelope address is not a bare e-mail address"},
    {KR_SMTP_SPA_FAILED, SkrSmtpSpaFailed},
    {KR_SMTP_LOGIN_NOT_OFFERED, "The server offers no login, but a login was asked for"},
    {KR_SMTP_SCRAM_SERVER, "The server failed to prove that it knows the password (SCRAM)"},
    {KR_SMTP_MESSAGE_TOO_LARGE, "The message is larger than the server takes"},
    {KR_SMTP_8BIT_NOT_OFFERED, "The message holds 8-bit data, and the server does not take 8-bit data"},
    {KR_SMTP_INVALID_DSN, "Invalid delivery status notification setting"},
    {KR_SMTP_ABORTED, "The SMTP session was aborted"},
};

// The host's fully qualified name: the host name when it has a dot, else its canonical name from
// the resolver when that has one; empty when there is none. Looked up once.
std::string LocalFqdn() {
  static const std::string Name = [] {
    const std::string Host = TkrHostResolver::GetLocalHost();
    if (Host.empty() || Host.find('.') != std::string::npos) return Host;
    addrinfo Hints{};
    Hints.ai_flags = AI_CANONNAME;
    addrinfo* List = nullptr;
    std::string Canonical;
    if (::getaddrinfo(Host.c_str(), nullptr, &Hints, &List) == 0 && List) {
      if (List->ai_canonname) Canonical = List->ai_canonname;
      ::freeaddrinfo(List);
    }
    const bool Qualified = Canonical.find('.') != std::string::npos && Canonical.back() != '.' &&
                           Canonical.rfind(".localdomain") != Canonical.size() - 12;
    return Qualified ? Canonical : std::string();
  }();
  return Name;
}

std::string BareAddress(const std::string& AEntry) {
  std::string Name, Email;
  GetEmailAddressParts(AEntry, Name, Email);
  return Email;
}

// An envelope address goes into a command line: a line break or NUL there would end the command early
// and let the rest of the text act as a command of its own. The entry is a bare address or a display
// name with the address in angle brackets at its end; anything else (text after the brackets, white
// space or brackets in the address) would be cut to some part of it and send the mail elsewhere.
// White space is fine inside a quoted local part.
void CheckEnvelopeAddress(const std::string& AEntry) {
  if (AEntry.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    RaiseSmtpError(KR_SMTP_INVALID_ADDRESS);
  const std::string Entry = Trim(AEntry);
  if (Entry.empty()) return;  // the null sender "<>"
  std::string Address = Entry;
  if (Entry.back() == '>') {
    const std::size_t Open = Entry.rfind('<');
    if (Open == std::string::npos) RaiseSmtpError(KR_SMTP_NOT_A_BARE_ADDRESS);
    Address = Entry.substr(Open + 1, Entry.size() - Open - 2);
    if (Address.empty() && Open > 0) RaiseSmtpError(KR_SMTP_NOT_A_BARE_ADDRESS);
  }
  bool Quoted = false;
  for (std::size_t I = 0; I < Address.size(); ++I) {
    const unsigned char C = static_cast<unsigned char>(Address[I]);
    if (C == '"' && (I == 0 || Address[I - 1] != '\\')) Quoted = !Quoted;
    if (C == '<' || C == '>' || C < 0x20 || C == 0x7F || ((C == ' ' || C == '\t') && !Quoted))
      RaiseSmtpError(KR_SMTP_NOT_A_BARE_ADDRESS);
  }
  if (Quoted) RaiseSmtpError(KR_SMTP_NOT_A_BARE_ADDRESS);
}

// Every address of a transaction, before anything of it reaches the server.
void CheckEnvelope(const std::string& AFrom, const TkrStringList& ARecipients) {
  CheckEnvelopeAddress(AFrom);
  for (int I = 0; I < ARecipients.Count(); ++I) CheckEnvelopeAddress(ARecipients[I]);
}

// SMTP data may not carry NUL: servers cut the line there or refuse the message.
void CheckNoNul(const TkrStringList& ALines) {
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& Line = ALines[I];
    if (std::memchr(Line.data(), '\0', Line.size())) RaiseSmtpError(KR_SMTP_NUL_IN_DATA);
  }
}

// The text of a reply's final line after its code and separator.
std::string FinalText(const TkrStringList& AResponse) {
  if (AResponse.Count() == 0) return std::string();
  const std::string& Last = AResponse[AResponse.Count() - 1];
  return Last.size() > 4 ? Last.substr(4) : std::string();
}

// The enhanced status code ("5.1.1") at the start of the reply's last line, when it matches the
// reply code's class.
std::string EnhancedCodeOf(const TkrStringList& AResponse, int ACode) {
  const std::string Text = FinalText(AResponse);
  std::size_t I = 0;
  const auto Digits = [&](std::size_t AMax) {
    const std::size_t Start = I;
    while (I < Text.size() && I - Start < AMax && Text[I] >= '0' && Text[I] <= '9') ++I;
    return I > Start;
  };
  if (Text.empty() || Text[0] != static_cast<char>('0' + ACode / 100)) return std::string();
  ++I;
  if (I >= Text.size() || Text[I++] != '.' || !Digits(3) || I >= Text.size() || Text[I++] != '.' ||
      !Digits(3))
    return std::string();
  if (I < Text.size() && Text[I] != ' ') return std::string();
  return Text.substr(0, I);
}

// xtext (RFC 3461): "+", "=", controls, space and non-ASCII as "+XX".
std::string XText(const std::string& AText) {
  static const char Hex[] = "0123456789ABCDEF";
  std::string R;
  for (char Ch : AText) {
    const unsigned char C = static_cast<unsigned char>(Ch);
    if (C < 33 || C > 126 || C == '+' || C == '=') {
      R += '+';
      R += Hex[C >> 4];
      R += Hex[C & 15];
    } else {
      R += Ch;
    }
  }
  return R;
}

// What MAIL announces of the data: the bytes that go on the wire (with the stuffing dots and the
// line ends) and whether any of them is 8-bit.
struct TDataFacts {
  std::int64_t Size = 0;
  bool EightBit = false;
};

TDataFacts FactsOf(const TkrStringList& ALines) {
  TDataFacts F;
  for (int I = 0; I < ALines.Count(); ++I) {
    const std::string& Line = ALines[I];
    F.Size += static_cast<std::int64_t>(Line.size()) + 2 + (!Line.empty() && Line[0] == '.' ? 1 : 0);
    if (!F.EightBit)
      for (char C : Line)
        if (static_cast<unsigned char>(C) >= 0x80) {
          F.EightBit = true;
          break;
        }
  }
  return F;
}

// Re-encodes the 8-bit parts of a message for a server without 8BITMIME: quoted-printable keeps
// text readable, and the parts that already have a 7-bit encoding stay as they are.
void Downgrade8BitBodies(TkrMessageBodies& ABodies) {
  for (int I = 0; I < ABodies.Count(); ++I) {
    TkrMessageBody& Body = *ABodies.Items(I);
    if (auto* Multipart = dynamic_cast<TkrMultipartBody*>(&Body))
      Downgrade8BitBodies(Multipart->Bodies());
    else if (Body.GetEncoding() == cm8Bit || Body.GetEncoding() == cmNone)
      Body.SetEncoding(cmQuotedPrintable);
  }
}

// Measures a streamed composition as FactsOf measures composed lines, without keeping them: base64
// data is not encoded, its lines are counted from its size.
class TMeasureSink : public TkrMessageLineSink {
 public:
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override {
    Facts.Size += static_cast<std::int64_t>(ASize) + 2 + (ASize > 0 && AData[0] == '.' ? 1 : 0);
    if (!Facts.EightBit)
      for (std::size_t I = 0; I < ASize; ++I)
        if (static_cast<unsigned char>(AData[I]) >= 0x80) {
          Facts.EightBit = true;
          break;
        }
    if (!Nul && std::memchr(AData, '\0', ASize)) Nul = true;
  }
  bool WantsBase64Data() const override { return false; }
  void AddBase64Lines(std::int64_t ADataBytes, int ALineChars) override {
    // Whole lines of ALineChars characters (a multiple of four), then a shorter last one.
    const std::int64_t LineBytes = ALineChars / 4 * 3;
    const std::int64_t Rest = ADataBytes % LineBytes;
    Facts.Size += ADataBytes / LineBytes * (ALineChars + 2);
    if (Rest > 0) Facts.Size += (Rest + 2) / 3 * 4 + 2;
  }

  TDataFacts Facts;
  bool Nul = false;
};

// Hands composed lines straight to the batches of the data.
class TDataSink : public TkrMessageLineSink {
 public:
  explicit TDataSink(TkrTextWriter& AWriter) : FWriter(AWriter) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override { FWriter.AddLine(AData, ASize); }
  void AddBase64Block(const char* AData, std::size_t ASize, std::size_t ALineChars) override {
    FWriter.AddBase64Block(AData, ASize, ALineChars);
  }

 private:
  TkrTextWriter& FWriter;
};

// Hands composed lines to a line feed (the chunks of BDAT).
class TWireSink : public TkrMessageLineSink {
 public:
  explicit TWireSink(const TkrTcpCommandClient::TkrLineFeed& AFeed) : FFeed(AFeed) {}
  using TkrMessageLineSink::AddLine;
  void AddLine(const char* AData, std::size_t ASize) override {
    FLine.assign(AData, ASize);
    FFeed(FLine);
  }

 private:
  const TkrTcpCommandClient::TkrLineFeed& FFeed;
  std::string FLine;  // reused: no allocation per line
};

}  // namespace

const char* KrSmtpErrorText(int ACode) {
  return KrErrorTextOf(kSmtpErrors, ACode);
}

void RaiseSmtpError(int ACode) {
  throw EkrSmtpError(KrSmtpErrorText(ACode), ACode);
}

// ---------------------------------------------------------------------------------------------

TkrRecipientResult& TkrRecipientResultList::Items(int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return *FItems[static_cast<std::size_t>(AIndex)];
}

bool TkrRecipientResultList::AllRefusalsTemporary() const {
  bool Refused = false;
  for (const auto& R : FItems) {
    if (R->Class() == rcPermanent) return false;
    Refused = Refused || R->Class() == rcTemporary;
  }
  return Refused;
}

TkrFailedRecipient& TkrFailedRecipientList::Items(int AIndex) const {
  KrCheckListIndex(AIndex, Count());
  return *FItems[static_cast<std::size_t>(AIndex)];
}

// ---------------------------------------------------------------------------------------------

TkrCustomSmtp::TkrCustomSmtp(TkrComponent* AOwner)
    : TkrCustomMail(AOwner),
      FMailAgent("Krandor Internet Suite"),
      FExtensions(std::make_unique<TkrStringList>()),
      FAuthMethods(std::make_unique<TkrStringList>()),
      FFailedRecipients(std::make_unique<TkrFailedRecipientList>()),
      FRecipientResults(std::make_unique<TkrRecipientResultList>()) {
  ResetPortToDefault();
  SetDataBatchSize(kDataBatchSize);
}

TkrCustomSmtp::~TkrCustomSmtp() {
  Destroying();
  try {
    Close();
  } catch (...) {
  }
}

void TkrCustomSmtp::ReleaseResources() {
  FExtensions.reset();
  FAuthMethods.reset();
  FFailedRecipients.reset();
  FRecipientResults.reset();
  TkrCustomMail::ReleaseResources();
}

void TkrCustomSmtp::SetUseEHLO(bool AValue) {
  KrSetProperty(FUseEHLO, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetMailAgent(const std::string& AValue) {
  KrSetProperty(FMailAgent, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetHostName(const std::string& AValue) {
  KrSetProperty(FHostName, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetUsePipelining(bool AValue) {
  KrSetProperty(FUsePipelining, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetUseChunking(bool AValue) {
  KrSetProperty(FUseChunking, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetChunkSize(int AValue) {
  KrSetProperty(FChunkSize, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetDsnNotify(const std::string& AValue) {
  KrSetProperty(FDsnNotify, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetDsnReturn(const std::string& AValue) {
  KrSetProperty(FDsnReturn, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetDsnEnvelopeId(const std::string& AValue) {
  KrSetProperty(FDsnEnvelopeId, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetDsnOriginalRecipient(bool AValue) {
  KrSetProperty(FDsnOriginalRecipient, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetIdleCheckTime(int AValue) {
  KrSetProperty(FIdleCheckTime, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetLoginRequired(bool AValue) {
  KrSetProperty(FLoginRequired, AValue, [this] { DoChanged(); });
}

void TkrCustomSmtp::SetSkipFailedRecipients(bool AValue) {
  KrSetProperty(FSkipFailedRecipients, AValue, [this] { DoChanged(); });
}

int TkrCustomSmtp::ParseResponseCode(const std::string& ALine) {
  int Code = TkrCustomMail::ParseResponseCode(ALine);
  if (Code != 0) return Code;
  // A reply line is three digits and then a space, a hyphen ("250-..." continues the reply) or
  // nothing: "2500 x" or "250x" end nothing.
  if (ALine.size() < 3) return 0;
  for (int I = 0; I < 3; ++I)
    if (ALine[I] < '0' || ALine[I] > '9') return 0;
  if (ALine.size() > 3 && ALine[3] != ' ') return 0;
  return (ALine[0] - '0') * 100 + (ALine[1] - '0') * 10 + (ALine[2] - '0');
}

int TkrCustomSmtp::ParseContinuationCode(const std::string& ALine) {
  if (ALine.size() < 4 || ALine[3] != '-') return 0;
  for (int I = 0; I < 3; ++I)
    if (ALine[I] < '0' || ALine[I] > '9') return 0;
  return (ALine[0] - '0') * 100 + (ALine[1] - '0') * 10 + (ALine[2] - '0');
}

void TkrCustomSmtp::WaitResponse(const TkrOkCodes& AOkCodes) {
  TkrScopeGuard Stamp([this] { FLastReply = std::chrono::steady_clock::now(); });
  try {
    TkrCustomMail::WaitResponse(AOkCodes);
  } catch (const EkrSmtpError&) {
    throw;
  } catch (const EkrTcpClientError& E) {
    if (E.ErrorCode() <= 0) throw;
    std::string Enhanced;
    if (HasExtension("ENHANCEDSTATUSCODES")) Enhanced = EnhancedCodeOf(Response(), E.ErrorCode());
    throw EkrSmtpError(E.Message(), E.ErrorCode(), Enhanced);
  }
}

bool TkrCustomSmtp::HasExtension(const std::string& AKeyword) const {
  for (int I = 0; I < FExtensions->Count(); ++I) {
    const std::string& Ext = (*FExtensions)[I];
    const std::size_t End = Ext.find_first_of(" =");
    if (SameText(Ext.substr(0, End), AKeyword)) return true;
  }
  return false;
}

void TkrCustomSmtp::StartTls() {
  SendCommandSync("STARTTLS", {220});
  // Whatever came with the 220 was sent in the clear and could be an attacker's: it must not be
  // read as the answer to a command sent under TLS.
  DiscardPendingReplies();
  TkrCustomMail::StartTls();
}

void TkrCustomSmtp::ClearSessionState() {
  FExtensions->Clear();
  FAuthMethods->Clear();
  FFailedRecipients->Clear();
  FRecipientResults->Clear();
  FMaxMessageSize = 0;
}

void TkrCustomSmtp::AddRecipientResult(const std::string& AEntry, const EkrSmtpError* AError) {
  if (AError) {
    FRecipientResults->Add(std::make_unique<TkrRecipientResult>(AEntry, AError->ErrorCode(),
                                                                AError->EnhancedCode(), AError->Message()));
    return;
  }
  const int Code = LastResponseCode();
  const std::string Enhanced =
      HasExtension("ENHANCEDSTATUSCODES") ? EnhancedCodeOf(Response(), Code) : std::string();
  FRecipientResults->Add(
      std::make_unique<TkrRecipientResult>(AEntry, Code, Enhanced, Trim(Response().Join("\r\n"))));
}

std::unique_ptr<TkrNetworkStream> TkrCustomSmtp::CreateNetworkStream() {
  if (UseTLS() == ctAutomatic && Port() == SubmissionPort) return TkrTcpClient::CreateNetworkStream();
  return TkrCustomMail::CreateNetworkStream();
}

bool TkrCustomSmtp::NeedsStartTls() const {
  const int P = const_cast<TkrCustomSmtp*>(this)->Port();
  return UseTLS() == ctExplicit ||
         (UseTLS() == ctAutomatic && (P == DefaultPort() || P == SubmissionPort || PlainGreetingSeen()));
}

std::string TkrCustomSmtp::GetHostName() {
  if (!Trim(FHostName).empty()) return FHostName;
  // A hello names the client by its fully qualified name, or else by the address literal of its end
  // of the connection; a short name says nothing to the server.
  const std::string Fqdn = LocalFqdn();
  if (!Fqdn.empty()) return Fqdn;
  if (Active()) {
    sockaddr_storage Local{};
    socklen_t Length = sizeof Local;
    char Text[INET6_ADDRSTRLEN] = {};
    const int Handle = Connection().Socket().Handle();
    if (::getsockname(Handle, reinterpret_cast<sockaddr*>(&Local), &Length) == 0) {
      if (Local.ss_family == AF_INET &&
          ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&Local)->sin_addr, Text, sizeof Text))
        return std::string("[") + Text + "]";
      if (Local.ss_family == AF_INET6 &&
          ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&Local)->sin6_addr, Text, sizeof Text))
        return std::string("[IPv6:") + Text + "]";
    }
  }
  return TkrHostResolver::GetLocalHost();
}

void TkrCustomSmtp::Ehlo(const TkrOkCodes& AOkCodes) {
  ClearSessionState();
  SendCommandSync("EHLO %s", {GetHostName()}, AOkCodes);
  ParseExtensions();
  ParseAuthMethods();
  ParseMaxMessageSize();
}

void TkrCustomSmtp::Helo(const TkrOkCodes& AOkCodes) {
  ClearSessionState();
  SendCommandSync("HELO %s", {GetHostName()}, AOkCodes);
  ParseMaxMessageSize();
}

void TkrCustomSmtp::ParseExtensions() {
  const TkrStringList& R = Response();
  for (int I = 1; I < R.Count(); ++I) {
    const std::string& Line = R[I];
    if (Line.find('-') == 3 || Line.find(' ') == 3) FExtensions->Add(Line.substr(4));
  }
}

void TkrCustomSmtp::ParseAuthMethods() {
  FAuthMethods->Clear();
  for (int I = 0; I < FExtensions->Count(); ++I) {
    const std::string& Ext = (*FExtensions)[I];
    // "AUTHX ..." is another extension.
    if (Ext.compare(0, 4, "AUTH") != 0 || (Ext.size() > 4 && Ext[4] != ' ' && Ext[4] != '=')) continue;
    // Skips "AUTH " or "AUTH=".
    std::string Names = Ext.size() > 5 ? Ext.substr(5) : std::string();
    int N = WordCount(Names, " ");
    for (int W = 1; W <= N; ++W) {
      std::string Name = ExtractWord(W, Names, " ");
      if (!Name.empty() && FAuthMethods->IndexOf(Name) < 0) FAuthMethods->Add(Name);
    }
  }
}

void TkrCustomSmtp::ParseMaxMessageSize() {
  // The SIZE extension may stand on any line of the hello reply, not only the last.
  FMaxMessageSize = 0;
  const TkrStringList& R = Response();
  for (int I = 1; I < R.Count(); ++I) {
    const std::string Line = UpperCase(Trim(R[I]));
    if (Line.size() < 9 || Line.compare(4, 5, "SIZE ") != 0) continue;
    std::int64_t Size = 0;
    FMaxMessageSize = TryStrToInt64(Trim(Line.substr(9)), Size) && Size > 0 ? Size : 0;
  }
}

void TkrCustomSmtp::InitSession() {
  FLoggedIn = false;
  FResetNeeded = false;
  WaitResponse({220});
  const bool Tls = NeedsStartTls();
  if (FUseEHLO) {
    Ehlo({250, 530});
    if (Tls) {
      StartTls();
      Ehlo({250});
    }
    Authenticate();
  } else {
    Helo({250, 530});
    if (Tls) {
      StartTls();
      Helo({250});
    }
    if (FLoginRequired && (!UserName().empty() || !Password().empty() || !Authorization().empty()))
      RaiseSmtpError(KR_SMTP_LOGIN_NOT_OFFERED);
  }
  if (Connection().IsAborted()) RaiseSmtpError(KR_SMTP_ABORTED);
}

std::string TkrCustomSmtp::MailCommand(const std::string& AFrom) const {
  // Punycode names domains only: a UTF-8 local part goes as it is with SMTPUTF8, and without it
  // EmailToAscii refuses it rather than name another mailbox.
  const std::string From = BareAddress(AFrom);
  std::string Command =
      "MAIL FROM:<" + (FTransactionSmtpUtf8 ? EmailDomainToAscii(From) : EmailToAscii(From)) + ">";
  if (FTransactionSmtpUtf8) Command += " SMTPUTF8";
  if (FTransactionSize >= 0 && HasExtension("SIZE")) Command += " SIZE=" + std::to_string(FTransactionSize);
  if (FTransaction8Bit && HasExtension("8BITMIME")) Command += " BODY=8BITMIME";
  if (HasExtension("DSN")) {
    if (!FDsnReturn.empty()) {
      const std::string Ret = UpperCase(FDsnReturn);
      if (Ret != "FULL" && Ret != "HDRS") RaiseSmtpError(KR_SMTP_INVALID_DSN);
      Command += " RET=" + Ret;
    }
    if (!FDsnEnvelopeId.empty()) Command += " ENVID=" + XText(FDsnEnvelopeId);
  }
  return Command;
}

std::string TkrCustomSmtp::RcptCommand(const std::string& AEntry) const {
  const std::string Bare = BareAddress(AEntry);
  const std::string Address = FTransactionSmtpUtf8 ? EmailDomainToAscii(Bare) : EmailToAscii(Bare);
  std::string Command = "RCPT TO:<" + Address + ">";
  if (!HasExtension("DSN")) return Command;
  if (!FDsnNotify.empty()) {
    const std::string Notify = UpperCase(FDsnNotify);
    // NEVER alone, or a list of the other three.
    bool Valid = Notify == "NEVER";
    if (!Valid) {
      Valid = true;
      const int N = WordCount(Notify, ",");
      for (int I = 1; I <= N; ++I) {
        const std::string W = ExtractWord(I, Notify, ",");
        Valid = Valid && (W == "SUCCESS" || W == "FAILURE" || W == "DELAY");
      }
      Valid = Valid && N > 0 && Notify.find(",,") == std::string::npos && Notify.front() != ',' &&
              Notify.back() != ',';
    }
    if (!Valid) RaiseSmtpError(KR_SMTP_INVALID_DSN);
    Command += " NOTIFY=" + Notify;
  }
  if (FDsnOriginalRecipient) Command += " ORCPT=rfc822;" + XText(Address);
  return Command;
}

void TkrCustomSmtp::SendMailFrom(const std::string& AFrom) {
  CheckEnvelopeAddress(AFrom);
  SendCommandSync(MailCommand(AFrom), {250});
}

void TkrCustomSmtp::SendRecipients(const TkrStringList& ARecipients) {
  FFailedRecipients->Clear();
  FRecipientResults->Clear();
  if (ARecipients.Count() == 0) RaiseSmtpError(KR_SMTP_RECIPIENTS_EMPTY);
  for (int I = 0; I < ARecipients.Count(); ++I) CheckEnvelopeAddress(ARecipients[I]);
  bool Accepted = false;
  for (int I = 0; I < ARecipients.Count(); ++I) {
    const std::string& Entry = ARecipients[I];
    try {
      SendCommandSync(RcptCommand(Entry), {250});
      AddRecipientResult(Entry, nullptr);
      Accepted = true;
    } catch (const EkrTcpClientError& E) {
      const auto* Smtp = dynamic_cast<const EkrSmtpError*>(&E);
      if (Smtp && E.ErrorCode() > 0) AddRecipientResult(Entry, Smtp);
      if (!FSkipFailedRecipients || E.ErrorCode() <= 0) throw;
      FFailedRecipients->Add(std::make_unique<TkrFailedRecipient>(
          E.Message(), Entry, E.ErrorCode(), Smtp ? Smtp->EnhancedCode() : std::string()));
    }
  }
  if (!Accepted) RaiseSmtpError(KR_SMTP_RECIPIENTS_FAILED);
}

void TkrCustomSmtp::SendData(const TkrStringList& ALines) {
  if (ALines.Count() == 0) RaiseSmtpError(KR_SMTP_DATA_EMPTY);
  CheckNoNul(ALines);
  if (FUseChunking && HasExtension("CHUNKING")) {
    SendChunks(ALines);
    return;
  }
  SendCommandSync("DATA", {354});
  SendDataLines(ALines);
  WaitResponse({250, 354});
}

void TkrCustomSmtp::SendDataLines(const TkrStringList& AData) {
  FDataEndSent = false;
  if (!FStreamedBodies) {
    SendMultipleLines(AData, ".");
  } else {
    SendText(
        [&](TkrTextWriter& AWriter) {
          for (int I = 0; I < AData.Count(); ++I) AWriter.AddLine(AData[I]);
          TDataSink Sink(AWriter);
          FStreamedBodies->ComposeStreamBodies(Sink);
        },
        FStreamedSize, ".");
  }
  // An abort keeps the final dot back; nothing else does without raising.
  FDataEndSent = !Connection().IsAborted();
}

void TkrCustomSmtp::SendChunks(const TkrStringList& ALines) {
  const bool Saved = InProgress();
  SetInProgress(true);
  TkrScopeGuard Restore([&] { SetInProgress(Saved); });
  const std::size_t Limit = static_cast<std::size_t>(FChunkSize > 0 ? FChunkSize : 1024 * 1024);
  std::string Chunk;
  Chunk.reserve(Limit + 1024);
  const auto Send = [&](bool ALast) {
    // The count is of the bytes on the wire, after the charset has made them.
    const std::string CharSet = GetWriteCharSet(Chunk);
    if (!CharSet.empty()) {
      const TkrByteArray Bytes = TkrTranslator::GetBytes(Chunk, CharSet);
      Chunk.assign(Bytes.begin(), Bytes.end());
    }
    if (ALast && !Connection().IsAborted()) FDataEndSent = true;
    SendCommand("BDAT " + std::to_string(Chunk.size()) + (ALast ? " LAST" : ""));
    SendRawData(Chunk);
    WaitResponse({250});
    Chunk.clear();
  };
  // The bytes go as they are (no dot-stuffing); a line break inside a line becomes CR LF. A full
  // chunk goes when another line follows it; the last one goes with LAST.
  const TkrLineFeed Add = [&](const std::string& ALine) {
    if (Chunk.size() >= Limit) Send(false);
    for (std::size_t K = 0; K < ALine.size(); ++K) {
      const char C = ALine[K];
      if (C == '\r' || C == '\n') {
        Chunk += "\r\n";
        if (C == '\r' && K + 1 < ALine.size() && ALine[K + 1] == '\n') ++K;
      } else {
        Chunk += C;
      }
    }
    Chunk += "\r\n";
  };
  for (int I = 0; I < ALines.Count(); ++I) Add(ALines[I]);
  if (FStreamedBodies) {
    TWireSink Sink(Add);
    FStreamedBodies->ComposeStreamBodies(Sink);
  }
  Send(true);
}

void TkrCustomSmtp::Quit() {
  SendSilentCommand("QUIT", {221});
}

void TkrCustomSmtp::Reset() {
  SendCommandSync("RSET", {250});
  FResetNeeded = false;
}

void TkrCustomSmtp::Noop() {
  SendCommandSync("NOOP", {250});
}

void TkrCustomSmtp::PrepareTransaction(const TkrStringList& AData) {
  FDataEndSent = false;
  // The settings that go into MAIL and RCPT are checked here, before either is sent.
  MailCommand("a@b");
  RcptCommand("a@b");
  TDataFacts Facts;
  if (FStreamedBodies) {
    Facts.Size = FStreamedSize;
    Facts.EightBit = FStreamed8Bit;
  } else {
    Facts = FactsOf(AData);
  }
  FTransactionSize = Facts.Size;
  FTransaction8Bit = Facts.EightBit;
  // Never 8-bit to a server that has not said it takes it (a composed message has been re-encoded
  // by Send already; prepared lines cannot be).
  if (Facts.EightBit && !HasExtension("8BITMIME")) RaiseSmtpError(KR_SMTP_8BIT_NOT_OFFERED);
  if (HasExtension("SIZE") && FMaxMessageSize > 0 && Facts.Size > FMaxMessageSize) {
    throw EkrSmtpError(
        Format("%s (%lld bytes; its limit is %lld bytes)", KrSmtpErrorText(KR_SMTP_MESSAGE_TOO_LARGE),
               static_cast<long long>(Facts.Size), static_cast<long long>(FMaxMessageSize)),
        KR_SMTP_MESSAGE_TOO_LARGE);
  }
}

void TkrCustomSmtp::SendPipelined(const std::string& AFrom, const TkrStringList& AData,
                                  const TkrStringList& ARecipients) {
  FFailedRecipients->Clear();
  FRecipientResults->Clear();
  if (ARecipients.Count() == 0) {
    SendMailFrom(AFrom);
    RaiseSmtpError(KR_SMTP_RECIPIENTS_EMPTY);
  }
  const bool Chunking = FUseChunking && HasExtension("CHUNKING");
  std::vector<std::string> Commands;
  Commands.reserve(static_cast<std::size_t>(ARecipients.Count()) + 2);
  Commands.push_back(MailCommand(AFrom));
  for (int I = 0; I < ARecipients.Count(); ++I) Commands.push_back(RcptCommand(ARecipients[I]));
  // DATA goes with the batch when there are data to follow and a refused recipient does not stop
  // the send. Otherwise it waits for the replies: a 354 to a transaction that is given up could
  // only be answered by dropping the connection, and the session would be lost.
  const bool WithData = !Chunking && AData.Count() > 0 && FSkipFailedRecipients;
  if (WithData) Commands.push_back("DATA");
  // One exchange from the batch to the last reply: no keep-alive in between.
  const bool Saved = InProgress();
  SetInProgress(true);
  TkrScopeGuard Restore([&] { SetInProgress(Saved); });
  SendCommands(Commands);

  // Each reply in order; a refusal is kept until all are read, so the session stays in step.
  std::unique_ptr<EkrSmtpError> MailError, FirstRefusal;
  const auto Reply = [&](const TkrOkCodes& AOk, std::unique_ptr<EkrSmtpError>* AError) {
    try {
      WaitResponse(AOk);
      return true;
    } catch (const EkrSmtpError& E) {
      if (E.ErrorCode() <= 0) throw;
      if (AError && !*AError)
        *AError = std::make_unique<EkrSmtpError>(E.Message(), E.ErrorCode(), E.EnhancedCode());
      return false;
    }
  };
  Reply({250}, &MailError);
  bool Accepted = false;
  for (int I = 0; I < ARecipients.Count(); ++I) {
    std::unique_ptr<EkrSmtpError> Refusal;
    if (Reply({250}, &Refusal)) {
      if (!MailError) AddRecipientResult(ARecipients[I], nullptr);
      Accepted = true;
      continue;
    }
    if (MailError) continue;
    AddRecipientResult(ARecipients[I], Refusal.get());
    if (FSkipFailedRecipients)
      FFailedRecipients->Add(std::make_unique<TkrFailedRecipient>(
          Refusal->Message(), ARecipients[I], Refusal->ErrorCode(), Refusal->EnhancedCode()));
    else if (!FirstRefusal)
      FirstRefusal = std::move(Refusal);
  }
  std::unique_ptr<EkrSmtpError> DataError;
  const bool DataOpen = WithData && Reply({354}, &DataError);
  const auto Fail = [&](const EkrSmtpError& AError) {
    // The server waits for the message: only dropping the connection keeps it from delivering one.
    if (DataOpen) SetSessionLost();
    throw AError;
  };
  if (MailError) Fail(*MailError);
  if (FirstRefusal) Fail(*FirstRefusal);
  if (!Accepted) Fail(EkrSmtpError(KrSmtpErrorText(KR_SMTP_RECIPIENTS_FAILED), KR_SMTP_RECIPIENTS_FAILED));
  if (AData.Count() == 0) RaiseSmtpError(KR_SMTP_DATA_EMPTY);
  if (Chunking) {
    SendChunks(AData);
    return;
  }
  if (!WithData)
    SendCommandSync("DATA", {354});
  else if (!DataOpen)
    throw *DataError;
  SendDataLines(AData);
  WaitResponse({250, 354});
}

void TkrCustomSmtp::SendMessage(const std::string& AFrom, TkrStringList& AData,
                                const TkrStringList& ARecipients) {
  // Nothing reaches the server while any envelope address or the data are unsafe.
  CheckEnvelope(AFrom, ARecipients);
  CheckNoNul(AData);
  const bool Utf8 = TransactionNeedsSmtpUtf8(AFrom, ARecipients, AData);
  // Empty data stays empty, so that SendData reports it instead of sending a header of our own.
  if (AData.Count() > 0) EditDataHeader(AData);
  RunTransaction(AFrom, AData, ARecipients, Utf8);
}

bool TkrCustomSmtp::TransactionNeedsSmtpUtf8(const std::string& AFrom, const TkrStringList& ARecipients,
                                             const TkrStringList& AData) {
  // A UTF-8 local part needs SMTPUTF8; without it EmailToAscii names the address before anything is
  // sent. With SMTPUTF8 the transaction says so whenever an address or the header is not ASCII.
  const bool Utf8 = HasExtension("SMTPUTF8");
  bool NeedsUtf8 = false;
  for (int I = -1; I < ARecipients.Count(); ++I) {
    const std::string A = BareAddress(I < 0 ? AFrom : ARecipients[I]);
    if (TkrIdnTranslator::IsAscii(A)) continue;
    NeedsUtf8 = true;
    if (!Utf8) EmailToAscii(A);
  }
  for (int I = 0; I < AData.Count() && !AData[I].empty() && !NeedsUtf8; ++I)
    NeedsUtf8 = !TkrIdnTranslator::IsAscii(AData[I]);
  return Utf8 && NeedsUtf8;
}

void TkrCustomSmtp::EditDataHeader(TkrStringList& AData) {
  TkrMailHeaderFieldList Header("iso-8859-1", 76, cmNone);
  Header.Parse(0, AData);
  if (!FMailAgent.empty()) Header.AddFieldIfAbsent("X-Mailer", FMailAgent);
  Header.AddFieldIfAbsent("Message-ID", CreateMessageId());
  Header.RemoveField("bcc");
}

void TkrCustomSmtp::PrepareConnection() {
  if (!Active() || SessionLost()) return;
  const auto Idle = std::chrono::steady_clock::now() - FLastReply;
  if (FIdleCheckTime >= 0 && Idle >= std::chrono::milliseconds(FIdleCheckTime)) {
    // A server drops a connection that stood idle (often with a 421 first); an application that keeps
    // one session open between messages should not see its next send fail for that.
    bool Gone = false;
    try {
      Noop();
    } catch (const EkrTcpClientError& E) {
      Gone = E.ErrorCode() == 421 || SessionLost();
    } catch (const EkrSocketError&) {
      Gone = true;
    } catch (const EkrSSPIError&) {
      Gone = true;
    }
    if (Connection().IsAborted()) RaiseSmtpError(KR_SMTP_ABORTED);
    if (Gone) {
      SetSessionLost();
      Close();
      Open();
      return;
    }
  }
  if (FResetNeeded) Reset();
}

void TkrCustomSmtp::RunTransaction(const std::string& AFrom, const TkrStringList& AData,
                                   const TkrStringList& ARecipients, bool ASmtpUtf8) {
  TkrScopeGuard EndTransaction([this] {
    FTransactionSize = -1;
    FTransaction8Bit = false;
    FTransactionSmtpUtf8 = false;
  });
  FTransactionSmtpUtf8 = ASmtpUtf8;
  PrepareTransaction(AData);
  PrepareConnection();
  // Until the data are accepted the server may hold the envelope: the next transaction resets it.
  FResetNeeded = true;
  if (FUsePipelining && HasExtension("PIPELINING")) {
    SendPipelined(AFrom, AData, ARecipients);
  } else {
    SendMailFrom(AFrom);
    SendRecipients(ARecipients);
    SendData(AData);
  }
  FResetNeeded = false;
  // An aborted wait ends without an error: the message was not accepted, so say so.
  if (Connection().IsAborted()) RaiseSmtpError(KR_SMTP_ABORTED);
  if (FFailedRecipients->Count() > 0) RaiseSmtpError(KR_SMTP_RECIPIENTS_FAILED);
}

void TkrCustomSmtp::SendStreamed(const std::string& AFrom, TkrMailMessage& AMessage,
                                 const TkrStringList& ARecipients) {
  CheckEnvelope(AFrom, ARecipients);
  TkrStringList Header;
  TMeasureSink Measure;
  // The header as MessageSource would begin, with the edits every message gets; then a pass over the
  // bodies that measures what MAIL announces. A server without 8BITMIME gets the 8-bit parts
  // re-encoded, and the message is measured again.
  for (int Pass = 0; Pass < 2; ++Pass) {
    Header.Clear();
    AMessage.ComposeStreamHeader(Header);
    EditDataHeader(Header);
    CheckNoNul(Header);
    Measure = TMeasureSink();
    for (int I = 0; I < Header.Count(); ++I) Measure.AddLine(Header[I]);
    AMessage.ComposeStreamBodies(Measure);
    if (Measure.Nul) RaiseSmtpError(KR_SMTP_NUL_IN_DATA);
    if (!Measure.Facts.EightBit || HasExtension("8BITMIME") || Pass > 0) break;
    Downgrade8BitBodies(AMessage.Bodies());
    if (AMessage.Encoding() == cm8Bit) AMessage.SetEncoding(cmQuotedPrintable);
  }
  TkrValueRestorer<TkrMailMessage*> Bodies(FStreamedBodies, &AMessage);
  TkrValueRestorer<std::int64_t> Size(FStreamedSize, Measure.Facts.Size);
  TkrValueRestorer<bool> EightBit(FStreamed8Bit, Measure.Facts.EightBit);
  RunTransaction(AFrom, Header, ARecipients, TransactionNeedsSmtpUtf8(AFrom, ARecipients, Header));
}

std::string TkrCustomSmtp::CreateMessageId() {
  return GenerateMessageId(GetHostName());
}

// ---------------------------------------------------------------------------------------------

TkrSmtp::TkrSmtp(TkrComponent* AOwner)
    : TkrCustomSmtp(AOwner),
      FMailToList(std::make_unique<TkrStringList>()),
      FMailData(std::make_unique<TkrStringList>()) {
  FMailToList->OnChange = [this](TkrObject*) { DoChanged(); };
  FMailData->OnChange = [this](TkrObject*) { DoChanged(); };
}

TkrSmtp::~TkrSmtp() {
  // QUIT goes out while this level still exists.
  Destroying();
  try {
    Close();
  } catch (...) {
  }
  if (FMailToList) FMailToList->OnChange = nullptr;
  if (FMailData) FMailData->OnChange = nullptr;
}

void TkrSmtp::ReleaseResources() {
  FMailToList.reset();
  FMailData.reset();
  TkrCustomSmtp::ReleaseResources();
}

void TkrSmtp::SetMailFrom(const std::string& AValue) {
  KrSetProperty(FMailFrom, AValue, [this] { DoChanged(); });
}

void TkrSmtp::OpenSession() {
  InitSession();
}

void TkrSmtp::CloseSession() {
  Quit();
}

void TkrSmtp::SendKeepAlive() {
  // Never interleave a NOOP with a running exchange.
  if (InProgress()) return;
  Noop();
}

void TkrSmtp::Send(TkrMailMessage* AMessage) {
  TkrStringList Recipients(*FMailToList);
  std::string From = FMailFrom;
  if (FMailData->Count() > 0 || !AMessage) {
    SendMessage(From, *FMailData, Recipients);
    return;
  }
  if (From.empty()) From = AMessage->From().FullAddress();
  if (Recipients.Count() == 0) {
    AMessage->ToList().GetEmailAddresses(Recipients, false);
    AMessage->CCList().GetEmailAddresses(Recipients, false);
    AMessage->BCCList().GetEmailAddresses(Recipients, false);
  }
  // Header addresses keep their UTF-8 form only when the message cannot go without SMTPUTF8 anyway;
  // without SMTPUTF8 a UTF-8 local part anywhere in the header is refused, naming the address.
  const bool Utf8 = Active() && HasExtension("SMTPUTF8");
  AMessage->SetSmtpUtf8(false);
  AMessage->CheckSmtpUtf8(Utf8);
  AMessage->SetSmtpUtf8(Utf8 && AMessage->NeedsSmtpUtf8());
  AMessage->SetMessageID(CreateMessageId());
  // A message not composed yet goes out as it is composed, never held whole. One whose lines are
  // kept (the caller asked for them), or one that needs them all (a signer, a Lines field), sends
  // the composed lines.
  if (Active() && !AMessage->HasComposedSource() && AMessage->CanComposeStreamed()) {
    SendStreamed(From, *AMessage, Recipients);
    return;
  }
  // A server without 8BITMIME gets the 8-bit parts re-encoded, never the 8-bit bytes.
  if (Active() && !HasExtension("8BITMIME") && FactsOf(AMessage->MessageSource()).EightBit) {
    Downgrade8BitBodies(AMessage->Bodies());
    if (AMessage->Encoding() == cm8Bit) AMessage->SetEncoding(cmQuotedPrintable);
  }
  SendMessage(From, AMessage->MessageSource(), Recipients);
}

}  // namespace krinet
