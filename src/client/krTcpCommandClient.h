// SPDX-License-Identifier: MIT
// The line-oriented command/response channel: one-line commands ended by CR LF, replies read up to
// their final line (whose code decides), and whole texts sent in batches with dot-stuffing and an
// end line.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/krTcpClientTls.h"
#include "platform/krStreams.h"

namespace krinet {

/// Accepted reply codes: the codes before the first 0; {1} alone keeps reading without any error.
using TkrOkCodes = std::vector<int>;

/// An event with a line of text: a command sent (OnSendCommand).
using TkrTcpTextEvent = std::function<void(TkrObject* Sender, const std::string& AText)>;
/// An event with the lines of a reply received (OnReceiveResponse); the handler may change them.
using TkrTcpListEvent = std::function<void(TkrObject* Sender, TkrStringList& AList)>;
/// Asks for the reply code of a reply line; AResponseCode may be changed.
using TkrTcpResponseCodeEvent =
    std::function<void(TkrObject* Sender, const std::string& AResponse, int& AResponseCode)>;

/// Error code: a command holds a NUL character.
constexpr int KR_TCP_NUL_IN_COMMAND = -104;
/// A reply whose lines carry different codes ("554-..." then "250 ..."): it is malformed and ends the
/// session.
constexpr int KR_TCP_MIXED_REPLY_CODES = -105;

/// Text of KR_TCP_LINE_BREAK_IN_COMMAND.
extern const char* const SkrLineBreakInCommand;  // "Line break in a command line"
/// Text of KR_TCP_REPLY_TOO_LONG.
extern const char* const SkrReplyTooLong;  // "The reply exceeds the size limit for a reply"
/// Text of KR_TCP_NUL_IN_COMMAND.
extern const char* const SkrNulInCommand;  // "NUL character in a command line"
/// Text of KR_TCP_MIXED_REPLY_CODES: "The lines of a reply carry different codes".
extern const char* const SkrMixedReplyCodes;

/// The text of a command client code (KR_TCP_...); empty for other codes.
const char* KrCommandClientErrorText(int ACode);

class TkrTcpCommandClient;

/// Takes the lines of a text sent with TkrTcpCommandClient::SendText and puts them, dot-stuffed and
/// ended by CR LF, straight into the batches that go to the connection. Made by SendText only.
class TkrTextWriter {
 public:
  TkrTextWriter(const TkrTextWriter&) = delete;
  TkrTextWriter& operator=(const TkrTextWriter&) = delete;
  ~TkrTextWriter();
  /// Adds one line (ASize bytes at AData, without its line break); a CR or LF inside it ends a line
  /// on the wire, as CR LF.
  void AddLine(const char* AData, std::size_t ASize);
  /// Adds the line ALine.
  void AddLine(const std::string& ALine) { AddLine(ALine.data(), ALine.size()); }
  /// Adds ASize bytes of base64 text at AData: lines of ALineChars characters, each ended by CR LF
  /// but the last, which may be shorter. Whole lines are copied into the batches as they are; text of
  /// another shape goes line by line.
  void AddBase64Block(const char* AData, std::size_t ASize, std::size_t ALineChars);

 private:
  friend class TkrTcpCommandClient;
  TkrTextWriter(TkrTcpCommandClient& AClient, std::size_t ABatchSize, bool AStuff, std::string ACharSet);
  // A line that the copy straight into the batch cannot take: too long, converted, or holding breaks.
  void AddLineSlow(const char* AData, std::size_t ASize);
  // One wire line without breaks, converted to the text's charset.
  void AddPiece(const char* AData, std::size_t ASize);
  void Append(const char* AData, std::size_t ASize);
  // Writes what the batch holds as one write of the connection.
  void Flush();

  TkrTcpCommandClient& FClient;
  TkrMemoryStream FData;
  char* FBuffer = nullptr;
  std::size_t FCapacity;
  std::size_t FBatch;  // the bytes per write
  std::size_t FUsed = 0;
  bool FStuff;
  std::string FCharSet;
  std::string FDotCharSet;
  std::string FCrLfCharSet;
  bool FPlain;
};

/// A line-based protocol client (SMTP and the like): commands, replies with codes, the login data and the
/// reply limits.
class TkrTcpCommandClient : public TkrTcpClientTls {
 public:
  /// A client owned by AOwner (may be nullptr), not connected.
  explicit TkrTcpCommandClient(TkrComponent* AOwner = nullptr);
  ~TkrTcpCommandClient() override;

  /// Writes one line (ACommand + CR LF); does not wait. A command holding CR, LF or NUL is refused.
  void SendCommand(const std::string& ACommand);
  /// Writes every command of ACommands (each checked as SendCommand checks it) in one write; does
  /// not wait. OnSendCommand is raised for each.
  void SendCommands(const std::vector<std::string>& ACommands);
  /// Writes the bytes of AData as they are, with no charset conversion (a BDAT chunk); does not wait.
  void SendRawData(const std::string& AData);
  /// Writes one line and waits for an accepted reply.
  void SendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  /// The same with the command made from AFormat, each "%s" (or "%d") taking the next argument.
  void SendCommandSync(const std::string& AFormat, std::initializer_list<std::string> AArgs,
                       const TkrOkCodes& AOkCodes);
  /// Waits for the reply to a command already sent; Response then holds its lines. The reply ends at
  /// its first final line, whose code must be accepted; lines after it are kept for the next reply.
  virtual void WaitResponse(const TkrOkCodes& AOkCodes);
  /// Sends ALines (dot-stuffed when AEndLine is ".") in batches of at most BatchSize bytes, then the
  /// end line as a write of its own; does not wait for a reply.
  void SendMultipleLines(const TkrStringList& ALines, const std::string& AEndLine);
  /// Sends the lines that AProduce hands to the feed it is given, the way SendMultipleLines sends a
  /// list, so a text made while it goes out is never held whole. ATotalBytes is the size that progress
  /// reports count towards (0 when not known).
  using TkrLineFeed = std::function<void(const std::string& ALine)>;
  /// Sends the lines AProduce hands to its feed, then AEndLine; ATotalBytes is what progress counts towards.
  void SendLines(const std::function<void(const TkrLineFeed&)>& AProduce, std::int64_t ATotalBytes,
                 const std::string& AEndLine);
  /// Sends the lines AProduce hands to the writer it is given, the way SendLines does but without a
  /// call through a feed or a copy per line; then AEndLine. The write charset is asked once per text.
  void SendText(const std::function<void(TkrTextWriter&)>& AProduce, std::int64_t ATotalBytes,
                const std::string& AEndLine);
  /// Receives a dot-terminated block into Response.
  virtual void WaitMultipleLines(std::int64_t ATotalBytes);
  /// SendCommandSync with transport, reply and security errors swallowed.
  void SendSilentCommand(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  /// The reply code of a line; 0 when it carries none.
  virtual int ParseResponseCode(const std::string& ALine);
  /// The code of a line that continues a reply ("250-..." gives 250); 0 when it names none. Every line
  /// of a reply carries the final line's code; a reply that breaks that raises KR_TCP_MIXED_REPLY_CODES.
  virtual int ParseContinuationCode(const std::string& ALine);
  /// The charset commands are written in; CharSet here.
  virtual std::string GetWriteCharSet(const std::string& AText);
  /// The charset replies are read in; CharSet here.
  virtual std::string GetReadCharSet(TkrStream& AData);

  /// The lines of the last reply (owned by the client).
  TkrStringList& Response() const { return *FResponse; }
  /// The code of the last reply; 0 before the first.
  int LastResponseCode() const { return FLastResponseCode; }

  /// The user name of the login; empty (the default) logs in not at all.
  const std::string& UserName() const { return FUserName; }
  /// Sets UserName.
  void SetUserName(const std::string& AValue);
  /// The password of the login (kept in memory only); empty by default.
  const std::string& Password() const { return FPassword; }
  /// Sets Password.
  void SetPassword(const std::string& AValue);
  /// An OAuth 2.0 access token for XOAUTH2 and OAUTHBEARER; empty by default.
  const std::string& Authorization() const { return FAuthorization; }
  /// Sets Authorization.
  void SetAuthorization(const std::string& AValue) { DoSetAuthorization(AValue); }
  /// The charset command and reply text is converted from and to; empty by default.
  const std::string& CharSet() const { return FCharSet; }
  /// Sets CharSet.
  void SetCharSet(const std::string& AValue);
  /// The limit (ms) of a whole reply, however it trickles in; 0: twice TimeOut. TimeOut alone limits
  /// only the silence between two pieces.
  int ReplyTimeOut() const { return FReplyTimeOut; }
  /// Sets ReplyTimeOut.
  void SetReplyTimeOut(int AValue);
  /// The limit in force: ReplyTimeOut, or twice TimeOut; KR_INFINITE without either.
  int EffectiveReplyTimeOut() const;
  /// The bytes per write of a text sent with SendMultipleLines or SendLines; 0 (the default): BatchSize.
  /// Commands always go out at once.
  int DataBatchSize() const { return FDataBatchSize; }
  /// Sets DataBatchSize.
  void SetDataBatchSize(int AValue);
  /// The bytes per write in force: DataBatchSize, or BatchSize when it is 0.
  int EffectiveDataBatchSize() const;
  /// True once a wait timed out or the connection failed: the session cannot go on, and Close then
  /// ends it without the protocol's goodbye.
  bool SessionLost() const { return FSessionLost; }

  /// Raised for each command sent, with its text (a login command carries the credentials).
  TkrTcpTextEvent OnSendCommand;
  /// Raised for each reply received.
  TkrTcpListEvent OnReceiveResponse;
  /// Progress of a data transfer in bytes.
  TkrProgressEvent OnProgress;
  /// Raised for each reply line to read its code.
  TkrTcpResponseCodeEvent OnGetResponseCode;

 protected:
  /// Connects and opens the session (greeting, hello, TLS, login).
  void InternalOpen() override;
  /// Ends the session (the protocol's goodbye when ANotifyPeer and the session is not lost) and disconnects.
  void InternalClose(bool ANotifyPeer) override;
  /// Frees what the session held.
  void ReleaseResources() override;
  int ProxyNegotiationTimeOut() const override { return EffectiveReplyTimeOut(); }

  /// The protocol's opening after the connection is made; nothing here.
  virtual void OpenSession();
  /// The protocol's goodbye before the connection closes; nothing here.
  virtual void CloseSession();
  /// Sends ACommand and waits for an accepted reply (SendCommandSync without its checks).
  virtual void InternalSendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  /// Stores the token of Authorization.
  virtual void DoSetAuthorization(const std::string& AValue);

  /// Raises OnSendCommand.
  virtual void DoSendCommand(const std::string& AText);
  /// Raises OnReceiveResponse.
  virtual void DoReceiveResponse(TkrStringList& AList);
  /// Raises OnProgress.
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  /// Raises OnGetResponseCode.
  virtual void DoGetResponseCode(const std::string& AResponse, int& AResponseCode);

  /// Reads until a line from AStartIndex on ends the reply; the index of that line when its code is
  /// accepted (raises otherwise), or -1 after an abort. With {1} it reads on to a line of code 1. A reply
  /// whose lines carry different codes raises KR_TCP_MIXED_REPLY_CODES and loses the session.
  int ReadResponse(int AStartIndex, const TkrOkCodes& AOkCodes);
  /// One read into Response; True when the text received stopped inside a line.
  bool ReadResponseChunk(bool AAppend, std::int64_t& AReceived);
  /// Whether ACode is one of AOkCodes (the codes before the first 0).
  static bool IsOkCode(int ACode, const TkrOkCodes& AOkCodes);
  /// Drops reply lines received ahead of their command (after STARTTLS they must not be believed).
  void DiscardPendingReplies();
  /// Whether reply lines arrived ahead of their command.
  bool HasPendingReplies() const { return FPendingHead < FPending.size(); }
  /// Marks the session as lost (see SessionLost).
  void SetSessionLost() { FSessionLost = true; }

  /// Sets LastResponseCode.
  void SetLastResponseCode(int AValue) { FLastResponseCode = AValue; }

 private:
  class TTransferScope;
  friend class TkrTextWriter;

  /// Runs AAction; a transport or TLS failure on the way marks the session lost.
  template <class F>
  void Guarded(F&& AAction);
  /// Moves the next line kept from the last reply to the end of Response; False when none is left.
  /// APartial is set when that line is still open.
  bool TakePendingLine(bool& APartial);
  /// Keeps the lines of Response from AFrom on for the next reply.
  void KeepPendingLines(int AFrom, bool APartial);
  // Raises KR_TCP_MIXED_REPLY_CODES when a line of Response from AFrom to before AFinal continues a
  // reply with another code than ACode.
  void CheckReplyCodes(int AFrom, int AFinal, int ACode);

  std::unique_ptr<TkrStringList> FResponse;
  int FLastResponseCode = 0;
  std::string FUserName;
  std::string FPassword;
  std::string FAuthorization;
  std::string FCharSet;
  int FReplyTimeOut = 0;
  int FDataBatchSize = 0;
  bool FSessionLost = false;
  // Lines received ahead of their reply, from FPendingHead on: each reply takes only its own, so a
  // long pipelined batch is not moved again for every reply.
  std::vector<std::string> FPending;
  std::size_t FPendingHead = 0;
  bool FPendingPartial = false;
};

}  // namespace krinet
