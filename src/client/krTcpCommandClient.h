// The line-oriented command/response channel: one-line commands ended by CR LF, replies read until a
// line carries an accepted code, and whole texts sent in batches with dot-stuffing and an end line.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "client/krTcpClientTls.h"

// Accepted reply codes: the codes before the first 0; {1} alone keeps reading without any error.
using TkrOkCodes = std::vector<int>;

using TkrTcpTextEvent = std::function<void(TkrObject* Sender, const std::string& AText)>;
using TkrTcpListEvent = std::function<void(TkrObject* Sender, TkrStringList& AList)>;
using TkrTcpResponseCodeEvent =
    std::function<void(TkrObject* Sender, const std::string& AResponse, int& AResponseCode)>;

extern const char* const SkrLineBreakInCommand;  // "Line break in a command line"
extern const char* const SkrReplyTooLong;        // "The reply exceeds the size limit for a reply"

class TkrTcpCommandClient : public TkrTcpClientTls {
 public:
  explicit TkrTcpCommandClient(TkrComponent* AOwner = nullptr);
  ~TkrTcpCommandClient() override;

  // Writes one line (ACommand + CR LF); does not wait. A command holding CR or LF is refused.
  void SendCommand(const std::string& ACommand);
  // Writes one line and waits for an accepted reply.
  void SendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  // The same with the command made from AFormat, each "%s" (or "%d") taking the next argument.
  void SendCommandSync(const std::string& AFormat, std::initializer_list<std::string> AArgs,
                       const TkrOkCodes& AOkCodes);
  // Waits for an accepted reply to a command already sent; Response then holds its lines.
  virtual void WaitResponse(const TkrOkCodes& AOkCodes);
  // Sends ALines (dot-stuffed when AEndLine is ".") in batches of at most BatchSize bytes, then the
  // end line as a write of its own; does not wait for a reply.
  void SendMultipleLines(const TkrStringList& ALines, const std::string& AEndLine);
  // Receives a dot-terminated block into Response.
  virtual void WaitMultipleLines(std::int64_t ATotalBytes);
  // SendCommandSync with transport, reply and security errors swallowed.
  void SendSilentCommand(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  // The reply code of a line; 0 when it carries none.
  virtual int ParseResponseCode(const std::string& ALine);
  virtual std::string GetWriteCharSet(const std::string& AText);
  virtual std::string GetReadCharSet(TkrStream& AData);

  TkrStringList& Response() const { return *FResponse; }
  int LastResponseCode() const { return FLastResponseCode; }

  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& AValue);
  const std::string& Password() const { return FPassword; }
  void SetPassword(const std::string& AValue);
  const std::string& Authorization() const { return FAuthorization; }
  void SetAuthorization(const std::string& AValue) { DoSetAuthorization(AValue); }
  const std::string& CharSet() const { return FCharSet; }
  void SetCharSet(const std::string& AValue);

  TkrTcpTextEvent OnSendCommand;
  TkrTcpListEvent OnReceiveResponse;
  TkrProgressEvent OnProgress;
  TkrTcpResponseCodeEvent OnGetResponseCode;

 protected:
  void InternalOpen() override;
  void InternalClose(bool ANotifyPeer) override;
  void ReleaseResources() override;

  virtual void OpenSession();
  virtual void CloseSession();
  virtual void InternalSendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes);
  virtual void DoSetAuthorization(const std::string& AValue);

  virtual void DoSendCommand(const std::string& AText);
  virtual void DoReceiveResponse(TkrStringList& AList);
  virtual void DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes);
  virtual void DoGetResponseCode(const std::string& AResponse, int& AResponseCode);

  // Reads until a line from AStartIndex on carries an accepted code; its index, or -1.
  int ReadResponse(int AStartIndex, const TkrOkCodes& AOkCodes);
  // One read into Response; True when the text received stopped inside a line.
  bool ReadResponseChunk(bool AAppend, std::int64_t& AReceived);
  int FindOkResponse(int AStartIndex, const TkrOkCodes& AOkCodes);
  static bool IsOkCode(int ACode, const TkrOkCodes& AOkCodes);

  void SetLastResponseCode(int AValue) { FLastResponseCode = AValue; }

 private:
  class TTransferScope;

  std::unique_ptr<TkrStringList> FResponse;
  int FLastResponseCode = 0;
  std::string FUserName;
  std::string FPassword;
  std::string FAuthorization;
  std::string FCharSet;
};
