// SPDX-License-Identifier: MIT
// The built-in "OpenSSL" security package: TLS credentials and contexts on OpenSSL, driven through
// memory BIOs behind the package function table.
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>
#include <utility>

#include "security/krOpenSslHandles.h"
#include "security/krSspiTls.h"

namespace krinet {

namespace {

// Runs TLS without touching a socket: callers pass in received bytes as buffers and get back the
// bytes to send. Input is cut at record boundaries and written to a memory BIO that the SSL object
// reads, while what it writes lands in the context's Output or in a sink. Credentials hold the
// SSL_CTX and certificate; a context holds one SSL and the bytes left over between calls.
// Handshake steps run until Complete is set, and encryption and decryption are refused before
// that. Registration must come first, as it reserves the index that leads callbacks to their
// context.
constexpr std::size_t MaxRecordBody = 16384 + 2048;

// The nearest status for the failure now on OpenSSL's error queue; records its text.
TkrSecStatus HandshakeFailure(int ASslError) {
  // Peeks, so that the error stays queued for KrOpenSslErrorText below, which empties the queue.
  // With no error queued the reason matches no case and the status stays SEC_E_ILLEGAL_MESSAGE.
  unsigned long Err = ERR_peek_last_error();
  int Reason = ERR_GET_REASON(Err);
  TkrSecStatus S = SEC_E_ILLEGAL_MESSAGE;
  switch (Reason) {
    case SSL_R_UNSUPPORTED_PROTOCOL:
    case SSL_R_NO_PROTOCOLS_AVAILABLE:
    case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
    case SSL_R_VERSION_TOO_LOW:
    case SSL_R_VERSION_TOO_HIGH:
      S = SEC_E_UNSUPPORTED_FUNCTION;
      break;
    case SSL_R_NO_SHARED_CIPHER:
    case SSL_R_NO_CIPHERS_AVAILABLE:
    case SSL_R_NO_SHARED_GROUPS:
    case SSL_R_NO_SUITABLE_SIGNATURE_ALGORITHM:
      S = SEC_E_ALGORITHM_MISMATCH;
      break;
    default:
      break;
  }
  std::string Text = KrOpenSslErrorText();
  if (Text.empty()) Text = ASslError == SSL_ERROR_SYSCALL ? "unexpected end of the TLS data" : "TLS failure";
  SetSspiStatusText(S, Text);
  return S;
}

// Length of the complete TLS records at the start of AData; a header that is not TLS counts as
// complete so that OpenSSL rejects it instead of waiting for a length that never comes.
std::size_t CompleteRecords(const std::uint8_t* AData, std::size_t ASize, bool AFirstOnly = false) {
  // Pos never passes ASize, so the subtractions cannot wrap. A header 22 3 3 0 50 announces 50
  // bytes: with 58 bytes given the result is 55, and with 54 it is 0.
  std::size_t Pos = 0;
  while (ASize - Pos >= 5) {
    const std::uint8_t* H = AData + Pos;
    std::size_t Len = (static_cast<std::size_t>(H[3]) << 8) | H[4];
    // Record types 20 to 24 and major version 3 are what TLS uses, and the length limit is the TLS
    // 1.2 maximum for an encrypted record.
    bool Plausible = H[0] >= 20 && H[0] <= 24 && H[1] == 3 && Len <= MaxRecordBody;
    if (!Plausible) return ASize;
    if (ASize - Pos - 5 < Len) break;
    Pos += 5 + Len;
    if (AFirstOnly) break;
  }
  return Pos;
}

// Holds its own references to certificate, key and chain, so the caller's certificate objects may
// go away. A client's certificate is not loaded into Ctx; ClientCertCallback hands it out when the
// server asks.
class TOpenSslCredentials : public TkrSecCredentials {
 public:
  TkrSslCtxPtr Ctx;
  bool Server = false;
  TkrX509Ptr Cert;
  TkrPKeyPtr Key;
  TkrX509StackPtr Chain;
};

// The slot in each SSL that points back to its TOpenSslContext. It stays -1 until registration
// reserves it.
int GContextIndex = -1;

// The SSL's ex data and the output BIO both keep a raw pointer to this object, so it must stay at
// one address for as long as Ssl lives.
class TOpenSslContext : public TkrSecContext {
 public:
  TkrSslPtr Ssl;
  BIO* In = nullptr;   // owned by Ssl
  BIO* Out = nullptr;  // owned by Ssl
  bool Server = false;
  bool Complete = false;
  bool ShutdownRequested = false;
  bool CertificateRequested = false;  // the client certificate callback asked and is waiting
  std::size_t Skip = 0;               // bytes of the next input already fed (re-offered input)
  TkrByteArray Carry;                 // a partial record kept for the next input
  TkrByteArray PendingOut;            // records produced while decrypting, sent before the next record
  // Not owned: ClientCertCallback reads through it during the handshake, so the credentials must
  // outlive those calls.
  TOpenSslCredentials* Credentials = nullptr;  // the credentials of the current call
  // What OpenSSL writes goes to Sink while one is set (the records of an encryption go straight
  // to their destination), else into Output until the caller takes it.
  TkrSecOutputSink* Sink = nullptr;
  TkrByteArray Output;
};

// Leaves Output empty, so no byte is handed to the caller twice.
TkrByteArray TakeOutput(TOpenSslContext* AContext) {
  return std::exchange(AContext->Output, TkrByteArray());
}

// Reports the full size as written each time, so OpenSSL never has to wait for the write side and
// the callers need no case for it.
int OutputWrite(BIO* ABio, const char* AData, std::size_t ASize, std::size_t* AWritten) {
  auto* C = static_cast<TOpenSslContext*>(BIO_get_data(ABio));
  const auto* Bytes = reinterpret_cast<const std::uint8_t*>(AData);
  if (C->Sink)
    C->Sink->Put(Bytes, ASize);
  else
    C->Output.insert(C->Output.end(), Bytes, Bytes + ASize);
  *AWritten = ASize;
  return 1;
}

long OutputCtrl(BIO* ABio, int ACommand, long, void*) {
  switch (ACommand) {
    // OpenSSL flushes the write side during the handshake and takes a result of 0 or less as a
    // failure, so this command has to report success.
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(static_cast<TOpenSslContext*>(BIO_get_data(ABio))->Output.size());
    default:
      return 0;
  }
}

// The write side of a context: a BIO that never blocks and never stages through a memory BIO.
BIO* NewOutputBio(TOpenSslContext* AContext) {
  // One method table serves all contexts. It is built on first use, and if that fails the function
  // returns null from then on.
  static BIO_METHOD* const Method = [] {
    BIO_METHOD* M = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "krinet TLS output");
    if (M) {
      BIO_meth_set_write_ex(M, OutputWrite);
      BIO_meth_set_ctrl(M, OutputCtrl);
    }
    return M;
  }();
  BIO* B = Method ? BIO_new(Method) : nullptr;
  if (B) {
    BIO_set_data(B, AContext);
    // OpenSSL refuses to read or write a BIO that is not marked as initialised, and a custom
    // method has to set the mark itself.
    BIO_set_init(B, 1);
  }
  return B;
}

// Takes back what OpenSSL has not read from the memory BIO, so that those bytes can be returned to
// the caller.
TkrByteArray Drain(BIO* ABio) {
  TkrByteArray B(static_cast<std::size_t>(BIO_ctrl_pending(ABio)));
  if (!B.empty()) {
    int N = BIO_read(ABio, B.data(), static_cast<int>(B.size()));
    B.resize(N > 0 ? static_cast<std::size_t>(N) : 0);
  }
  return B;
}

// Compares names and extensions of the certificate with itself; the signature is not verified.
bool IsSelfSigned(X509* ACert) {
  return X509_check_issued(ACert, ACert) == X509_V_OK;
}

// Returning 1 supplies a certificate, 0 goes on without one, and -1 suspends the handshake, which
// Step sees as SSL_ERROR_WANT_X509_LOOKUP. The first request without a certificate gives -1 so
// that the caller can bring new credentials; a second one gives 0, which keeps the handshake from
// stopping forever.
int ClientCertCallback(SSL* ASsl, X509** AX509, EVP_PKEY** AKey) {
  auto* C = static_cast<TOpenSslContext*>(SSL_get_ex_data(ASsl, GContextIndex));
  if (!C) return 0;
  TOpenSslCredentials* Cr = C->Credentials;
  if (Cr && Cr->Cert && Cr->Key) {
    *AX509 = KrShareX509(Cr->Cert.get()).release();
    *AKey = KrSharePKey(Cr->Key.get()).release();
    for (int I = 0; Cr->Chain && I < sk_X509_num(Cr->Chain.get()); ++I)
      SSL_add1_chain_cert(ASsl, sk_X509_value(Cr->Chain.get(), I));
    C->CertificateRequested = false;
    return 1;
  }
  if (C->CertificateRequested) {
    // Asked before and the new credentials have no certificate: go on without one.
    C->CertificateRequested = false;
    return 0;
  }
  C->CertificateRequested = true;
  return -1;
}

// Overrides the chain result, so that the handshake goes on with whatever certificate the client
// presents.
int AcceptAnyClient(int, X509_STORE_CTX*) {
  return 1;
}

class TOpenSslPackage : public TkrSecurityPackage {
 public:
  TkrSecPkgInfo Info() const override {
    TkrSecPkgInfo I;
    I.Name = "OpenSSL";
    I.Comment = "TLS through OpenSSL";
    I.MaxToken = 24576;
    return I;
  }

  TkrSecStatus AcquireCredentialsHandle(std::uint32_t ACredentialUse, const void* AAuthData,
                                        std::shared_ptr<TkrSecCredentials>& ACredentials) override {
    const auto* Data = static_cast<const TkrTlsCredentialData*>(AAuthData);
    // The version field is checked before the rest of the structure is used.
    if (!Data || Data->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    bool Server = ACredentialUse == SECPKG_CRED_INBOUND;
    if (!Server && ACredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNKNOWN_CREDENTIALS;
    ERR_clear_error();
    auto Cr = std::make_shared<TOpenSslCredentials>();
    Cr->Server = Server;
    Cr->Ctx.reset(SSL_CTX_new(Server ? TLS_server_method() : TLS_client_method()));
    SSL_CTX* Ctx = Cr->Ctx.get();
    if (!Ctx) return Fail(SEC_E_INTERNAL_ERROR);
    // The handshake does not fail on the server's chain. Judging it is left to the caller, who
    // gets the certificates through QueryContextAttributes.
    SSL_CTX_set_verify(Ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(Ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(Ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    // SecurityLevel below can lower this but never raise it. With the flag set, a SecurityLevel of
    // 1 gives 1, while 4 or a negative value leaves 3.
    if (Data->dwFlags & SCH_USE_STRONG_CRYPTO) SSL_CTX_set_security_level(Ctx, 3);
    // A level lowered on purpose for an old server must not be refused by the handshake itself.
    if (Data->SecurityLevel >= 0 && Data->SecurityLevel < SSL_CTX_get_security_level(Ctx))
      SSL_CTX_set_security_level(Ctx, Data->SecurityLevel);
    SetProtocols(Ctx, Data->grbitEnabledProtocols, Data->EnableTls13, Server);
    if (!Server) SSL_CTX_set_client_cert_cb(Ctx, ClientCertCallback);
    // The stapled response is checked with the chain after the handshake, not by a callback here.
    if (!Server && Data->RequestOcspStatus) SSL_CTX_set_tlsext_status_type(Ctx, TLSEXT_STATUSTYPE_ocsp);

    if (!Data->paCred.empty()) {
      // The first entry is the certificate to present and must have its private key; later entries
      // only add to the chain.
      TkrCertificate* Cert = Data->paCred.front();
      if (!Cert || !Cert->Context() || !Cert->PrivateKey()) {
        SetSspiStatusText(SEC_E_NO_CREDENTIALS, "The certificate has no private key");
        return SEC_E_NO_CREDENTIALS;
      }
      Cr->Cert = KrShareX509(Cert->Context());
      Cr->Key = KrSharePKey(Cert->PrivateKey());
      Cr->Chain.reset(sk_X509_new_null());
      if (!Cr->Chain) return Fail(SEC_E_INSUFFICIENT_MEMORY);
      auto AddChain = [&](X509* X) {
        // Self-signed certificates are left out unless the caller asks for them, because a peer
        // needs the root in its own store anyway.
        if (!(Data->dwFlags & SCH_SEND_ROOT_CERT) && IsSelfSigned(X)) return;
        TkrX509Ptr Ref = KrShareX509(X);
        // The stack owns the reference once the push succeeds. If the push fails, Ref still holds
        // the reference and frees it.
        if (sk_X509_push(Cr->Chain.get(), Ref.get()) > 0) Ref.release();
      };
      for (const TkrX509Ptr& X : Cert->Chain()) AddChain(X.get());
      for (std::size_t I = 1; I < Data->paCred.size(); ++I)
        if (Data->paCred[I] && Data->paCred[I]->Context()) AddChain(Data->paCred[I]->Context());
      // A server presents its certificate in every full handshake, so it goes into the SSL_CTX
      // now. The add1 call takes further references, and Chain keeps its own.
      if (Server) {
        if (SSL_CTX_use_certificate(Ctx, Cr->Cert.get()) != 1 ||
            SSL_CTX_use_PrivateKey(Ctx, Cr->Key.get()) != 1)
          return Fail(SEC_E_NO_CREDENTIALS);
        for (int I = 0; I < sk_X509_num(Cr->Chain.get()); ++I)
          SSL_CTX_add1_chain_cert(Ctx, sk_X509_value(Cr->Chain.get(), I));
      }
    } else if (Server) {
      SetSspiStatusText(SEC_E_NO_CREDENTIALS, "A server needs a certificate with its private key");
      return SEC_E_NO_CREDENTIALS;
    }
    // Assigned last, so a failure on the way leaves the caller's handle as it was.
    ACredentials = Cr;
    return SEC_E_OK;
  }

  TkrSecStatus InitializeSecurityContext(TkrSecCredentials* ACredentials,
                                         std::shared_ptr<TkrSecContext>& AContext,
                                         const std::string& ATargetName, std::uint32_t,
                                         const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                                         std::uint32_t& AContextAttr) override {
    auto* Cr = static_cast<TOpenSslCredentials*>(ACredentials);
    if (!AContext) {
      // The first call needs client credentials. Later calls may pass none, and the context then
      // keeps those it had.
      if (!Cr || Cr->Server) return SEC_E_INVALID_HANDLE;
      auto C = NewContext(Cr, false);
      if (!C) return Fail(SEC_E_INTERNAL_ERROR);
      // Server name indication carries host names only, so an address literal is not sent.
      if (!ATargetName.empty() && !IsIpAddress(ATargetName))
        SSL_set_tlsext_host_name(C->Ssl.get(), ATargetName.c_str());
      AContext = C;
    }
    auto* C = static_cast<TOpenSslContext*>(AContext.get());
    // A caller that was told SEC_I_INCOMPLETE_CREDENTIALS passes its new credentials here, and
    // ClientCertCallback picks them up when the handshake resumes. The SSL itself keeps the
    // SSL_CTX it was created from.
    if (Cr && !Cr->Server) C->Credentials = Cr;
    return Step(C, AInput, AOutput, AContextAttr);
  }

  TkrSecStatus AcceptSecurityContext(TkrSecCredentials* ACredentials,
                                     std::shared_ptr<TkrSecContext>& AContext, const TkrSecBufferDesc* AInput,
                                     std::uint32_t AContextReq, TkrSecBufferDesc* AOutput,
                                     std::uint32_t& AContextAttr) override {
    auto* Cr = static_cast<TOpenSslCredentials*>(ACredentials);
    if (!AContext) {
      if (!Cr || !Cr->Server) return SEC_E_INVALID_HANDLE;
      auto C = NewContext(Cr, true);
      if (!C) return Fail(SEC_E_INTERNAL_ERROR);
      // Without SSL_VERIFY_PEER a server sends no certificate request at all. A client that
      // answers with no certificate is still let through, as the flag that would demand one is not
      // set.
      if (AContextReq & ASC_REQ_MUTUAL_AUTH) SSL_set_verify(C->Ssl.get(), SSL_VERIFY_PEER, AcceptAnyClient);
      AContext = C;
    }
    return Step(static_cast<TOpenSslContext*>(AContext.get()), AInput, AOutput, AContextAttr);
  }

  TkrSecStatus ApplyControlToken(TkrSecContext* AContext, const TkrSecBufferDesc& AInput) override {
    auto* C = static_cast<TOpenSslContext*>(AContext);
    if (AInput.empty() || AInput[0].Data.size() < 4) return SEC_E_INVALID_TOKEN;
    std::uint32_t Value;
    std::memcpy(&Value, AInput[0].Data.data(), 4);
    if (Value != SCHANNEL_SHUTDOWN) return SEC_E_UNSUPPORTED_FUNCTION;
    // Only notes the request. The closing alert is made by the next InitializeSecurityContext or
    // AcceptSecurityContext call, which has an output buffer for it.
    C->ShutdownRequested = true;
    return SEC_E_OK;
  }

  TkrSecStatus QueryContextAttributes(TkrSecContext* AContext, std::uint32_t AAttribute,
                                      void* ABuffer) override {
    auto* C = static_cast<TOpenSslContext*>(AContext);
    if (!ABuffer) return SEC_E_INVALID_TOKEN;
    switch (AAttribute) {
      case SECPKG_ATTR_STREAM_SIZES: {
        if (!C->Complete) return SEC_E_INVALID_HANDLE;
        auto* S = static_cast<TkrSecPkgContext_StreamSizes*>(ABuffer);
        // The same 5 bytes that EncryptMessage splits off into the header buffer.
        S->cbHeader = 5;
        S->cbTrailer = 256;  // tag, MAC, padding and content type of any suite
        S->cbMaximumMessage = 16384;
        S->cBuffers = 4;
        S->cbBlockSize = 16;
        return SEC_E_OK;
      }
      case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        // This call returns a new reference, which the caller must free. Without a peer
        // certificate the buffer gets null along with the error status.
        X509* Peer = SSL_get1_peer_certificate(C->Ssl.get());
        *static_cast<X509**>(ABuffer) = Peer;
        return Peer ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
      }
      case SECPKG_ATTR_CONNECTION_INFO: {
        if (!C->Complete) return SEC_E_INVALID_HANDLE;
        auto* Info = static_cast<TkrSecPkgContext_ConnectionInfo*>(ABuffer);
        Info->dwProtocol = ProtocolBit(SSL_version(C->Ssl.get()), C->Server);
        const SSL_CIPHER* Cipher = SSL_get_current_cipher(C->Ssl.get());
        Info->CipherName = Cipher ? SSL_CIPHER_get_name(Cipher) : "";
        Info->dwCipherStrength =
            Cipher ? static_cast<std::uint32_t>(SSL_CIPHER_get_bits(Cipher, nullptr)) : 0;
        return SEC_E_OK;
      }
      // The chain is borrowed from the SSL: the caller must not free it or use it after the
      // context is gone. It may be null although the status is SEC_E_OK.
      case KR_ATTR_PEER_CHAIN:
        *static_cast<STACK_OF(X509)**>(ABuffer) = SSL_get_peer_cert_chain(C->Ssl.get());
        return SEC_E_OK;
      case KR_ATTR_HANDSHAKE_COMPLETE:
        *static_cast<bool*>(ABuffer) = C->Complete;
        return SEC_E_OK;
      case KR_ATTR_STAPLED_OCSP: {
        const unsigned char* Der = nullptr;
        const long Len = SSL_get_tlsext_status_ocsp_resp(C->Ssl.get(), &Der);
        auto* Out = static_cast<TkrByteArray*>(ABuffer);
        if (Der && Len > 0)
          Out->assign(Der, Der + Len);
        else
          Out->clear();
        return SEC_E_OK;
      }
      // Counts bytes fed to OpenSSL but not yet read as well as the carried partial input, so a
      // caller can tell that there is work left before it waits for more data.
      case KR_ATTR_PENDING_INPUT:
        *static_cast<std::uint32_t*>(ABuffer) =
            static_cast<std::uint32_t>(BIO_ctrl_pending(C->In) + C->Carry.size());
        return SEC_E_OK;
      default:
        return SEC_E_UNSUPPORTED_FUNCTION;
    }
  }

  TkrSecStatus EncryptMessage(TkrSecContext* AContext, std::uint32_t, TkrSecBufferDesc& AMessage,
                              std::uint32_t) override {
    auto* C = static_cast<TOpenSslContext*>(AContext);
    if (!C->Complete) return SEC_E_INVALID_HANDLE;
    TkrSecBuffer* Data = nullptr;
    TkrSecBuffer* Header = nullptr;
    TkrSecOutputSink* Sink = nullptr;
    // Buffers are found by type and not by position; if a type occurs twice, the later one is
    // used.
    for (auto& B : AMessage) {
      if (B.BufferType == SECBUFFER_DATA)
        Data = &B;
      else if (B.BufferType == SECBUFFER_STREAM_HEADER)
        Header = &B;
      else if (B.BufferType == KR_SECBUFFER_OUTPUT_SINK)
        Sink = B.Sink;
    }
    if (!Data) return SEC_E_INVALID_TOKEN;
    // The plaintext is either in memory the caller points to or in the buffer's own array; a set
    // pointer takes precedence.
    const std::uint8_t* Plain = Data->pvBuffer ? Data->pvBuffer : Data->Data.data();
    const std::size_t Size = Data->pvBuffer ? Data->cbBuffer : Data->Data.size();
    ERR_clear_error();
    // Records answering the peer (a key update) go out first.
    TkrByteArray Records = std::move(C->PendingOut);
    // These records were encrypted earlier than the ones made below. TLS numbers its records
    // implicitly, so sending them out of order would make the peer's decryption fail.
    C->PendingOut.clear();
    if (Sink && !Records.empty()) Sink->Put(Records.data(), Records.size());
    if (Size > 0) {
      // With a sink the records are encrypted from the caller's memory straight into it.
      C->Sink = Sink;
      std::size_t Written = 0;
      const int Ok = SSL_write_ex(C->Ssl.get(), Plain, Size, &Written);
      // Reset before the result is looked at, so that an error cannot leave the context writing to
      // a sink the caller may already have destroyed.
      C->Sink = nullptr;
      // A short write is an error too, because the caller has no way to learn how much was taken.
      if (Ok != 1 || Written != Size) {
        SetSspiStatusText(SEC_E_INTERNAL_ERROR, KrOpenSslErrorText());
        return SEC_E_INTERNAL_ERROR;
      }
    }
    for (auto& B : AMessage)
      if (B.BufferType == SECBUFFER_STREAM_HEADER || B.BufferType == SECBUFFER_STREAM_TRAILER) B.Data.clear();
    // Plain may point into this array, so it is cleared only after the encryption.
    Data->Data.clear();
    if (Sink) return SEC_E_OK;
    // Without a sink the records are handed back as header and body that join up to the output.
    TkrByteArray Made = TakeOutput(C);
    // A record of 122 bytes becomes 5 bytes of header and 117 of body. With earlier records in
    // front, everything goes into the data buffer and the header stays empty; joined in order, the
    // buffers give the right stream in both cases.
    if (Records.empty() && Header && Made.size() >= 5) {
      Header->Data.assign(Made.begin(), Made.begin() + 5);
      Data->Data.assign(Made.begin() + 5, Made.end());
      return SEC_E_OK;
    }
    Records.insert(Records.end(), Made.begin(), Made.end());
    Data->Data = std::move(Records);
    return SEC_E_OK;
  }

  TkrSecStatus DecryptMessage(TkrSecContext* AContext, TkrSecBufferDesc& AMessage, std::uint32_t,
                              std::uint32_t*) override {
    auto* C = static_cast<TOpenSslContext*>(AContext);
    // The second buffer is required because the missing or extra report is written into it.
    if (!C->Complete || AMessage.size() < 2 || AMessage[0].BufferType != SECBUFFER_DATA)
      return SEC_E_INVALID_TOKEN;
    // Copied and not moved: if the record is still incomplete, Carry stays as it was and the
    // caller offers its own bytes again with more behind them.
    TkrByteArray Input = C->Carry;
    Input.insert(Input.end(), AMessage[0].Data.begin(), AMessage[0].Data.end());
    std::size_t Fed = 0;
    // Bytes left in the BIO by the handshake are older than the input, so they are processed
    // first. Fed then stays 0 and the whole input comes back as extra.
    if (BIO_ctrl_pending(C->In) == 0) {
      // One record at a time: with 10 bytes carried, 50 given and a first record of 40, Fed is 40
      // and the last 20 come back as extra.
      Fed = CompleteRecords(Input.data(), Input.size(), true);
      if (Fed == 0) {
        for (std::size_t I = 1; I < AMessage.size(); ++I) AMessage[I] = TkrSecBuffer();
        AMessage[1].BufferType = SECBUFFER_MISSING;
        return SEC_E_INCOMPLETE_MESSAGE;
      }
      BIO_write(C->In, Input.data(), static_cast<int>(Fed));
    }
    // From here on the carried bytes are either in the BIO or part of what is reported as extra,
    // so keeping them would process them twice.
    C->Carry.clear();
    // SSL_get_error also looks at the error queue, so a leftover error from other work would turn
    // a plain wait for data into a failure.
    ERR_clear_error();
    TkrByteArray Plain;
    TkrSecStatus Status = SEC_E_OK;
    std::uint8_t Buf[16384];
    for (;;) {
      int N = SSL_read(C->Ssl.get(), Buf, sizeof(Buf));
      if (N > 0) {
        Plain.insert(Plain.end(), Buf, Buf + N);
        continue;
      }
      int E = SSL_get_error(C->Ssl.get(), N);
      // The normal way out: the BIO is used up. A record without application data, such as a
      // session ticket, gets here with Plain empty and still counts as success.
      if (E == SSL_ERROR_WANT_READ) break;
      // The peer sent its closing alert, which is an orderly end and not an error.
      if (E == SSL_ERROR_ZERO_RETURN) {
        Status = SEC_I_CONTEXT_EXPIRED;
        break;
      }
      std::string Text = KrOpenSslErrorText();
      SetSspiStatusText(SEC_E_DECRYPT_FAILURE, Text.empty() ? "The TLS record could not be decrypted" : Text);
      return SEC_E_DECRYPT_FAILURE;
    }
    // Post-handshake answers (a key update) go out in front of the next record.
    TkrByteArray Answer = TakeOutput(C);
    // Appended and not assigned, because several messages may be decrypted before the next one is
    // encrypted.
    C->PendingOut.insert(C->PendingOut.end(), Answer.begin(), Answer.end());
    for (std::size_t I = 1; I < AMessage.size(); ++I) AMessage[I] = TkrSecBuffer();
    AMessage[0].Data = Status == SEC_I_CONTEXT_EXPIRED ? TkrByteArray() : std::move(Plain);
    if (Input.size() > Fed) {
      AMessage[1].BufferType = SECBUFFER_EXTRA;
      AMessage[1].Data.assign(Input.begin() + static_cast<long>(Fed), Input.end());
    }
    return Status;
  }

 private:
  static TkrSecStatus Fail(TkrSecStatus AStatus) {
    // Reads and empties OpenSSL's queue, so it must run before another call clears the error.
    SetSspiStatusText(AStatus, KrOpenSslErrorText());
    return AStatus;
  }

  static std::uint32_t ProtocolBit(int AVersion, bool AServer) {
    switch (AVersion) {
      case TLS1_VERSION:
        return AServer ? SP_PROT_TLS1_SERVER : SP_PROT_TLS1_CLIENT;
      case TLS1_1_VERSION:
        return AServer ? SP_PROT_TLS1_1_SERVER : SP_PROT_TLS1_1_CLIENT;
      case TLS1_2_VERSION:
        return AServer ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
      case TLS1_3_VERSION:
        return AServer ? SP_PROT_TLS1_3_SERVER : SP_PROT_TLS1_3_CLIENT;
      default:
        return 0;
    }
  }

  static bool IsIpAddress(const std::string& AName) {
    // Sixteen bytes hold an IPv6 address, the larger of the two results.
    unsigned char Buf[16];
    return inet_pton(AF_INET, AName.c_str(), Buf) == 1 || inet_pton(AF_INET6, AName.c_str(), Buf) == 1;
  }

  static void SetProtocols(SSL_CTX* ACtx, std::uint32_t ABits, bool ATls13, bool AServer) {
    // No protocol bit (tfUseTLS13 has none of its own): the provider's defaults, which include TLS 1.3.
    if (ABits == 0) return;
    struct {
      std::uint32_t Bit;
      int Version;
      unsigned long NoOption;
    } const Rows[] = {
        {AServer ? SP_PROT_TLS1_SERVER : SP_PROT_TLS1_CLIENT, TLS1_VERSION, SSL_OP_NO_TLSv1},
        {AServer ? SP_PROT_TLS1_1_SERVER : SP_PROT_TLS1_1_CLIENT, TLS1_1_VERSION, SSL_OP_NO_TLSv1_1},
        {AServer ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT, TLS1_2_VERSION, SSL_OP_NO_TLSv1_2},
        {0, TLS1_3_VERSION, SSL_OP_NO_TLSv1_3},
    };
    // The rows ascend by version, so the first enabled one is the minimum and the last the
    // maximum. Gaps are closed by options: with TLS 1.0 and 1.2 on and 1.3 off, the range is 1.0
    // to 1.2 and Off holds 1.1 and 1.3.
    int Min = 0, Max = 0;
    unsigned long Off = 0;
    for (const auto& R : Rows) {
      // TLS 1.3 has a zero bit in the table, so ATls13 alone decides on its row.
      bool On = R.Bit ? (ABits & R.Bit) != 0 : ATls13;
      if (On) {
        if (!Min) Min = R.Version;
        Max = R.Version;
      } else {
        Off |= R.NoOption;
      }
    }
    SSL_CTX_set_options(ACtx, Off);
    // With no row enabled all four versions are switched off and no range is set, so a handshake
    // finds no protocol to use.
    if (Min) {
      SSL_CTX_set_min_proto_version(ACtx, Min);
      SSL_CTX_set_max_proto_version(ACtx, Max);
    }
  }

  static std::shared_ptr<TOpenSslContext> NewContext(TOpenSslCredentials* ACr, bool AServer) {
    auto C = std::make_shared<TOpenSslContext>();
    C->Server = AServer;
    C->Ssl.reset(SSL_new(ACr->Ctx.get()));
    if (!C->Ssl) return nullptr;
    // The smart pointers free both BIOs if either could not be made; ownership passes to the SSL
    // only with SSL_set_bio.
    TkrBioPtr In(BIO_new(BIO_s_mem()));
    TkrBioPtr Out(NewOutputBio(C.get()));
    if (!In || !Out) return nullptr;
    // An empty memory BIO then means "try again" and not end of file. Step and DecryptMessage need
    // this to see SSL_ERROR_WANT_READ when a message is not complete.
    BIO_set_mem_eof_return(In.get(), -1);
    C->In = In.release();
    C->Out = Out.release();
    SSL_set_bio(C->Ssl.get(), C->In, C->Out);
    // Must be set before the first handshake step, because ClientCertCallback goes on without a
    // certificate when it finds no context here.
    SSL_set_ex_data(C->Ssl.get(), GContextIndex, C.get());
    if (AServer)
      SSL_set_accept_state(C->Ssl.get());
    else
      SSL_set_connect_state(C->Ssl.get());
    C->Credentials = ACr;
    return C;
  }

  // Writes into the first token buffer only and adds none, so the caller has to supply one. An
  // empty token clears that buffer, which tells the caller there is nothing to send.
  static void SetOutput(TkrSecBufferDesc* AOutput, TkrByteArray AToken) {
    if (!AOutput) return;
    for (auto& B : *AOutput)
      if (B.BufferType == SECBUFFER_TOKEN) {
        B.Data = std::move(AToken);
        return;
      }
  }

  // One handshake (or closing) step over the bytes of the input token.
  static TkrSecStatus Step(TOpenSslContext* C, const TkrSecBufferDesc* AInput, TkrSecBufferDesc* AOutput,
                           std::uint32_t& AContextAttr) {
    ERR_clear_error();
    if (C->ShutdownRequested) {
      // Queues the closing alert without waiting for the peer's own, so one call is enough.
      SSL_shutdown(C->Ssl.get());
      SetOutput(AOutput, TakeOutput(C));
      return SEC_E_OK;
    }
    TkrByteArray SavedCarry = std::move(C->Carry);
    C->Carry.clear();
    TkrByteArray Data = SavedCarry;
    if (AInput && !AInput->empty() && (*AInput)[0].BufferType == SECBUFFER_TOKEN) {
      const TkrByteArray& T = (*AInput)[0].Data;
      // The limit keeps the start inside the token if the caller offers fewer bytes than before.
      // If 100 of 120 bytes were fed and all 120 are offered again, only the last 20 are taken.
      std::size_t Skip = std::min(C->Skip, T.size());
      Data.insert(Data.end(), T.begin() + static_cast<long>(Skip), T.end());
    }
    const std::size_t SavedSkip = C->Skip;
    C->Skip = 0;
    std::size_t Fed = CompleteRecords(Data.data(), Data.size());
    // A client may go on with no input at all: it speaks first, and it resumes with new
    // credentials after all its bytes were fed. A server always needs bytes from the client.
    if (Fed == 0 && (!Data.empty() || C->Server)) {
      // Nothing complete: the caller offers these bytes again with more behind them.
      C->Carry = std::move(SavedCarry);
      C->Skip = SavedSkip;
      return SEC_E_INCOMPLETE_MESSAGE;
    }
    if (Fed) BIO_write(C->In, Data.data(), static_cast<int>(Fed));
    TkrByteArray Tail(Data.begin() + static_cast<long>(Fed), Data.end());
    // Unread bytes are reported in the second input buffer, which the caller passes writable.
    auto* Extra = AInput && AInput->size() > 1 ? const_cast<TkrSecBuffer*>(&(*AInput)[1]) : nullptr;

    int R = SSL_do_handshake(C->Ssl.get());
    // Taken before the result is examined, since success, waiting and failure can each leave bytes
    // that the peer has to receive.
    TkrByteArray Token = TakeOutput(C);
    if (R == 1) {
      C->Complete = true;
      if (!Token.empty() || C->Server) {
        // The peer's next bytes stay with the context; Decrypt processes them first.
        C->Carry = std::move(Tail);
      } else {
        // Reached by a client with nothing left to send, as at the end of a full TLS 1.2
        // handshake. Bytes in the BIO arrived before Tail, so they must come first.
        TkrByteArray Left = Drain(C->In);
        Left.insert(Left.end(), Tail.begin(), Tail.end());
        if (!Left.empty() && Extra) {
          Extra->BufferType = SECBUFFER_EXTRA;
          Extra->Data = std::move(Left);
        } else {
          C->Carry = std::move(Left);
        }
      }
      SetOutput(AOutput, std::move(Token));
      return SEC_E_OK;
    }
    int E = SSL_get_error(C->Ssl.get(), R);
    if (E == SSL_ERROR_WANT_READ) {
      SetOutput(AOutput, std::move(Token));
      if (!Tail.empty()) {
        // A client caller gets the partial record back and offers it again; otherwise the context
        // keeps it and the next input is joined to it.
        if (Extra && !C->Server) {
          Extra->BufferType = SECBUFFER_EXTRA;
          Extra->Data = std::move(Tail);
        } else {
          C->Carry = std::move(Tail);
        }
      }
      return SEC_I_CONTINUE_NEEDED;
    }
    if (E == SSL_ERROR_WANT_X509_LOOKUP) {
      // The server asked for a client certificate: the caller offers the same input again with
      // new credentials, so what was fed already is skipped then.
      C->Skip = Fed;
      C->Carry.clear();
      SetOutput(AOutput, std::move(Token));
      return SEC_I_INCOMPLETE_CREDENTIALS;
    }
    TkrSecStatus S = HandshakeFailure(E);
    // A failed handshake may have produced an alert. The flag tells the caller that the output is
    // still to be sent to the peer despite the error status.
    if (!Token.empty()) AContextAttr |= ISC_RET_EXTENDED_ERROR;
    SetOutput(AOutput, std::move(Token));
    return S;
  }
};

std::shared_ptr<TOpenSslPackage> GPackage;

}  // namespace

// May be called again: the index and the package object are kept and the same object is registered
// once more. The error strings are loaded so that status texts are readable.
void RegisterOpenSslSecurityPackage() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (GContextIndex < 0) GContextIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (!GPackage) GPackage = std::make_shared<TOpenSslPackage>();
  RegisterSecurityPackage(GPackage);
}

}  // namespace krinet
