// SPDX-License-Identifier: MIT
// The SMTP client: session opening (greeting, EHLO/HELO, STARTTLS, login), the mail transaction
// (MAIL FROM, RCPT TO, DATA) and the component that sends its own lines or a composed message.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/krClasses.h"
#include "smtp/krMC.h"

namespace krinet {

class TkrMailMessage;

class TkrMailMessage;

/// Error code: the data to send has no lines.
constexpr int KR_SMTP_DATA_EMPTY = -200;
/// Error code: no recipient was given.
constexpr int KR_SMTP_RECIPIENTS_EMPTY = -201;
/// Error code: recipients were refused (with SkipFailedRecipients they are listed in FailedRecipients).
constexpr int KR_SMTP_RECIPIENTS_FAILED = -202;
/// Error code: an e-mail address holds a CR, LF or NUL character.
constexpr int KR_SMTP_INVALID_ADDRESS = -203;
/// Error code: the data holds a NUL character, which SMTP cannot carry.
constexpr int KR_SMTP_NUL_IN_DATA = -204;
/// Error code: an envelope address is not a bare e-mail address (it has a display name or brackets).
constexpr int KR_SMTP_NOT_A_BARE_ADDRESS = -205;
/// Error code: the message is larger than the SIZE the server announced.
constexpr int KR_SMTP_MESSAGE_TOO_LARGE = -206;
/// Error code: the message holds 8-bit data and the server does not offer 8BITMIME.
constexpr int KR_SMTP_8BIT_NOT_OFFERED = -207;
/// Error code: a DSN setting (DsnNotify, DsnReturn, DsnEnvelopeId) has a value SMTP does not allow.
constexpr int KR_SMTP_INVALID_DSN = -208;
/// Error code: the SMTP session was aborted.
constexpr int KR_SMTP_ABORTED = -209;
/// Error code: the NTLM (Secure Password Authentication) login failed.
constexpr int KR_SMTP_SPA_FAILED = -400;
/// Error code: LoginRequired is set and the server offers no login mechanism that is allowed.
constexpr int KR_SMTP_LOGIN_NOT_OFFERED = -401;
/// Error code: the SCRAM server could not prove that it knows the password.
constexpr int KR_SMTP_SCRAM_SERVER = -402;

/// Text of KR_SMTP_DATA_EMPTY.
extern const char* const SkrSmtpDataEmpty;  // "The data list is empty"
/// Text of KR_SMTP_RECIPIENTS_EMPTY.
extern const char* const SkrSmtpRecipientsEmpty;  // "The recipient list is empty"
/// Text of KR_SMTP_RECIPIENTS_FAILED.
extern const char* const
    SkrSmtpRecipientsFailed;  // "There are recipients that failed to receive the message"
/// Text of KR_SMTP_SPA_FAILED.
extern const char* const
    SkrSmtpSpaFailed;  // "Unable to logon to the server using Secure Password Authentication"

/// The text of an SMTP client code (KR_SMTP_...); empty for other codes.
const char* KrSmtpErrorText(int ACode);

/// Raised for a refused SMTP reply or an SMTP client error; ErrorCode() is the reply code or a KR_SMTP_ code.
class EkrSmtpError : public EkrTcpClientError {
 public:
  using EkrTcpClientError::EkrTcpClientError;
  /// An error with the server's message, its reply code and its enhanced status code.
  EkrSmtpError(std::string AMessage, int AErrorCode, std::string AEnhancedCode)
      : EkrTcpClientError(std::move(AMessage), AErrorCode), FEnhancedCode(std::move(AEnhancedCode)) {}
  /// The server's enhanced status code ("5.1.1") when its reply carried one; empty otherwise.
  const std::string& EnhancedCode() const { return FEnhancedCode; }

 private:
  std::string FEnhancedCode;
};

/// Raises EkrSmtpError with the text of an SMTP client code (KR_SMTP_...).
[[noreturn]] void RaiseSmtpError(int ACode);

/// A recipient the server refused while SkipFailedRecipients was on.
class TkrFailedRecipient : public TkrObject {
 public:
  /// A refused recipient: the server's reply text, the address, the reply code and the enhanced code.
  TkrFailedRecipient(std::string AErrorText, std::string AEmail, int AErrorCode,
                     std::string AEnhancedCode = std::string())
      : FErrorText(std::move(AErrorText)),
        FEmail(std::move(AEmail)),
        FErrorCode(AErrorCode),
        FEnhancedCode(std::move(AEnhancedCode)) {}
  /// The server's reply text for this recipient.
  const std::string& ErrorText() const { return FErrorText; }
  /// The refused address.
  const std::string& Email() const { return FEmail; }
  /// The server's reply code (550, 452, ...).
  int ErrorCode() const { return FErrorCode; }
  /// The enhanced status code of the refusal ("5.1.1"); empty when the server gives none.
  const std::string& EnhancedCode() const { return FEnhancedCode; }

 private:
  std::string FErrorText;
  std::string FEmail;
  int FErrorCode;
  std::string FEnhancedCode;
};

/// The recipients a send refused while SkipFailedRecipients was on; owns its items.
class TkrFailedRecipientList : public TkrObject {
 public:
  /// Appends AItem (the list takes ownership).
  void Add(std::unique_ptr<TkrFailedRecipient> AItem) { FItems.push_back(std::move(AItem)); }
  /// Removes every item.
  void Clear() { FItems.clear(); }
  /// Number of refused recipients.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// Raises EkrListError for an index out of range.
  TkrFailedRecipient& Items(int AIndex) const;
  /// The refused recipient at AIndex; raises EkrListError for an index out of range.
  TkrFailedRecipient& operator[](int AIndex) const { return Items(AIndex); }
  /// First refused recipient, for range-for.
  TkrIndexIterator<TkrFailedRecipientList> begin() const { return {this, 0}; }
  /// Past the last refused recipient.
  TkrIndexIterator<TkrFailedRecipientList> end() const { return {this, Count()}; }

 private:
  std::vector<std::unique_ptr<TkrFailedRecipient>> FItems;
};

/// Hands the client an OAuth access token, in the form Authorization holds it ("Bearer ..."): at login
/// with AExpired false, and once more with AExpired true when the server refused the last one as invalid
/// or expired. An empty token means none.
using TkrAccessTokenEvent = std::function<void(TkrObject* Sender, bool AExpired, std::string& AToken)>;

/// How the server answered a recipient: accepted (2xx), refused for now (4xx: a later try may work) or
/// for good (5xx).
enum TkrRecipientClass {
  rcAccepted,   ///< 2xx: the server took the recipient
  rcTemporary,  ///< 4xx: refused for now
  rcPermanent   ///< 5xx (or anything else): refused for good
};

/// The server's reply to one RCPT TO of the last transaction.
class TkrRecipientResult : public TkrObject {
 public:
  /// A result for AEmail with the reply's code, enhanced code and text.
  TkrRecipientResult(std::string AEmail, int AReplyCode, std::string AEnhancedCode, std::string AReplyText)
      : FEmail(std::move(AEmail)),
        FReplyCode(AReplyCode),
        FEnhancedCode(std::move(AEnhancedCode)),
        FReplyText(std::move(AReplyText)) {}
  /// The recipient entry exactly as it stood in the recipient list.
  const std::string& Email() const { return FEmail; }
  /// The reply code (250, 451, 550, ...).
  int ReplyCode() const { return FReplyCode; }
  /// The enhanced status code ("5.1.1") when the server offers ENHANCEDSTATUSCODES; empty otherwise.
  const std::string& EnhancedCode() const { return FEnhancedCode; }
  /// The reply text, trimmed, with its code.
  const std::string& ReplyText() const { return FReplyText; }
  /// The class of the reply code: rcAccepted for 2xx, rcTemporary for 4xx, rcPermanent otherwise.
  TkrRecipientClass Class() const {
    return FReplyCode / 100 == 2 ? rcAccepted : FReplyCode / 100 == 4 ? rcTemporary : rcPermanent;
  }
  /// True when the server took the recipient.
  bool Accepted() const { return Class() == rcAccepted; }

 private:
  std::string FEmail;
  int FReplyCode;
  std::string FEnhancedCode;
  std::string FReplyText;
};

/// The replies to the recipients of a transaction, in the order they were sent (owns its items).
class TkrRecipientResultList : public TkrObject {
 public:
  /// Appends AItem and takes it over.
  void Add(std::unique_ptr<TkrRecipientResult> AItem) { FItems.push_back(std::move(AItem)); }
  /// Removes every item.
  void Clear() { FItems.clear(); }
  /// The number of items.
  int Count() const { return static_cast<int>(FItems.size()); }
  /// The item at AIndex; raises EkrListError for an index out of range.
  TkrRecipientResult& Items(int AIndex) const;
  /// Same as Items.
  TkrRecipientResult& operator[](int AIndex) const { return Items(AIndex); }
  /// True when some recipient was refused and every refusal was temporary (4xx).
  bool AllRefusalsTemporary() const;

 private:
  std::vector<std::unique_ptr<TkrRecipientResult>> FItems;
};

/// The SMTP protocol client: session, login and mail transaction; TkrSmtp adds the message to send.
class TkrCustomSmtp : public TkrCustomMail {
 public:
  /// A client owned by AOwner (may be nullptr), not connected.
  explicit TkrCustomSmtp(TkrComponent* AOwner = nullptr);
  ~TkrCustomSmtp() override;

  /// Port 25, the port for server-to-server mail.
  int DefaultPort() const override { return 25; }
  /// The submission port: like 25 it starts plain and switches with STARTTLS under ctAutomatic.
  static constexpr int SubmissionPort = 587;
  /// The three-digit code of the reply line ALine; 0 when it is not a reply line.
  int ParseResponseCode(const std::string& ALine) override;
  /// The code of a "250-..." line that continues a reply; 0 for any other line.
  int ParseContinuationCode(const std::string& ALine) override;
  void StartTls() override;
  /// Reply errors come as EkrSmtpError, with the enhanced status code when the server uses them.
  void WaitResponse(const TkrOkCodes& AOkCodes) override;

  /// Greeting, EHLO (or HELO), STARTTLS when the TLS mode asks for it, and the login when a user name is set.
  virtual void InitSession();
  /// Sends MAIL FROM for the address AFrom with the parameters the server's extensions allow.
  virtual void SendMailFrom(const std::string& AFrom);
  /// Sends RCPT TO for each address of ARecipients; refused ones go to FailedRecipients when skipped.
  virtual void SendRecipients(const TkrStringList& ARecipients);
  /// Sends DATA and ALines (dot-stuffed), or BDAT chunks with UseChunking; raises on a refusal.
  virtual void SendData(const TkrStringList& ALines);
  /// Sends QUIT and reads the reply.
  virtual void Quit();
  /// Sends RSET: the transaction under way is dropped.
  virtual void Reset();
  /// Sends NOOP (keeps the session alive).
  virtual void Noop();
  /// One whole transaction: MAIL FROM AFrom, RCPT for ARecipients, then the lines AData (header edited as
  /// sent).
  virtual void SendMessage(const std::string& AFrom, TkrStringList& AData, const TkrStringList& ARecipients);
  /// A new Message-ID value, unique, with the EHLO host name as its domain.
  virtual std::string CreateMessageId();

  /// The login steps; each assumes an open connection and raises on failure. Authenticate sets
  /// LoggedIn when one of them succeeded. With UseSasl it tries the offered mechanisms strongest first:
  /// SCRAM-SHA-256 and SCRAM-SHA-1 (with a password), XOAUTH2 and OAUTHBEARER (with a token), NTLM,
  /// CRAM-MD5, then LOGIN or PLAIN unless SaslOnly; a 504 (not available) moves on to the next.
  void Authenticate();
  /// XOAUTH2 with UserName and the access token in Authorization.
  void AuthXOAuth2();
  /// NTLM with UserName and Password; raises KR_SMTP_SPA_FAILED when refused.
  void AuthNtlm();
  /// CRAM-MD5 with UserName and Password.
  void AuthCramMD5();
  /// LOGIN with UserName and Password.
  void AuthLogin();
  /// PLAIN with UserName and Password.
  void AuthPlain();
  /// OAUTHBEARER (RFC 7628) with UserName and the access token in Authorization.
  void AuthOAuthBearer();
  /// SCRAM-SHA-1 or SCRAM-SHA-256; raises KR_SMTP_SCRAM_SERVER when the server cannot prove that it
  /// knows the password.
  void AuthScram(bool ASha256);

  /// True when the last EHLO offered the extension AKeyword (its first word, case ignored).
  bool HasExtension(const std::string& AKeyword) const;

  /// EHLO first (falling back to HELO when refused); false sends HELO only. Default true.
  bool UseEHLO() const { return FUseEHLO; }
  /// Sets UseEHLO.
  void SetUseEHLO(bool AValue);
  /// The X-Mailer value the sent messages get when they have none; empty (the default) adds none.
  const std::string& MailAgent() const { return FMailAgent; }
  /// Sets MailAgent.
  void SetMailAgent(const std::string& AValue);
  /// The name sent with EHLO/HELO; empty (the default) sends this host's name.
  const std::string& HostName() const { return FHostName; }
  /// Sets HostName.
  void SetHostName(const std::string& AValue);
  /// Refused recipients are listed in FailedRecipients and the send goes on to the others; default false (a
  /// refusal raises).
  bool SkipFailedRecipients() const { return FSkipFailedRecipients; }
  /// Sets SkipFailedRecipients.
  void SetSkipFailedRecipients(bool AValue);
  /// With credentials given, a server that offers no login fails the open instead of being used
  /// without one.
  bool LoginRequired() const { return FLoginRequired; }
  /// Sets LoginRequired (default false).
  void SetLoginRequired(bool AValue);
  /// True once the session has logged in.
  bool LoggedIn() const { return FLoggedIn; }
  /// MAIL and every RCPT in one write when the server offers PIPELINING, DATA with them when refused
  /// recipients are skipped (otherwise DATA follows the replies, so a refusal leaves the session usable).
  bool UsePipelining() const { return FUsePipelining; }
  /// Sets UsePipelining (default true).
  void SetUsePipelining(bool AValue);
  /// BDAT instead of DATA when the server offers CHUNKING: no dot-stuffing pass, chunks of ChunkSize.
  bool UseChunking() const { return FUseChunking; }
  /// Sets UseChunking (default false).
  void SetUseChunking(bool AValue);
  /// Size of one BDAT chunk in bytes; default 1 MiB.
  int ChunkSize() const { return FChunkSize; }
  /// Sets ChunkSize.
  void SetChunkSize(int AValue);
  /// Delivery status notifications, used when the server offers DSN: NOTIFY for every recipient
  /// ("NEVER", or any of "SUCCESS", "FAILURE", "DELAY" separated by commas), RET ("FULL" or "HDRS"),
  /// ENVID, and ORCPT with each recipient's address. Empty values send nothing.
  const std::string& DsnNotify() const { return FDsnNotify; }
  /// Sets DsnNotify; raises KR_SMTP_INVALID_DSN at send time for a value SMTP does not allow.
  void SetDsnNotify(const std::string& AValue);
  /// RET of the DSN: "FULL" or "HDRS"; empty (the default) sends none.
  const std::string& DsnReturn() const { return FDsnReturn; }
  /// Sets DsnReturn.
  void SetDsnReturn(const std::string& AValue);
  /// ENVID of the DSN, an identifier of this send; empty (the default) sends none.
  const std::string& DsnEnvelopeId() const { return FDsnEnvelopeId; }
  /// Sets DsnEnvelopeId.
  void SetDsnEnvelopeId(const std::string& AValue);
  /// Whether every RCPT carries ORCPT with the recipient's address; default false.
  bool DsnOriginalRecipient() const { return FDsnOriginalRecipient; }
  /// Sets DsnOriginalRecipient.
  void SetDsnOriginalRecipient(bool AValue);
  /// The time (ms) a connection may stand idle before the next transaction checks it with NOOP and, when
  /// the server has gone (421 or a closed connection), opens a new session first. Default 30000; 0
  /// checks before every transaction; a negative value never checks.
  int IdleCheckTime() const { return FIdleCheckTime; }
  /// Sets IdleCheckTime (ms).
  void SetIdleCheckTime(int AValue);

  /// The OAuth token provider: when set, a login by XOAUTH2 or OAUTHBEARER asks it for the token (stored
  /// in Authorization), and asks once more and logs in again on the same connection when the server's
  /// error reply (RFC 7628 3.2.2) says the token is invalid ("invalid_token", or "401" for XOAUTH2).
  TkrAccessTokenEvent OnGetAccessToken;

  /// The extensions of the last EHLO reply, one per line as the server wrote them.
  const TkrStringList& Extensions() const { return *FExtensions; }
  /// The login mechanisms of the last EHLO reply (AUTH), upper case.
  const TkrStringList& AuthMethods() const { return *FAuthMethods; }
  /// The recipients refused by the last send with SkipFailedRecipients (owned by this client).
  TkrFailedRecipientList& FailedRecipients() const { return *FFailedRecipients; }
  /// Every recipient of the last RCPT TO stage that got a reply, accepted or not, in order; cleared by
  /// each stage and by EHLO/HELO. A stage stopped by a refusal (SkipFailedRecipients off) ends with that
  /// recipient.
  TkrRecipientResultList& RecipientResults() const { return *FRecipientResults; }
  /// The SIZE the server announced in bytes; 0 when it gave none.
  std::int64_t MaxMessageSize() const { return FMaxMessageSize; }
  /// True once the end of the running transaction's data (the final "." or the last BDAT chunk) has
  /// gone out: from then on the server may deliver the message, also when the send is cancelled.
  bool DataEndSent() const { return FDataEndSent; }

 protected:
  /// Frees the session's state after the connection ends.
  void ReleaseResources() override;

  /// The stream of a new connection: plain or TLS as UseTLS and the port say.
  std::unique_ptr<TkrNetworkStream> CreateNetworkStream() override;
  /// Whether the TLS mode asks for STARTTLS after the first hello on this port.
  bool NeedsStartTls() const;
  /// Sends EHLO and reads the extensions; raises unless the reply code is in AOkCodes.
  void Ehlo(const TkrOkCodes& AOkCodes);
  /// Sends HELO; raises unless the reply code is in AOkCodes.
  void Helo(const TkrOkCodes& AOkCodes);
  /// The name sent with EHLO: HostName, or this host's name.
  std::string GetHostName();
  /// The MAIL and RCPT commands with the parameters the offered extensions call for.
  std::string MailCommand(const std::string& AFrom) const;
  /// The RCPT TO command for one recipient entry, with the DSN and SMTPUTF8 parameters that apply.
  std::string RcptCommand(const std::string& AEntry) const;
  /// The message lines as BDAT chunks.
  void SendChunks(const TkrStringList& ALines);
  /// One transaction with the envelope commands in one write and their replies read in order.
  void SendPipelined(const std::string& AFrom, const TkrStringList& AData, const TkrStringList& ARecipients);
  /// Prepares the facts of the data that MAIL announces (size, 8-bit) and checks them against the
  /// server's limits; raises before anything is sent.
  void PrepareTransaction(const TkrStringList& AData);
  /// The header edits every message gets on its way: X-Mailer and Message-ID when absent, no Bcc.
  void EditDataHeader(TkrStringList& AData);
  /// MAIL, RCPT and the data, pipelined when the server allows, for data whose envelope and lines have
  /// been checked and whose header has been edited.
  void RunTransaction(const std::string& AFrom, const TkrStringList& AData, const TkrStringList& ARecipients,
                      bool ASmtpUtf8);
  /// Raises (naming the address) for a UTF-8 local part the server cannot take; true when the
  /// transaction goes with SMTPUTF8.
  bool TransactionNeedsSmtpUtf8(const std::string& AFrom, const TkrStringList& ARecipients,
                                const TkrStringList& AData);
  /// The data lines after DATA: AData, followed by the streamed bodies when a message is streamed.
  void SendDataLines(const TkrStringList& AData);
  /// A message whose data are sent as they are composed: AData holds its header, and the bodies follow
  /// straight from the encoders, in batches, after a measuring pass for what MAIL announces.
  void SendStreamed(const std::string& AFrom, TkrMailMessage& AMessage, const TkrStringList& ARecipients);
  /// Fills Extensions from the last EHLO reply.
  void ParseExtensions();
  /// Fills AuthMethods from the AUTH extension.
  void ParseAuthMethods();
  /// Reads MaxMessageSize from the SIZE extension.
  void ParseMaxMessageSize();

 private:
  void ClearSessionState();
  // Before a transaction: NOOP on a connection idle for IdleCheckTime, and a new session when the server
  // has gone; RSET when the last transaction failed half-way.
  void PrepareConnection();
  // Records the reply in Response to the RCPT of AEntry (AError: the refusal that raised, or none).
  void AddRecipientResult(const std::string& AEntry, const EkrSmtpError* AError);
  /// Chooses the mechanisms from the offer and the switches and runs the first that is not refused
  /// as unavailable.
  void RunLogin();
  void AuthScramSha1();
  void AuthScramSha256();
  // Asks OnGetAccessToken for a token and stores it in Authorization; false when it gave none, or
  // (AExpired) the same one again.
  bool FetchAccessToken(bool AExpired);
  // Runs a token login (XOAUTH2 or OAUTHBEARER), once more with a fresh token when the server says the
  // token is invalid. AInitial builds the initial response; ACancel ends the exchange after a 334.
  void TokenLogin(const char* AMechanism, std::string (TkrCustomSmtp::*AInitial)() const,
                  const std::string& ACancel);
  std::string OAuthBearerString() const;
  std::string XOAuth2String() const { return BuildXOAuth2String(); }
  /// "AUTH mechanism initial-response", or the response after a 334 when the line would be too long.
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
  int FIdleCheckTime = 30000;
  // When the last reply arrived, and whether the last transaction ended before its data were accepted
  // (the server may still hold its envelope).
  std::chrono::steady_clock::time_point FLastReply;
  bool FResetNeeded = false;
  /// Of the transaction under way: the size MAIL announces (-1: unknown) and whether it is 8-bit.
  std::int64_t FTransactionSize = -1;
  bool FTransaction8Bit = false;
  /// The running transaction goes with SMTPUTF8: its addresses keep their UTF-8 local parts.
  bool FTransactionSmtpUtf8 = false;
  bool FDataEndSent = false;
  /// Set while a message is streamed (see SendStreamed): its bodies follow the data lines, and the
  /// size and 8-bit facts of the whole were measured beforehand.
  TkrMailMessage* FStreamedBodies = nullptr;
  std::int64_t FStreamedSize = 0;
  bool FStreamed8Bit = false;
  std::unique_ptr<TkrStringList> FExtensions;
  std::unique_ptr<TkrStringList> FAuthMethods;
  std::unique_ptr<TkrFailedRecipientList> FFailedRecipients;
  std::unique_ptr<TkrRecipientResultList> FRecipientResults;
  std::int64_t FMaxMessageSize = 0;
};

/// The SMTP component: sends MailData to MailToList from MailFrom, or a composed TkrMailMessage.
class TkrSmtp : public TkrCustomSmtp {
 public:
  /// A component owned by AOwner (may be nullptr).
  explicit TkrSmtp(TkrComponent* AOwner = nullptr);
  ~TkrSmtp() override;

  /// Sends MailData when it has lines or AMessage is null; otherwise the composed AMessage.
  void Send(TkrMailMessage* AMessage = nullptr);

  /// The envelope sender of Send with MailData; a composed message uses its From (or Sender).
  const std::string& MailFrom() const { return FMailFrom; }
  /// Sets MailFrom.
  void SetMailFrom(const std::string& AValue);
  /// The envelope recipients of Send with MailData, one address per line (owned by this component).
  TkrStringList& MailToList() const { return *FMailToList; }
  /// Copies AValue into MailToList.
  void SetMailToList(const TkrStringList& AValue) { FMailToList->Assign(AValue); }
  /// The message lines Send sends when it has lines (owned by this component).
  TkrStringList& MailData() const { return *FMailData; }
  /// Copies AValue into MailData.
  void SetMailData(const TkrStringList& AValue) { FMailData->Assign(AValue); }

 protected:
  /// Opens the session (InitSession) once connected.
  void OpenSession() override;
  /// Sends QUIT before the connection closes.
  void CloseSession() override;
  /// Sends NOOP to keep an idle session open.
  void SendKeepAlive() override;
  /// Frees the session's state after the connection ends.
  void ReleaseResources() override;

 private:
  std::string FMailFrom;
  std::unique_ptr<TkrStringList> FMailToList;
  std::unique_ptr<TkrStringList> FMailData;
};

}  // namespace krinet
