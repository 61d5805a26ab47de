// SPDX-License-Identifier: MIT
// The SMTP client: session opening (greeting, EHLO/HELO, STARTTLS, login), the mail transaction
// (MAIL FROM, RCPT TO, DATA) and the component that sends its own lines or a composed message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"
#include "smtp/krMC.h"

namespace krinet {

class TkrMailMessage;

class TkrMailMessage;

constexpr int KR_SMTP_DATA_EMPTY = -200;
constexpr int KR_SMTP_RECIPIENTS_EMPTY = -201;
constexpr int KR_SMTP_RECIPIENTS_FAILED = -202;
constexpr int KR_SMTP_INVALID_ADDRESS = -203;
constexpr int KR_SMTP_NUL_IN_DATA = -204;
constexpr int KR_SMTP_NOT_A_BARE_ADDRESS = -205;
constexpr int KR_SMTP_MESSAGE_TOO_LARGE = -206;
constexpr int KR_SMTP_8BIT_NOT_OFFERED = -207;
constexpr int KR_SMTP_INVALID_DSN = -208;
constexpr int KR_SMTP_ABORTED = -209;
constexpr int KR_SMTP_SPA_FAILED = -400;
constexpr int KR_SMTP_LOGIN_NOT_OFFERED = -401;
constexpr int KR_SMTP_SCRAM_SERVER = -402;

extern const char* const SkrSmtpDataEmpty;        // "The data list is empty"
extern const char* const SkrSmtpRecipientsEmpty;  // "The recipient list is empty"
extern const char* const
    SkrSmtpRecipientsFailed;  // "There are recipients that failed to receive the message"
extern const char* const
    SkrSmtpSpaFailed;  // "Unable to logon to the server using Secure Password Authentication"

// The text of an SMTP client code (KR_SMTP_...); empty for other codes.
const char* KrSmtpErrorText(int ACode);

class EkrSmtpError : public EkrTcpClientError {
 public:
  using EkrTcpClientError::EkrTcpClientError;
  EkrSmtpError(std::string AMessage, int AErrorCode, std::string AEnhancedCode)
      : EkrTcpClientError(std::move(AMessage), AErrorCode), FEnhancedCode(std::move(AEnhancedCode)) {}
  // The server's enhanced status code ("5.1.1") when its reply carried one; empty otherwise.
  const std::string& EnhancedCode() const { return FEnhancedCode; }

 private:
  std::string FEnhancedCode;
};

// Raises EkrSmtpError with the text of an SMTP client code (KR_SMTP_...).
[[noreturn]] void RaiseSmtpError(int ACode);

// A recipient the server refused while SkipFailedRecipients was on.
class TkrFailedRecipient : public TkrObject {
 public:
  TkrFailedRecipient(std::string AErrorText, std::string AEmail, int AErrorCode,
                     std::string AEnhancedCode = std::string())
      : FErrorText(std::move(AErrorText)),
        FEmail(std::move(AEmail)),
        FErrorCode(AErrorCode),
        FEnhancedCode(std::move(AEnhancedCode)) {}
  const std::string& ErrorText() const { return FErrorText; }
  const std::string& Email() const { return FEmail; }
  int ErrorCode() const { return FErrorCode; }
  // The enhanced status code of the refusal ("5.1.1"); empty when the server gives none.
  const std::string& EnhancedCode() const { return FEnhancedCode; }

 private:
  std::string FErrorText;
  std::string FEmail;
  int FErrorCode;
  std::string FEnhancedCode;
};

class TkrFailedRecipientList : public TkrObject {
 public:
  void Add(std::unique_ptr<TkrFailedRecipient> AItem) { FItems.push_back(std::move(AItem)); }
  void Clear() { FItems.clear(); }
  int Count() const { return static_cast<int>(FItems.size()); }
  // Raises EkrListError for an index out of range.
  TkrFailedRecipient& Items(int AIndex) const;
  TkrFailedRecipient& operator[](int AIndex) const { return Items(AIndex); }

 private:
  std::vector<std::unique_ptr<TkrFailedRecipient>> FItems;
};

class TkrCustomSmtp : public TkrCustomMail {
 public:
  explicit TkrCustomSmtp(TkrComponent* AOwner = nullptr);
  ~TkrCustomSmtp() override;

  int DefaultPort() const override { return 25; }
  // The submission port: like 25 it starts plain and switches with STARTTLS under ctAutomatic.
  static constexpr int SubmissionPort = 587;
  int ParseResponseCode(const std::string& ALine) override;
  void StartTls() override;
  // Reply errors come as EkrSmtpError, with the enhanced status code when the server uses them.
  void WaitResponse(const TkrOkCodes& AOkCodes) override;

  virtual void InitSession();
  virtual void SendMailFrom(const std::string& AFrom);
  virtual void SendRecipients(const TkrStringList& ARecipients);
  virtual void SendData(const TkrStringList& ALines);
  virtual void Quit();
  virtual void Reset();
  virtual void Noop();
  virtual void SendMessage(const std::string& AFrom, TkrStringList& AData, const TkrStringList& ARecipients);
  virtual std::string CreateMessageId();

  // The login steps; each assumes an open connection and raises on failure. Authenticate sets
  // LoggedIn when one of them succeeded.
  void Authenticate();
  void AuthXOAuth2();
  void AuthNtlm();
  void AuthCramMD5();
  void AuthLogin();
  void AuthPlain();
  void AuthOAuthBearer();
  // SCRAM-SHA-1 or SCRAM-SHA-256; raises KR_SMTP_SCRAM_SERVER when the server cannot prove that it
  // knows the password.
  void AuthScram(bool ASha256);

  // True when the last EHLO offered the extension AKeyword (its first word, case ignored).
  bool HasExtension(const std::string& AKeyword) const;

  bool UseEHLO() const { return FUseEHLO; }
  void SetUseEHLO(bool AValue);
  const std::string& MailAgent() const { return FMailAgent; }
  void SetMailAgent(const std::string& AValue);
  const std::string& HostName() const { return FHostName; }
  void SetHostName(const std::string& AValue);
  bool SkipFailedRecipients() const { return FSkipFailedRecipients; }
  void SetSkipFailedRecipients(bool AValue);
  // With credentials given, a server that offers no login fails the open instead of being used
  // without one.
  bool LoginRequired() const { return FLoginRequired; }
  void SetLoginRequired(bool AValue);
  // True once the session has logged in.
  bool LoggedIn() const { return FLoggedIn; }
  // MAIL and every RCPT in one write when the server offers PIPELINING, DATA with them when refused
  // recipients are skipped (otherwise DATA follows the replies, so a refusal leaves the session usable).
  bool UsePipelining() const { return FUsePipelining; }
  void SetUsePipelining(bool AValue);
  // BDAT instead of DATA when the server offers CHUNKING: no dot-stuffing pass, chunks of ChunkSize.
  bool UseChunking() const { return FUseChunking; }
  void SetUseChunking(bool AValue);
  int ChunkSize() const { return FChunkSize; }
  void SetChunkSize(int AValue);
  // Delivery status notifications, used when the server offers DSN: NOTIFY for every recipient
  // ("NEVER", or any of "SUCCESS", "FAILURE", "DELAY" separated by commas), RET ("FULL" or "HDRS"),
  // ENVID, and ORCPT with each recipient's address. Empty values send nothing.
  const std::string& DsnNotify() const { return FDsnNotify; }
  void SetDsnNotify(const std::string& AValue);
  const std::string& DsnReturn() const { return FDsnReturn; }
  void SetDsnReturn(const std::string& AValue);
  const std::string& DsnEnvelopeId() const { return FDsnEnvelopeId; }
  void SetDsnEnvelopeId(const std::string& AValue);
  bool DsnOriginalRecipient() const { return FDsnOriginalRecipient; }
  void SetDsnOriginalRecipient(bool AValue);

  const TkrStringList& Extensions() const { return *FExtensions; }
  const TkrStringList& AuthMethods() const { return *FAuthMethods; }
  TkrFailedRecipientList& FailedRecipients() const { return *FFailedRecipients; }
  std::int64_t MaxMessageSize() const { return FMaxMessageSize; }
  /// True once the end of the running transaction's data (the final "." or the last BDAT chunk) has
  /// gone out: from then on the server may deliver the message, also when the send is cancelled.
  bool DataEndSent() const { return FDataEndSent; }

 protected:
  void ReleaseResources() override;

  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override;
  // Whether the TLS mode asks for STARTTLS after the first hello on this port.
  bool NeedsStartTls() const;
  void Ehlo(const TkrOkCodes& AOkCodes);
  void Helo(const TkrOkCodes& AOkCodes);
  std::string GetHostName();
  // The MAIL and RCPT commands with the parameters the offered extensions call for.
  std::string MailCommand(const std::string& AFrom) const;
  std::string RcptCommand(const std::string& AEntry) const;
  // The message lines as BDAT chunks.
  void SendChunks(const TkrStringList& ALines);
  // One transaction with the envelope commands in one write and their replies read in order.
  void SendPipelined(const std::string& AFrom, const TkrStringList& AData, const TkrStringList& ARecipients);
  // Prepares the facts of the data that MAIL announces (size, 8-bit) and checks them against the
  // server's limits; raises before anything is sent.
  void PrepareTransaction(const TkrStringList& AData);
  // The header edits every message gets on its way: X-Mailer and Message-ID when absent, no Bcc.
  void EditDataHeader(TkrStringList& AData);
  // MAIL, RCPT and the data, pipelined when the server allows, for data whose envelope and lines have
  // been checked and whose header has been edited.
  void RunTransaction(const std::string& AFrom, const TkrStringList& AData, const TkrStringList& ARecipients,
                      bool ASmtpUtf8);
  // Raises (naming the address) for a UTF-8 local part the server cannot take; true when the
  // transaction goes with SMTPUTF8.
  bool TransactionNeedsSmtpUtf8(const std::string& AFrom, const TkrStringList& ARecipients,
                                const TkrStringList& AData);
  // The data lines after DATA: AData, followed by the streamed bodies when a message is streamed.
  void SendDataLines(const TkrStringList& AData);
  // A message whose data are sent as they are composed: AData holds its header, and the bodies follow
  // straight from the encoders, in batches, after a measuring pass for what MAIL announces.
  void SendStreamed(const std::string& AFrom, TkrMailMessage& AMessage, const TkrStringList& ARecipients);
  void ParseExtensions();
  void ParseAuthMethods();
  void ParseMaxMessageSize();

 private:
  void ClearSessionState();
  // Chooses the mechanisms from the offer and the switches and runs the first that is not refused
  // as unavailable.
  void RunLogin();
  void AuthScramSha1();
  void AuthScramSha256();
  // "AUTH mechanism initial-response", or the response after a 334 when the line would be too long.
  void SendAuth(const std::string& AMechanism, const std::string& AInitial, const TkrOkCodes& AOkCodes);

  bool FUseEHLO = true;
  std::string FMailAgent;
  std::string FHostName;
  bool FSkipFailedRecipients = false;
  bool FLoginRequired = false;
  bool FLoggedIn = false;
  bool FUsePipelining = true;
  bool FUseChunking = false;
  int FChunkSize = 1024 * 1024;
  std::string FDsnNotify;
  std::string FDsnReturn;
  std::string FDsnEnvelopeId;
  bool FDsnOriginalRecipient = false;
  // Of the transaction under way: the size MAIL announces (-1: unknown) and whether it is 8-bit.
  std::int64_t FTransactionSize = -1;
  bool FTransaction8Bit = false;
  // The running transaction goes with SMTPUTF8: its addresses keep their UTF-8 local parts.
  bool FTransactionSmtpUtf8 = false;
  bool FDataEndSent = false;
  // Set while a message is streamed (see SendStreamed): its bodies follow the data lines, and the
  // size and 8-bit facts of the whole were measured beforehand.
  TkrMailMessage* FStreamedBodies = nullptr;
  std::int64_t FStreamedSize = 0;
  bool FStreamed8Bit = false;
  std::unique_ptr<TkrStringList> FExtensions;
  std::unique_ptr<TkrStringList> FAuthMethods;
  std::unique_ptr<TkrFailedRecipientList> FFailedRecipients;
  std::int64_t FMaxMessageSize = 0;
};

class TkrSmtp : public TkrCustomSmtp {
 public:
  explicit TkrSmtp(TkrComponent* AOwner = nullptr);
  ~TkrSmtp() override;

  // Sends MailData when it has lines or AMessage is null; otherwise the composed AMessage.
  void Send(TkrMailMessage* AMessage = nullptr);

  const std::string& MailFrom() const { return FMailFrom; }
  void SetMailFrom(const std::string& AValue);
  TkrStringList& MailToList() const { return *FMailToList; }
  void SetMailToList(const TkrStringList& AValue) { FMailToList->Assign(AValue); }
  TkrStringList& MailData() const { return *FMailData; }
  void SetMailData(const TkrStringList& AValue) { FMailData->Assign(AValue); }

 protected:
  void OpenSession() override;
  void CloseSession() override;
  void SendKeepAlive() override;
  void ReleaseResources() override;

 private:
  std::string FMailFrom;
  std::unique_ptr<TkrStringList> FMailToList;
  std::unique_ptr<TkrStringList> FMailData;
};

}  // namespace krinet
