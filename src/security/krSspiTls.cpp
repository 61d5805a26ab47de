#include "security/krSspiTls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstring>

#include "platform/krSysUtils.h"

namespace {

// Attributes of this package beyond the standard ones, used by the TLS context classes below.
constexpr std::uint32_t KR_ATTR_PEER_CHAIN = 0x80000001;          // STACK_OF(X509)** (borrowed)
constexpr std::uint32_t KR_ATTR_HANDSHAKE_COMPLETE = 0x80000002;  // bool*
constexpr std::uint32_t KR_ATTR_PENDING_INPUT = 0x80000003;       // std::uint32_t*

const char* const KnownPackages[] = {"OpenSSL"};

constexpr std::size_t MaxRecordBody = 16384 + 2048;

std::string OpenSslErrorText() {
  unsigned long Err = 0, E;
  while ((E = ERR_get_error()) != 0) Err = E;
  if (!Err) return std::string();
  char Buf[256];
  ERR_error_string_n(Err, Buf, sizeof(Buf));
  return Buf;
}

// The nearest status for the failure now on OpenSSL's error queue; records its text.
TkrSecStatus HandshakeFailure(int ASslError) {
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
  std::string Text = OpenSslErrorText();
  if (Text.empty()) Text = ASslError == SSL_ERROR_SYSCALL ? "unexpected end of the TLS data" : "TLS failure";
  SetSspiStatusText(S, Text);
  return S;
}

// Length of the complete TLS records at the start of AData; a header that is not TLS counts as
// complete so that OpenSSL rejects it instead of waiting for a length that never comes.
std::size_t CompleteRecords(const std::uint8_t* AData, std::size_t ASize, bool AFirstOnly = false) {
  std::size_t Pos = 0;
  while (ASize - Pos >= 5) {
    const std::uint8_t* H = AData + Pos;
    std::size_t Len = (static_cast<std::size_t>(H[3]) << 8) | H[4];
    bool Plausible = H[0] >= 20 && H[0] <= 24 && H[1] == 3 && Len <= MaxRecordBody;
    if (!Plausible) return ASize;
    if (ASize - Pos - 5 < Len) break;
    Pos += 5 + Len;
    if (AFirstOnly) break;
  }
  return Pos;
}

class TOpenSslCredentials : public TkrSecCredentials {
 public:
  ~TOpenSslCredentials() override {
    SSL_CTX_free(Ctx);
    X509_free(Cert);
    EVP_PKEY_free(Key);
    sk_X509_pop_free(Chain, X509_free);
  }
  SSL_CTX* Ctx = nullptr;
  bool Server = false;
  X509* Cert = nullptr;
  EVP_PKEY* Key = nullptr;
  STACK_OF(X509) * Chain = nullptr;
};

int GContextIndex = -1;

class TOpenSslContext : public TkrSecContext {
 public:
  ~TOpenSslContext() override { SSL_free(Ssl); }
  SSL* Ssl = nullptr;
  BIO* In = nullptr;
  BIO* Out = nullptr;
  bool Server = false;
  bool Complete = false;
  bool ShutdownRequested = false;
  bool CertificateRequested = false;  // the client certificate callback asked and is waiting
  std::size_t Skip = 0;               // bytes of the next input already fed (re-offered input)
  TkrByteArray Carry;                 // a partial record kept for the next input
  TkrByteArray PendingOut;            // records produced while decrypting, sent before the next record
  TOpenSslCredentials* Credentials = nullptr;  // the credentials of the current call
};

TkrByteArray Drain(BIO* ABio) {
  TkrByteArray B(static_cast<std::size_t>(BIO_ctrl_pending(ABio)));
  if (!B.empty()) {
    int N = BIO_read(ABio, B.data(), static_cast<int>(B.size()));
    B.resize(N > 0 ? static_cast<std::size_t>(N) : 0);
  }
  return B;
}

bool IsSelfSigned(X509* ACert) {
  return X509_check_issued(ACert, ACert) == X509_V_OK;
}

int ClientCertCallback(SSL* ASsl, X509** AX509, EVP_PKEY** AKey) {
  auto* C = static_cast<TOpenSslContext*>(SSL_get_ex_data(ASsl, GContextIndex));
  if (!C) return 0;
  TOpenSslCredentials* Cr = C->Credentials;
  if (Cr && Cr->Cert && Cr->Key) {
    X509_up_ref(Cr->Cert);
    EVP_PKEY_up_ref(Cr->Key);
    *AX509 = Cr->Cert;
    *AKey = Cr->Key;
    for (int I = 0; Cr->Chain && I < sk_X509_num(Cr->Chain); ++I)
      SSL_add1_chain_cert(ASsl, sk_X509_value(Cr->Chain, I));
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
    if (!Data || Data->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    bool Server = ACredentialUse == SECPKG_CRED_INBOUND;
    if (!Server && ACredentialUse != SECPKG_CRED_OUTBOUND) return SEC_E_UNKNOWN_CREDENTIALS;
    ERR_clear_error();
    auto Cr = std::make_shared<TOpenSslCredentials>();
    Cr->Server = Server;
    Cr->Ctx = SSL_CTX_new(Server ? TLS_server_method() : TLS_client_method());
    if (!Cr->Ctx) return Fail(SEC_E_INTERNAL_ERROR);
    SSL_CTX_set_verify(Cr->Ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_options(Cr->Ctx, SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_mode(Cr->Ctx, SSL_MODE_ENABLE_PARTIAL_WRITE);
    if (Data->dwFlags & SCH_USE_STRONG_CRYPTO) SSL_CTX_set_security_level(Cr->Ctx, 3);
    SetProtocols(Cr->Ctx, Data->grbitEnabledProtocols, Data->EnableTls13, Server);
    if (!Server) SSL_CTX_set_client_cert_cb(Cr->Ctx, ClientCertCallback);

    if (!Data->paCred.empty()) {
      TkrCertificate* Cert = Data->paCred.front();
      if (!Cert || !Cert->Context() || !Cert->PrivateKey()) {
        SetSspiStatusText(SEC_E_NO_CREDENTIALS, "The certificate has no private key");
        return SEC_E_NO_CREDENTIALS;
      }
      Cr->Cert = Cert->Context();
      X509_up_ref(Cr->Cert);
      Cr->Key = Cert->PrivateKey();
      EVP_PKEY_up_ref(Cr->Key);
      Cr->Chain = sk_X509_new_null();
      auto AddChain = [&](X509* X) {
        if (!(Data->dwFlags & SCH_SEND_ROOT_CERT) && IsSelfSigned(X)) return;
        X509_up_ref(X);
        sk_X509_push(Cr->Chain, X);
      };
      for (X509* X : Cert->Chain()) AddChain(X);
      for (std::size_t I = 1; I < Data->paCred.size(); ++I)
        if (Data->paCred[I] && Data->paCred[I]->Context()) AddChain(Data->paCred[I]->Context());
      if (Server) {
        if (SSL_CTX_use_certificate(Cr->Ctx, Cr->Cert) != 1 || SSL_CTX_use_PrivateKey(Cr->Ctx, Cr->Key) != 1)
          return Fail(SEC_E_NO_CREDENTIALS);
        for (int I = 0; I < sk_X509_num(Cr->Chain); ++I)
          SSL_CTX_add1_chain_cert(Cr->Ctx, sk_X509_value(Cr->Chain, I));
      }
    } else if (Server) {
      SetSspiStatusText(SEC_E_NO_CREDENTIALS, "A server needs a certificate with its private key");
      return SEC_E_NO_CREDENTIALS;
    }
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
      if (!Cr || Cr->Server) return SEC_E_INVALID_HANDLE;
      auto C = NewContext(Cr, false);
      if (!C) return Fail(SEC_E_INTERNAL_ERROR);
      if (!ATargetName.empty() && !IsIpAddress(ATargetName))
        SSL_set_tlsext_host_name(C->Ssl, ATargetName.c_str());
      AContext = C;
    }
    auto* C = static_cast<TOpenSslContext*>(AContext.get());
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
      if (AContextReq & ASC_REQ_MUTUAL_AUTH) SSL_set_verify(C->Ssl, SSL_VERIFY_PEER, AcceptAnyClient);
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
        S->cbHeader = 5;
        S->cbTrailer = 256;  // tag, MAC, padding and content type of any suite
        S->cbMaximumMessage = 16384;
        S->cBuffers = 4;
        S->cbBlockSize = 16;
        return SEC_E_OK;
      }
      case SECPKG_ATTR_REMOTE_CERT_CONTEXT: {
        X509* Peer = SSL_get1_peer_certificate(C->Ssl);
        *static_cast<X509**>(ABuffer) = Peer;
        return Peer ? SEC_E_OK : SEC_E_NO_CREDENTIALS;
      }
      case KR_ATTR_PEER_CHAIN:
        *static_cast<STACK_OF(X509)**>(ABuffer) = SSL_get_peer_cert_chain(C->Ssl);
        return SEC_E_OK;
      case KR_ATTR_HANDSHAKE_COMPLETE:
        *static_cast<bool*>(ABuffer) = C->Complete;
        return SEC_E_OK;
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
    for (auto& B : AMessage)
      if (B.BufferType == SECBUFFER_DATA) Data = &B;
    if (!Data) return SEC_E_INVALID_TOKEN;
    ERR_clear_error();
    if (!Data->Data.empty()) {
      int N = SSL_write(C->Ssl, Data->Data.data(), static_cast<int>(Data->Data.size()));
      if (N <= 0 || static_cast<std::size_t>(N) != Data->Data.size()) {
        SetSspiStatusText(SEC_E_INTERNAL_ERROR, OpenSslErrorText());
        return SEC_E_INTERNAL_ERROR;
      }
    }
    // The records are handed back as header, body and (empty) trailer that join up to the output.
    TkrSecBuffer* Header = nullptr;
    for (auto& B : AMessage) {
      if (B.BufferType == SECBUFFER_STREAM_HEADER)
        Header = &B;
      else if (B.BufferType == SECBUFFER_STREAM_TRAILER)
        B.Data.clear();
    }
    std::size_t Pending = BIO_ctrl_pending(C->Out);
    if (C->PendingOut.empty() && Header && Pending >= 5) {
      Header->Data.resize(5);
      BIO_read(C->Out, Header->Data.data(), 5);
      Data->Data.resize(Pending - 5);
      if (Pending > 5) BIO_read(C->Out, Data->Data.data(), static_cast<int>(Pending - 5));
      return SEC_E_OK;
    }
    TkrByteArray Records = std::move(C->PendingOut);
    C->PendingOut.clear();
    const std::size_t Start = Records.size();
    Records.resize(Start + Pending);
    if (Pending) BIO_read(C->Out, Records.data() + Start, static_cast<int>(Pending));
    if (Header) Header->Data.clear();
    Data->Data = std::move(Records);
    return SEC_E_OK;
  }

  TkrSecStatus DecryptMessage(TkrSecContext* AContext, TkrSecBufferDesc& AMessage, std::uint32_t,
                              std::uint32_t*) override {
    auto* C = static_cast<TOpenSslContext*>(AContext);
    if (!C->Complete || AMessage.size() < 2 || AMessage[0].BufferType != SECBUFFER_DATA)
      return SEC_E_INVALID_TOKEN;
    TkrByteArray Input = C->Carry;
    Input.insert(Input.end(), AMessage[0].Data.begin(), AMessage[0].Data.end());
    std::size_t Fed = 0;
    if (BIO_ctrl_pending(C->In) == 0) {
      Fed = CompleteRecords(Input.data(), Input.size(), true);
      if (Fed == 0) {
        for (std::size_t I = 1; I < AMessage.size(); ++I) AMessage[I] = TkrSecBuffer();
        AMessage[1].BufferType = SECBUFFER_MISSING;
        return SEC_E_INCOMPLETE_MESSAGE;
      }
      BIO_write(C->In, Input.data(), static_cast<int>(Fed));
    }
    C->Carry.clear();
    ERR_clear_error();
    TkrByteArray Plain;
    TkrSecStatus Status = SEC_E_OK;
    std::uint8_t Buf[16384];
    for (;;) {
      int N = SSL_read(C->Ssl, Buf, sizeof(Buf));
      if (N > 0) {
        Plain.insert(Plain.end(), Buf, Buf + N);
        continue;
      }
      int E = SSL_get_error(C->Ssl, N);
      if (E == SSL_ERROR_WANT_READ) break;
      if (E == SSL_ERROR_ZERO_RETURN) {
        Status = SEC_I_CONTEXT_EXPIRED;
        break;
      }
      std::string Text = OpenSslErrorText();
      SetSspiStatusText(SEC_E_DECRYPT_FAILURE, Text.empty() ? "The TLS record could not be decrypted" : Text);
      return SEC_E_DECRYPT_FAILURE;
    }
    // Post-handshake answers (a key update) go out in front of the next record.
    TkrByteArray Answer = Drain(C->Out);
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
    SetSspiStatusText(AStatus, OpenSslErrorText());
    return AStatus;
  }

  static bool IsIpAddress(const std::string& AName) {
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
    int Min = 0, Max = 0;
    unsigned long Off = 0;
    for (const auto& R : Rows) {
      bool On = R.Bit ? (ABits & R.Bit) != 0 : ATls13;
      if (On) {
        if (!Min) Min = R.Version;
        Max = R.Version;
      } else {
        Off |= R.NoOption;
      }
    }
    SSL_CTX_set_options(ACtx, Off);
    if (Min) {
      SSL_CTX_set_min_proto_version(ACtx, Min);
      SSL_CTX_set_max_proto_version(ACtx, Max);
    }
  }

  static std::shared_ptr<TOpenSslContext> NewContext(TOpenSslCredentials* ACr, bool AServer) {
    auto C = std::make_shared<TOpenSslContext>();
    C->Server = AServer;
    C->Ssl = SSL_new(ACr->Ctx);
    if (!C->Ssl) return nullptr;
    C->In = BIO_new(BIO_s_mem());
    C->Out = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(C->In, -1);
    SSL_set_bio(C->Ssl, C->In, C->Out);
    SSL_set_ex_data(C->Ssl, GContextIndex, C.get());
    if (AServer)
      SSL_set_accept_state(C->Ssl);
    else
      SSL_set_connect_state(C->Ssl);
    C->Credentials = ACr;
    return C;
  }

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
      SSL_shutdown(C->Ssl);
      SetOutput(AOutput, Drain(C->Out));
      return SEC_E_OK;
    }
    TkrByteArray SavedCarry = std::move(C->Carry);
    C->Carry.clear();
    TkrByteArray Data = SavedCarry;
    if (AInput && !AInput->empty() && (*AInput)[0].BufferType == SECBUFFER_TOKEN) {
      const TkrByteArray& T = (*AInput)[0].Data;
      std::size_t Skip = std::min(C->Skip, T.size());
      Data.insert(Data.end(), T.begin() + static_cast<long>(Skip), T.end());
    }
    const std::size_t SavedSkip = C->Skip;
    C->Skip = 0;
    std::size_t Fed = CompleteRecords(Data.data(), Data.size());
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

    int R = SSL_do_handshake(C->Ssl);
    TkrByteArray Token = Drain(C->Out);
    if (R == 1) {
      C->Complete = true;
      if (!Token.empty() || C->Server) {
        // The peer's next bytes stay with the context; Decrypt processes them first.
        C->Carry = std::move(Tail);
      } else {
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
    int E = SSL_get_error(C->Ssl, R);
    if (E == SSL_ERROR_WANT_READ) {
      SetOutput(AOutput, std::move(Token));
      if (!Tail.empty()) {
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
    if (!Token.empty()) AContextAttr |= ISC_RET_EXTENDED_ERROR;
    SetOutput(AOutput, std::move(Token));
    return S;
  }
};

std::shared_ptr<TOpenSslPackage> GPackage;

void WriteStream(TkrMemoryStream& AStream, const TkrByteArray& ABytes) {
  AStream.Clear();
  if (!ABytes.empty()) AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
  AStream.SetPosition(0);
}

TkrByteArray Remaining(TkrStream& AStream) {
  std::int64_t Pos = AStream.Position();
  std::int64_t Size = AStream.Size();
  TkrByteArray B(static_cast<std::size_t>(std::max<std::int64_t>(0, Size - Pos)));
  if (!B.empty()) AStream.ReadBuffer(B.data(), static_cast<std::int64_t>(B.size()));
  AStream.SetPosition(Pos);
  return B;
}

// Errors the verification met, in the order found.
struct TVerifyErrors {
  std::vector<int> Codes;
};

int CollectVerifyError(int AOk, X509_STORE_CTX* ACtx) {
  if (!AOk) {
    auto* E = static_cast<TVerifyErrors*>(X509_STORE_CTX_get_app_data(ACtx));
    if (E) E->Codes.push_back(X509_STORE_CTX_get_error(ACtx));
  }
  return 1;  // go on, so that every kind of error is seen
}

TkrSecStatus StatusOfVerifyError(int ACode) {
  switch (ACode) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
      return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
      return CERT_E_EXPIRED;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
    case X509_V_ERR_EMAIL_MISMATCH:
      return CERT_E_CN_NO_MATCH;
    case X509_V_ERR_INVALID_PURPOSE:
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
    case X509_V_ERR_KEYUSAGE_NO_DIGITAL_SIGNATURE:
      return CERT_E_WRONG_USAGE;
    case X509_V_ERR_CERT_REVOKED:
      return CRYPT_E_REVOKED;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
      return CRYPT_E_REVOCATION_OFFLINE;
    default:
      return TRUST_E_FAIL;
  }
}

}  // namespace

void RegisterOpenSslSecurityPackage() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (GContextIndex < 0) GContextIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  if (!GPackage) GPackage = std::make_shared<TOpenSslPackage>();
  RegisterSecurityPackage(GPackage);
}

// ---------------------------------------------------------------------------------------------

TkrTlsState CheckSspiStatus(int AStatus) {
  return CheckSspiStatus(AStatus, AStatus);
}

TkrTlsState CheckSspiStatus(int AStatus, int AAltCode) {
  switch (AStatus) {
    case SEC_E_OK:
      return tlsOk;
    case SEC_I_CONTINUE_NEEDED:
      return tlsContinueNeeded;
    case SEC_I_COMPLETE_NEEDED:
      return tlsCompleteNeeded;
    case SEC_I_CONTEXT_EXPIRED:
      return tlsContextExpired;
    case SEC_I_RENEGOTIATE:
      return tlsRenegotiate;
    case SEC_E_INCOMPLETE_MESSAGE:
      return tlsIncompleteMessage;
    default:
      RaiseSspiError(AStatus, AAltCode);
  }
}

std::string DefaultTlsTargetName() {
  return Format("%.10g", Now());
}

TkrTlsSspi::TkrTlsSspi() {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  std::vector<TkrSecPkgInfo> Packages;
  TkrSecStatus S = T->EnumerateSecurityPackagesA(Packages);
  if (S < 0) CheckSspiStatus(S, -6);
  int Best = -1;
  for (const auto& P : Packages)
    for (int I = 0; I < static_cast<int>(std::size(KnownPackages)); ++I)
      if (P.Name == KnownPackages[I] && (Best < 0 || I < Best)) Best = I;
  T->FreeContextBuffer(nullptr);
  if (Best < 0) RaiseSspiError(-5);
  FPackageIndex = Best;
}

TkrTlsSspi::~TkrTlsSspi() {
  FreeHandles();
}

std::string TkrTlsSspi::PackageName() const {
  std::string Name = Trim(FSecurityPackage);
  return Name.empty() ? KnownPackages[FPackageIndex] : FSecurityPackage;
}

void TkrTlsSspi::SetSecurityPackage(const std::string& AValue) {
  FSecurityPackage = AValue;
}

void TkrTlsSspi::FreeHandles() {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (!FContext.IsEmpty()) T->DeleteSecurityContext(FContext);
  if (!FCredentials.IsEmpty()) T->FreeCredentialsHandle(FCredentials);
  FStreamSizes = TkrSecPkgContext_StreamSizes();
}

std::uint32_t TkrTlsSspi::EnabledProtocols(TkrTlsFlags ATLSFlags, bool AServer) {
  std::uint32_t B = 0;
  if (ATLSFlags.Contains(tfUseSSL2) && !ATLSFlags.Contains(tfUseTLS12))
    B |= AServer ? SP_PROT_SSL2_SERVER : SP_PROT_SSL2_CLIENT;
  if (ATLSFlags.Contains(tfUseSSL3)) B |= AServer ? SP_PROT_SSL3_SERVER : SP_PROT_SSL3_CLIENT;
  if (ATLSFlags.Contains(tfUseTLS)) B |= AServer ? SP_PROT_TLS1_SERVER : SP_PROT_TLS1_CLIENT;
  if (ATLSFlags.Contains(tfUseTLS11)) B |= AServer ? SP_PROT_TLS1_1_SERVER : SP_PROT_TLS1_1_CLIENT;
  if (ATLSFlags.Contains(tfUseTLS12)) B |= AServer ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
  return B;
}

std::uint32_t TkrTlsSspi::ChainFlags(TkrCertificateChainVerifyFlags F) {
  std::uint32_t B = 0;
  if (F.Contains(rfCheckEndOnly))
    B |= CERT_CHAIN_REVOCATION_CHECK_END_CERT;
  else if (F.Contains(rfCheckAll))
    B |= CERT_CHAIN_REVOCATION_CHECK_CHAIN;
  else if (F.Contains(rfExcludeRoot))
    B |= CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
  if (F.Contains(rfCacheEndCert)) B |= CERT_CHAIN_CACHE_END_CERT;
  if (F.Contains(rfCheckCacheOnly)) B |= CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY;
  if (F.Contains(rfUseCacheOnlyUrlRetrieval)) B |= CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
  if (F.Contains(rfDisableRootAutoUpdate)) B |= CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE;
  if (F.Contains(rfAccumulativeTimeout)) B |= CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT;
  return B;
}

std::uint32_t TkrTlsSspi::PolicyFlags(TkrCertificateVerifyFlags F) {
  return F.Contains(cfIgnoreChainPolicyErrors) ? 0xFFFF : 0;
}

std::uint32_t TkrTlsSspi::PolicyChecks(TkrCertificateVerifyFlags F) {
  std::uint32_t B = 0;
  if (F.Contains(cfIgnoreCommonNameInvalid)) B |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
  if (F.Contains(cfIgnoreDateInvalid)) B |= SECURITY_FLAG_IGNORE_CERT_DATE_INVALID;
  if (F.Contains(cfIgnoreUnknownAuthority)) B |= SECURITY_FLAG_IGNORE_UNKNOWN_CA;
  if (F.Contains(cfIgnoreRevocation)) B |= SECURITY_FLAG_IGNORE_REVOCATION;
  if (F.Contains(cfIgnoreWrongUsage)) B |= SECURITY_FLAG_IGNORE_WRONG_USAGE;
  return B;
}

TkrTlsCredentialData TkrTlsSspi::BuildCredentials(bool AServer) const {
  TkrTlsCredentialData C;
  C.dwFlags = AServer ? 0 : (SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS);
  if (FSendRootCertificate) C.dwFlags |= SCH_SEND_ROOT_CERT;
  if (FUseStrongCryptoAlgorithms) C.dwFlags |= SCH_USE_STRONG_CRYPTO;
  C.grbitEnabledProtocols = EnabledProtocols(FTLSFlags, AServer);
  C.EnableTls13 = FTLSFlags.Contains(tfUseTLS13);
  return C;
}

bool TkrTlsSspi::AcquireCredentials(TkrCertificateList& AList, bool AForce, std::uint32_t ACredentialUse,
                                    TkrTlsCredentialData& ACred) {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (!FCredentials.IsEmpty()) T->FreeCredentialsHandle(FCredentials);
  if (!AForce && AList.Count() == 0) return false;
  ACred.paCred.clear();
  for (int I = 0; I < AList.Count(); ++I) ACred.paCred.push_back(AList.Items(I));
  FStatus = T->AcquireCredentialsHandleA(PackageName(), ACredentialUse, &ACred, FCredentials);
  ACred.paCred.clear();
  if (FStatus < 0) RaiseSspiError(FStatus, -4);
  return true;
}

const TkrSecPkgContext_StreamSizes& TkrTlsSspi::GetStreamSizes() {
  if (FStreamSizes.cbHeader == 0) {
    TkrSecStatus S =
        GetFunctionTable()->QueryContextAttributesA(FContext, SECPKG_ATTR_STREAM_SIZES, &FStreamSizes);
    if (S != 0) {
      FStreamSizes = TkrSecPkgContext_StreamSizes();
      CheckSspiStatus(S, -6);
      RaiseSspiError(S, -6);
    }
  }
  return FStreamSizes;
}

bool TkrTlsSspi::HandshakeComplete() const {
  if (FContext.IsEmpty()) return false;
  bool Complete = false;
  auto& Ctx = const_cast<TkrCtxtHandle&>(FContext);
  const_cast<TkrTlsSspi*>(this)->GetFunctionTable()->QueryContextAttributesA(Ctx, KR_ATTR_HANDSHAKE_COMPLETE,
                                                                             &Complete);
  return Complete;
}

int TkrTlsSspi::PendingInput() {
  if (FContext.IsEmpty()) return 0;
  std::uint32_t N = 0;
  GetFunctionTable()->QueryContextAttributesA(FContext, KR_ATTR_PENDING_INPUT, &N);
  return static_cast<int>(N);
}

void TkrTlsSspi::FetchPeerCertificate() {
  FCertificate.reset();
  X509* Peer = nullptr;
  TkrSecStatus S =
      GetFunctionTable()->QueryContextAttributesA(FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &Peer);
  if (S != 0 || !Peer) return;
  FCertificate = std::make_unique<TkrCertificate>(Peer);
  X509_free(Peer);
}

TkrTlsState TkrTlsSspi::Encrypt(TkrStream& AInput, TkrMemoryStream& AOutput, int ACount) {
  std::int64_t OutPos = AOutput.Position();
  const TkrSecPkgContext_StreamSizes& Sizes = GetStreamSizes();
  TkrSecurityFunctionTable* T = GetFunctionTable();
  AOutput.Seek(0, soEnd);
  // One description serves every record of the call (and the next calls).
  TkrSecBufferDesc& Msg = FEncryptBuffers;
  Msg.resize(4);
  int Done = 0;
  while (Done < ACount) {
    int N = std::min<int>(ACount - Done, static_cast<int>(Sizes.cbMaximumMessage));
    Msg[0].BufferType = SECBUFFER_STREAM_HEADER;
    Msg[1].BufferType = SECBUFFER_DATA;
    Msg[2].BufferType = SECBUFFER_STREAM_TRAILER;
    Msg[3].BufferType = SECBUFFER_EMPTY;
    Msg[1].Data.resize(static_cast<std::size_t>(N));
    std::int64_t Got = AInput.Read(Msg[1].Data.data(), N);
    if (Got <= 0) break;
    N = static_cast<int>(Got);
    Msg[1].Data.resize(static_cast<std::size_t>(N));
    FStatus = T->EncryptMessage(FContext, 0, Msg, 0);
    CheckSspiStatus(FStatus);
    for (int I = 0; I < 3; ++I)
      if (!Msg[I].Data.empty())
        AOutput.WriteBuffer(Msg[I].Data.data(), static_cast<std::int64_t>(Msg[I].Data.size()));
    Done += N;
  }
  if (AInput.Position() >= Done) AInput.Seek(-Done, soCurrent);
  AOutput.SetPosition(OutPos);
  return tlsOk;
}

TkrTlsState TkrTlsSspi::Decrypt(TkrMemoryStream& AInput, TkrStream& AOutput, TkrMemoryStream& AExtra) {
  TkrByteArray Rest = Remaining(AInput);
  TkrSecurityFunctionTable* T = GetFunctionTable();
  bool Decrypted = false;
  for (;;) {
    if (Rest.size() <= 5 && PendingInput() == 0) {
      if (Decrypted) {
        WriteStream(AExtra, Rest);
        return tlsPartialData;
      }
      return tlsIncompleteMessage;
    }
    TkrSecBufferDesc Msg(4);
    Msg[0].BufferType = SECBUFFER_DATA;
    Msg[0].Data = Rest;
    FStatus = T->DecryptMessage(FContext, Msg, 0, nullptr);
    TkrTlsState S = CheckSspiStatus(FStatus);
    bool More = false;
    for (auto& B : Msg) {
      if (B.BufferType == SECBUFFER_DATA) {
        if (S == tlsIncompleteMessage || S == tlsContextExpired) {
          WriteStream(AExtra, B.Data);
          if (S == tlsIncompleteMessage) return Decrypted ? tlsPartialData : tlsIncompleteMessage;
        } else {
          if (!B.Data.empty()) AOutput.WriteBuffer(B.Data.data(), static_cast<std::int64_t>(B.Data.size()));
          Decrypted = true;
        }
      } else if (B.BufferType == SECBUFFER_MISSING) {
        WriteStream(AExtra, Rest);
        return Decrypted ? tlsPartialData : tlsIncompleteMessage;
      } else if (B.BufferType == SECBUFFER_EXTRA) {
        Rest = B.Data;
        More = true;
      }
    }
    if (S == tlsContextExpired || !More) return S;
  }
}

TkrTlsState TkrTlsSspi::ShutdownContext(TkrMemoryStream& AOutput) {
  FFirstCall = true;
  FVerified = false;
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (FContext.IsEmpty()) {
    FreeHandles();
    return tlsOk;
  }
  TkrTlsState Result = tlsOk;
  try {
    TkrSecBufferDesc Control(1);
    Control[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Value = SCHANNEL_SHUTDOWN;
    Control[0].Data.resize(4);
    std::memcpy(Control[0].Data.data(), &Value, 4);
    CheckSspiStatus(T->ApplyControlToken(FContext, Control));
    TkrSecBufferDesc Out(1);
    Out[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Attr = 0;
    TkrSecStatus S = T->InitializeSecurityContextA(&FCredentials, FContext, std::string(), KR_ISC_REQ_FLAGS,
                                                   nullptr, &Out, Attr);
    CheckSspiStatus(S);
    if (!Out[0].Data.empty()) {
      WriteStream(AOutput, Out[0].Data);
      Result = tlsCompleteNeeded;
    }
  } catch (...) {
    T->FreeContextBuffer(nullptr);
    FreeHandles();
    throw;
  }
  T->FreeContextBuffer(nullptr);
  FreeHandles();
  return Result;
}

// ---------------------------------------------------------------------------------------------

TkrTlsClientSspi::TkrTlsClientSspi() : FTargetName(DefaultTlsTargetName()) {}

TkrTlsState TkrTlsClientSspi::Shutdown(TkrMemoryStream& AOutput) {
  return ShutdownContext(AOutput);
}

TkrTlsState TkrTlsClientSspi::Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                        bool ACertificateAsked) {
  TkrTlsCredentialData Cred = BuildCredentials(false);
  if (FStatus == SEC_I_INCOMPLETE_CREDENTIALS &&
      !AcquireCredentials(AExtraCerts, ACertificateAsked, SECPKG_CRED_OUTBOUND, Cred))
    return tlsNeedCertificate;
  FStatus = SEC_I_CONTINUE_NEEDED;
  TkrSecurityFunctionTable* T = GetFunctionTable();
  TkrTlsState Result;
  if (FFirstCall) {
    FFirstCall = false;
    FVerified = false;
    FreeHandles();
    TkrSecStatus S = T->AcquireCredentialsHandleA(PackageName(), SECPKG_CRED_OUTBOUND, &Cred, FCredentials);
    if (S < 0) {
      FStatus = S;
      RaiseSspiError(S, -4);
    }
    TkrSecBufferDesc Out(1);
    Out[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Attr = 0;
    FStatus = T->InitializeSecurityContextA(&FCredentials, FContext, FTargetName, KR_ISC_REQ_FLAGS, nullptr,
                                            &Out, Attr);
    CheckSspiStatus(FStatus);
    WriteStream(AData, Out[0].Data);
    T->FreeContextBuffer(nullptr);
    Result = tlsSendToken;
  } else {
    Result = ContinueHandshake(AData, AExtraCerts, ACertificateAsked);
  }
  if ((Result == tlsOk || Result == tlsExtraData || (Result == tlsSendToken && FStatus == SEC_E_OK)) &&
      !FVerified)
    FVerified = VerifyServer();
  return Result;
}

TkrTlsState TkrTlsClientSspi::ContinueHandshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                                bool ACertificateAsked) {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  bool Noted = false;
  while (FStatus == SEC_I_CONTINUE_NEEDED || FStatus == SEC_E_INCOMPLETE_MESSAGE ||
         FStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
    TkrByteArray Input = Remaining(AData);
    if (Input.empty() || FStatus == SEC_E_INCOMPLETE_MESSAGE) {
      if (Noted) return tlsIncompleteToken;
      Noted = true;
    }
    TkrSecBufferDesc In(2), Out(2);
    In[0].BufferType = SECBUFFER_TOKEN;
    In[0].Data = std::move(Input);
    Out[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Attr = 0;
    FStatus = T->InitializeSecurityContextA(&FCredentials, FContext, FTargetName, KR_ISC_REQ_FLAGS, &In, &Out,
                                            Attr);
    bool Failed = FStatus < 0 && FStatus != SEC_E_INCOMPLETE_MESSAGE;
    if ((FStatus == SEC_E_OK || FStatus == SEC_I_CONTINUE_NEEDED ||
         (Failed && (Attr & ISC_RET_EXTENDED_ERROR))) &&
        !Out[0].Data.empty()) {
      if (Failed) {
        // The alert for the peer is dropped: the failure itself must reach the caller.
        T->FreeContextBuffer(nullptr);
        CheckSspiStatus(FStatus);
      }
      WriteStream(AData, Out[0].Data);
      T->FreeContextBuffer(nullptr);
      return tlsSendToken;
    }
    T->FreeContextBuffer(nullptr);
    if (FStatus == SEC_E_INCOMPLETE_MESSAGE) return tlsIncompleteToken;
    if (FStatus == SEC_E_OK) {
      if (In[1].BufferType == SECBUFFER_EXTRA) {
        AData.SetPosition(AData.Size() - static_cast<std::int64_t>(In[1].Data.size()));
        return tlsExtraData;
      }
      AData.SetPosition(AData.Size());
      return tlsOk;
    }
    if (FStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
      TkrTlsCredentialData Cred = BuildCredentials(false);
      if (!AcquireCredentials(AExtraCerts, ACertificateAsked, SECPKG_CRED_OUTBOUND, Cred)) {
        FStatus = SEC_I_INCOMPLETE_CREDENTIALS;
        return tlsNeedCertificate;
      }
      FStatus = SEC_I_INCOMPLETE_CREDENTIALS;
      Noted = false;
      continue;
    }
    CheckSspiStatus(FStatus);
    if (In[1].BufferType == SECBUFFER_EXTRA)
      WriteStream(AData, In[1].Data);
    else
      AData.Clear();
  }
  return tlsOk;
}

bool TkrTlsClientSspi::VerifyServer() {
  FCertificate.reset();
  FStatusText.clear();
  TkrSecurityFunctionTable* T = GetFunctionTable();
  X509* Peer = nullptr;
  TkrSecStatus S = T->QueryContextAttributesA(FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &Peer);
  if (S != 0 || !Peer) {
    SetSspiStatusText(S ? S : SEC_E_CERT_UNKNOWN, "The server sent no certificate");
    RaiseSspiError(S ? S : SEC_E_CERT_UNKNOWN, -11);
  }
  FCertificate = std::make_unique<TkrCertificate>(Peer);
  STACK_OF(X509)* Chain = nullptr;
  T->QueryContextAttributesA(FContext, KR_ATTR_PEER_CHAIN, &Chain);

  X509_STORE* Store = X509_STORE_new();
  X509_STORE_CTX* Ctx = X509_STORE_CTX_new();
  TVerifyErrors Errors;
  int Ok = -1;
  if (Store && Ctx && X509_STORE_set_default_paths(Store) == 1 &&
      X509_STORE_CTX_init(Ctx, Store, Peer, Chain) == 1) {
    X509_VERIFY_PARAM* Param = X509_STORE_CTX_get0_param(Ctx);
    std::uint32_t Chained = ChainFlags(FCertChainFlags);
    if (Chained & CERT_CHAIN_REVOCATION_CHECK_END_CERT)
      X509_VERIFY_PARAM_set_flags(Param, X509_V_FLAG_CRL_CHECK);
    else if (Chained & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT))
      X509_VERIFY_PARAM_set_flags(Param, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_CTX_set_purpose(Ctx, X509_PURPOSE_SSL_SERVER);
    unsigned char IpBuf[16];
    int NameSet;
    if (inet_pton(AF_INET, FTargetName.c_str(), IpBuf) == 1 ||
        inet_pton(AF_INET6, FTargetName.c_str(), IpBuf) == 1)
      NameSet = X509_VERIFY_PARAM_set1_ip_asc(Param, FTargetName.c_str());
    else
      NameSet = X509_VERIFY_PARAM_set1_host(Param, FTargetName.c_str(), FTargetName.size());
    // A name OpenSSL refuses (an embedded NUL) would leave no name to check: count it as a mismatch.
    if (NameSet != 1) Errors.Codes.push_back(X509_V_ERR_HOSTNAME_MISMATCH);
    X509_STORE_CTX_set_app_data(Ctx, &Errors);
    X509_STORE_CTX_set_verify_cb(Ctx, CollectVerifyError);
    Ok = X509_verify_cert(Ctx);
  }
  X509_STORE_CTX_free(Ctx);
  X509_STORE_free(Store);
  X509_free(Peer);
  if (Ok < 0) {
    SetSspiStatusText(TRUST_E_FAIL, OpenSslErrorText());
    RaiseSspiError(TRUST_E_FAIL, -11);
  }
  ERR_clear_error();

  std::uint32_t Checks = PolicyChecks(FCertificateFlags);
  bool IgnoreChain = PolicyFlags(FCertificateFlags) == 0xFFFF;
  auto Ignored = [&](TkrSecStatus AStatus) {
    switch (AStatus) {
      case CERT_E_CN_NO_MATCH:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) != 0;
      case CERT_E_EXPIRED:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_CERT_DATE_INVALID) != 0;
      case CERT_E_UNTRUSTEDROOT:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_UNKNOWN_CA) != 0;
      case CRYPT_E_REVOKED:
      case CRYPT_E_REVOCATION_OFFLINE:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_REVOCATION) != 0;
      case CERT_E_WRONG_USAGE:
        return IgnoreChain || (Checks & SECURITY_FLAG_IGNORE_WRONG_USAGE) != 0;
      default:
        return IgnoreChain;
    }
  };
  // The chain's own faults come before the name, as the SSL policy reports them.
  const TkrSecStatus Order[] = {CERT_E_UNTRUSTEDROOT,       CERT_E_EXPIRED,     CRYPT_E_REVOKED,
                                CRYPT_E_REVOCATION_OFFLINE, CERT_E_WRONG_USAGE, TRUST_E_FAIL,
                                CERT_E_CN_NO_MATCH};
  FStatus = 0;
  for (TkrSecStatus Candidate : Order) {
    if (Ignored(Candidate)) continue;
    for (int Code : Errors.Codes)
      if (StatusOfVerifyError(Code) == Candidate) {
        FStatus = Candidate;
        FStatusText = X509_verify_cert_error_string(Code);
        break;
      }
    if (FStatus) break;
  }
  if (FStatus) SetSspiStatusText(FStatus, FStatusText);
  return FStatus == 0;
}

// ---------------------------------------------------------------------------------------------

TkrTlsState TkrTlsServerSspi::Shutdown(TkrMemoryStream& AOutput) {
  FClientCertificateFetched = false;
  return ShutdownContext(AOutput);
}

TkrTlsState TkrTlsServerSspi::Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                        bool ACertificateAsked) {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (FFirstCall) {
    if (AExtraCerts.Count() == 0 && !ACertificateAsked) return tlsNeedCertificate;
    FVerified = false;
    FreeHandles();
    TkrTlsCredentialData Cred = BuildCredentials(true);
    if (!AcquireCredentials(AExtraCerts, true, SECPKG_CRED_INBOUND, Cred)) return tlsNeedCertificate;
    FFirstCall = false;
  }
  TkrSecBufferDesc In(2), Out(1);
  In[0].BufferType = SECBUFFER_TOKEN;
  AData.SetPosition(0);
  In[0].Data = Remaining(AData);
  Out[0].BufferType = SECBUFFER_TOKEN;
  std::uint32_t Req = KR_ASC_REQ_FLAGS | (FRequestClientCertificate ? ASC_REQ_MUTUAL_AUTH : 0);
  std::uint32_t Attr = 0;
  FStatus = T->AcceptSecurityContext(&FCredentials, FContext, &In, Req, &Out, Attr);
  if (FStatus == SEC_E_INCOMPLETE_MESSAGE) return tlsIncompleteToken;
  if (FStatus == SEC_I_COMPLETE_NEEDED || FStatus == SEC_I_COMPLETE_AND_CONTINUE) {
    TkrSecStatus S = T->CompleteAuthToken(FContext, &Out);
    if (S != 0) RaiseSspiError(S);
    FStatus = FStatus == SEC_I_COMPLETE_NEEDED ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }
  CheckSspiStatus(FStatus);
  WriteStream(AData, Out[0].Data);
  T->FreeContextBuffer(nullptr);
  if (FStatus == SEC_I_CONTINUE_NEEDED) return tlsSendToken;
  FVerified = true;
  if (FRequestClientCertificate && !FClientCertificateFetched) {
    FetchPeerCertificate();
    FClientCertificateFetched = true;
  }
  return tlsOk;
}
