// SPDX-License-Identifier: MIT
#include "krSendErrors.h"

#include <cerrno>
#include <cstdio>

#include "client/krSocks.h"
#include "crypto/krCryptAPI.h"
#include "mime/krEncoder.h"
#include "net/krSocketUtils.h"
#include "platform/krSysUtils.h"
#include "security/krSspi.h"

namespace {

bool IsNameResolution(int ACode) {
  return ACode >= 11001 && ACode <= 11004;
}

bool IsConnectionTemporary(int ACode) {
  switch (ACode) {
    case KR_SOCKET_TIMEOUT:
    case KR_SOCKET_PEER_CLOSED:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ECONNRESET:
    case ECONNABORTED:
    case EPIPE:
    case EADDRNOTAVAIL:
      return true;
    default:
      return false;
  }
}

std::string Where(const TkrSendContext& C) {
  return C.Server + " port " + std::to_string(C.Port);
}

const EkrSmtpError* AsSmtp(const std::exception& E) {
  return dynamic_cast<const EkrSmtpError*>(&E);
}

int LibraryCode(const std::exception& E, bool& AHasCode) {
  AHasCode = true;
  if (auto* S = dynamic_cast<const EkrSocketError*>(&E)) return S->ErrorCode();
  if (auto* P = dynamic_cast<const EkrSSPIError*>(&E)) return P->ErrorCode();
  if (auto* Y = dynamic_cast<const EkrCryptError*>(&E)) return Y->ErrorCode();
  if (auto* N = dynamic_cast<const EkrEncoderError*>(&E)) return N->ErrorCode();
  AHasCode = false;
  return 0;
}

// Whether AEntry passes the check the SMTP client makes before MAIL and RCPT: a bare address, or a
// name with the address in angle brackets at its end.
bool IsBareEnvelopeAddress(const std::string& AEntry) {
  if (AEntry.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) return false;
  const std::string Entry = Trim(AEntry);
  if (Entry.empty()) return true;
  std::string Address = Entry;
  if (Entry.back() == '>') {
    const std::size_t Open = Entry.rfind('<');
    if (Open == std::string::npos) return false;
    Address = Entry.substr(Open + 1, Entry.size() - Open - 2);
    if (Address.empty() && Open > 0) return false;
  }
  bool Quoted = false;
  for (std::size_t I = 0; I < Address.size(); ++I) {
    const unsigned char Ch = static_cast<unsigned char>(Address[I]);
    if (Ch == '"' && (I == 0 || Address[I - 1] != '\\')) Quoted = !Quoted;
    if (Ch == '<' || Ch == '>' || Ch < 0x20 || Ch == 0x7F || ((Ch == ' ' || Ch == '\t') && !Quoted))
      return false;
  }
  return !Quoted;
}

std::string BadEnvelopeAddress(const TkrSendContext& C) {
  if (!IsBareEnvelopeAddress(C.From)) return C.From;
  for (const std::string& R : C.Recipients)
    if (!IsBareEnvelopeAddress(R)) return R;
  return C.From;
}

}  // namespace

int KrExitStatusForReply(int ACode, const std::string& AEnhanced) {
  if (ACode >= 400 && ACode < 500) return KExitTempFail;
  if (ACode == 530 || ACode == 534 || ACode == 535 || ACode == 538 || AEnhanced.rfind("5.7.8", 0) == 0)
    return KExitNoPerm;
  if (AEnhanced.rfind("5.1.1", 0) == 0 || AEnhanced.rfind("5.1.2", 0) == 0 ||
      AEnhanced.rfind("5.1.6", 0) == 0)
    return ACode == 550 || ACode == 551 || ACode == 553 ? KExitNoUser : KExitUnavailable;
  if (AEnhanced.rfind("5.6.", 0) == 0 || AEnhanced.rfind("5.3.4", 0) == 0 || ACode == 552 || ACode == 554)
    return AEnhanced.rfind("5.6.", 0) == 0 || AEnhanced.rfind("5.3.4", 0) == 0 ? KExitDataErr
                                                                               : KExitUnavailable;
  if (ACode == 550 || ACode == 551 || ACode == 553) return KExitNoUser;
  if (ACode >= 500 && ACode < 600) return KExitUnavailable;
  return KExitProtocol;
}

int KrExitStatusFor(const std::exception& AError, const TkrFailedRecipientList* AFailed) {
  if (const EkrSmtpError* S = AsSmtp(AError)) {
    const int Code = S->ErrorCode();
    if (Code == KR_SMTP_RECIPIENTS_FAILED && AFailed && AFailed->Count() > 0) {
      // Temporary when one of them may still take it; otherwise the most telling of the refusals.
      int Status = 0;
      for (int I = 0; I < AFailed->Count(); ++I) {
        const int One = KrExitStatusForReply((*AFailed)[I].ErrorCode(), (*AFailed)[I].EnhancedCode());
        if (One == KExitTempFail) return KExitTempFail;
        if (Status == 0 || One == KExitNoUser) Status = One;
      }
      return Status;
    }
    switch (Code) {
      case KR_SMTP_DATA_EMPTY:
      case KR_SMTP_RECIPIENTS_EMPTY:
      case KR_SMTP_INVALID_ADDRESS:
      case KR_SMTP_NOT_A_BARE_ADDRESS:
      case KR_SMTP_NUL_IN_DATA:
      case KR_SMTP_MESSAGE_TOO_LARGE:
      case KR_SMTP_8BIT_NOT_OFFERED:
      case KR_SMTP_INVALID_DSN:
        return KExitDataErr;
      case KR_SMTP_RECIPIENTS_FAILED:
        return KExitUnavailable;
      case KR_SMTP_ABORTED:
        return KExitTempFail;
      case KR_SMTP_SPA_FAILED:
      case KR_SMTP_LOGIN_NOT_OFFERED:
      case KR_SMTP_SCRAM_SERVER:
        return KExitNoPerm;
      default:
        if (Code > 0) return KrExitStatusForReply(Code, S->EnhancedCode());
        return KExitProtocol;
    }
  }
  if (auto* Socks = dynamic_cast<const EkrSocksFirewallError*>(&AError)) {
    const int Code = Socks->ErrorCode();
    if (std::string(AError.what()).find("authentication") != std::string::npos) return KExitNoPerm;
    if (Code == 1 || (Code >= 3 && Code <= 6) || Code == 91 || Code == KR_SOCKS_PROXY_CLOSED)
      return KExitTempFail;
    if (Code < 0) return KExitConfig;
    return KExitUnavailable;
  }
  if (auto* Socket = dynamic_cast<const EkrSocketError*>(&AError)) {
    const int Code = Socket->ErrorCode();
    if (Code == 11001 || Code == 11004) return KExitNoHost;
    if (IsNameResolution(Code) || IsConnectionTemporary(Code)) return KExitTempFail;
    if (Code == KR_SOCKET_INVALID_ADDRESS || Code == KR_SOCKET_INVALID_PORT) return KExitConfig;
    if (Code == KR_SOCKET_LOCAL_CERTIFICATE) return KExitConfig;
    if (Code > 0 && Code < 400) return KExitTempFail;  // other errno values of the connection
    if (Code >= 400 && Code < 600) return KrExitStatusForReply(Code);
    return KExitProtocol;
  }
  if (dynamic_cast<const EkrSSPIError*>(&AError)) return KExitProtocol;
  if (dynamic_cast<const EkrCryptError*>(&AError)) return KExitConfig;
  // The tool's own plain errors are about the message it was given.
  if (dynamic_cast<const EkrException*>(&AError)) return KExitDataErr;
  return KExitSoftware;
}

bool KrIsTemporaryStatus(int AStatus) {
  return AStatus == KExitTempFail || AStatus == KExitNoHost;
}

std::vector<std::string> KrExplainError(const std::exception& AError, const TkrSendContext& C,
                                        bool AVerbose) {
  std::vector<std::string> Lines;
  const auto* Socket = dynamic_cast<const EkrSocketError*>(&AError);
  const EkrSmtpError* Smtp = AsSmtp(AError);
  const int Code = Socket ? Socket->ErrorCode() : 0;
  if (!C.CertificateProblem.empty()) {
    Lines.push_back("the certificate of " + C.Server + ":" + std::to_string(C.Port) + " did not verify (" +
                    C.CertificateProblem +
                    "): give its CA with --ca-file, pin it with --tls-fingerprint, or --unverified accept");
  } else if (Smtp && (Code == KR_SMTP_NOT_A_BARE_ADDRESS || Code == KR_SMTP_INVALID_ADDRESS)) {
    const std::string Bad = BadEnvelopeAddress(C);
    if (Code == KR_SMTP_INVALID_ADDRESS)
      Lines.push_back("the envelope address \"" + Bad + "\" contains a line break or NUL character");
    else
      Lines.push_back(
          "the envelope address \"" + Bad +
          "\" is not a bare e-mail address: give it as name@example.org or Name <name@example.org>");
  } else if (Socket && !Smtp && IsNameResolution(Code)) {
    Lines.push_back("cannot find the server " + C.Server + ": " +
                    (Code == 11002 ? std::string("the name service did not answer (try again later)")
                                   : std::string("no such host name (check --server)")));
  } else if (Socket && !Smtp && !C.Greeted &&
             (Code == ECONNREFUSED || Code == EHOSTUNREACH || Code == ENETUNREACH || Code == ETIMEDOUT)) {
    const char* Reason = Code == ECONNREFUSED   ? "connection refused"
                         : Code == ETIMEDOUT    ? "timed out"
                         : Code == EHOSTUNREACH ? "no route to host"
                                                : "network unreachable";
    Lines.push_back("cannot connect to " + Where(C) + ": " + Reason);
  } else if (Socket && !Smtp && Code == KR_SOCKET_TIMEOUT) {
    Lines.push_back("no answer from " + Where(C) + " within " + std::to_string(C.TimeOutSec) +
                    " seconds (--timeout)");
  } else if (Socket && !Smtp && Code == KR_SOCKET_PEER_CLOSED) {
    Lines.push_back(Where(C) + " closed the connection");
  }
  if (Lines.empty() || AVerbose) {
    bool HasCode = false;
    const int LibCode = LibraryCode(AError, HasCode);
    std::string Text = AError.what();
    if (HasCode) Text += " (code " + std::to_string(LibCode) + ")";
    Lines.push_back(Lines.empty() ? Text : "library error: " + Text);
  }
  return Lines;
}
