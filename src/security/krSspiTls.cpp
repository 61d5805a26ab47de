// SPDX-License-Identifier: MIT
#include "security/krSspiTls.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "platform/krCommon.h"
#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// Drives TLS for client and server through the function table of a security package: handshake
// tokens, encryption, decryption and shutdown. Handshake replaces the peer's bytes in a memory
// stream with the next token, and the returned state tells the caller whether to send, read more
// or supply a certificate. FStatus, FFirstCall and the context and credential handles carry the
// exchange from call to call. Encrypt and Decrypt then work on the same context, and
// ShutdownContext makes the closing token, frees the handles and prepares the object for a new
// handshake.
const char* const KnownPackages[] = {"OpenSSL"};

// Replaces the whole content and rewinds, so the receiver reads from the first byte. An empty
// array leaves an empty stream.
void WriteStream(TkrMemoryStream& AStream, const TkrByteArray& ABytes) {
  AStream.Clear();
  if (!ABytes.empty()) AStream.WriteBuffer(ABytes.data(), static_cast<std::int64_t>(ABytes.size()));
  AStream.SetPosition(0);
}

// Copies the bytes from the position to the end and puts the position back, so a caller that finds
// the message incomplete still has its input unread. A position past the end gives an empty array.
TkrByteArray Remaining(TkrStream& AStream) {
  std::int64_t Pos = AStream.Position();
  std::int64_t Size = AStream.Size();
  TkrByteArray B(static_cast<std::size_t>(std::max<std::int64_t>(0, Size - Pos)));
  if (!B.empty()) AStream.ReadBuffer(B.data(), static_cast<std::int64_t>(B.size()));
  AStream.SetPosition(Pos);
  return B;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

TkrTlsState CheckSspiStatus(int AStatus) {
  // The status doubles as the alternative code when the caller has none of its own.
  return CheckSspiStatus(AStatus, AStatus);
}

// Only the listed statuses become a state; any other one raises. SEC_I_INCOMPLETE_CREDENTIALS and
// SEC_I_COMPLETE_AND_CONTINUE are not listed, so the handshake methods must deal with them before
// they call this.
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

// Gives direct access to the unread bytes of the two stream types that keep their data in memory.
// For other streams the result is null, and Encrypt then reads into a buffer of its own. The
// pointer is into the stream's own storage, so the stream must not be changed while it is in use.
const std::uint8_t* KrStreamMemory(TkrStream& AStream) {
  const std::uint8_t* Base = nullptr;
  if (auto* M = dynamic_cast<TkrMemoryStream*>(&AStream))
    Base = M->Memory();
  else if (auto* S = dynamic_cast<TkrStringStream*>(&AStream))
    Base = reinterpret_cast<const std::uint8_t*>(S->DataString().data());
  return Base ? Base + AStream.Position() : nullptr;
}

std::string DefaultTlsTargetName() {
  return Format("%.10g", Now());
}

TkrTlsSspi::TkrTlsSspi() {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  std::vector<TkrSecPkgInfo> Packages;
  TkrSecStatus S = T->EnumerateSecurityPackagesA(Packages);
  // Only negative statuses are failures here; positive ones are informational and let the search
  // go on.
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
  // A setting that holds nothing but blanks counts as not set and falls back to the package found
  // by the constructor.
  std::string Name = Trim(FSettings.SecurityPackage);
  return Name.empty() ? KnownPackages[FPackageIndex] : FSettings.SecurityPackage;
}

void TkrTlsSspi::FreeHandles() {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  // The context is deleted before the credentials it was created with.
  if (!FContext.IsEmpty()) T->DeleteSecurityContext(FContext);
  if (!FCredentials.IsEmpty()) T->FreeCredentialsHandle(FCredentials);
  // The sizes belong to the deleted context. A zero cbHeader makes GetStreamSizes ask again for
  // the next one.
  FStreamSizes = TkrSecPkgContext_StreamSizes();
}

// Builds the protocol mask from the client or the server bits. tfUseTLS13 has no bit here:
// BuildCredentials passes it on separately as EnableTls13.
std::uint32_t TkrTlsSspi::EnabledProtocols(TkrTlsFlags ATLSFlags, bool AServer) {
  std::uint32_t B = 0;
  // SSL 2 is left out as soon as TLS 1.2 is wanted: tfUseSSL2 with tfUseTLS12 gives just the TLS
  // 1.2 bit.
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
  // The three revocation scopes exclude each other and the first match wins: rfCheckEndOnly
  // together with rfCheckAll checks the end certificate only. The flags after them are independent
  // and add up.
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

// Each option sets its own ignore bit, so an empty set gives 0 and asks for no check to be
// skipped.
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
  // Manual validation leaves the judgement of the server's certificate to this code, which is why
  // the client handshake calls VerifyServer. Without default credentials the package does not pick
  // a client certificate by itself; the handshake then stops with SEC_I_INCOMPLETE_CREDENTIALS and
  // the caller can choose one.
  C.dwFlags = AServer ? 0 : (SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS);
  if (FSettings.SendRootCertificate) C.dwFlags |= SCH_SEND_ROOT_CERT;
  if (FSettings.UseStrongCryptoAlgorithms) C.dwFlags |= SCH_USE_STRONG_CRYPTO;
  C.grbitEnabledProtocols = EnabledProtocols(FSettings.TLSFlags, AServer);
  C.EnableTls13 = FSettings.TLSFlags.Contains(tfUseTLS13);
  if (!AServer) {
    C.SecurityLevel = FSettings.CertificateSecurityLevel;
    // An OCSP answer is requested as soon as one of the three revocation scopes is set. Cache and
    // timeout flags alone do not ask for it.
    C.RequestOcspStatus = (ChainFlags(FSettings.CertChainFlags) &
                           (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                            CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
  }
  return C;
}

// Replaces the credentials with ones that carry the certificates of AList. An empty list returns
// false, meaning that a certificate is needed, unless AForce is set: then credentials without a
// certificate are acquired. FStatus changes only when the package is really called.
bool TkrTlsSspi::AcquireCredentials(TkrCertificateList& AList, bool AForce, std::uint32_t ACredentialUse,
                                    TkrTlsCredentialData& ACred) {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (!FCredentials.IsEmpty()) T->FreeCredentialsHandle(FCredentials);
  if (!AForce && AList.Count() == 0) return false;
  ACred.paCred.clear();
  for (int I = 0; I < AList.Count(); ++I) ACred.paCred.push_back(AList.Items(I));
  FStatus = T->AcquireCredentialsHandleA(PackageName(), ACredentialUse, &ACred, FCredentials);
  // The list entries are lent for the call only, so ACred does not refer to them afterwards.
  ACred.paCred.clear();
  if (FStatus < 0) RaiseSspiError(FStatus, -4);
  return true;
}

const TkrSecPkgContext_StreamSizes& TkrTlsSspi::GetStreamSizes() {
  // A zero header size means not queried yet; after a successful query the stored sizes are reused
  // until FreeHandles clears them.
  if (FStreamSizes.cbHeader == 0) {
    TkrSecStatus S =
        GetFunctionTable()->QueryContextAttributesA(FContext, SECPKG_ATTR_STREAM_SIZES, &FStreamSizes);
    if (S != 0) {
      FStreamSizes = TkrSecPkgContext_StreamSizes();
      CheckSspiStatus(S, -6);
      // CheckSspiStatus returns normally for statuses it maps to a state. Without sizes no record
      // can be built, so these raise as well.
      RaiseSspiError(S, -6);
    }
  }
  return FStreamSizes;
}

bool TkrTlsSspi::HandshakeComplete() const {
  if (FContext.IsEmpty()) return false;
  // The query's status is not looked at: if the package does not set the value, the answer stays
  // false.
  bool Complete = false;
  auto& Ctx = const_cast<TkrCtxtHandle&>(FContext);
  const_cast<TkrTlsSspi*>(this)->GetFunctionTable()->QueryContextAttributesA(Ctx, KR_ATTR_HANDSHAKE_COMPLETE,
                                                                             &Complete);
  return Complete;
}

TkrSecPkgContext_ConnectionInfo TkrTlsSspi::ConnectionInfo() {
  TkrSecPkgContext_ConnectionInfo Info;
  if (!FContext.IsEmpty() &&
      GetFunctionTable()->QueryContextAttributesA(FContext, SECPKG_ATTR_CONNECTION_INFO, &Info) != 0)
    Info = TkrSecPkgContext_ConnectionInfo();
  return Info;
}

int TkrTlsSspi::PendingInput() {
  if (FContext.IsEmpty()) return 0;
  std::uint32_t N = 0;
  GetFunctionTable()->QueryContextAttributesA(FContext, KR_ATTR_PENDING_INPUT, &N);
  return static_cast<int>(N);
}

void TkrTlsSspi::FetchPeerCertificate() {
  // Dropped first, so that a failed query cannot leave the certificate of an earlier connection in
  // place.
  FCertificate.reset();
  X509* Raw = nullptr;
  const TkrSecStatus S =
      GetFunctionTable()->QueryContextAttributesA(FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &Raw);
  const TkrX509Ptr Peer(Raw);
  if (S != 0 || !Peer) return;
  FCertificate = std::make_unique<TkrCertificate>(Peer.get());
}

// Appends the records at the end of AOutput and puts its position back, so unsent data before them
// stays next in line. The input position is the same after the call whether or not the stream
// gives direct access to its memory.
TkrTlsState TkrTlsSspi::Encrypt(TkrStream& AInput, TkrMemoryStream& AOutput, int ACount) {
  const std::int64_t OutPos = AOutput.Position();
  AOutput.Seek(0, soEnd);
  struct TAppend : TkrSecOutputSink {
    TkrMemoryStream& Output;
    explicit TAppend(TkrMemoryStream& AOutput) : Output(AOutput) {}
    void Put(const std::uint8_t* AData, std::size_t ASize) override {
      Output.WriteBuffer(AData, static_cast<std::int64_t>(ASize));
    }
  } Sink(AOutput);
  const std::int64_t Left = std::max<std::int64_t>(0, AInput.Size() - AInput.Position());
  // Clamps the count to what the stream still holds: size 50, position 20 and ACount 100 give 30
  // bytes. A negative ACount gives 0.
  const std::size_t Count = static_cast<std::size_t>(std::min<std::int64_t>(std::max(ACount, 0), Left));
  if (const std::uint8_t* Direct = KrStreamMemory(AInput)) {
    Encrypt(Direct, Count, Sink);
  } else {
    TkrByteArray Plain(Count);
    if (Count) AInput.ReadBuffer(Plain.data(), static_cast<std::int64_t>(Count));
    AInput.Seek(-static_cast<std::int64_t>(Count), soCurrent);  // the caller advances the input
    Encrypt(Plain.data(), Count, Sink);
  }
  AOutput.SetPosition(OutPos);
  return tlsOk;
}

void TkrTlsSspi::Encrypt(const std::uint8_t* AData, std::size_t ACount, TkrSecOutputSink& ASink) {
  // The sink runs inside the provider: a failure there is kept and raised once the provider returned.
  struct TGuard : TkrSecOutputSink {
    TkrSecOutputSink& Inner;
    std::exception_ptr Failure;
    explicit TGuard(TkrSecOutputSink& AInner) : Inner(AInner) {}
    // After the first failure further data is ignored, because the output already has a gap. The
    // exception must not pass through the provider's own frames.
    void Put(const std::uint8_t* AData, std::size_t ASize) override {
      if (Failure) return;
      try {
        Inner.Put(AData, ASize);
      } catch (...) {
        Failure = std::current_exception();
      }
    }
  } Guard(ASink);
  // Sets the most plaintext one record may take. With a maximum of 16384, a call for 40000 bytes
  // makes records of 16384, 16384 and 7232.
  const std::size_t Record = GetStreamSizes().cbMaximumMessage;
  TkrSecurityFunctionTable* T = GetFunctionTable();
  // One description serves every record of the call (and the next calls).
  TkrSecBufferDesc& Msg = FEncryptBuffers;
  Msg.resize(4);
  TkrScopeGuard Forget([&Msg] {  // the caller's memory and the guard are not kept past the call
    Msg[1].pvBuffer = nullptr;
    Msg[1].cbBuffer = 0;
    Msg[3].Sink = nullptr;
  });
  for (std::size_t Done = 0; Done < ACount;) {
    const std::size_t N = std::min(ACount - Done, Record);
    Msg[0].BufferType = SECBUFFER_STREAM_HEADER;
    Msg[1].BufferType = SECBUFFER_DATA;
    // The plaintext is not copied: the buffer points into the caller's memory, which must stay
    // unchanged until EncryptMessage returns.
    Msg[1].pvBuffer = AData + Done;
    Msg[1].cbBuffer = N;
    Msg[2].BufferType = SECBUFFER_STREAM_TRAILER;
    Msg[3].BufferType = KR_SECBUFFER_OUTPUT_SINK;
    Msg[3].Sink = &Guard;
    FStatus = T->EncryptMessage(FContext, 0, Msg, 0);
    // The status is checked before the kept exception, so when both report a failure the package's
    // error is the one raised.
    CheckSspiStatus(FStatus);
    if (Guard.Failure) std::rethrow_exception(Guard.Failure);
    // A package that does not take a sink hands the records back in the buffers.
    for (int I = 0; I < 3; ++I)
      if (!Msg[I].Data.empty()) ASink.Put(Msg[I].Data.data(), Msg[I].Data.size());
    Done += N;
  }
}

// Decrypts record after record until the input is used up. Suppose the package takes one record
// per call and the input holds records of 100 and 60 bytes plus 3 more bytes: the rounds start
// with 163, 63 and 3 bytes, and the last one stops with tlsPartialData and the 3 bytes in AExtra.
// tlsIncompleteMessage means that nothing was decrypted and more input is needed.
TkrTlsState TkrTlsSspi::Decrypt(TkrMemoryStream& AInput, TkrStream& AOutput, TkrMemoryStream& AExtra) {
  TkrByteArray Rest = Remaining(AInput);
  TkrSecurityFunctionTable* T = GetFunctionTable();
  bool Decrypted = false;
  for (;;) {
    // A TLS record header has 5 bytes, so a rest this short cannot hold a record with content. The
    // package is still called if it has input pending from before.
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
        // Here the data buffer is not plaintext, so it goes to AExtra and never to AOutput.
        if (S == tlsIncompleteMessage || S == tlsContextExpired) {
          WriteStream(AExtra, B.Data);
          if (S == tlsIncompleteMessage) return Decrypted ? tlsPartialData : tlsIncompleteMessage;
        } else {
          if (!B.Data.empty()) AOutput.WriteBuffer(B.Data.data(), static_cast<std::int64_t>(B.Data.size()));
          Decrypted = true;
        }
      } else if (B.BufferType == SECBUFFER_MISSING) {
        // The record is cut off: all of Rest is kept, so that the caller can add the missing bytes
        // and try again.
        WriteStream(AExtra, Rest);
        return Decrypted ? tlsPartialData : tlsIncompleteMessage;
      } else if (B.BufferType == SECBUFFER_EXTRA) {
        // These bytes follow the record just handled and become the input of the next round.
        Rest = B.Data;
        More = true;
      }
    }
    // After the peer has closed the context nothing more is decrypted, even if bytes follow.
    if (S == tlsContextExpired || !More) return S;
  }
}

// Closes the connection for client and server alike. tlsCompleteNeeded tells the caller that
// AOutput holds a closing token to send; tlsOk means there is nothing to send. Without a context
// AOutput is left untouched.
TkrTlsState TkrTlsSspi::ShutdownContext(TkrMemoryStream& AOutput) {
  // Makes the next Handshake start over with new credentials and a new context.
  FFirstCall = true;
  FVerified = false;
  TkrSecurityFunctionTable* T = GetFunctionTable();
  if (FContext.IsEmpty()) {
    FreeHandles();
    return tlsOk;
  }
  TkrTlsState Result = tlsOk;
  // The handles go in every case, also when the closing token cannot be made.
  TkrScopeGuard Release([&] {
    T->FreeContextBuffer(nullptr);
    FreeHandles();
  });
  {
    TkrSecBufferDesc Control(1);
    Control[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Value = SCHANNEL_SHUTDOWN;
    Control[0].Data.resize(4);
    std::memcpy(Control[0].Data.data(), &Value, 4);
    // The shutdown request has to be applied first; the following InitializeSecurityContextA call
    // then produces the closing token instead of a handshake token.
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
  }
  return Result;
}

// ---------------------------------------------------------------------------------------------

TkrTlsClientSspi::TkrTlsClientSspi() {
  FSettings.TargetName = DefaultTlsTargetName();
}

TkrTlsState TkrTlsClientSspi::Shutdown(TkrMemoryStream& AOutput) {
  return ShutdownContext(AOutput);
}

TkrTlsState TkrTlsClientSspi::Handshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                        bool ACertificateAsked) {
  TkrTlsCredentialData Cred = BuildCredentials(false);
  // The status is left over from a call that returned tlsNeedCertificate. The handshake resumes
  // once the caller brings certificates, or sets ACertificateAsked to go on without one.
  if (FStatus == SEC_I_INCOMPLETE_CREDENTIALS &&
      !AcquireCredentials(AExtraCerts, ACertificateAsked, SECPKG_CRED_OUTBOUND, Cred))
    return tlsNeedCertificate;
  // Lets the loop in ContinueHandshake run; a final status from an earlier call would end it at
  // once.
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
    FStatus = T->InitializeSecurityContextA(&FCredentials, FContext, FSettings.TargetName, KR_ISC_REQ_FLAGS,
                                            nullptr, &Out, Attr);
    CheckSspiStatus(FStatus);
    WriteStream(AData, Out[0].Data);
    T->FreeContextBuffer(nullptr);
    Result = tlsSendToken;
  } else {
    Result = ContinueHandshake(AData, AExtraCerts, ACertificateAsked);
  }
  // The handshake can finish with a last token still to send, which shows as tlsSendToken with
  // SEC_E_OK. The server is verified in that case too, before the caller gets the result, and
  // FVerified keeps it from being repeated.
  if ((Result == tlsOk || Result == tlsExtraData || (Result == tlsSendToken && FStatus == SEC_E_OK)) &&
      !FVerified)
    FVerified = VerifyServer();
  return Result;
}

// Feeds the peer's bytes to the package until there is a token to send, more input is needed or
// the handshake is done. A token to send overwrites AData, so the caller must send it before
// reading the next answer into the stream.
TkrTlsState TkrTlsClientSspi::ContinueHandshake(TkrMemoryStream& AData, TkrCertificateList& AExtraCerts,
                                                bool ACertificateAsked) {
  TkrSecurityFunctionTable* T = GetFunctionTable();
  bool Noted = false;
  while (FStatus == SEC_I_CONTINUE_NEEDED || FStatus == SEC_E_INCOMPLETE_MESSAGE ||
         FStatus == SEC_I_INCOMPLETE_CREDENTIALS) {
    TkrByteArray Input = Remaining(AData);
    if (Input.empty() || FStatus == SEC_E_INCOMPLETE_MESSAGE) {
      // One round without input is allowed, as the package may go on by itself; the second one
      // returns, otherwise the loop would spin without new data.
      if (Noted) return tlsIncompleteToken;
      Noted = true;
    }
    TkrSecBufferDesc In(2), Out(2);
    In[0].BufferType = SECBUFFER_TOKEN;
    In[0].Data = std::move(Input);
    Out[0].BufferType = SECBUFFER_TOKEN;
    std::uint32_t Attr = 0;
    FStatus = T->InitializeSecurityContextA(&FCredentials, FContext, FSettings.TargetName, KR_ISC_REQ_FLAGS,
                                            &In, &Out, Attr);
    // An incomplete message is negative too, but it only asks for more bytes.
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
        // The surplus bytes are the end of the input and already belong to the data after the
        // handshake. With 500 bytes in AData and 120 left over, the position becomes 380 and the
        // caller reads on from there.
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
      // AcquireCredentials has overwritten FStatus with its own success, which would end the loop.
      // With the status put back, the same input is offered again under the new credentials.
      FStatus = SEC_I_INCOMPLETE_CREDENTIALS;
      Noted = false;
      continue;
    }
    CheckSspiStatus(FStatus);
    // No token came out, but the package wants to go on: unused bytes become the next input.
    // Clearing AData otherwise keeps consumed bytes from being offered twice.
    if (In[1].BufferType == SECBUFFER_EXTRA)
      WriteStream(AData, In[1].Data);
    else
      AData.Clear();
  }
  return tlsOk;
}

// ---------------------------------------------------------------------------------------------

TkrTlsState TkrTlsServerSspi::Shutdown(TkrMemoryStream& AOutput) {
  // The next connection may come from another client, so its certificate has to be fetched anew.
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
    // Cleared only once credentials exist, so a call that ended with tlsNeedCertificate begins
    // here again.
    FFirstCall = false;
  }
  TkrSecBufferDesc In(2), Out(1);
  In[0].BufferType = SECBUFFER_TOKEN;
  // The token is always taken from the start of AData. While the message is incomplete the stream
  // keeps its content, so the caller can append the missing bytes and call again.
  AData.SetPosition(0);
  In[0].Data = Remaining(AData);
  Out[0].BufferType = SECBUFFER_TOKEN;
  std::uint32_t Req = KR_ASC_REQ_FLAGS | (FSettings.RequestClientCertificate ? ASC_REQ_MUTUAL_AUTH : 0);
  std::uint32_t Attr = 0;
  FStatus = T->AcceptSecurityContext(&FCredentials, FContext, &In, Req, &Out, Attr);
  if (FStatus == SEC_E_INCOMPLETE_MESSAGE) return tlsIncompleteToken;
  if (FStatus == SEC_I_COMPLETE_NEEDED || FStatus == SEC_I_COMPLETE_AND_CONTINUE) {
    TkrSecStatus S = T->CompleteAuthToken(FContext, &Out);
    if (S != 0) RaiseSspiError(S);
    // Turns the two completion statuses into the plain ones the code below tests:
    // SEC_I_COMPLETE_NEEDED ends the handshake, SEC_I_COMPLETE_AND_CONTINUE waits for the client's
    // next token.
    FStatus = FStatus == SEC_I_COMPLETE_NEEDED ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
  }
  CheckSspiStatus(FStatus);
  // Replaces the client's bytes in every case, so with tlsOk AData may still hold a last token for
  // the client.
  WriteStream(AData, Out[0].Data);
  T->FreeContextBuffer(nullptr);
  if (FStatus == SEC_I_CONTINUE_NEEDED) return tlsSendToken;
  FVerified = true;
  if (FSettings.RequestClientCertificate && !FClientCertificateFetched) {
    FetchPeerCertificate();
    FClientCertificateFetched = true;
  }
  return tlsOk;
}

}  // namespace krinet
