// SPDX-License-Identifier: MIT
#include "client/krTcpCommandClient.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "net/krSocketUtils.h"
#include "platform/krCommon.h"
#include "security/krSspi.h"
#include "text/krTranslator.h"
#include "text/krUtils.h"

namespace krinet {

const char* const SkrLineBreakInCommand = "Line break in a command line";
const char* const SkrReplyTooLong = "The reply exceeds the size limit for a reply";
const char* const SkrNulInCommand = "NUL character in a command line";
const char* const SkrMixedReplyCodes = "The lines of a reply carry different codes";

namespace {

const TkrErrorText kCommandClientErrors[] = {
    {KR_TCP_LINE_BREAK_IN_COMMAND, SkrLineBreakInCommand},
    {KR_TCP_REPLY_TOO_LONG, SkrReplyTooLong},
    {KR_TCP_NUL_IN_COMMAND, SkrNulInCommand},
    {KR_TCP_MIXED_REPLY_CODES, SkrMixedReplyCodes},
};

[[noreturn]] void RaiseCommandError(int ACode) {
  throw EkrTcpClientError(KrCommandClientErrorText(ACode), ACode);
}

}  // namespace

const char* KrCommandClientErrorText(int ACode) {
  return KrErrorTextOf(kCommandClientErrors, ACode);
}

// Routes the connection's progress to the client and marks the exchange for the length of a transfer.
class TkrTcpCommandClient::TTransferScope {
 public:
  explicit TTransferScope(TkrTcpCommandClient& AClient)
      : FClient(AClient),
        FConnection(AClient.Connection()),
        FSavedProgress(FConnection.OnProgress),
        FSavedInProgress(AClient.InProgress()) {
    FConnection.OnProgress = [this](TkrObject*, std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
      if (ABytesProceed <= ATotalBytes) FClient.DoProgress(ABytesProceed, ATotalBytes);
    };
    FClient.SetInProgress(true);
  }
  ~TTransferScope() {
    FConnection.OnProgress = FSavedProgress;
    FClient.SetInProgress(FSavedInProgress);
  }
  TTransferScope(const TTransferScope&) = delete;
  TTransferScope& operator=(const TTransferScope&) = delete;

 private:
  TkrTcpCommandClient& FClient;
  TkrTcpClientConnection& FConnection;
  TkrProgressEvent FSavedProgress;
  bool FSavedInProgress;
};

namespace {

const std::string kDot = ".";
const std::string kCrLf = "\r\n";

// True when the N bytes at P hold a CR or LF. Every line of a text is checked, so this looks at 16 bytes at a
// time where the processor allows it.
bool HasLineBreak(const char* P, std::size_t N) {
#ifdef __SSE2__
  if (N >= 16) {
    const __m128i Lf = _mm_set1_epi8('\n');
    const __m128i Cr = _mm_set1_epi8('\r');
    const auto Breaks = [&](const char* AAt) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(AAt));
      return _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(Chunk, Lf), _mm_cmpeq_epi8(Chunk, Cr))) != 0;
    };
    std::size_t I = 0;
    for (; I + 16 <= N; I += 16)
      if (Breaks(P + I)) return true;
    // The last bytes are checked with one load that overlaps bytes already seen.
    return I < N && Breaks(P + N - 16);
  }
#endif
  for (std::size_t I = 0; I < N; ++I)
    if (P[I] == '\n' || P[I] == '\r') return true;
  return false;
}

bool HasLineBreak(const std::string& AText) {
  return HasLineBreak(AText.data(), AText.size());
}

// Copies the N bytes at S to ADest and returns how many of them are CR or LF, in one pass.
std::size_t CopyCountingBreaks(char* ADest, const char* S, std::size_t N) {
  std::size_t Count = 0;
  std::size_t I = 0;
#ifdef __SSE2__
  const __m128i Lf = _mm_set1_epi8('\n');
  const __m128i Cr = _mm_set1_epi8('\r');
  const __m128i Zero = _mm_setzero_si128();
  // Each byte of Sums counts up to 255 breaks; they are added up before one could overflow.
  __m128i Sums = Zero;
  int Rounds = 0;
  const auto AddUp = [&] {
    const __m128i Total = _mm_sad_epu8(Sums, Zero);
    Count += static_cast<std::size_t>(_mm_cvtsi128_si32(Total) + _mm_extract_epi16(Total, 4));
    Sums = Zero;
    Rounds = 0;
  };
  for (; I + 16 <= N; I += 16) {
    const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + I));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(ADest + I), Chunk);
    Sums = _mm_sub_epi8(Sums, _mm_or_si128(_mm_cmpeq_epi8(Chunk, Lf), _mm_cmpeq_epi8(Chunk, Cr)));
    if (++Rounds == 255) AddUp();
  }
  AddUp();
#endif
  for (; I < N; ++I) {
    ADest[I] = S[I];
    Count += S[I] == '\n' || S[I] == '\r';
  }
  return Count;
}

// Copies the N bytes at S to ADest unless it holds a CR or LF; True when it held none. ADest may be written
// up to the line's length also when it did.
bool CopyUnbroken(char* ADest, const char* S, std::size_t N) {
#ifdef __SSE2__
  if (N >= 16) {
    const __m128i Lf = _mm_set1_epi8('\n');
    const __m128i Cr = _mm_set1_epi8('\r');
    __m128i Breaks = _mm_setzero_si128();
    const auto Copy = [&](std::size_t AAt) {
      const __m128i Chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(S + AAt));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(ADest + AAt), Chunk);
      Breaks = _mm_or_si128(Breaks, _mm_or_si128(_mm_cmpeq_epi8(Chunk, Lf), _mm_cmpeq_epi8(Chunk, Cr)));
    };
    std::size_t I = 0;
    for (; I + 16 <= N; I += 16) Copy(I);
    // The last bytes go with one chunk that overlaps bytes already copied.
    if (I < N) Copy(N - 16);
    return _mm_movemask_epi8(Breaks) == 0;
  }
#endif
  if (HasLineBreak(S, N)) return false;
  std::memcpy(ADest, S, N);
  return true;
}

}  // namespace

TkrTcpCommandClient::TkrTcpCommandClient(TkrComponent* AOwner)
    : TkrTcpClientTls(AOwner), FResponse(std::make_unique<TkrStringList>()) {
  FCharSet.clear();
}

TkrTcpCommandClient::~TkrTcpCommandClient() {
  // Closed here while the command layer still exists (the base destructor cannot reach CloseSession).
  Destroying();
  try {
    Close();
  } catch (...) {
  }
}

void TkrTcpCommandClient::SetUserName(const std::string& AValue) {
  KrSetProperty(FUserName, AValue, [this] { DoChanged(); });
}

void TkrTcpCommandClient::SetPassword(const std::string& AValue) {
  KrSetProperty(FPassword, AValue, [this] { DoChanged(); });
}

void TkrTcpCommandClient::DoSetAuthorization(const std::string& AValue) {
  KrSetProperty(FAuthorization, AValue, [this] { DoChanged(); });
}

void TkrTcpCommandClient::SetCharSet(const std::string& AValue) {
  KrSetProperty(FCharSet, AValue, [this] { DoChanged(); });
}

void TkrTcpCommandClient::SetReplyTimeOut(int AValue) {
  KrSetProperty(FReplyTimeOut, AValue, [this] { DoChanged(); });
}

int TkrTcpCommandClient::EffectiveReplyTimeOut() const {
  if (FReplyTimeOut > 0) return FReplyTimeOut;
  const int Idle = const_cast<TkrTcpCommandClient*>(this)->TimeOut();
  if (Idle < 0) return KR_INFINITE;
  return Idle > 0x3FFFFFFF ? 0x7FFFFFFF : 2 * Idle;
}

template <class F>
void TkrTcpCommandClient::Guarded(F&& AAction) {
  try {
    AAction();
  } catch (const EkrTcpClientError&) {
    throw;
  } catch (const EkrSocketError&) {
    FSessionLost = true;
    throw;
  } catch (const EkrSSPIError&) {
    FSessionLost = true;
    throw;
  }
}

void TkrTcpCommandClient::InternalOpen() {
  FSessionLost = false;
  DiscardPendingReplies();
  TkrTcpClientTls::InternalOpen();
  OpenSession();
}

void TkrTcpCommandClient::InternalClose(bool ANotifyPeer) {
  TkrScopeGuard Disconnect([&] {
    TkrTcpClientTls::InternalClose(ANotifyPeer);
    DiscardPendingReplies();
  });
  // A session that timed out or lost its connection gets no goodbye: it would only wait again.
  if (Active() && !InProgress() && !FSessionLost) CloseSession();
}

void TkrTcpCommandClient::ReleaseResources() {
  TkrTcpClientTls::ReleaseResources();
  FResponse->Clear();
  DiscardPendingReplies();
}

void TkrTcpCommandClient::DiscardPendingReplies() {
  FPending.clear();
  FPendingHead = 0;
  FPendingPartial = false;
}

bool TkrTcpCommandClient::TakePendingLine(bool& APartial) {
  if (FPendingHead >= FPending.size()) return false;
  FResponse->Add(std::move(FPending[FPendingHead++]));
  APartial = FPendingHead == FPending.size() && FPendingPartial;
  if (FPendingHead == FPending.size()) DiscardPendingReplies();
  return true;
}

void TkrTcpCommandClient::KeepPendingLines(int AFrom, bool APartial) {
  const int Count = FResponse->Count();
  if (AFrom >= Count) return;
  // Lines are only kept once the ones kept before have all been taken: the list starts anew.
  DiscardPendingReplies();
  FPending.reserve(static_cast<std::size_t>(Count - AFrom));
  for (int I = AFrom; I < Count; ++I) FPending.push_back(std::move(FResponse->StringRef(I)));
  FPendingPartial = APartial;
  FResponse->BeginUpdate();
  for (int I = Count - 1; I >= AFrom; --I) FResponse->Delete(I);
  FResponse->EndUpdate();
}

void TkrTcpCommandClient::OpenSession() {}
void TkrTcpCommandClient::CloseSession() {}

int TkrTcpCommandClient::ParseResponseCode(const std::string& ALine) {
  int Code = 0;
  DoGetResponseCode(ALine, Code);
  return Code;
}

int TkrTcpCommandClient::ParseContinuationCode(const std::string& ALine) {
  (void)ALine;
  return 0;
}

std::string TkrTcpCommandClient::GetWriteCharSet(const std::string& AText) {
  (void)AText;
  return FCharSet;
}

std::string TkrTcpCommandClient::GetReadCharSet(TkrStream& AData) {
  (void)AData;
  return FCharSet;
}

void TkrTcpCommandClient::SendCommand(const std::string& ACommand) {
  CheckConnected();
  // One command is one line: a CR or LF taken from outside input would start a command of its own,
  // and a NUL cuts the line short for many servers.
  if (HasLineBreak(ACommand)) RaiseCommandError(KR_TCP_LINE_BREAK_IN_COMMAND);
  if (std::memchr(ACommand.data(), '\0', ACommand.size())) RaiseCommandError(KR_TCP_NUL_IN_COMMAND);
  // After an abort nothing more goes out: the waits end without an error, and the session above
  // must not go on talking to the server.
  if (Connection().IsAborted()) return;
  const std::string Text = ACommand + "\r\n";
  Connection().InitProgress(0, 0);
  Guarded([&] { Connection().WriteString(Text, GetWriteCharSet(Text)); });
  DoSendCommand(Text);
}

void TkrTcpCommandClient::SendCommands(const std::vector<std::string>& ACommands) {
  CheckConnected();
  std::string Text;
  for (const std::string& Command : ACommands) {
    if (HasLineBreak(Command)) RaiseCommandError(KR_TCP_LINE_BREAK_IN_COMMAND);
    if (std::memchr(Command.data(), '\0', Command.size())) RaiseCommandError(KR_TCP_NUL_IN_COMMAND);
    Text += Command;
    Text += "\r\n";
  }
  if (Text.empty() || Connection().IsAborted()) return;
  Connection().InitProgress(0, 0);
  Guarded([&] { Connection().WriteString(Text, GetWriteCharSet(Text)); });
  for (const std::string& Command : ACommands) DoSendCommand(Command + "\r\n");
}

void TkrTcpCommandClient::SendRawData(const std::string& AData) {
  CheckConnected();
  TTransferScope Scope(*this);
  Connection().InitProgress(0, static_cast<std::int64_t>(AData.size()));
  Guarded([&] { Connection().WriteString(AData, std::string()); });
}

void TkrTcpCommandClient::SendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes) {
  const bool Saved = InProgress();
  SetInProgress(true);
  TkrScopeGuard Restore([&] { SetInProgress(Saved); });
  InternalSendCommandSync(ACommand, AOkCodes);
}

void TkrTcpCommandClient::SendCommandSync(const std::string& AFormat,
                                          std::initializer_list<std::string> AArgs,
                                          const TkrOkCodes& AOkCodes) {
  std::string Command;
  auto Arg = AArgs.begin();
  for (std::size_t I = 0; I < AFormat.size(); ++I) {
    const char C = AFormat[I];
    if (C == '%' && I + 1 < AFormat.size()) {
      const char Conversion = AFormat[I + 1];
      if (Conversion == '%') {
        Command += '%';
        ++I;
        continue;
      }
      if (Conversion == 's' || Conversion == 'd') {
        if (Arg != AArgs.end()) Command += *Arg++;
        ++I;
        continue;
      }
    }
    Command += C;
  }
  SendCommandSync(Command, AOkCodes);
}

void TkrTcpCommandClient::InternalSendCommandSync(const std::string& ACommand, const TkrOkCodes& AOkCodes) {
  SendCommand(ACommand);
  WaitResponse(AOkCodes);
}

void TkrTcpCommandClient::WaitResponse(const TkrOkCodes& AOkCodes) {
  FResponse->Clear();
  // An aborted wait accepted nothing, so there is no reply to report.
  if (ReadResponse(0, AOkCodes) < 0 && Connection().IsAborted()) return;
  DoReceiveResponse(*FResponse);
}

bool TkrTcpCommandClient::IsOkCode(int ACode, const TkrOkCodes& AOkCodes) {
  for (int C : AOkCodes) {
    if (C == 0) break;
    if (C == ACode) return true;
  }
  return false;
}

bool TkrTcpCommandClient::ReadResponseChunk(bool AAppend, std::int64_t& AReceived) {
  TkrMemoryStream Data;
  Connection().ReadData(&Data);
  AReceived += Data.Size();
  // Nothing arrived (an abort): a line cut off before stays open for the next read.
  if (Data.Size() == 0) return AAppend;
  Data.SetPosition(0);
  TkrStringsUtils Utils(*FResponse, GetReadCharSet(Data));
  return Utils.AddTextStream(Data, AAppend) > 0;
}

int TkrTcpCommandClient::ReadResponse(int AStartIndex, const TkrOkCodes& AOkCodes) {
  using TClock = std::chrono::steady_clock;
  // {1} reads a dot-terminated block: only a line of code 1 ends it, and no code raises.
  const bool Block = AOkCodes.size() == 1 && AOkCodes[0] == 1;
  TkrTcpClientConnection& C = Connection();
  // A command's reply is a few lines. A peer that keeps sending text without ever ending the reply
  // would otherwise hold the client and fill its memory; a block may be a whole message and is not
  // limited, neither in size nor in time.
  constexpr std::int64_t kMaxReplyBytes = 4 * 1024 * 1024;
  const int Limit = Block ? KR_INFINITE : EffectiveReplyTimeOut();
  const TClock::time_point Deadline = TClock::now() + std::chrono::milliseconds(Limit < 0 ? 0 : Limit);
  std::int64_t Received = 0;
  int Reads = 0;
  FLastResponseCode = 0;
  // The same limit holds inside each read too: a TLS record dripping in byte by byte is many reads
  // of the stream below, each of which would otherwise restart the inactivity time-out.
  if (Limit >= 0) C.SetDeadline(Limit);
  TkrScopeGuard ClearDeadline([&] { C.ClearDeadline(); });
  bool Partial = false;
  int ScanFrom = std::max(AStartIndex, 0);
  for (;;) {
    // Only whole lines can end a reply: the open last line may still grow. Lines kept from before are
    // taken one at a time, up to the one that ends this reply.
    int Complete = FResponse->Count() - (Partial ? 1 : 0);
    for (int I = ScanFrom;; ++I) {
      if (I >= Complete) {
        if (!TakePendingLine(Partial)) break;
        Complete = FResponse->Count() - (Partial ? 1 : 0);
        if (I >= Complete) break;
      }
      const int Code = ParseResponseCode((*FResponse)[I]);
      if (Code == 0 || (Block && Code != 1)) continue;
      FLastResponseCode = Code;
      // What follows belongs to the next reply (a pipelining server answers ahead).
      KeepPendingLines(I + 1, Partial);
      if (!Block) CheckReplyCodes(AStartIndex, I, Code);
      if (Block || IsOkCode(Code, AOkCodes)) return I;
      throw EkrTcpClientError(Trim(FResponse->Join("\r\n")), Code);
    }
    ScanFrom = std::max(ScanFrom, Complete);
    if (C.IsAborted()) return -1;
    if (!Block && Received > kMaxReplyBytes) {
      FSessionLost = true;
      RaiseCommandError(KR_TCP_REPLY_TOO_LONG);
    }
    Guarded([&] {
      if (Limit < 0) {
        Partial = ReadResponseChunk(Partial, Received);
        return;
      }
      // The inactivity limit of this read is cut to what is left of the whole reply's limit.
      const auto Left =
          std::chrono::duration_cast<std::chrono::milliseconds>(Deadline - TClock::now()).count();
      // The first read of a reply always gets its look at the socket (a time-out of 0 polls once).
      if (Left <= 0 && Reads > 0) RaiseSocketError(SkrTimeoutError, KR_SOCKET_TIMEOUT);
      ++Reads;
      const int Idle = C.TimeOut();
      TkrScopeGuard RestoreIdle([&] { C.SetTimeOut(Idle); });
      if (Idle < 0 || Left < Idle) C.SetTimeOut(static_cast<int>(std::max<long long>(Left, 0)));
      Partial = ReadResponseChunk(Partial, Received);
    });
    if (FResponse->Count() == AStartIndex && AOkCodes.empty()) return -1;
  }
}

void TkrTcpCommandClient::CheckReplyCodes(int AFrom, int AFinal, int ACode) {
  // "554-refused" then "250 ok" is neither a refusal nor a success: judged by its last line it would
  // report a refused step as done. The server cannot be followed any further.
  for (int I = std::max(AFrom, 0); I < AFinal; ++I) {
    const int Code = ParseContinuationCode((*FResponse)[I]);
    if (Code == 0 || Code == ACode) continue;
    FSessionLost = true;
    RaiseCommandError(KR_TCP_MIXED_REPLY_CODES);
  }
}

void TkrTcpCommandClient::SendMultipleLines(const TkrStringList& ALines, const std::string& AEndLine) {
  SendText(
      [&](TkrTextWriter& AWriter) {
        const int LineCount = ALines.Count();
        for (int I = 0; I < LineCount; ++I) AWriter.AddLine(ALines[I]);
      },
      GetStringsSize(ALines), AEndLine);
}

int TkrTcpCommandClient::EffectiveDataBatchSize() const {
  return FDataBatchSize > 0 ? FDataBatchSize : BatchSize();
}

void TkrTcpCommandClient::SendLines(const std::function<void(const TkrLineFeed&)>& AProduce,
                                    std::int64_t ATotalBytes, const std::string& AEndLine) {
  SendText(
      [&](TkrTextWriter& AWriter) {
        const TkrLineFeed Feed = [&](const std::string& ALine) { AWriter.AddLine(ALine); };
        AProduce(Feed);
      },
      ATotalBytes, AEndLine);
}

TkrTextWriter::TkrTextWriter(TkrTcpCommandClient& AClient, std::size_t ABatchSize, bool AStuff,
                             std::string ACharSet)
    : FClient(AClient),
      FCapacity(ABatchSize),
      FBatch(ABatchSize),
      FStuff(AStuff),
      FCharSet(std::move(ACharSet)) {
  // The charsets of the fixed fragments are asked once per text, not once per line.
  FDotCharSet = AClient.GetWriteCharSet(kDot);
  FCrLfCharSet = AClient.GetWriteCharSet(kCrLf);
  FPlain = FCharSet.empty() && FDotCharSet.empty() && FCrLfCharSet.empty();
  // The stream keeps its full size while it is filled and is cut to the bytes used only for the
  // write, so it is zero-filled once per text.
  FData.SetSize(static_cast<std::int64_t>(FCapacity));
  FBuffer = reinterpret_cast<char*>(FData.Memory());
}

TkrTextWriter::~TkrTextWriter() = default;

void TkrTextWriter::AddLine(const char* AData, std::size_t ASize) {
  // The common case, copied straight into the batch: the line fits, has no line break and needs no
  // conversion. Otherwise what was copied does not count and the line takes the general way.
  if (FPlain && FUsed + ASize + 3 <= FCapacity) {
    char* P = FBuffer + FUsed;
    if (FStuff && ASize > 0 && AData[0] == '.') *P++ = '.';
    if (CopyUnbroken(P, AData, ASize)) {
      P += ASize;
      *P++ = '\r';
      *P++ = '\n';
      FUsed = static_cast<std::size_t>(P - FBuffer);
      return;
    }
  }
  AddLineSlow(AData, ASize);
}

void TkrTextWriter::AddBase64Block(const char* AData, std::size_t ASize, std::size_t ALineChars) {
  const std::size_t Step = ALineChars + 2;
  const std::size_t Whole = ALineChars > 0 ? ASize / Step : 0;
  const std::size_t End = Whole * Step;
  const std::size_t Rest = ASize - End;
  if (!FPlain || ALineChars == 0 || Step > FBatch || Rest > ALineChars) {
    // As text: each CR LF, CR or LF ends a line; nothing is dropped.
    AddLineSlow(AData, ASize);
    return;
  }
  // Whole lines fill the batches up to the last line that fits. The shape of each piece is checked as
  // it is copied: a CR LF at each line's end and no line break elsewhere, no line that begins with a
  // dot. From a piece that fails on, the block goes as text, stuffed and with its breaks made CR LF.
  for (std::size_t P = 0; P < End;) {
    const std::size_t Lines = std::min((FBatch - FUsed) / Step, (End - P) / Step);
    if (Lines == 0) {
      Flush();
      continue;
    }
    const char* const Piece = AData + P;
    bool Shaped = true;
    for (std::size_t L = 0; L < Lines; ++L) {
      const char* const Line = Piece + L * Step;
      Shaped &= (Line[0] != '.') & (Line[ALineChars] == '\r') & (Line[ALineChars + 1] == '\n');
    }
    if (!Shaped || CopyCountingBreaks(FBuffer + FUsed, Piece, Lines * Step) != 2 * Lines) {
      AddLineSlow(Piece, ASize - P);
      return;
    }
    FUsed += Lines * Step;
    P += Lines * Step;
  }
  if (Rest > 0) AddLine(AData + End, Rest);
}

void TkrTextWriter::AddLineSlow(const char* AData, std::size_t ASize) {
  if (FClient.Connection().IsAborted()) return;
  // A line break inside a line would otherwise reach the wire as a line of its own, escaping the
  // dot-stuffing (and could end the text early): CR LF, CR and LF each end a wire line.
  const char* const End = AData + ASize;
  const char* Start = AData;
  for (;;) {
    const char* Break = Start;
    while (Break < End && *Break != '\r' && *Break != '\n') ++Break;
    AddPiece(Start, static_cast<std::size_t>(Break - Start));
    if (Break == End) return;
    Start = Break + 1;
    if (*Break == '\r' && Start < End && *Start == '\n') ++Start;
    if (Start >= End) return;
  }
}

void TkrTextWriter::Append(const char* AData, std::size_t ASize) {
  if (FUsed + ASize > FCapacity) {
    // Only a charset makes the bytes longer than the batch was planned for.
    FCapacity = std::max(FUsed + ASize, FCapacity * 2);
    FData.SetSize(static_cast<std::int64_t>(FCapacity));
    FBuffer = reinterpret_cast<char*>(FData.Memory());
  }
  std::memcpy(FBuffer + FUsed, AData, ASize);
  FUsed += ASize;
}

void TkrTextWriter::AddPiece(const char* AData, std::size_t ASize) {
  const bool StuffDot = FStuff && ASize > 0 && AData[0] == '.';
  const std::size_t Need = ASize + 3;
  const std::size_t Batch = FBatch;
  const auto Bytes = [](const std::string& AText, const std::string& ACharSet) {
    if (ACharSet.empty()) return AText;
    const TkrByteArray B = TkrTranslator::GetBytes(AText, ACharSet);
    return std::string(B.begin(), B.end());
  };
  if (Need > Batch) {
    // Too long for a batch: written by itself, after what is buffered.
    Flush();
    std::string Text;
    Text.reserve(Need);
    if (StuffDot) Text += '.';
    Text.append(AData, ASize);
    Text += "\r\n";
    FClient.Connection().WriteString(Text, FCharSet);
    return;
  }
  if (FUsed + Need > Batch) Flush();
  if (StuffDot) {
    const std::string Dot = Bytes(kDot, FDotCharSet);
    Append(Dot.data(), Dot.size());
  }
  if (FCharSet.empty()) {
    Append(AData, ASize);
  } else if (ASize > 0) {
    const std::string Line = Bytes(std::string(AData, ASize), FCharSet);
    Append(Line.data(), Line.size());
  }
  const std::string CrLf = Bytes(kCrLf, FCrLfCharSet);
  Append(CrLf.data(), CrLf.size());
}

void TkrTextWriter::Flush() {
  if (FUsed == 0) return;
  const std::size_t Used = FUsed;
  FUsed = 0;
  // After an abort nothing more goes out.
  if (FClient.Connection().IsAborted()) return;
  FData.SetSize(static_cast<std::int64_t>(Used));
  FData.SetPosition(0);
  FClient.Connection().WriteData(&FData);
  FData.SetSize(static_cast<std::int64_t>(FCapacity));
  FBuffer = reinterpret_cast<char*>(FData.Memory());
}

void TkrTcpCommandClient::SendText(const std::function<void(TkrTextWriter&)>& AProduce,
                                   std::int64_t ATotalBytes, const std::string& AEndLine) {
  if (BatchSize() <= 0) RaiseSocketError(SkrInvalidBatchSize, KR_SOCKET_INVALID_BATCH_SIZE);
  const int Batch = EffectiveDataBatchSize();
  // A failed write leaves the text half sent: the session cannot go on.
  Guarded([&] {
    const std::size_t BatchBytes = static_cast<std::size_t>(Batch);
    std::string Term = AEndLine;
    if (!Term.empty() && Term.back() != '\n') Term += "\r\n";
    const bool Stuff = Term == ".\r\n";

    TTransferScope Scope(*this);
    TkrTcpClientConnection& C = Connection();
    // Each batch goes to the socket (or the TLS stream) in one piece; the connection's own batch
    // size is restored for the replies.
    const int ConnectionBatch = C.BatchSize();
    if (Batch > ConnectionBatch) C.SetBatchSize(Batch);
    TkrScopeGuard RestoreBatch([&] { C.SetBatchSize(ConnectionBatch); });
    // Bulk text fills whole segments; the end line goes out with the last of it, uncorked. A text of
    // one batch is one write anyway: no cork (two system calls per short message).
    std::optional<TkrSendCork> Cork;
    if (ATotalBytes <= 0 || static_cast<std::size_t>(ATotalBytes) + Term.size() > BatchBytes) Cork.emplace(C);
    C.InitProgress(0, ATotalBytes + static_cast<std::int64_t>(Term.size()));
    TkrTextWriter Writer(*this, BatchBytes, Stuff, GetWriteCharSet(std::string()));
    AProduce(Writer);
    Writer.Flush();
    Cork.reset();
    // The end line waits until everything before it has gone out to the peer: a send cancelled
    // meanwhile (the link reset) never reaches the server's end of data. Its acknowledgement is not
    // waited for: a server with nothing to answer before the end line holds it back (about 40 ms).
    if (!Term.empty() && !C.IsAborted()) C.WaitUntilSent(false);
    if (!Term.empty() && !C.IsAborted()) C.WriteString(Term, GetWriteCharSet(Term));
    // ... and 100 % is reported once the server has the end line too.
    if (!Term.empty() && !C.IsAborted()) C.WaitUntilSent();
  });
}

void TkrTcpCommandClient::SetDataBatchSize(int AValue) {
  if (AValue < 0) RaiseSocketError(SkrInvalidBatchSize, KR_SOCKET_INVALID_BATCH_SIZE);
  KrSetProperty(FDataBatchSize, AValue, [this] { DoChanged(); });
}

void TkrTcpCommandClient::WaitMultipleLines(std::int64_t ATotalBytes) {
  TTransferScope Scope(*this);
  TkrTcpClientConnection& C = Connection();
  if (ATotalBytes > 0)
    C.InitProgress(GetStringsSize(*FResponse), ATotalBytes);
  else
    C.InitProgress(0, 0);
  if (FResponse->Count() > 0) FResponse->Delete(0);
  if (FResponse->Count() == 0 || (*FResponse)[FResponse->Count() - 1] != ".") ReadResponse(0, {1});
  FResponse->BeginUpdate();
  for (int I = 0; I < FResponse->Count(); ++I)
    if (FResponse->StringRef(I).compare(0, 2, "..") == 0) FResponse->StringRef(I).erase(0, 1);
  if (FResponse->Count() > 0) FResponse->Delete(FResponse->Count() - 1);
  FResponse->EndUpdate();
  if (ATotalBytes > 0) DoProgress(ATotalBytes, ATotalBytes);
}

void TkrTcpCommandClient::SendSilentCommand(const std::string& ACommand, const TkrOkCodes& AOkCodes) {
  CheckConnected();
  try {
    SendCommandSync(ACommand, AOkCodes);
  } catch (const EkrSocketError&) {
  } catch (const EkrSSPIError&) {
  }
}

void TkrTcpCommandClient::DoSendCommand(const std::string& AText) {
  if (OnSendCommand) OnSendCommand(this, AText);
}

void TkrTcpCommandClient::DoReceiveResponse(TkrStringList& AList) {
  if (OnReceiveResponse) OnReceiveResponse(this, AList);
}

void TkrTcpCommandClient::DoProgress(std::int64_t ABytesProceed, std::int64_t ATotalBytes) {
  if (OnProgress) OnProgress(this, ABytesProceed, ATotalBytes);
}

void TkrTcpCommandClient::DoGetResponseCode(const std::string& AResponse, int& AResponseCode) {
  if (OnGetResponseCode) OnGetResponseCode(this, AResponse, AResponseCode);
}

}  // namespace krinet
