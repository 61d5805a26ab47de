// SPDX-License-Identifier: MIT
#include "queue/krMailQueue.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>

namespace krinet {

namespace {

// Keeps a mail queue on disk in which each message is a .msg file that Enqueue writes once, with
// its delivery progress in a .state file beside it. A delivery takes an id from List, gets the
// lock from TryLock, reads through it with Read and ReadMessage, and ends in SaveState, Remove or
// MoveToFailed. Processes share nothing but the folder: an flock on the .msg file decides who owns
// a message, and new content appears by rename, so a reader meets whole files. Tidy clears what a
// crash leaves behind, and BackOff gives the wait between attempts.
constexpr const char* KFormatLine = "krsend-queue 1";

// Reads errno, so it has to run before another system call can overwrite the reason.
std::string SystemReason() {
  return std::strerror(errno);
}

[[noreturn]] void Fail(const std::string& AWhat, const std::string& APath) {
  throw EkrQueueError(AWhat + " \"" + APath + "\": " + SystemReason());
}

// Creates missing parents by recursion: if /var/spool is absent, making /var/spool/krsend fails
// with ENOENT, the parent is made, and the mkdir is tried once more. EEXIST counts as success,
// which also covers another process creating the folder first. Folders get mode 0700, so only the
// owner can enter them.
void MakeFolder(const std::string& APath) {
  if (::mkdir(APath.c_str(), 0700) == 0 || errno == EEXIST) return;
  if (errno == ENOENT) {
    const std::size_t Slash = APath.find_last_of('/');
    // A slash at position 0 means the parent is the root, so the recursion ends there.
    if (Slash != std::string::npos && Slash > 0) {
      MakeFolder(APath.substr(0, Slash));
      if (::mkdir(APath.c_str(), 0700) == 0 || errno == EEXIST) return;
    }
  }
  Fail("Cannot make the queue folder", APath);
}

// A rename or unlink changes the folder, not the file, so the folder itself needs an fsync before
// the change is sure to survive a crash.
void SyncFolder(const std::string& APath) {
  const int Fd = ::open(APath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (Fd < 0) Fail("Cannot open the queue folder", APath);
  const int R = ::fsync(Fd);
  ::close(Fd);
  if (R != 0) Fail("Cannot sync the queue folder", APath);
}

// Loops because write may accept only part of the data. An interrupted call is repeated, and a
// result of zero counts as failure so that the loop cannot spin without progress.
void WriteAll(int AFd, const std::string& AData, const std::string& APath) {
  const char* P = AData.data();
  std::size_t Left = AData.size();
  while (Left > 0) {
    const ssize_t N = ::write(AFd, P, Left);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) Fail("Cannot write", APath);
    P += N;
    Left -= static_cast<std::size_t>(N);
  }
}

std::string ReadAll(int AFd, const std::string& APath) {
  std::string Data;
  char Buffer[65536];
  for (;;) {
    // pread takes its offset from the bytes gathered so far and leaves the descriptor's own
    // position alone. The same locked descriptor can therefore be read from the start again and
    // again, as Read followed by ReadMessage does.
    const ssize_t N = ::pread(AFd, Buffer, sizeof Buffer, static_cast<off_t>(Data.size()));
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) Fail("Cannot read", APath);
    if (N == 0) return Data;
    Data.append(Buffer, static_cast<std::size_t>(N));
  }
}

std::string ReadFile(const std::string& APath) {
  const int Fd = ::open(APath.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) Fail("Cannot open", APath);
  std::string Data;
  try {
    Data = ReadAll(Fd, APath);
  } catch (...) {
    ::close(Fd);
    throw;
  }
  ::close(Fd);
  return Data;
}

// A file that appears whole or not at all: written under tmp/, synced, renamed to ATarget, and the
// target's folder synced so that the rename itself survives a crash.
void WriteAtomically(const std::string& AQueue, const std::string& ATarget, const std::string& AData) {
  // The temporary file lives below the queue folder because rename cannot move a file to another
  // file system.
  const std::string Tmp = AQueue + "/tmp";
  MakeFolder(Tmp);
  static std::mt19937_64 Random{std::random_device{}()};
  const std::string Temporary =
      Tmp + "/" + std::to_string(::getpid()) + "." + std::to_string(Random() & 0xFFFFFFFFu) + ".tmp";
  // O_EXCL makes the open fail if the name is already taken, so two writers cannot share one
  // temporary file.
  const int Fd = ::open(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (Fd < 0) Fail("Cannot create", Temporary);
  try {
    WriteAll(Fd, AData, Temporary);
    // The data must reach the disk before the rename; otherwise a crash could leave the final name
    // on an empty or partial file.
    if (::fsync(Fd) != 0) Fail("Cannot sync", Temporary);
  } catch (...) {
    ::close(Fd);
    ::unlink(Temporary.c_str());
    throw;
  }
  ::close(Fd);
  if (::rename(Temporary.c_str(), ATarget.c_str()) != 0) {
    // unlink may change errno, so the reason for the failed rename is kept for Fail to report.
    const int Saved = errno;
    ::unlink(Temporary.c_str());
    errno = Saved;
    Fail("Cannot move the queue file into place", ATarget);
  }
  SyncFolder(ATarget.substr(0, ATarget.find_last_of('/')));
}

// The envelope is stored one field per line, so a line break inside a value would start a field of
// its own. Such values are refused rather than altered, since a changed address would be a
// different address.
void CheckLine(const std::string& AValue, const char* AWhat) {
  // The explicit length of 3 keeps the NUL in the search set; without it the string would end
  // before that character.
  if (AValue.find_first_of(std::string("\r\n\0", 3)) != std::string::npos)
    throw std::invalid_argument(std::string("The queue envelope's ") + AWhat + " contains a line break");
}

// Flattens text that may span lines. An error of "busy\nDelivered: x" would otherwise be read back
// by ParseState as a delivered recipient.
std::string OneLine(std::string AText) {
  for (char& C : AText)
    if (C == '\r' || C == '\n' || C == '\0') C = ' ';
  return AText;
}

// "Key: value" lines up to the first empty one; AEnd is set after that line.
template <typename F>
void ReadFields(const std::string& AText, std::size_t& AEnd, F&& AField) {
  // For "A: b\n\nbody" the first line moves Pos to 5, the empty line moves it to 6, and AEnd
  // becomes 6, where "body" starts. Later empty lines belong to the message and are not looked at.
  std::size_t Pos = 0;
  while (Pos < AText.size()) {
    std::size_t Eol = AText.find('\n', Pos);
    if (Eol == std::string::npos) Eol = AText.size();
    const std::string Line = AText.substr(Pos, Eol - Pos);
    Pos = Eol + 1;
    if (Line.empty()) break;
    // Splits at the first ": ", so a value may contain further colons. A line without the
    // separator is passed on as a key with an empty value, which is how the format line arrives.
    const std::size_t Colon = Line.find(": ");
    if (Colon != std::string::npos)
      AField(Line.substr(0, Colon), Line.substr(Colon + 2));
    else
      AField(Line, std::string());
  }
  // When the last line has no newline, Pos ends one past the text, and the cap keeps AEnd usable
  // as an offset.
  AEnd = std::min(Pos, AText.size());
}

// Text that is no number, or one too large for the type, gives 0, so a damaged field does not make
// the whole entry unreadable.
std::int64_t ToInt(const std::string& AText) {
  try {
    return std::stoll(AText);
  } catch (const std::exception&) {
    return 0;
  }
}

// The envelope part of a message file; AHeaderEnd is where the message data start.
TkrQueueEntry ParseMessageFile(const std::string& AId, const std::string& AText, std::size_t& ADataStart,
                               const std::string& APath) {
  if (AText.compare(0, std::strlen(KFormatLine), KFormatLine) != 0)
    throw EkrQueueError("Not a queue file of this format: \"" + APath + "\"");
  TkrQueueEntry E;
  E.Id = AId;
  bool First = true;
  ReadFields(AText, ADataStart, [&](const std::string& AKey, const std::string& AValue) {
    // The first line is the format line, already checked above, and not a field.
    if (First) {
      First = false;
      return;
    }
    if (AKey == "From")
      E.Envelope.From = AValue;
    else if (AKey == "Recipient")
      E.Envelope.Recipients.push_back(AValue);
    else if (AKey == "Account")
      E.Envelope.Account = AValue;
    else if (AKey == "Created")
      E.Created = ToInt(AValue);
  });
  if (E.Envelope.Recipients.empty())
    throw EkrQueueError("A queue file without recipients: \"" + APath + "\"");
  E.Size = static_cast<std::int64_t>(AText.size() - ADataStart);
  return E;
}

// Fields that are absent keep the values AEntry already has, and unknown keys are skipped.
// Delivered appends, so AEntry should come in with an empty list.
void ParseState(const std::string& AText, TkrQueueEntry& AEntry) {
  std::size_t End = 0;
  ReadFields(AText, End, [&](const std::string& AKey, const std::string& AValue) {
    if (AKey == "Attempts")
      AEntry.Attempts = static_cast<int>(ToInt(AValue));
    else if (AKey == "Next-Attempt")
      AEntry.NextAttempt = ToInt(AValue);
    else if (AKey == "Last-Error")
      AEntry.LastError = AValue;
    else if (AKey == "Delivered")
      AEntry.Delivered.push_back(AValue);
  });
}

// Writes the lines ParseState reads, with one Delivered line per recipient. LastError is left out
// when empty.
std::string StateText(const TkrQueueEntry& AEntry) {
  std::string S = "Attempts: " + std::to_string(AEntry.Attempts) + "\n";
  S += "Next-Attempt: " + std::to_string(AEntry.NextAttempt) + "\n";
  if (!AEntry.LastError.empty()) S += "Last-Error: " + OneLine(AEntry.LastError) + "\n";
  for (const std::string& D : AEntry.Delivered) S += "Delivered: " + OneLine(D) + "\n";
  return S;
}

bool EndsWith(const std::string& AText, const std::string& AEnd) {
  return AText.size() >= AEnd.size() && AText.compare(AText.size() - AEnd.size(), AEnd.size(), AEnd) == 0;
}

// An id is a file name stem made by Enqueue; anything else (a path, a dot file) is refused.
bool IsValidId(const std::string& AId) {
  if (AId.empty() || AId[0] == '.') return false;
  for (const char C : AId)
    if (!(std::isalnum(static_cast<unsigned char>(C)) || C == '.' || C == '-' || C == '_')) return false;
  return true;
}

}  // namespace

// Keeps the envelope's order and compares addresses exactly. A recipient listed twice disappears
// from the result altogether once its address is in Delivered.
std::vector<std::string> TkrQueueEntry::Pending() const {
  std::vector<std::string> R;
  for (const std::string& A : Envelope.Recipients)
    if (std::find(Delivered.begin(), Delivered.end(), A) == Delivered.end()) R.push_back(A);
  return R;
}

// Closing the descriptor also releases the flock taken in TryLock, so the lock lasts as long as
// this object.
TkrQueueLock::~TkrQueueLock() {
  if (FFd >= 0) ::close(FFd);
}

TkrMailQueue::TkrMailQueue(std::string ADirectory) : FDirectory(std::move(ADirectory)) {
  while (FDirectory.size() > 1 && FDirectory.back() == '/') FDirectory.pop_back();
}

std::string TkrMailQueue::DefaultDirectory() {
  if (::geteuid() == 0) return "/var/spool/krsend";
  // Only an absolute XDG_STATE_HOME is used; an empty or relative one falls through to HOME.
  if (const char* State = std::getenv("XDG_STATE_HOME"); State && *State == '/')
    return std::string(State) + "/krsend/queue";
  if (const char* Home = std::getenv("HOME"); Home && *Home)
    return std::string(Home) + "/.local/state/krsend/queue";
  throw EkrQueueError("No folder for the queue: neither XDG_STATE_HOME nor HOME is set");
}

// Checks the whole envelope before touching the disk, so a refused message leaves nothing behind.
// Once it returns, the file and its folder entry are synced. No .state file is written yet; a
// missing one means no attempt has been recorded.
std::string TkrMailQueue::Enqueue(const TkrQueueEnvelope& AEnvelope, const std::string& AMessage,
                                  std::int64_t ANow) {
  CheckLine(AEnvelope.From, "sender");
  CheckLine(AEnvelope.Account, "account");
  if (AEnvelope.Recipients.empty()) throw std::invalid_argument("The queue envelope has no recipients");
  for (const std::string& R : AEnvelope.Recipients) CheckLine(R, "recipient");
  MakeFolder(FDirectory);
  static std::mt19937_64 Random{std::random_device{}()};
  char Id[64];
  // The time is padded to 12 digits so that names sort by age: 1700000000 becomes "001700000000".
  // The process id and 32 random bits tell apart messages queued in the same second.
  std::snprintf(Id, sizeof Id, "%012lld.%d.%08llx", static_cast<long long>(ANow),
                static_cast<int>(::getpid()), static_cast<unsigned long long>(Random() & 0xFFFFFFFFu));
  std::string Text = std::string(KFormatLine) + "\n";
  Text += "From: " + AEnvelope.From + "\n";
  for (const std::string& R : AEnvelope.Recipients) Text += "Recipient: " + R + "\n";
  if (!AEnvelope.Account.empty()) Text += "Account: " + AEnvelope.Account + "\n";
  // The second newline makes the empty line that ends the envelope; the message follows byte for
  // byte.
  Text += "Created: " + std::to_string(ANow) + "\n\n";
  Text += AMessage;
  WriteAtomically(FDirectory, FDirectory + "/" + Id + ".msg", Text);
  return Id;
}

// Takes no locks, so the result is a snapshot: an entry may be gone or changed by the time the
// caller acts on it, and TryLock has to confirm it.
std::vector<TkrQueueEntry> TkrMailQueue::ListIn(const std::string& ADirectory) const {
  std::vector<TkrQueueEntry> Result;
  DIR* D = ::opendir(ADirectory.c_str());
  if (!D) {
    // A folder that does not exist yet is simply an empty queue.
    if (errno == ENOENT) return Result;
    Fail("Cannot read the queue folder", ADirectory);
  }
  std::vector<std::string> Ids;
  while (const dirent* Item = ::readdir(D)) {
    const std::string Name = Item->d_name;
    if (EndsWith(Name, ".msg") && IsValidId(Name.substr(0, Name.size() - 4)))
      Ids.push_back(Name.substr(0, Name.size() - 4));
  }
  ::closedir(D);
  // readdir gives no useful order; sorting the ids puts the oldest message first.
  std::sort(Ids.begin(), Ids.end());
  for (const std::string& Id : Ids) {
    try {
      const std::string Path = ADirectory + "/" + Id + ".msg";
      std::size_t Start = 0;
      TkrQueueEntry E = ParseMessageFile(Id, ReadFile(Path), Start, Path);
      struct stat St {};
      if (::stat((ADirectory + "/" + Id + ".state").c_str(), &St) == 0)
        ParseState(ReadFile(ADirectory + "/" + Id + ".state"), E);
      Result.push_back(std::move(E));
    } catch (const EkrQueueError&) {
      // Delivered and removed by another process meanwhile, or not ours: not listed.
    }
  }
  return Result;
}

std::vector<TkrQueueEntry> TkrMailQueue::List() const {
  return ListIn(FDirectory);
}

std::vector<TkrQueueEntry> TkrMailQueue::ListFailed() const {
  return ListIn(FailedDirectory());
}

// Returns null for a bad id, a missing file or a lock held elsewhere, without waiting. The lock
// works because the .msg file is not rewritten after Enqueue: replacing it would leave the lock on
// the old inode, which is why progress goes to the .state file.
std::unique_ptr<TkrQueueLock> TkrMailQueue::TryLock(const std::string& AId) const {
  if (!IsValidId(AId)) return nullptr;
  const std::string Path = FDirectory + "/" + AId + ".msg";
  const int Fd = ::open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return nullptr;
  // The lock object owns the descriptor from here on, so each early return below closes it.
  auto Lock = std::make_unique<TkrQueueLock>(AId, Fd);
  if (::flock(Fd, LOCK_EX | LOCK_NB) != 0) return nullptr;
  // Another process may have delivered and removed the file between our open and our lock: the
  // lock is then on a file that is no longer queued.
  struct stat Locked {
  }, Current{};
  if (::fstat(Fd, &Locked) != 0 || Locked.st_nlink == 0 || ::stat(Path.c_str(), &Current) != 0 ||
      Locked.st_ino != Current.st_ino || Locked.st_dev != Current.st_dev)
    return nullptr;
  return Lock;
}

TkrQueueEntry TkrMailQueue::Read(const TkrQueueLock& ALock) const {
  const std::string Path = FDirectory + "/" + ALock.Id() + ".msg";
  std::size_t Start = 0;
  TkrQueueEntry E = ParseMessageFile(ALock.Id(), ReadAll(ALock.Fd(), Path), Start, Path);
  const std::string StatePath = FDirectory + "/" + ALock.Id() + ".state";
  if (::access(StatePath.c_str(), F_OK) == 0) ParseState(ReadFile(StatePath), E);
  return E;
}

// Parses the envelope again only to find where the message starts, which also rejects a file of
// another format.
std::string TkrMailQueue::ReadMessage(const TkrQueueLock& ALock) const {
  const std::string Path = FDirectory + "/" + ALock.Id() + ".msg";
  const std::string Text = ReadAll(ALock.Fd(), Path);
  std::size_t Start = 0;
  ParseMessageFile(ALock.Id(), Text, Start, Path);
  return Text.substr(Start);
}

// Replaces the whole state, so AEntry should come from Read under the same lock, with the changes
// applied to it; a fresh entry would drop the recipients already delivered.
void TkrMailQueue::SaveState(const TkrQueueLock& ALock, const TkrQueueEntry& AEntry) {
  WriteAtomically(FDirectory, FDirectory + "/" + ALock.Id() + ".state", StateText(AEntry));
}

void TkrMailQueue::Remove(const TkrQueueLock& ALock) {
  const std::string Base = FDirectory + "/" + ALock.Id();
  // The message first: a state file left behind by a crash here is tidied away later.
  if (::unlink((Base + ".msg").c_str()) != 0 && errno != ENOENT) Fail("Cannot remove", Base + ".msg");
  ::unlink((Base + ".state").c_str());
  // Without this sync a crash could bring the message back, and it would be delivered a second
  // time.
  SyncFolder(FDirectory);
}

void TkrMailQueue::MoveToFailed(const TkrQueueLock& ALock, const std::string& AReason) {
  const std::string Failed = FailedDirectory();
  MakeFolder(Failed);
  // Read has to come before the rename, because the state is looked up in the queue folder; it
  // carries the attempts and delivered recipients over.
  TkrQueueEntry E = Read(ALock);
  E.LastError = AReason;
  E.NextAttempt = 0;
  // The state goes first, so the message never sits in the failed folder without its reason.
  WriteAtomically(FDirectory, Failed + "/" + ALock.Id() + ".state", StateText(E));
  const std::string From = FDirectory + "/" + ALock.Id() + ".msg";
  if (::rename(From.c_str(), (Failed + "/" + ALock.Id() + ".msg").c_str()) != 0)
    Fail("Cannot move to the failed folder", From);
  ::unlink((FDirectory + "/" + ALock.Id() + ".state").c_str());
  // The rename changed two folders, and each needs its own sync.
  SyncFolder(Failed);
  SyncFolder(FDirectory);
}

void TkrMailQueue::Tidy(std::int64_t ANow) {
  for (const std::string& Folder : {FDirectory + "/tmp", FDirectory}) {
    DIR* D = ::opendir(Folder.c_str());
    if (!D) continue;
    // Paths are gathered first and unlinked after the scan, so the folder does not change while
    // readdir walks it.
    std::vector<std::string> Remove;
    while (const dirent* Item = ::readdir(D)) {
      const std::string Name = Item->d_name;
      const std::string Path = Folder + "/" + Name;
      struct stat St {};
      if (Name == "." || Name == ".." || ::lstat(Path.c_str(), &St) != 0 || !S_ISREG(St.st_mode)) continue;
      if (Folder != FDirectory) {
        if (ANow - St.st_mtime > 3600) Remove.push_back(Path);
      } else if (EndsWith(Name, ".state")) {
        const std::string Message = Folder + "/" + Name.substr(0, Name.size() - 6) + ".msg";
        if (::access(Message.c_str(), F_OK) != 0 && ANow - St.st_mtime > 3600) Remove.push_back(Path);
      }
    }
    ::closedir(D);
    for (const std::string& P : Remove) ::unlink(P.c_str());
  }
}

// Seconds to wait, doubling from the second attempt on: 0 for 1, 60 for 2, 120 for 3, 1920 for 7.
// From 8 on the shift stays at 6, and 60 << 6 = 3840 is cut to 3600. Capping the shift also keeps
// a large count from overflowing.
std::int64_t TkrMailQueue::BackOff(int AAttempts) {
  if (AAttempts <= 1) return 0;
  const int Shift = std::min(AAttempts - 2, 6);
  return std::min<std::int64_t>(60LL << Shift, 3600);
}

}  // namespace krinet
