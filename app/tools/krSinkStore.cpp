// SPDX-License-Identifier: MIT
#include "krSinkStore.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "dkim/krDkim.h"
#include "krSinkMessage.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

std::string Stamp() {
  const std::time_t T = std::time(nullptr);
  std::tm Tm;
  ::localtime_r(&T, &Tm);
  char Text[32];
  std::strftime(Text, sizeof Text, "%Y%m%d-%H%M%S", &Tm);
  return Text;
}

// Must be called right after the failing call, while errno still holds its reason.
[[noreturn]] void RaiseStoreError(const char* AWhat) {
  throw EkrException(std::string("cannot store the message: ") + AWhat + ": " + std::strerror(errno));
}

// A value of the field as a token when it is one, otherwise as a quoted string; nothing from the
// message can end the field or start another.
std::string AuthValue(const std::string& AText) {
  // An empty value is no token and comes out as a pair of quotes.
  bool Token = !AText.empty();
  for (const char C : AText) {
    const auto U = static_cast<unsigned char>(C);
    if (!(std::isalnum(U) || C == '.' || C == '-' || C == '_' || U >= 0x80)) Token = false;
  }
  if (Token) {
    bool Clean = true;
    for (const char C : AText) Clean = Clean && static_cast<unsigned char>(C) < 0x80;
    if (Clean) return AText;
  }
  std::string R = "\"";
  for (const char C : AText) {
    const auto U = static_cast<unsigned char>(C);
    // Each such byte becomes one "?", so a line break can't get into the field. Quotes and
    // backslashes are kept behind a backslash: a"b turns into "a\"b".
    if (U < 0x20 || U == 0x7F || U >= 0x80) {
      R += '?';
    } else {
      if (C == '"' || C == '\\') R += '\\';
      R += C;
    }
  }
  return R + "\"";
}

}  // namespace

// Writes a message to a hidden temporary file as it arrives and gives it its name once complete, so a
// reader of the folder never sees half a message and leaving in the middle loses nothing accepted.
class TkrSinkFileWriter : public TkrSinkMessageWriter {
 public:
  TkrSinkFileWriter(TkrSinkStore& AStore, const TkrSinkEnvelope& AEnvelope)
      : FStore(AStore), FEnvelope(AEnvelope) {
    // Shared by all writers of the process, so two messages that arrive within the same second
    // still get different names.
    static std::atomic<long> Counter{0};
    FName = Stamp() + "-" + IntToStr(::getpid()) + "-" + IntToStr(++Counter) + ".eml";
    FTemp = FStore.FDir + "/." + FName + ".part";
    FFile = std::fopen(FTemp.c_str(), "wb");
    if (!FFile) RaiseStoreError(FTemp.c_str());
    // A large write buffer while the budget has room for it, a small one otherwise.
    for (const std::size_t Size : {KLargeBuffer, KSmallBuffer}) {
      // Without a budget the large buffer is used and FBufferSize stays 0, so the destructor gives
      // nothing back. With one, the share is taken before the memory is allocated.
      if (!FStore.FBudget || FStore.FBudget->TryTake(Size)) {
        FBufferSize = FStore.FBudget ? Size : 0;
        FBuffer.resize(Size);
        break;
      }
    }
    // When not even the small buffer fits the budget, the file is written unbuffered rather than
    // the message refused. The stream uses FBuffer's memory until fclose, so the buffer must not
    // be resized or freed before that.
    std::setvbuf(FFile, FBuffer.empty() ? nullptr : FBuffer.data(), FBuffer.empty() ? _IONBF : _IOFBF,
                 FBuffer.size());
  }
  ~TkrSinkFileWriter() override {
    // Closes the stream while FBuffer still exists, and removes the file of a message that was
    // never committed. After a successful Commit there is nothing left for it to do.
    TkrSinkFileWriter::Discard();
    if (FBufferSize > 0) FStore.FBudget->Give(FBufferSize);
  }

  void Append(const char* AData, std::size_t ASize) override {
    if (std::fwrite(AData, 1, ASize, FFile) != ASize) RaiseStoreError(FTemp.c_str());
    FSize += static_cast<std::int64_t>(ASize);
  }

  void Commit() override {
    // Buffered data may reach the disk only now, so a full disk can show up here first. FFile is
    // cleared before the check because the stream is gone even when fclose fails, and Discard must
    // not close it again.
    const bool Closed = std::fclose(FFile) == 0;
    FFile = nullptr;
    if (!Closed) RaiseStoreError(FTemp.c_str());
    TkrSinkStoredMessage M;
    M.Path = FStore.FDir + "/" + FName;
    M.Envelope = FEnvelope;
    M.Size = FSize;
    M.Received = std::time(nullptr);
    if (FStore.FDkim.Enabled) {
      M.DkimChecked = true;
      // Checked on the temporary file, which holds the message as received, before a field is put
      // in front of it.
      M.Dkim = FStore.CheckDkim(FTemp);
      WriteWithField(TkrSinkStore::AuthenticationResults(FStore.FAuthServId, M.Dkim), M.Path);
    } else if (::rename(FTemp.c_str(), M.Path.c_str()) != 0) {
      RaiseStoreError(M.Path.c_str());
    }
    // Nothing is left under the temporary name. If an earlier step raises, FTemp is still set and
    // Discard removes the file.
    FTemp.clear();
    FStore.Stored(std::move(M));
  }

  void Discard() noexcept override {
    if (FFile) std::fclose(FFile);
    FFile = nullptr;
    if (!FTemp.empty()) ::unlink(FTemp.c_str());
    FTemp.clear();
  }

 private:
  static constexpr std::size_t KLargeBuffer = 1 << 20;
  static constexpr std::size_t KSmallBuffer = 16 * 1024;

  // "Authentication-Results: <our id>;..." (the name without case).
  bool ClaimsToBeOurs(const std::string& ALine) const {
    static const std::string KName = "authentication-results:";
    // The name is compared first and then the id, which ends at a blank, ";", "(" or the line
    // break. In "Authentication-Results: mx.test; dkim=pass" the id runs from 24 up to 31, which
    // gives "mx.test".
    if (ALine.size() < KName.size() || !SameText(ALine.substr(0, KName.size()), KName)) return false;
    std::size_t P = ALine.find_first_not_of(" \t", KName.size());
    if (P == std::string::npos) return false;
    const std::size_t E = ALine.find_first_of(" \t;\r\n(", P);
    return SameText(ALine.substr(P, E == std::string::npos ? std::string::npos : E - P), FStore.FAuthServId);
  }

  // The field first, then the message as it came, into APath (made under a temporary name too).
  void WriteWithField(const std::string& AField, const std::string& APath) {
    // A second hidden name, so the file with the added field also appears only when complete; the
    // received one stays until then.
    const std::string Next = FStore.FDir + "/." + FName + ".ar.part";
    std::FILE* In = std::fopen(FTemp.c_str(), "rb");
    // If the input can't be opened, Out stays null and Ok is False, so every step below is skipped
    // down to the clean-up.
    std::FILE* Out = In ? std::fopen(Next.c_str(), "wb") : nullptr;
    bool Ok = Out && std::fwrite(AField.data(), 1, AField.size(), Out) == AField.size();
    // A field that claims to come from this server was not written here: it keeps its text under
    // another name, so no reader takes it for this server's result.
    std::string Line;
    std::size_t HeaderBytes = 0;
    // Goes through the header line by line, up to the blank line that ends it or
    // KSinkMaxHeaderBytes. The body is not searched, so the same text there stays untouched.
    for (int C = 0; Ok && HeaderBytes < KSinkMaxHeaderBytes && (C = std::getc(In)) != EOF;) {
      Line += static_cast<char>(C);
      ++HeaderBytes;
      if (C != '\n') continue;
      if (ClaimsToBeOurs(Line)) Line = "X-Original-" + Line;
      Ok = std::fwrite(Line.data(), 1, Line.size(), Out) == Line.size();
      const bool End = Line == "\r\n" || Line == "\n";
      Line.clear();
      if (End) break;
    }
    // Writes the unfinished line when the loop stopped at the limit or at the end of the file.
    // After a complete line it is empty, and writing nothing counts as success.
    Ok = Ok && std::fwrite(Line.data(), 1, Line.size(), Out) == Line.size();
    char Buf[64 * 1024];
    while (Ok) {
      const std::size_t N = std::fread(Buf, 1, sizeof Buf, In);
      if (N == 0) break;
      Ok = std::fwrite(Buf, 1, N, Out) == N;
    }
    // fread returns 0 both at the end and on an error; without ferror a message cut short by a
    // read error would pass as complete.
    Ok = Ok && In && !std::ferror(In);
    if (In) std::fclose(In);
    if (Out && std::fclose(Out) != 0) Ok = false;
    if (!Ok || ::rename(Next.c_str(), APath.c_str()) != 0) {
      // unlink may change errno, and the exception should name the reason of the first failure.
      const int Error = errno;
      ::unlink(Next.c_str());
      errno = Error;
      RaiseStoreError(APath.c_str());
    }
    ::unlink(FTemp.c_str());
  }

  TkrSinkStore& FStore;
  TkrSinkEnvelope FEnvelope;
  std::string FName;
  std::string FTemp;
  std::FILE* FFile = nullptr;
  std::vector<char> FBuffer;
  std::size_t FBufferSize = 0;  // taken from the budget
  std::int64_t FSize = 0;
};

TkrSinkStore::TkrSinkStore(std::string ADir, TkrSinkDkimCheck ADkim, std::string AAuthServId,
                           TkrSinkMemoryBudget* ABudget)
    : FDir(std::move(ADir)), FDkim(std::move(ADkim)), FAuthServId(std::move(AAuthServId)), FBudget(ABudget) {}

TkrSinkSession::TWriterFactory TkrSinkStore::Writers() {
  // The factory and its writers refer to this store, so it must outlive them.
  return [this](const TkrSinkEnvelope& AEnvelope) {
    return std::make_unique<TkrSinkFileWriter>(*this, AEnvelope);
  };
}

std::vector<TkrSinkDkimResult> TkrSinkStore::CheckDkim(const std::string& APath) {
  // One check runs at a time; sessions that finish a message meanwhile wait here before they can
  // answer their client.
  std::lock_guard<std::mutex> L(FDkimLock);
  std::vector<TkrSinkDkimResult> R;
  try {
    // The stored bytes as they arrived: a lone CR or LF stays what it was for the hash.
    TkrFileStream File(APath, fmOpenRead);
    TkrDkim Dkim;
    Dkim.SetVerifyMode(dvmVerifyAll);
    // A configured key is used for every signature, whatever its domain and selector. Otherwise
    // the keys are looked up in DNS at the configured server and port.
    if (!FDkim.KeyInfo.empty()) {
      Dkim.OnGetPublicKey = [this](TkrObject*, TkrDkimSignature*, TkrByteArray& AKey) {
        AKey = FDkim.KeyInfo;
      };
    } else {
      Dkim.DnsQuery().SetServer(FDkim.Server);
      Dkim.DnsQuery().SetPort(FDkim.Port);
    }
    Dkim.VerifyStream(File);
    for (int I = 0; I < Dkim.Signatures().Count(); ++I) {
      TkrDkimSignature* S = Dkim.Signatures().Items(I);
      const TkrDkimSignatureVerifyStatus& Status = S->VerifyStatus();
      // Only vsVerified counts as a pass; any other status is reported as "fail", with its text as
      // the reason.
      const bool Pass = Status.Status() == vsVerified;
      R.push_back({Pass ? "pass" : "fail", S->Domain(), S->Selector(), Pass ? "" : Status.StatusText()});
    }
  } catch (const std::exception& E) {
    // The message is kept all the same; the check itself failed.
    R.push_back({"temperror", "", "", E.what()});
  }
  // The list is never empty, so an unsigned message gets "dkim=none" and can be told from one that
  // wasn't checked.
  if (R.empty()) R.push_back({"none", "", "", ""});
  return R;
}

std::string TkrSinkStore::AuthenticationResults(const std::string& AAuthServId,
                                                const std::vector<TkrSinkDkimResult>& AResults) {
  std::string Field = "Authentication-Results: " + AuthValue(AAuthServId);
  for (const TkrSinkDkimResult& R : AResults) {
    // Each result goes on a continuation line, which the tab marks as part of the same field. A
    // pass for example.org with selector s1 adds "dkim=pass header.d=example.org header.s=s1".
    Field += ";\r\n\tdkim=" + R.Result;
    if (!R.Reason.empty()) Field += " reason=" + AuthValue(R.Reason);
    if (!R.Domain.empty()) Field += " header.d=" + AuthValue(R.Domain);
    if (!R.Selector.empty()) Field += " header.s=" + AuthValue(R.Selector);
  }
  return Field + "\r\n";
}

void TkrSinkStore::Stored(TkrSinkStoredMessage AMessage) {
  try {
    // The file is read before the lock is taken, so a large message doesn't hold up readers of the
    // list. If reading fails, the message is listed all the same with the error in ReadError,
    // since its file is already in place.
    const TkrSinkMessageInfo Info = ScanSinkMessage(AMessage.Path);
    AMessage.From = Info.DecodedField("From");
    AMessage.To = Info.DecodedField("To");
    AMessage.Subject = Info.DecodedField("Subject");
    AMessage.Date = Info.Field("Date");
    for (const TkrSinkPart& P : Info.Parts) {
      if (P.Attachment) AMessage.Attachments.push_back(P.FileName.empty() ? "(unnamed)" : P.FileName);
    }
  } catch (const std::exception& E) {
    AMessage.ReadError = E.what();
  }
  {
    std::lock_guard<std::mutex> L(FLock);
    // Id and position are given under one lock, so the list stays in ascending order of Id, which
    // WaitForNext relies on.
    AMessage.Id = FNextId++;
    FMessages.push_back(AMessage);
    ++FVersion;
  }
  FChanged.notify_all();
  ++FStoredCount;
  // Runs without the lock, on the thread that commits the message and before its client gets the
  // 250, so a slow handler delays that reply.
  if (OnStored) OnStored(AMessage);
}

std::vector<TkrSinkStoredMessage> TkrSinkStore::List() const {
  std::lock_guard<std::mutex> L(FLock);
  // Messages are appended as they arrive, so the reversed copy has the newest first.
  return {FMessages.rbegin(), FMessages.rend()};
}

bool TkrSinkStore::Find(std::int64_t AId, TkrSinkStoredMessage& AMessage) const {
  std::lock_guard<std::mutex> L(FLock);
  for (const TkrSinkStoredMessage& M : FMessages) {
    if (M.Id == AId) {
      AMessage = M;
      return true;
    }
  }
  return false;
}

bool TkrSinkStore::Remove(std::int64_t AId) {
  std::string Path;
  {
    std::lock_guard<std::mutex> L(FLock);
    for (auto It = FMessages.begin(); It != FMessages.end(); ++It) {
      if (It->Id == AId) {
        Path = It->Path;
        FMessages.erase(It);
        ++FVersion;
        break;
      }
    }
  }
  // The path doubles as the sign that the Id was found. The file is deleted after the lock is
  // released, so others don't wait for the disk.
  if (Path.empty()) return false;
  ::unlink(Path.c_str());
  FChanged.notify_all();
  return true;
}

void TkrSinkStore::Clear() {
  std::vector<TkrSinkStoredMessage> Gone;
  {
    std::lock_guard<std::mutex> L(FLock);
    // Takes the whole list in one step; messages stored while the files are being deleted go into
    // the new list and are kept. FNextId isn't set back, so no Id is used twice.
    Gone.swap(FMessages);
    ++FVersion;
  }
  for (const TkrSinkStoredMessage& M : Gone) ::unlink(M.Path.c_str());
  FChanged.notify_all();
}

bool TkrSinkStore::WaitForNext(std::int64_t AAfter, int ATimeoutMs, TkrSinkStoredMessage& AMessage) const {
  std::unique_lock<std::mutex> L(FLock);
  // Finds the oldest message beyond AAfter: with Ids 4, 5 and 7 and AAfter 5 it returns 7. It is
  // tried before waiting, so a message already there returns at once, and again after each
  // wake-up, since removals notify too. On a time-out the result is False and AMessage is
  // unchanged.
  const auto Found = [&] {
    for (const TkrSinkStoredMessage& M : FMessages) {
      if (M.Id > AAfter) {
        AMessage = M;
        return true;
      }
    }
    return false;
  };
  return FChanged.wait_for(L, std::chrono::milliseconds(ATimeoutMs), Found);
}

std::uint64_t TkrSinkStore::Version() const {
  std::lock_guard<std::mutex> L(FLock);
  return FVersion;
}

std::uint64_t TkrSinkStore::WaitForChange(std::uint64_t AVersion, int ATimeoutMs) const {
  std::unique_lock<std::mutex> L(FLock);
  // Compares for difference, so a change made before the call returns immediately. After a
  // time-out the caller gets its own AVersion back and can tell that nothing happened.
  FChanged.wait_for(L, std::chrono::milliseconds(ATimeoutMs), [&] { return FVersion != AVersion; });
  return FVersion;
}

std::int64_t TkrSinkStore::LastId() const {
  std::lock_guard<std::mutex> L(FLock);
  // The Id given out last, even if that message has since been removed. Passed to WaitForNext, it
  // waits for messages that arrive from now on.
  return FNextId - 1;
}
