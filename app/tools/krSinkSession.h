// SPDX-License-Identifier: MIT
// The SMTP server side of krmailsink: one session over a line channel, from the greeting to QUIT.
// It accepts what a client of this library sends (EHLO/HELO, STARTTLS, AUTH LOGIN and CRAM-MD5,
// MAIL, RCPT, DATA, RSET, NOOP, QUIT) and hands each message, as it arrives, to a message writer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "krSinkRules.h"

// The transport under a session: lines in and out, and the switch to TLS.
class TkrSinkChannel {
 public:
  virtual ~TkrSinkChannel() = default;
  // One line without its line break; False when the peer has gone. ATooLong is set (and the rest of
  // the line dropped) when the line exceeded AMaxLength.
  virtual bool ReadLine(std::string& ALine, std::size_t AMaxLength, bool& ATooLong) = 0;
  // Writes AText (which carries its own CR LF).
  virtual void Write(const std::string& AText) = 0;
  // Runs the server side of a TLS handshake on the open connection.
  virtual void StartTls() = 0;
  virtual bool IsTls() const = 0;
  virtual bool CanStartTls() const = 0;
  // "TLSv1.3 TLS_AES_256_GCM_SHA384" once TLS runs; empty otherwise.
  virtual std::string TlsVersion() const { return std::string(); }
  // The client's address ("127.0.0.1:40112"); empty when unknown.
  virtual std::string PeerAddress() const { return std::string(); }
};

struct TkrSinkEnvelope {
  std::string MailFrom;
  std::vector<std::string> Recipients;
  std::string User;  // the login name, empty without login
  bool Tls = false;
  std::string TlsVersion;     // protocol and cipher when Tls is set
  std::string ClientAddress;  // the client's address and port
  std::string Helo;           // the name the client gave in EHLO or HELO
};

// Memory the sink may hold for buffers across all its sessions; each holder takes its share before it
// allocates and gives it back afterwards.
class TkrSinkMemoryBudget {
 public:
  explicit TkrSinkMemoryBudget(std::size_t ALimit) : FLimit(ALimit) {}
  // False (nothing taken) when ABytes would go beyond the limit.
  bool TryTake(std::size_t ABytes) {
    std::size_t Used = FUsed.load();
    do {
      if (Used + ABytes > FLimit) return false;
    } while (!FUsed.compare_exchange_weak(Used, Used + ABytes));
    return true;
  }
  void Give(std::size_t ABytes) { FUsed -= ABytes; }
  std::size_t Used() const { return FUsed; }
  std::size_t Limit() const { return FLimit; }

 private:
  std::size_t FLimit;
  std::atomic<std::size_t> FUsed{0};
};

struct TkrSinkSettings {
  std::string HostName = "localhost";
  std::string UserName = "demo";
  std::string Password = "demo";
  bool RequireAuth = true;
  std::int64_t MaxMessageSize = 25 * 1024 * 1024;
  int MaxRecipients = 100;
  // Recipients refused with 550 (compared without case).
  std::vector<std::string> RejectRecipients;
  // Failures on demand (null: none); not owned, and may change while sessions run.
  TkrSinkRules* Rules = nullptr;
};

// Keeps one message as it arrives, so a session never holds a whole message in memory. Anything it
// raises refuses the message with a temporary error (the rest of the data is still read).
class TkrSinkMessageWriter {
 public:
  virtual ~TkrSinkMessageWriter() = default;
  // The next piece of the message: lines ended by CR LF, dot-stuffing removed.
  virtual void Append(const char* AData, std::size_t ASize) = 0;
  // The message is complete; it counts as accepted only when this returns.
  virtual void Commit() = 0;
  // The message was refused or cut off: nothing of it is kept. Also what destruction without Commit does.
  virtual void Discard() noexcept = 0;
};

class TkrSinkSession {
 public:
  // Opens the writer of a message once DATA was accepted.
  using TWriterFactory =
      std::function<std::unique_ptr<TkrSinkMessageWriter>(const TkrSinkEnvelope& AEnvelope)>;
  // Receives each message whole (lines ended by CR LF, dot-stuffing removed); when it raises, the
  // message is refused with a temporary error.
  using TStoreEvent = std::function<void(const TkrSinkEnvelope& AEnvelope, const std::string& AData)>;

  TkrSinkSession(TkrSinkChannel& AChannel, const TkrSinkSettings& ASettings, TWriterFactory AWriters);
  TkrSinkSession(TkrSinkChannel& AChannel, const TkrSinkSettings& ASettings, TStoreEvent AStore);

  // Writers that collect a message in memory and hand it to AStore whole.
  static TWriterFactory StoreWhole(TStoreEvent AStore);

  // Serves the session to its end (QUIT, the peer closing, or too many errors).
  void Run();

 private:
  void Reply(const std::string& AText);
  void Ehlo(const std::string& AArg, bool AExtended);
  void Auth(const std::string& AArgs);
  // Both return False when they have already answered with an error.
  bool AuthLogin(const std::string& AInitial, std::string& AUser, std::string& APassword);
  bool AuthCramMD5(std::string& AUser, bool& APassed);
  bool ReadAuthLine(std::string& ALine);
  void Mail(const std::string& AArgs);
  void Rcpt(const std::string& AArgs);
  void Data();
  void ResetTransaction();
  // The rules for AStep, with their delay already waited.
  TkrSinkAction Rule(TkrSinkStep AStep, const std::vector<std::string>& ASubjects);
  // Applies a rule's failure or drop; True when it answered (or closed) in the session's place.
  bool Apply(const TkrSinkAction& AAction);

  TkrSinkChannel& FChannel;
  const TkrSinkSettings& FSettings;
  TWriterFactory FWriters;
  bool FGreeted = false;
  bool FHasMail = false;
  bool FQuit = false;
  std::string FUser;
  std::string FHelo;
  TkrSinkEnvelope FEnvelope;
  int FErrors = 0;
};

// The address inside "<...>" after a MAIL FROM: or RCPT TO: keyword, with ESMTP parameters ignored;
// False when the text has no well-formed path.
bool ParseSmtpPath(const std::string& AArgs, std::string& AAddress);
