// SPDX-License-Identifier: MIT
// A scripted SMTP server for the client tests: listens on 127.0.0.1 with a free port, serves one
// connection after another on its own thread, records what the client sent and answers like a small
// mail server (EHLO/HELO, STARTTLS with a throw-away certificate, AUTH LOGIN/PLAIN/CRAM-MD5/XOAUTH2/NTLM,
// MAIL/RCPT/DATA). A hook lets a test answer any line itself, to script what real servers will not do.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/provider.h>

#include "platform/krClasses.h"

using namespace krinet;

namespace smtptest {

// The buffer holds four characters for each started group of three bytes plus one for the NUL that
// EVP_EncodeBlock writes after them. Four bytes of data need 4 * 2 + 1 = 9, and the resize to the
// returned count, 8, drops the NUL again.
inline std::string Base64(const std::string& AData) {
  std::string Out(4 * ((AData.size() + 2) / 3) + 1, '\0');
  int N =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                      reinterpret_cast<const unsigned char*>(AData.data()), static_cast<int>(AData.size()));
  Out.resize(static_cast<std::size_t>(N));
  return Out;
}

// Decodes base64; false for text that is not base64.
inline bool Unbase64(const std::string& AText, std::string& AData) {
  // Cleared before any check, so a false return leaves no data from an earlier call in AData.
  // Empty text counts as valid and gives empty data.
  AData.clear();
  if (AText.empty()) return true;
  if (AText.size() % 4 != 0) return false;
  std::string Out(AText.size() / 4 * 3, '\0');
  int N =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(Out.data()),
                      reinterpret_cast<const unsigned char*>(AText.data()), static_cast<int>(AText.size()));
  if (N < 0) return false;
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are cut off here. For "QQ==" it
  // returns 3, the last character other than '=' is at 1, Pad is 4 - 1 - 1 = 2, and one byte
  // remains.
  std::size_t Pad = AText.size() - AText.find_last_not_of('=') - 1;
  Out.resize(static_cast<std::size_t>(N) - Pad);
  AData = Out;
  return true;
}

// Changes ASCII letters only, whatever the locale; all other bytes stay as they are. Works on its
// own copy of the argument.
inline std::string Upper(std::string S) {
  for (char& C : S)
    if (C >= 'a' && C <= 'z') C = static_cast<char>(C - 32);
  return S;
}

// A text shorter than the prefix yields a shorter substring and so compares unequal, without a
// length check.
inline bool StartsWithNoCase(const std::string& AText, const std::string& APrefix) {
  return Upper(AText.substr(0, APrefix.size())) == Upper(APrefix);
}

// SCRAM's primitives straight from OpenSSL, so the client's own code is checked against them.
inline std::string Hmac(const EVP_MD* AMd, const std::string& AKey, const std::string& AData) {
  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  HMAC(AMd, AKey.data(), static_cast<int>(AKey.size()), reinterpret_cast<const unsigned char*>(AData.data()),
       AData.size(), Md, &Len);
  // The result is the raw digest, which may contain zero bytes, so it is built with its length: 20
  // bytes for SHA-1, 32 for SHA-256.
  return std::string(reinterpret_cast<char*>(Md), Len);
}

inline std::string Digest(const EVP_MD* AMd, const std::string& AData) {
  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  EVP_Digest(AData.data(), AData.size(), Md, &Len, AMd, nullptr);
  return std::string(reinterpret_cast<char*>(Md), Len);
}

// The digest as lower-case hex, high half of each byte first, so 0xA7 becomes "a7" and the 16
// bytes of MD5 become 32 characters. CRAM-MD5 answers are compared with this text exactly.
inline std::string HmacMd5Hex(const std::string& AKey, const std::string& AData) {
  unsigned char Md[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  HMAC(EVP_md5(), AKey.data(), static_cast<int>(AKey.size()),
       reinterpret_cast<const unsigned char*>(AData.data()), AData.size(), Md, &Len);
  static const char D[] = "0123456789abcdef";
  std::string S;
  for (unsigned I = 0; I < Len; ++I) {
    S += D[Md[I] >> 4];
    S += D[Md[I] & 15];
  }
  return S;
}

// NTLMv2 from its definition, on OpenSSL's MD4 and HMAC-MD5, so that the client's own NTLM code is
// checked against something it does not share. MD4 lives in OpenSSL's legacy provider, loaded into a
// context of its own: the process's default context keeps its default provider.
inline std::string Md4(const std::string& AData) {
  // The context and the fetched digest are made on the first call and kept for the life of the
  // process, so later calls do not load the provider again.
  static OSSL_LIB_CTX* Ctx = [] {
    OSSL_LIB_CTX* C = OSSL_LIB_CTX_new();
    OSSL_PROVIDER_load(C, "legacy");
    return C;
  }();
  static EVP_MD* Md = EVP_MD_fetch(Ctx, "MD4", nullptr);
  // The fetch gives null when the legacy provider cannot be loaded; the caller then gets an empty
  // string instead of a digest.
  if (!Md) return std::string();
  unsigned char Out[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  EVP_Digest(AData.data(), AData.size(), Out, &Len, Md, nullptr);
  return std::string(reinterpret_cast<char*>(Out), Len);
}

// UTF-16LE of an ASCII text (the test names and passwords are ASCII).
inline std::string Utf16Le(const std::string& AText) {
  std::string R;
  for (char C : AText) {
    R += C;
    R += '\0';
  }
  return R;
}

// NTOWFv2 = HMAC-MD5(MD4(UTF-16LE(password)), UTF-16LE(upper-case user + domain)).
inline std::string NtowfV2(const std::string& APassword, const std::string& AUser,
                           const std::string& ADomain) {
  // Only the user name is upper-cased; the domain goes in with the case the client sent.
  return Hmac(EVP_md5(), Md4(Utf16Le(APassword)), Utf16Le(Upper(AUser) + ADomain));
}

// A self-signed certificate made once per process.
inline SSL_CTX* ServerTlsContext() {
  static SSL_CTX* Ctx = [] {
    EVP_PKEY* Key = EVP_EC_gen("P-256");
    X509* Cert = X509_new();
    ASN1_INTEGER_set(X509_get_serialNumber(Cert), 1);
    // Valid from one hour ago until one day ahead, so a small clock difference does not make the
    // certificate look not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(Cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(Cert), 86400);
    X509_set_pubkey(Cert, Key);
    X509_NAME* Name = X509_get_subject_name(Cert);
    X509_NAME_add_entry_by_txt(Name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Naming the subject as issuer is what makes it self-signed. The names, dates and key must all
    // be set before X509_sign, because the signature covers them.
    X509_set_issuer_name(Cert, Name);
    X509_sign(Cert, Key, EVP_sha256());
    SSL_CTX* C = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(C, Cert);
    SSL_CTX_use_PrivateKey(C, Key);
    // The SSL_CTX holds its own references to the certificate and the key, so the local ones are
    // released here.
    X509_free(Cert);
    EVP_PKEY_free(Key);
    return C;
  }();
  return Ctx;
}

// One client connection, in plain text or TLS behind the same calls. All reads pass through
// FBuffer, so a caller may switch between lines and counted bytes without losing input. The
// descriptor is borrowed: the server's Run closes it after the session is destroyed.
class TSession {
 public:
  explicit TSession(int AFd) : FFd(AFd) {}
  ~TSession() {
    if (FSsl) SSL_free(FSsl);
  }
  // The destructor frees FSsl, so a copy would free it a second time.
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // One line without its terminator; false when the peer closed or the session was closed.
  bool ReadLine(std::string& ALine) {
    for (;;) {
      // The buffer is searched before the socket is read. Pipelined commands that arrive in one
      // read are thus handed out one at a time, and complete lines already received are still
      // returned after the peer has closed.
      std::size_t P = FBuffer.find('\n');
      if (P != std::string::npos) {
        ALine = FBuffer.substr(0, P);
        // Only one CR directly before the LF belongs to the terminator. A bare CR elsewhere in the
        // line is kept, so tests can see it.
        if (!ALine.empty() && ALine.back() == '\r') ALine.pop_back();
        FBuffer.erase(0, P + 1);
        return true;
      }
      if (FClosed) return false;
      char Buf[65536];
      int N = FSsl ? SSL_read(FSsl, Buf, sizeof Buf) : static_cast<int>(recv(FFd, Buf, sizeof Buf, 0));
      // Covers an orderly close, an error and the receive timeout that Run sets. Any of them ends
      // the session for good; an unfinished last line stays in FBuffer and is not returned.
      if (N <= 0) {
        FClosed = true;
        return false;
      }
      FBuffer.append(Buf, static_cast<std::size_t>(N));
    }
  }
  // Exactly ACount bytes (a BDAT chunk); false when the peer closed first.
  bool ReadBytes(std::size_t ACount, std::string& AOut) {
    // An earlier ReadLine may already have pulled in part of the chunk, or all of it, so the
    // socket is read only for what FBuffer lacks. Bytes beyond ACount stay there for the next
    // read.
    while (FBuffer.size() < ACount) {
      if (FClosed) return false;
      char Buf[65536];
      int N = FSsl ? SSL_read(FSsl, Buf, sizeof Buf) : static_cast<int>(recv(FFd, Buf, sizeof Buf, 0));
      if (N <= 0) {
        FClosed = true;
        return false;
      }
      FBuffer.append(Buf, static_cast<std::size_t>(N));
    }
    AOut = FBuffer.substr(0, ACount);
    FBuffer.erase(0, ACount);
    return true;
  }
  // What has arrived but not been read as a line yet.
  const std::string& Pending() const { return FBuffer; }
  // Text for a closed session is dropped silently, and write errors are not reported; a lost
  // client shows up at the next read. MSG_NOSIGNAL covers the plain socket, while the TLS path
  // relies on SIGPIPE being ignored by the server's constructor.
  void SendRaw(const std::string& AText) {
    if (FClosed || AText.empty()) return;
    if (FSsl)
      SSL_write(FSsl, AText.data(), static_cast<int>(AText.size()));
    else
      send(FFd, AText.data(), AText.size(), MSG_NOSIGNAL);
  }
  void Send(const std::string& ALine) { SendRaw(ALine + "\r\n"); }
  // Sends a multi-line reply in one write. The lines must already carry their "250-" or "250 "
  // prefixes, since only line ends are added.
  void Send(const std::vector<std::string>& ALines) {
    std::string All;
    for (const auto& L : ALines) All += L + "\r\n";
    SendRaw(All);
  }
  bool StartTls() {
    FSsl = SSL_new(ServerTlsContext());
    SSL_set_fd(FSsl, FFd);
    // Plain text that came in behind the STARTTLS command is discarded, so it cannot be taken for
    // something sent under TLS.
    FBuffer.clear();
    // Blocks until the handshake ends, so the 220 reply must have gone out before. After a failure
    // Tls() is already true, but FClosed stops further traffic.
    if (SSL_accept(FSsl) != 1) {
      FClosed = true;
      return false;
    }
    return true;
  }
  bool Tls() const { return FSsl != nullptr; }
  // Ends the session at once, as a server that drops the connection.
  void Close() {
    FClosed = true;
    // Shuts the connection down without closing the descriptor, which Run still has to close.
    shutdown(FFd, SHUT_RDWR);
  }
  // Ends the session with a TCP reset instead of an orderly close.
  void Reset() {
    // Lingering with a zero timeout makes the later close in Run send a reset. Only the reading
    // side is shut down here, because shutting down the writing side would send an orderly FIN
    // first.
    linger L{1, 0};
    setsockopt(FFd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
    FClosed = true;
    shutdown(FFd, SHUT_RD);
  }
  // True once the client has closed its end (or reset it).
  bool PeerGone() const {
    // A zero timeout makes this a glance that neither waits nor consumes data, so the closed end
    // is seen even while unread bytes are pending.
    pollfd P{FFd, POLLRDHUP, 0};
    return poll(&P, 1, 0) > 0 && (P.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
  }
  bool Closed() const { return FClosed; }

 private:
  int FFd;
  SSL* FSsl = nullptr;
  // Bytes received but not yet handed out, already decrypted when TLS is on.
  std::string FBuffer;
  bool FClosed = false;
};

// DATA fills Lines only; BDAT gathers Raw first and splits it into Lines after the last chunk.
struct TReceivedMessage {
  std::string From;
  std::vector<std::string> To;
  std::vector<std::string> Lines;  // without dot-stuffing and without the final "."
  std::string Raw;                 // the BDAT chunks as they came
};

// The nonce of the server's first SCRAM message: the client's continued (as it must be), the client's
// alone, or one unrelated to it.
enum TScramNonce { snContinued, snEchoed, snUnrelated };

struct TServerConfig {
  std::string Greeting = "220 test.example ESMTP ready";
  // Also decides which mechanisms AUTH accepts: one that is not listed here gets a 504.
  std::vector<std::string> EhloReply = {"250-test.example", "250-PIPELINING", "250-AUTH LOGIN PLAIN CRAM-MD5",
                                        "250 8BITMIME"};
  std::vector<std::string> EhloReplyTls;  // after STARTTLS; empty: EhloReply again
  std::string HeloReply = "250 test.example";
  std::string User = "alice";
  std::string Password = "secret";
  // Compared whole after "auth=", so the "Bearer " prefix is part of the value.
  std::string Token = "Bearer ya29.token";
  int ScramIterations = 4096;
  // The server proves a password it does not know: its signature is wrong.
  bool ScramWrongSignature = false;
  TScramNonce ScramNonce = snContinued;
  // Mechanisms offered but answered with 504 when chosen.
  std::set<std::string> Unavailable;
  // Matched exactly, case included, against the address between the angle brackets of RCPT.
  std::set<std::string> RefusedRecipients;
  // Sent after the message has been stored, so a test that puts an error here still finds the
  // message in Messages().
  std::string DataEndReply = "250 2.0.0 Ok: queued";
  // Replaces the greeting when set.
  std::function<void(TSession&)> GreetingHook;
  // Called first with every line; returns true when it has answered the line itself.
  std::function<bool(TSession&, const std::string&)> Hook;
};

// One thread accepts and serves the sessions, one at a time; a second client waits in the listen
// queue until the first is done. The test's thread reads the results through accessors that copy
// under FLock. Hooks run on the server's thread, so what they share with the test needs its own
// ordering, such as reading it after Stop.
class TSmtpTestServer {
 public:
  explicit TSmtpTestServer(TServerConfig AConfig = TServerConfig()) : FConfig(std::move(AConfig)) {
    // TLS writes to a client that has gone would otherwise end the test program.
    std::signal(SIGPIPE, SIG_IGN);
    FListen = socket(AF_INET, SOCK_STREAM, 0);
    int One = 1;
    setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &One, sizeof One);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the system pick a free port; getsockname below finds out which one it was.
    A.sin_port = 0;
    bind(FListen, reinterpret_cast<sockaddr*>(&A), sizeof A);
    listen(FListen, 8);
    socklen_t L = sizeof A;
    getsockname(FListen, reinterpret_cast<sockaddr*>(&A), &L);
    FPort = ntohs(A.sin_port);
    // Started last, when the socket listens and FPort is known, so a client can connect as soon as
    // the constructor returns. Starting it in the body also ensures that members declared after
    // FThread, such as FStop and FLock, exist before Run uses them.
    FThread = std::thread([this] { Run(); });
  }
  ~TSmtpTestServer() { Stop(); }
  TSmtpTestServer(const TSmtpTestServer&) = delete;
  TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;

  int Port() const { return FPort; }
  // Finishes the session in progress (until the client closes) and stops listening.
  void Stop() {
    // Run looks at this flag only between sessions, so the join waits for the current one. The
    // listening socket is closed after the join, when the thread no longer polls it. A second
    // call, as from the destructor after an explicit Stop, finds nothing left to do.
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListen >= 0) close(FListen);
    FListen = -1;
  }

  // Every line the client sent outside DATA, in order, over all sessions.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> G(FLock);
    return FCommands;
  }
  std::vector<TReceivedMessage> Messages() {
    std::lock_guard<std::mutex> G(FLock);
    return FMessages;
  }
  std::vector<std::string> LoggedIn() {
    std::lock_guard<std::mutex> G(FLock);
    return FLoggedIn;
  }
  int Sessions() const { return FSessions; }
  // True when some command began with APrefix (case ignored).
  bool Received(const std::string& APrefix) {
    for (const auto& C : Commands())
      if (StartsWithNoCase(C, APrefix)) return true;
    return false;
  }

 private:
  void Run() {
    while (!FStop) {
      pollfd P{FListen, POLLIN, 0};
      // Waiting at most 50 ms at a time lets an idle server notice FStop; a bare accept would
      // block until another client came.
      if (poll(&P, 1, 50) <= 0) continue;
      int Fd = accept(FListen, nullptr, nullptr);
      if (Fd < 0) continue;
      // A client that stays silent for ten seconds makes the read fail, which ends the session and
      // keeps Stop from waiting for it without limit.
      timeval Tv{10, 0};
      setsockopt(Fd, SOL_SOCKET, SO_RCVTIMEO, &Tv, sizeof Tv);
      ++FSessions;
      {
        // The inner scope destroys the session, and with it the SSL object, before its descriptor
        // is closed.
        TSession S(Fd);
        Serve(S);
      }
      close(Fd);
    }
  }

  void Record(const std::string& ALine) {
    std::lock_guard<std::mutex> G(FLock);
    FCommands.push_back(ALine);
  }
  // Used for commands and for the client's answers during AUTH, so Commands() contains those
  // base64 lines too. Message text is read with ReadLine directly and stays out of the record.
  bool ReadRecorded(TSession& S, std::string& ALine) {
    if (!S.ReadLine(ALine)) return false;
    Record(ALine);
    return true;
  }
  void LoggedInAs(const std::string& AMechanism) {
    std::lock_guard<std::mutex> G(FLock);
    FLoggedIn.push_back(AMechanism);
  }

  // Runs one session until QUIT, a failed read, a failed TLS handshake or a hook that closes it.
  // Envelope collects the current transaction and is copied to FMessages only when the message is
  // complete.
  void Serve(TSession& S) {
    if (FConfig.GreetingHook)
      FConfig.GreetingHook(S);
    else
      S.Send(FConfig.Greeting);
    TReceivedMessage Envelope;
    std::string Line;
    while (!S.Closed() && ReadRecorded(S, Line)) {
      // The line is already recorded here, so commands answered by the hook still appear in
      // Commands(). A hook may also just look at a line and return false, which leaves the answer
      // to the code below.
      if (FConfig.Hook && FConfig.Hook(S, Line)) continue;
      // The word before the first space, or the whole line if there is none: "mail FROM:<a@b>"
      // gives "MAIL".
      std::string Cmd = Upper(Line.substr(0, Line.find(' ')));
      if (Cmd == "EHLO") {
        S.Send(S.Tls() && !FConfig.EhloReplyTls.empty() ? FConfig.EhloReplyTls : FConfig.EhloReply);
      } else if (Cmd == "HELO") {
        S.Send(FConfig.HeloReply);
      } else if (Cmd == "STARTTLS") {
        S.Send("220 2.0.0 Ready to start TLS");
        if (!S.StartTls()) return;
      } else if (Cmd == "AUTH") {
        Auth(S, Line);
      } else if (Cmd == "MAIL") {
        // A new MAIL drops the sender and recipients of a transaction that was not finished.
        Envelope = TReceivedMessage();
        Envelope.From = Between(Line);
        S.Send("250 2.1.0 Ok");
      } else if (Cmd == "RCPT") {
        std::string To = Between(Line);
        // A refused recipient is not added to the envelope, so DATA fails with 554 when every
        // recipient was refused.
        if (FConfig.RefusedRecipients.count(To)) {
          S.Send("550 5.1.1 <" + To + ">: Recipient address rejected: User unknown");
        } else {
          Envelope.To.push_back(To);
          S.Send("250 2.1.5 Ok");
        }
      } else if (Cmd == "DATA") {
        // No 354 is sent and no text is read, so the next line is taken as a command again. A
        // pipelining client meets this when it sends DATA before seeing its RCPT replies.
        if (Envelope.To.empty()) {
          S.Send("554 5.5.1 Error: no valid recipients");
          continue;
        }
        S.Send("354 End data with <CR><LF>.<CR><LF>");
        std::string D;
        bool Ended = false;
        while (S.ReadLine(D)) {
          if (D == ".") {
            Ended = true;
            break;
          }
          // Removes one stuffed dot only: "..two" is stored as ".two". The end mark was tested
          // before this, so a stuffed ".." is kept as the line ".".
          Envelope.Lines.push_back(D.compare(0, 1, ".") == 0 ? D.substr(1) : D);
        }
        // A message cut off before its final dot is not stored.
        if (!Ended) return;
        {
          std::lock_guard<std::mutex> G(FLock);
          FMessages.push_back(Envelope);
        }
        Envelope = TReceivedMessage();
        S.Send(FConfig.DataEndReply);
      } else if (Cmd == "BDAT") {
        std::size_t Size = 0;
        try {
          // Reads the number and stops at the space, so "BDAT 4000 LAST" gives 4000. A missing or
          // non-numeric count throws, also when the line is too short for substr, and is answered
          // with 501.
          Size = std::stoul(Line.substr(5));
        } catch (...) {
          S.Send("501 5.5.4 Syntax: BDAT count [LAST]");
          continue;
        }
        std::string Chunk;
        if (!S.ReadBytes(Size, Chunk)) return;
        Envelope.Raw += Chunk;
        // Chunks gather in the envelope until the one marked LAST; each earlier one gets its own
        // 250.
        if (Upper(Line).find(" LAST") == std::string::npos) {
          S.Send("250 2.0.0 " + std::to_string(Size) + " octets received");
          continue;
        }
        // Splits at CRLF without stripping dots, since BDAT has no dot-stuffing. "a\r\nb\r\n"
        // gives "a" and "b" with no empty line after them, and a last line without CRLF is kept.
        // Lone CR or LF characters stay inside their line.
        for (std::size_t P = 0; P < Envelope.Raw.size();) {
          std::size_t E = Envelope.Raw.find("\r\n", P);
          if (E == std::string::npos) E = Envelope.Raw.size();
          Envelope.Lines.push_back(Envelope.Raw.substr(P, E - P));
          P = E + 2;
        }
        {
          std::lock_guard<std::mutex> G(FLock);
          FMessages.push_back(Envelope);
        }
        Envelope = TReceivedMessage();
        S.Send(FConfig.DataEndReply);
      } else if (Cmd == "RSET" || Cmd == "NOOP") {
        S.Send("250 2.0.0 Ok");
      } else if (Cmd == "QUIT") {
        S.Send("221 2.0.0 Bye");
        return;
      } else {
        S.Send("502 5.5.2 Error: command not recognized");
      }
    }
  }

  // The text from the first '<' to the last '>': "MAIL FROM:<a@b> SIZE=10" gives "a@b". Both the
  // null sender "<>" and a line without brackets give an empty string.
  static std::string Between(const std::string& ALine) {
    std::size_t A = ALine.find('<'), B = ALine.rfind('>');
    return A == std::string::npos || B == std::string::npos || B < A ? std::string()
                                                                     : ALine.substr(A + 1, B - A - 1);
  }

  // True when the EHLO reply of this session lists AMechanism (after "AUTH " or "AUTH=").
  bool Offered(TSession& S, const std::string& AMechanism) {
    const auto& Reply = S.Tls() && !FConfig.EhloReplyTls.empty() ? FConfig.EhloReplyTls : FConfig.EhloReply;
    for (const auto& L : Reply) {
      std::string U = Upper(L);
      // In "250-AUTH LOGIN PLAIN" the keyword stands at 4 to 7, its separator at 8 and the names
      // from 9. The length test keeps compare and substr within the line.
      if (U.size() < 9 || U.compare(4, 4, "AUTH") != 0) continue;
      // The added spaces make the search match whole names only, so SCRAM-SHA-1 is not found
      // inside SCRAM-SHA-1-PLUS. AMechanism must already be in upper case.
      std::string Names = " " + U.substr(9) + " ";
      if (Names.find(" " + AMechanism + " ") != std::string::npos) return true;
    }
    return false;
  }

  bool Credentials(const std::string& AUser, const std::string& APassword) {
    return AUser == FConfig.User && APassword == FConfig.Password;
  }

  void Auth(TSession& S, const std::string& ALine) {
    std::vector<std::string> W;
    // Splits at every single space; npos as the length takes the rest of the line and then ends
    // the loop. "AUTH PLAIN abcd" gives three words, the third being the initial response.
    for (std::size_t P = 0; P != std::string::npos;) {
      std::size_t Q = ALine.find(' ', P);
      W.push_back(ALine.substr(P, Q == std::string::npos ? Q : Q - P));
      P = Q == std::string::npos ? Q : Q + 1;
    }
    std::string Mech = W.size() > 1 ? Upper(W[1]) : std::string();
    std::string Initial = W.size() > 2 ? W[2] : std::string();
    const std::string Refused = "535 5.7.8 Error: authentication failed";
    // Decided before any 334, so a refused mechanism takes no further line from the client.
    if (!Offered(S, Mech) || FConfig.Unavailable.count(Mech)) {
      S.Send("504 5.5.4 Unrecognized authentication type");
      return;
    }
    std::string A, B;
    // Token mechanisms take their initial response after a 334 when the AUTH line carried none.
    if ((Mech == "XOAUTH2" || Mech == "OAUTHBEARER") && Initial.empty()) {
      S.Send("334 ");
      if (!ReadRecorded(S, Initial)) return;
    }
    // Both answers are read before either is judged, so a wrong user name is refused only after
    // the password has been sent.
    if (Mech == "LOGIN") {
      S.Send("334 VXNlcm5hbWU6");
      if (!ReadRecorded(S, A)) return;
      S.Send("334 UGFzc3dvcmQ6");
      if (!ReadRecorded(S, B)) return;
      std::string U, P;
      bool Ok = Unbase64(A, U) && Unbase64(B, P) && Credentials(U, P);
      S.Send(Ok ? "235 2.7.0 Authentication successful" : Refused);
      if (Ok) LoggedInAs("LOGIN");
    } else if (Mech == "PLAIN") {
      if (Initial.empty()) {
        S.Send("334 ");
        if (!ReadRecorded(S, Initial)) return;
      }
      std::string D;
      bool Ok = Unbase64(Initial, D);
      // The data is an authorization identity, a user name and a password, parted by NULs; the
      // first is ignored. For NUL "alice" NUL "secret", N1 is 0 and N2 is 6, so the parts start at
      // 1 and 7. With fewer than two NULs, N2 is npos and the login is refused.
      std::size_t N1 = D.find('\0'), N2 = N1 == std::string::npos ? N1 : D.find('\0', N1 + 1);
      Ok = Ok && N2 != std::string::npos && Credentials(D.substr(N1 + 1, N2 - N1 - 1), D.substr(N2 + 1));
      S.Send(Ok ? "235 2.7.0 Authentication successful" : Refused);
      if (Ok) LoggedInAs("PLAIN");
    } else if (Mech == "CRAM-MD5") {
      const std::string Challenge = "<1896.697170952@test.example>";
      S.Send("334 " + Base64(Challenge));
      if (!ReadRecorded(S, A)) return;
      std::string D;
      bool Ok = Unbase64(A, D) && D == FConfig.User + " " + HmacMd5Hex(FConfig.Password, Challenge);
      S.Send(Ok ? "235 2.7.0 Authentication successful" : Refused);
      if (Ok) LoggedInAs("CRAM-MD5");
    } else if (Mech == "XOAUTH2") {
      std::string D;
      // The whole decoded response must match. "\x01" is a literal of its own because the 'a' of
      // "auth" would otherwise be read as another hex digit of the escape.
      if (Unbase64(Initial, D) &&
          D == "user=" + FConfig.User + "\x01" + "auth=" + FConfig.Token + "\x01\x01") {
        S.Send("235 2.7.0 Accepted");
        LoggedInAs("XOAUTH2");
        return;
      }
      S.Send("334 " +
             Base64("{\"status\":\"401\",\"schemes\":\"bearer\",\"scope\":\"https://mail.example/\"}"));
      // The failure comes in two steps: the client must answer the error details with a line of
      // any content before it gets the 535.
      if (!ReadRecorded(S, A)) return;
      S.Send("535 5.7.8 Username and Password not accepted");
    } else if (Mech == "OAUTHBEARER") {
      std::string D;
      if (Unbase64(Initial, D) &&
          D == "n,a=" + FConfig.User + ",\x01" + "auth=" + FConfig.Token + "\x01\x01") {
        S.Send("235 2.7.0 Accepted");
        LoggedInAs("OAUTHBEARER");
        return;
      }
      S.Send("334 " + Base64("{\"status\":\"invalid_token\",\"scope\":\"mail\"}"));
      if (!ReadRecorded(S, A)) return;
      // Here the client's answer to the error is checked too: only a single 0x01 byte in base64
      // gets the 535, anything else the 501.
      S.Send(A == Base64("\x01") ? "535 5.7.8 Token not accepted" : "501 5.5.2 Bad cancel");
    } else if (Mech == "SCRAM-SHA-1" || Mech == "SCRAM-SHA-256") {
      Scram(S, Mech == "SCRAM-SHA-1" ? EVP_sha1() : EVP_sha256(), Mech, Initial);
    } else if (Mech == "NTLM") {
      Ntlm(S);
    } else {
      S.Send("504 5.5.4 Unrecognized authentication type");
    }
  }

  // RFC 5802 from the server's side, with the password in the clear.
  void Scram(TSession& S, const EVP_MD* AMd, const std::string& AMech, std::string AInitial) {
    const std::string Refused = "535 5.7.8 Error: authentication failed";
    if (AInitial.empty()) {
      S.Send("334 ");
      if (!ReadRecorded(S, AInitial)) return;
    }
    std::string First;
    // Accepts only a header without channel binding and without an authorization identity.
    if (!Unbase64(AInitial, First) || First.compare(0, 3, "n,,") != 0) return S.Send(Refused);
    const std::string Bare = First.substr(3);
    // For "n=alice,r=abc" R is 7, so the name is the five characters from 2 and the nonce starts
    // at 10.
    const std::size_t R = Bare.find(",r=");
    if (Bare.compare(0, 2, "n=") != 0 || R == std::string::npos) return S.Send(Refused);
    const std::string User = Bare.substr(2, R - 2), ClientNonce = Bare.substr(R + 3);
    const std::string Salt = "pepper-and-salt";
    const std::string Nonce = FConfig.ScramNonce == snEchoed      ? ClientNonce
                              : FConfig.ScramNonce == snUnrelated ? "unrelatedServerNonce42"
                                                                  : ClientNonce + "srvNonce42";
    // Kept in a variable because the same bytes must go into AuthMessage later; both sides compute
    // their proofs over the text exactly as exchanged.
    const std::string ServerFirst =
        "r=" + Nonce + ",s=" + Base64(Salt) + ",i=" + std::to_string(FConfig.ScramIterations);
    S.Send("334 " + Base64(ServerFirst));
    std::string Line, Final;
    if (!ReadRecorded(S, Line)) return;
    if (!Unbase64(Line, Final) || Line == "*") return S.Send("501 5.7.0 Authentication aborted");
    const std::size_t P = Final.find(",p=");
    if (P == std::string::npos) return S.Send(Refused);
    const std::string WithoutProof = Final.substr(0, P);
    std::string Proof;
    Unbase64(Final.substr(P + 3), Proof);
    const int Size = EVP_MD_get_size(AMd);
    std::string Salted(static_cast<std::size_t>(Size), '\0');
    PKCS5_PBKDF2_HMAC(FConfig.Password.data(), static_cast<int>(FConfig.Password.size()),
                      reinterpret_cast<const unsigned char*>(Salt.data()), static_cast<int>(Salt.size()),
                      FConfig.ScramIterations, AMd, Size, reinterpret_cast<unsigned char*>(Salted.data()));
    // Joins the client's first message without its "n,," header, the server's first message and
    // the client's final message without its proof. A difference of one byte changes both
    // signatures.
    const std::string AuthMessage = Bare + "," + ServerFirst + "," + WithoutProof;
    const std::string ClientKey = Hmac(AMd, Salted, "Client Key");
    // The proof should be the client key XORed with this signature, whose key is the digest of the
    // client key. Expected is built the same way and compared with what the client sent.
    const std::string Signature = Hmac(AMd, Digest(AMd, ClientKey), AuthMessage);
    std::string Expected = ClientKey;
    for (std::size_t I = 0; I < Expected.size(); ++I) Expected[I] ^= Signature[I];
    if (User != FConfig.User || WithoutProof != "c=biws,r=" + Nonce || Proof != Expected)
      return S.Send(Refused);
    std::string ServerSignature = Hmac(AMd, Hmac(AMd, Salted, "Server Key"), AuthMessage);
    // Flipping one bit keeps the length and the encoding valid, so only a client that really
    // compares the signature notices.
    if (FConfig.ScramWrongSignature) ServerSignature[0] ^= 1;
    S.Send("334 " + Base64("v=" + Base64(ServerSignature)));
    // The client answers the server's signature before success is declared, and "*" here means it
    // rejected it. The login is recorded only after that answer.
    if (!ReadRecorded(S, Line)) return;
    if (Line == "*") return S.Send("501 5.7.0 Authentication aborted");
    S.Send("235 2.7.0 Authentication successful");
    LoggedInAs(AMech);
  }

  // Checks the client's NTLMv2 proof as a server holding the password would.
  void Ntlm(TSession& S) {
    const std::string Refused = "535 5.7.8 Error: authentication failed";
    S.Send("334 ");
    std::string Line, Negotiate;
    if (!ReadRecorded(S, Line)) return;
    // The explicit length 8 keeps the NUL in the signature; a plain literal would end before it.
    // The byte at 8 is the message type, 1 for the client's opening message.
    if (!Unbase64(Line, Negotiate) || Negotiate.size() < 16 ||
        Negotiate.compare(0, 8, std::string("NTLMSSP\0", 8)) != 0 || Negotiate[8] != 1) {
      S.Send(Refused);
      return;
    }
    const std::string InfoText = Utf16Le("TEST");
    TkrByteArray Info(InfoText.begin(), InfoText.end());
    // One entry with a 16-bit id and a 16-bit length, low byte first, then the text and four zero
    // bytes as end mark. "TEST" takes 8 bytes in UTF-16, so the list is 4 + 8 + 4 = 16 bytes long.
    TkrByteArray Av = {2, 0, static_cast<std::uint8_t>(Info.size()), 0};
    Av.insert(Av.end(), Info.begin(), Info.end());
    Av.insert(Av.end(), {0, 0, 0, 0});
    std::string ServerChallenge(8, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(ServerChallenge.data()), 8);
    // The fixed part of the challenge message is 48 bytes, and the target info is appended right
    // behind it. Both offset fields therefore hold 48, and the target name has length 0.
    std::string C(48, '\0');
    std::memcpy(C.data(), "NTLMSSP", 8);
    C[8] = 2;
    auto Put32 = [&C](std::size_t P, std::uint32_t V) {
      for (int I = 0; I < 4; ++I) C[P + I] = static_cast<char>(V >> (8 * I));
    };
    Put32(12, 0);
    Put32(16, 48);
    Put32(20, 0x00808205);  // unicode, request target, NTLM, target info
    C.replace(24, 8, ServerChallenge);
    // Length and allocated length are two 16-bit fields written as one number: 16 gives
    // 0x00100010.
    Put32(40, static_cast<std::uint32_t>(Av.size() | (Av.size() << 16)));
    Put32(44, 48);
    C.append(Av.begin(), Av.end());
    S.Send("334 " + Base64(C));
    std::string Auth;
    if (!ReadRecorded(S, Line)) return;
    // The minimum size covers the fixed fields read below, the last of which ends at byte 43.
    if (!Unbase64(Line, Auth) || Auth.size() < 64 || Auth[8] != 3) {
      S.Send(Refused);
      return;
    }
    TkrByteArray M(Auth.begin(), Auth.end());
    // Reads a length at P and an offset at P + 4, then copies that part of the message. The offset
    // is tested first, so the subtraction in the second test cannot wrap, and a field reaching
    // past the end is rejected.
    auto Field = [&M](std::size_t P, TkrByteArray& AOut) {
      std::size_t Len = M[P] | M[P + 1] << 8;
      std::size_t Off = M[P + 4] | M[P + 5] << 8 | M[P + 6] << 16 | static_cast<std::size_t>(M[P + 7]) << 24;
      if (Off > M.size() || Len > M.size() - Off) return false;
      AOut.assign(M.begin() + Off, M.begin() + Off + Len);
      return true;
    };
    auto Narrow = [](const TkrByteArray& W) {
      std::string S8;
      // Keeps the low byte of each UTF-16 unit, which is enough for ASCII names; an odd last byte
      // is ignored.
      for (std::size_t I = 0; I + 1 < W.size(); I += 2) S8 += static_cast<char>(W[I]);
      return S8;
    };
    TkrByteArray Nt, Domain, User;
    // The first 16 bytes of Nt are the proof and the rest is the client's data it covers, so a
    // response of 16 bytes or fewer is refused. This also keeps the comparison with Md within
    // bounds.
    if (!Field(20, Nt) || !Field(28, Domain) || !Field(36, User) || Nt.size() <= 16) {
      S.Send(Refused);
      return;
    }
    std::string UserName = Narrow(User), DomainName = Narrow(Domain);
    std::string Expected = FConfig.User;
    // The configured user may be written as "DOMAIN\alice"; only the part after the backslash is
    // compared with the name sent.
    std::size_t Sep = Expected.find('\\');
    if (Sep != std::string::npos) Expected = Expected.substr(Sep + 1);
    const std::string Owf = NtowfV2(FConfig.Password, UserName, DomainName);
    // The proof is keyed with the hash of password, user and domain, and covers this session's
    // challenge followed by the client's data. A domain is not checked by itself but must be the
    // one the client hashed.
    std::string Data = ServerChallenge + std::string(Nt.begin() + 16, Nt.end());
    unsigned char Md[16];
    unsigned int Len = 0;
    HMAC(EVP_md5(), Owf.data(), static_cast<int>(Owf.size()),
         reinterpret_cast<const unsigned char*>(Data.data()), Data.size(), Md, &Len);
    bool Ok = UserName == Expected && std::equal(Md, Md + 16, Nt.begin());
    S.Send(Ok ? "235 2.7.0 Authentication successful" : Refused);
    if (Ok) LoggedInAs("NTLM:" + DomainName + "\\" + UserName);
  }

  // Set before the thread starts and only read afterwards, so it needs no lock.
  TServerConfig FConfig;
  int FListen = -1;
  int FPort = 0;
  std::thread FThread;
  std::atomic<bool> FStop{false};
  std::atomic<int> FSessions{0};
  // Guards the three lists below, which the server's thread fills while a test may be reading
  // them.
  std::mutex FLock;
  std::vector<std::string> FCommands;
  std::vector<TReceivedMessage> FMessages;
  std::vector<std::string> FLoggedIn;
};

}  // namespace smtptest
