// SPDX-License-Identifier: MIT
#include "security/krTlsStream.h"

#include <cerrno>

#include "net/krSocketUtils.h"

namespace krinet {

TkrTlsNetworkStream::TkrTlsNetworkStream() {
  FSettings.TargetName = DefaultTlsTargetName();
}

TkrTlsNetworkStream::~TkrTlsNetworkStream() {
  FreeContext();
}

// The lock covers the lookup alone. The returned pointer stays valid until FreeContext or the next
// Open call destroys the context, so it must not be kept across either.
TkrTlsSspi* TkrTlsNetworkStream::Context() {
  std::lock_guard<std::recursive_mutex> L(FContextLock);
  return FContext.get();
}

// The mutex is recursive because the Open methods call this while holding it. FVerified is reset
// with the context: VerifyPeer returns at once when it is true, so a leftover value would let the
// next session's peer pass unchecked.
void TkrTlsNetworkStream::FreeContext() {
  std::lock_guard<std::recursive_mutex> L(FContextLock);
  FContext.reset();
  FVerified = false;
}

// Sends nothing itself. FHandshakePending makes the next WriteData run the first handshake step,
// since in TLS the client speaks first; naWrite asks for that call.
void TkrTlsNetworkStream::OpenClientSession() {
  {
    std::lock_guard<std::recursive_mutex> L(FContextLock);
    FreeContext();
    auto C = std::make_unique<TkrTlsClientSspi>();
    // The settings go in before the context is published in FContext. If creating it raises,
    // FContext stays empty, because the old context is already gone.
    C->SetTlsSettings(FSettings);
    FContext = std::move(C);
  }
  FRaw.Clear();
  FOutput.Clear();
  FDecrypted.Clear();
  FRecordOverhead = 0;
  FCurrentChunk = 0;
  FHandshakePending = true;
  SetNextAction(naWrite);
}

void TkrTlsNetworkStream::OpenServerSession() {
  {
    std::lock_guard<std::recursive_mutex> L(FContextLock);
    FreeContext();
    auto C = std::make_unique<TkrTlsServerSspi>();
    C->SetTlsSettings(FSettings);
    FContext = std::move(C);
  }
  FRaw.Clear();
  FOutput.Clear();
  FDecrypted.Clear();
  FRecordOverhead = 0;
  FCurrentChunk = 0;
  // The server waits for the client's first message. This state makes ProcessInput pass the first
  // bytes to HandshakeStep instead of Decrypt.
  FState = tlsWaitToken;
  FHandshakePending = false;
  SetNextAction(naRead);
  StartHandshakeDeadline();
}

// Limits the whole handshake, on a TkrSyncConnection only. An FHandshakeTimeOut of 0 takes twice
// the connection's time-out (30000 gives 60000), or no limit when that is not positive either; a
// negative value sets no deadline.
void TkrTlsNetworkStream::StartHandshakeDeadline() {
  auto* Sync = dynamic_cast<TkrSyncConnection*>(FConnection);
  if (!Sync) return;
  int Limit = FHandshakeTimeOut;
  if (Limit == 0) Limit = Sync->TimeOut() > 0 ? 2 * Sync->TimeOut() : KR_INFINITE;
  if (Limit < 0) return;
  // The inactivity time-out restarts with every byte; a peer dripping its flights must still end.
  Sync->SetDeadline(Limit);
  FDeadlineSet = true;
}

void TkrTlsNetworkStream::EndHandshakeDeadline() {
  // Clears only a deadline that StartHandshakeDeadline set, so one placed on the connection by
  // other code survives.
  if (!FDeadlineSet) return;
  FDeadlineSet = false;
  if (auto* Sync = dynamic_cast<TkrSyncConnection*>(FConnection)) Sync->ClearDeadline();
}

// Returns false when the socket would block with encrypted bytes left in FOutput; the caller then
// calls again with the same data at the same position. AData advances by a chunk only after all
// records of that chunk have left.
bool TkrTlsNetworkStream::WriteData(TkrStream* AData) {
  ClearNextAction();
  if (FHandshakePending) {
    FHandshakePending = false;
    // Started here rather than with the session: the connect before it has its own time-out.
    StartHandshakeDeadline();
    // This call only moves the handshake on: AData is not touched and true is returned, so the
    // caller must offer its data again once the session is ready.
    HandshakeStep(nullptr);
    if (FState != tlsOk) SetNextAction(naRead);
    return true;
  }
  if (!AData) {
    bool Done = SendPending(nullptr, 0);
    if (!Done) SetNextAction(naWrite);
    return Done;
  }
  bool Result = true;
  // A chunk holds at least one full record, so that bulk data goes out in records of the largest
  // size even when the batch is smaller.
  const int Batch = std::max(FConnection ? FConnection->BatchSize() : 8192, MaxRecord());
  while (Result && AData->Position() < AData->Size()) {
    // Leftovers of an earlier call go first. FCurrentChunk still holds the plain size of that
    // chunk, so AData is advanced below without encrypting the same bytes twice.
    if (FOutput.Size() > 0) {
      Result = SendPending(nullptr, 0);
    } else {
      // With a batch size of 8192 and a largest record of 16384, Batch is 16384, and 40000 bytes
      // go out as chunks of 16384, 16384 and 7232.
      FCurrentChunk = std::min<std::int64_t>(AData->Size() - AData->Position(), Batch);
      Result = SendPending(AData, FCurrentChunk);
    }
    if (Result && FCurrentChunk > 0) {
      // The base version is named explicitly to report plain bytes; this class's own
      // UpdateProgress counts encrypted ones.
      TkrNetworkStream::UpdateProgress(FCurrentChunk);
      AData->Seek(FCurrentChunk, soCurrent);
      FCurrentChunk = 0;
    }
  }
  return Result;
}

// Records as the context makes them: sent at once while nothing waits in the output buffer, the rest
// kept there for the connection's next write. Without a bandwidth limit only: a throttled send
// dispatches messages, which must not run inside the provider.
class TkrTlsNetworkStream::TSocketSink : public TkrSecOutputSink {
 public:
  explicit TSocketSink(TkrTlsNetworkStream& AStream)
      : FStream(AStream), FDirect(!AStream.FConnection || AStream.FConnection->BitsPerSec() <= 0) {}
  void Put(const std::uint8_t* AData, std::size_t ASize) override {
    // Once anything waits in FOutput, later records must queue behind it, or they would reach the
    // peer out of order. If the socket takes 600 bytes of a 1000-byte record, 400 are kept and the
    // following records are appended after them.
    if (FDirect && FStream.FOutput.Size() == 0) {
      const std::size_t Sent = FStream.SendSome(AData, ASize);
      AData += Sent;
      ASize -= Sent;
    }
    if (ASize == 0) return;
    FStream.FOutput.Seek(0, soEnd);
    FStream.FOutput.WriteBuffer(AData, static_cast<std::int64_t>(ASize));
  }

 private:
  TkrTlsNetworkStream& FStream;
  const bool FDirect;
};

// Fills FOutput when it is empty, from the handshake or closing token in FRaw or from ACount plain
// bytes of AData, then sends it. FState selects the source, so callers set it before the call and
// move it on afterwards. Returns true when nothing is left to send.
bool TkrTlsNetworkStream::SendPending(TkrStream* AData, std::int64_t ACount) {
  if (FOutput.Size() == 0) {
    if (FState == tlsSendToken || FState == tlsCompleteNeeded) {
      FCurrentChunk = 0;  // a token, not a chunk of the caller's data
      FRaw.SetPosition(0);
      FOutput.CopyFrom(FRaw, 0);
      FRaw.Clear();
    } else if (AData && ACount > 0) {
      TkrTlsSspi* C = Context();
      if (!C) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
      const std::uint8_t* Plain = KrStreamMemory(*AData);
      if (!Plain) {
        FScratch.resize(static_cast<std::size_t>(ACount));
        AData->ReadBuffer(FScratch.data(), ACount);
        // The position is put back because WriteData advances AData itself after the chunk is
        // sent.
        AData->Seek(-ACount, soCurrent);
        Plain = FScratch.data();
      }
      TSocketSink Sink(*this);
      C->Encrypt(Plain, static_cast<std::size_t>(ACount), Sink);
      if (FOutput.Size() == 0) return true;  // every record went straight to the socket
    }
    // Rewinds only a freshly filled buffer. When a partly sent one is resumed, its position marks
    // the first unsent byte and must stay.
    FOutput.SetPosition(0);
  }
  if (FOutput.Size() == 0) return true;
  if (!SendOutput()) return false;
  FOutput.SetSize(0);  // keeps its memory for the next records
  return true;
}

std::size_t TkrTlsNetworkStream::SendSome(const std::uint8_t* AData, std::size_t ASize) {
  std::size_t Done = 0;
  while (Done < ASize) {
    // The cap of 1048576 bytes keeps the length within an int.
    const int Len = static_cast<int>(std::min<std::size_t>(ASize - Done, 1 << 20));
    const int N = NetSend(AData + Done, Len);
    if (N < 0) {
      // errno is saved first, since later calls may change it. EINTR retries, a full socket buffer
      // ends the loop with the count so far, and any other error raises; those that mean a lost
      // connection also ask for a close.
      const int Error = errno;
      if (Error == EINTR) continue;
      if (Error == EAGAIN || Error == EWOULDBLOCK) break;
      if (Error == EPIPE || Error == ECONNRESET || Error == ECONNABORTED || Error == ENETRESET ||
          Error == ENETDOWN || Error == ENETUNREACH)
        SetNeedClose(true);
      RaiseSocketError(Error);
    }
    Done += static_cast<std::size_t>(N);
    UpdateProgress(N);
  }
  return Done;
}

// Returns 0 while the session is not established or its sizes are unavailable, so that WriteData
// falls back to the connection's batch size.
int TkrTlsNetworkStream::MaxRecord() {
  TkrTlsSspi* C = Context();
  if (!C || FState != tlsOk) return 0;
  try {
    return static_cast<int>(C->GetStreamSizes().cbMaximumMessage);
  } catch (const EkrSSPIError&) {
    return 0;
  }
}

// Sends the output buffer from its position straight from its memory. False on would-block, with
// the position at the first unsent byte.
bool TkrTlsNetworkStream::SendOutput() {
  const std::int64_t Left = FOutput.Size() - FOutput.Position();
  const std::size_t Sent = SendSome(FOutput.Memory() + FOutput.Position(), static_cast<std::size_t>(Left));
  FOutput.Seek(static_cast<std::int64_t>(Sent), soCurrent);
  return FOutput.Position() >= FOutput.Size();
}

bool TkrTlsNetworkStream::ReadData(TkrStream* AData) {
  const std::int64_t Start = AData ? AData->Position() : 0;
  ClearNextAction();
  // The plain bytes that arrived are reported also when an exception passes. Not from a scope guard:
  // the report runs the application's progress handler, which may raise.
  auto Report = [&] {
    if (AData && AData->Position() > Start) TkrNetworkStream::UpdateProgress(AData->Position() - Start);
  };
  try {
    // Plain bytes decrypted earlier without a destination are delivered first, and the socket is
    // not read in that call.
    if (FDecrypted.Size() > 0 && AData) {
      FDecrypted.SetPosition(0);
      AData->CopyFrom(FDecrypted, 0);
      FDecrypted.Clear();
    } else {
      TkrStream* Destination = AData ? AData : &FDecrypted;
      TkrMemoryStream Temp;
      TkrNetworkStream::ReadData(&Temp);
      if (Temp.Size() > 0) {
        Temp.SetPosition(0);
        ProcessInput(Temp, Destination);
      }
    }
    SetHasReadData(FDecrypted.Size() > 0);
    switch (FState) {
      case tlsRenegotiate:
        // ProcessInput has set FHandshakePending for this state, so the next WriteData runs the
        // handshake step.
        SetNextAction(naWrite);
        break;
      case tlsOk:
      case tlsIdle:
      case tlsContextExpired:
        break;
      default:
        SetNextAction(naRead);
        break;
    }
  } catch (...) {
    Report();
    throw;
  }
  Report();
  return true;
}

// Joins new peer bytes with what FRaw holds, then passes them to the handshake or decrypts them,
// depending on the state at entry. HandshakeStep passes FRaw itself for bytes that came behind the
// handshake; these are decrypted where they are.
void TkrTlsNetworkStream::ProcessInput(TkrMemoryStream& AInput, TkrStream* AOutput) {
  if (!AOutput) AOutput = &FDecrypted;
  if (&AInput != &FRaw) {
    switch (FState) {
      case tlsIncompleteToken:
      case tlsIncompleteMessage: {
        // The earlier bytes are the start of an unfinished token or record, so the new ones are
        // appended and the read position is restored. A 100-byte record arriving as 60 and 40
        // bytes is complete only on the second call.
        const std::int64_t Pos = FRaw.Position();
        FRaw.Seek(0, soEnd);
        AInput.SetPosition(0);
        FRaw.CopyFrom(AInput, 0);
        FRaw.SetPosition(Pos);
        break;
      }
      default:
        FRaw.Clear();
        AInput.SetPosition(0);
        FRaw.CopyFrom(AInput, 0);
        FRaw.SetPosition(0);
        break;
    }
    if (FState == tlsWaitToken || FState == tlsIncompleteToken) {
      HandshakeStep(AOutput);
      return;
    }
  }
  TkrTlsSspi* C = Context();
  if (!C) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
  FState = C->Decrypt(FRaw, *AOutput, FRaw);
  switch (FState) {
    case tlsOk:
      FRaw.Clear();
      break;
    case tlsRenegotiate:
      FRaw.Clear();
      FHandshakePending = true;
      break;
    case tlsPartialData:
      // The rest of a record is still to come; this state makes the next call append to FRaw
      // instead of clearing it.
      FState = tlsIncompleteMessage;
      break;
    default:
      break;
  }
  if (FState == tlsContextExpired) SetNeedClose(true);
}

// The context may have taken in application records together with the last handshake bytes. The
// socket will not announce those again, so a decrypt with empty input fetches them now.
void TkrTlsNetworkStream::ProcessPendingInput(TkrStream* AOutput) {
  TkrTlsSspi* C = Context();
  if (FState != tlsOk || !C || C->PendingInput() == 0) return;
  TkrMemoryStream None;
  ProcessInput(None, AOutput);
  if (FState != tlsIncompleteMessage && FState != tlsContextExpired) FState = tlsOk;
}

// Hands FRaw to the context, which leaves its answering token there for SendPending. Once the
// handshake completes, the peer is verified, bytes behind it are decrypted and the stream is
// reported ready.
void TkrTlsNetworkStream::HandshakeStep(TkrStream* AOutput) {
  TkrTlsSspi* C = Context();
  if (!C) RaiseSocketError(SkrConnectionNotActive, KR_SOCKET_NOT_ACTIVE);
  // The record sizes may change with the handshake; GetReadBatchSize fetches them again.
  FRecordOverhead = 0;
  TkrCertificateList List(false);
  const bool Server = dynamic_cast<TkrTlsServerSspi*>(C) != nullptr;
  if (Server && FServerCertificate && C->Certificate() == nullptr && !C->Verified())
    List.Add(FServerCertificate);
  FState = C->Handshake(FRaw, List, false);
  if (FState == tlsNeedCertificate) {
    if (OnGetCertificate) {
      TkrCertificate* Cert = nullptr;
      bool Handled = false;
      OnGetCertificate(this, Cert, List, Handled);
      if (Cert) List.Add(Cert);
    }
    // The second call says that the certificate was asked for, even if the handler gave none. A
    // repeated request then raises an error instead of looping.
    FState = C->Handshake(FRaw, List, true);
    if (FState == tlsNeedCertificate) RaiseSocketError(SkrLocalCertificateError, -9);
  }
  // A client can finish with a last token of its own (TLS 1.3): the session is then complete.
  const bool CompleteWithToken = !Server && FState == tlsSendToken && C->HandshakeComplete();
  // Verification comes before the client's last token is sent: VerifyPeer raises for a rejected
  // peer, so neither that token nor application data goes out.
  if (FState == tlsOk || FState == tlsExtraData || CompleteWithToken) VerifyPeer();
  if (FState == tlsSendToken) {
    if (!SendPending(nullptr, 0)) SetNextAction(naWrite);
    // Set even when the token was only partly sent: the rest is in FOutput, and the requested
    // write flushes it.
    FState = tlsWaitToken;
    if (CompleteWithToken) {
      FState = tlsOk;
      ProcessPendingInput(AOutput);
    }
  }
  if (FState == tlsExtraData) {
    ProcessInput(FRaw, AOutput);
    if (FState != tlsIncompleteMessage && FState != tlsContextExpired) FState = tlsOk;
  }
  if (FState == tlsOk && Server) {
    // The server's handshake may end with a token in FRaw. SendPending takes it only in a token
    // state, so the state is switched for the call; with FRaw empty nothing is sent.
    FState = tlsSendToken;
    if (!SendPending(nullptr, 0)) SetNextAction(naWrite);
    FState = tlsOk;
    ProcessPendingInput(AOutput);
  }
  // A partial record that came behind the handshake stays for the next read.
  if (FState != tlsOk && FState != tlsSendToken && FState != tlsIncompleteToken &&
      FState != tlsIncompleteMessage)
    FRaw.Clear();
  if (FState == tlsOk || FState == tlsContextExpired) {
    EndHandshakeDeadline();
    TkrNetworkStream::StreamReady();
  }
}

void TkrTlsNetworkStream::VerifyPeer() {
  if (FVerified) return;
  TkrTlsSspi* C = Context();
  if (!C) return;
  // The context's result is only the starting value. FVerified is passed to the handler and tested
  // after it, and a false value ends the handshake with an exception carrying the status.
  FVerified = C->Verified();
  std::string Text = C->StatusText().empty() ? GetSspiErrorText(C->Status()) : C->StatusText();
  if (OnVerifyPeer) OnVerifyPeer(this, C->Certificate(), Text, C->Status(), FVerified);
  if (!FVerified) throw EkrSocketError(Text, C->Status());
}

// Makes the closing message and, if ANotifyPeer is set, sends it. The context itself is kept until
// FreeContext or the next Open call.
void TkrTlsNetworkStream::Close(bool ANotifyPeer) {
  EndHandshakeDeadline();
  ClearNextAction();
  FState = tlsOk;
  FRaw.Clear();
  if (TkrTlsSspi* C = Context()) {
    try {
      // The message goes into the emptied FRaw, and tlsCompleteNeeded lets SendPending pick it up.
      // If Shutdown raises, FState is still tlsOk and nothing is sent; failures here do not stop
      // the close.
      FState = C->Shutdown(FRaw);
    } catch (const EkrSSPIError&) {
    }
    if (ANotifyPeer && FState == tlsCompleteNeeded) {
      try {
        if (!SendPending(nullptr, 0)) SetNextAction(naWrite);
      } catch (const EkrSocketError&) {
      }
    }
  }
  FVerified = false;
  FHandshakePending = false;
  FState = tlsOk;
}

// Deliberately empty: the stream is not ready for application data before the handshake ends, when
// HandshakeStep calls the base version by name.
void TkrTlsNetworkStream::StreamReady() {}

// Adds the header and trailer of one record to the base size, so a batch of 8192 with 29 bytes of
// overhead becomes 8221. An FRecordOverhead of 0 means not known yet and is looked up again once
// the session is established.
int TkrTlsNetworkStream::GetReadBatchSize() {
  if (FRecordOverhead == 0 && FState == tlsOk) {
    if (TkrTlsSspi* C = Context()) {
      try {
        const auto& S = C->GetStreamSizes();
        FRecordOverhead = static_cast<int>(S.cbHeader + S.cbTrailer);
      } catch (const EkrSSPIError&) {
        FRecordOverhead = 0;
      }
    }
  }
  return TkrNetworkStream::GetReadBatchSize() + FRecordOverhead;
}

int TkrTlsNetworkStream::GetWriteBatchSize() {
  GetReadBatchSize();  // fetches the overhead when it is not known yet
  return TkrNetworkStream::GetWriteBatchSize() + FRecordOverhead;
}

void TkrTlsNetworkStream::UpdateProgress(std::int64_t ABytes) {
  FRawCounter += ABytes;
}

void TkrTlsNetworkStream::InitProgress() {
  TkrNetworkStream::InitProgress();
  FRawCounter = 0;
}

// Also stops when the encrypted bytes counted since InitProgress reach the connection's limit; a
// negative limit means none.
bool TkrTlsNetworkStream::IsProceedLimit() {
  if (TkrNetworkStream::IsProceedLimit()) return true;
  const std::int64_t Limit = FConnection ? FConnection->BytesToProceed() : -1;
  return Limit >= 0 && FRawCounter >= Limit;
}

// Settings and handshake time-out are taken only from another TLS stream; its context and buffered
// bytes are not taken over here.
void TkrTlsNetworkStream::Assign(TkrNetworkStream* ASource) {
  TkrNetworkStream::Assign(ASource);
  if (auto* S = dynamic_cast<TkrTlsNetworkStream*>(ASource)) {
    SetTlsSettings(S->FSettings);
    FHandshakeTimeOut = S->FHandshakeTimeOut;
  }
}

void TkrTlsNetworkStream::SetTlsSettings(const TkrTlsSettings& AValue) {
  // Skips the copy when the caller passes this stream's own settings. An existing context receives
  // the new values too.
  if (&AValue != &FSettings) FSettings = AValue;
  std::lock_guard<std::recursive_mutex> L(FContextLock);
  if (FContext) FContext->SetTlsSettings(FSettings);
}

}  // namespace krinet
