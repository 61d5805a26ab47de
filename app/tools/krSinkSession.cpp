// SPDX-License-Identifier: MIT
#include "krSinkSession.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <unistd.h>

#include <chrono>
#include <thread>

#include "crypto/krCryptMac.h"
#include "mime/krEncoder.h"
#include "platform/krSysUtils.h"

using namespace krinet;

namespace {

// Bounds command lines and the lines of an AUTH exchange; message lines in Data have the larger
// limit below.
constexpr std::size_t KMaxCommandLine = 4096;
constexpr std::size_t KMaxDataLine = 65536;
// The twentieth counted error ends the session. FErrors only grows: neither RSET nor a new EHLO
// sets it back.
constexpr int KMaxErrors = 20;

// CRYPTO_memcmp takes the same time wherever the bytes differ, so a wrong guess shows nothing
// about the matching part. The sizes must be equal first, as it reads A.size() bytes from both.
bool SecretEquals(const std::string& A, const std::string& B) {
  return A.size() == B.size() && CRYPTO_memcmp(A.data(), B.data(), A.size()) == 0;
}

std::string Base64(const std::string& AText) {
  return TkrEncoder::EncodeString(AText, cmBase64);
}

// Strict decoding: anything but the base64 alphabet (and its padding) fails.
bool UnBase64(const std::string& AText, std::string& AResult) {
  for (char C : AText) {
    if (!(isalnum(static_cast<unsigned char>(C)) || C == '+' || C == '/' || C == '=')) return false;
  }
  // Base64 comes in groups of four characters: "YQ==" passes, "YQ" is refused. An empty text
  // passes too.
  if (AText.size() % 4 != 0) return false;
  AResult = TkrEncoder::DecodeString(AText, cmBase64);
  return true;
}

// Splits "VERB rest" into the upper-cased verb and the rest.
void SplitCommand(const std::string& ALine, std::string& AVerb, std::string& ARest) {
  // Without a space, substr(0, npos) takes the whole line: "noop" gives the verb "NOOP" and an
  // empty rest. Only the verb is upper-cased, so addresses and base64 in the rest keep their case.
  // Auth uses this as well, to part the mechanism from its initial response.
  const std::size_t Space = ALine.find(' ');
  AVerb = UpperCase(ALine.substr(0, Space));
  ARest = Space == std::string::npos ? std::string() : Trim(ALine.substr(Space + 1));
}

}  // namespace

bool ParseSmtpPath(const std::string& AArgs, std::string& AAddress) {
  const std::size_t Open = AArgs.find('<');
  if (Open == std::string::npos) return false;
  const std::size_t Close = AArgs.find('>', Open + 1);
  if (Close == std::string::npos) return false;
  std::string Path = AArgs.substr(Open + 1, Close - Open - 1);
  // A source route ("@a,@b:user@c") names the mailbox after its colon.
  if (!Path.empty() && Path[0] == '@') {
    const std::size_t Colon = Path.find(':');
    if (Colon == std::string::npos) return false;
    Path = Path.substr(Colon + 1);
  }
  // The address is put into replies and the envelope, so a control character in it could break the
  // line it ends up in.
  for (char C : Path) {
    if (static_cast<unsigned char>(C) < 0x20 || C == 0x7F || C == '<' || C == '>') return false;
  }
  AAddress = Path;
  return true;
}

namespace {

// Gathers a message in memory and gives it to the store event on Commit. An exception from that
// event passes through Commit to Data, which turns it into a 451 reply.
class TWholeMessageWriter : public TkrSinkMessageWriter {
 public:
  TWholeMessageWriter(TkrSinkSession::TStoreEvent AStore, const TkrSinkEnvelope& AEnvelope)
      : FStore(std::move(AStore)), FEnvelope(AEnvelope) {}
  void Append(const char* AData, std::size_t ASize) override { FData.append(AData, ASize); }
  void Commit() override { FStore(FEnvelope, FData); }
  // Swapping with an empty string releases the memory at once; clear() may keep the capacity.
  void Discard() noexcept override { std::string().swap(FData); }

 private:
  TkrSinkSession::TStoreEvent FStore;
  TkrSinkEnvelope FEnvelope;
  std::string FData;
};

}  // namespace

TkrSinkSession::TWriterFactory TkrSinkSession::StoreWhole(TStoreEvent AStore) {
  // The factory is called once for each message, so every writer gets its own copy of Store and
  // the captured one stays usable.
  return [Store = std::move(AStore)](const TkrSinkEnvelope& AEnvelope) {
    return std::make_unique<TWholeMessageWriter>(Store, AEnvelope);
  };
}

TkrSinkSession::TkrSinkSession(TkrSinkChannel& AChannel, const TkrSinkSettings& ASettings,
                               TWriterFactory AWriters)
    : FChannel(AChannel), FSettings(ASettings), FWriters(std::move(AWriters)) {}

TkrSinkSession::TkrSinkSession(TkrSinkChannel& AChannel, const TkrSinkSettings& ASettings, TStoreEvent AStore)
    : TkrSinkSession(AChannel, ASettings, StoreWhole(std::move(AStore))) {}

void TkrSinkSession::Reply(const std::string& AText) {
  FChannel.Write(AText + "\r\n");
}

// Ends only the mail transaction. The login, the greeting and the error count stay, so a client
// can send several messages after one AUTH.
void TkrSinkSession::ResetTransaction() {
  FHasMail = false;
  FEnvelope = TkrSinkEnvelope();
}

TkrSinkAction TkrSinkSession::Rule(TkrSinkStep AStep, const std::vector<std::string>& ASubjects) {
  if (!FSettings.Rules) return TkrSinkAction();
  const TkrSinkAction A = FSettings.Rules->Decide(AStep, ASubjects);
  // The delay blocks the thread that runs this session, before the caller sends its answer.
  if (A.DelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(A.DelayMs));
  return A;
}

// Drop comes before any code and sends nothing: FQuit makes Run leave its loop. Code 0 lets the
// command go on as usual. Another code is answered with the rule's text, and only 421 also ends
// the session. Callers return at once on True, so failures made by rules don't count towards
// KMaxErrors.
bool TkrSinkSession::Apply(const TkrSinkAction& AAction) {
  if (AAction.Drop) {
    FQuit = true;
    return true;
  }
  if (AAction.Code == 0) return false;
  Reply(AAction.Reply);
  if (AAction.Code == 421) FQuit = true;
  return true;
}

void TkrSinkSession::Run() {
  // A failure at the greeting ends the session: the client cannot go on from there.
  if (Apply(Rule(ssConnect, {FChannel.PeerAddress()}))) return;
  Reply("220 " + FSettings.HostName + " ESMTP krmailsink ready");
  std::string Line;
  // The handlers can't leave this loop themselves; they set FQuit, which is looked at before the
  // next line is read. Branches that end in "continue" skip the error count at the bottom, and
  // those that fall through are counted there.
  while (!FQuit) {
    bool TooLong = false;
    if (!FChannel.ReadLine(Line, KMaxCommandLine, TooLong)) return;
    if (TooLong) {
      Reply("500 5.5.2 Line too long");
    } else {
      std::string Verb, Rest;
      SplitCommand(Line, Verb, Rest);
      if (Verb == "EHLO" || Verb == "HELO") {
        Ehlo(Rest, Verb == "EHLO");
        continue;
      } else if (Verb == "QUIT") {
        Reply("221 2.0.0 Bye");
        return;
      } else if (Verb == "NOOP") {
        Reply("250 2.0.0 OK");
        continue;
      } else if (Verb == "RSET") {
        ResetTransaction();
        Reply("250 2.0.0 OK");
        continue;
      } else if (Verb == "STARTTLS") {
        if (!Rest.empty()) {
          Reply("501 5.5.4 Syntax: STARTTLS");
        } else if (FChannel.IsTls() || !FChannel.CanStartTls()) {
          Reply("454 4.7.0 TLS not available");
        } else {
          // The go-ahead must leave in plain text before the handshake, because the client starts
          // TLS only after reading it. When StartTls raises, the exception leaves Run.
          Reply("220 2.0.0 Ready to start TLS");
          FChannel.StartTls();
          // Everything said before the handshake is forgotten.
          FGreeted = false;
          // A login made before TLS does not carry over: the client has to greet and log in again.
          FUser.clear();
          ResetTransaction();
          continue;
        }
      } else if (!FGreeted && (Verb == "AUTH" || Verb == "MAIL" || Verb == "RCPT" || Verb == "DATA")) {
        Reply("503 5.5.1 Send EHLO or HELO first");
      } else if (Verb == "AUTH") {
        Auth(Rest);
        continue;
      } else if (Verb == "MAIL") {
        Mail(Rest);
        continue;
      } else if (Verb == "RCPT") {
        Rcpt(Rest);
        continue;
      } else if (Verb == "DATA") {
        Data();
        continue;
      } else if (Verb == "VRFY") {
        Reply("252 2.5.2 Cannot verify the user, but will accept the message");
        continue;
      } else {
        Reply("500 5.5.2 Command not recognized");
      }
    }
    // Nineteen errors are tolerated; the twentieth gets its own reply and then this 421. Auth,
    // Mail and Rcpt add to the same counter, but end the session through FQuit without a 421.
    if (++FErrors >= KMaxErrors) {
      Reply("421 4.7.0 Too many errors, closing the connection");
      return;
    }
  }
}

void TkrSinkSession::Ehlo(const std::string& AArg, bool AExtended) {
  if (AArg.empty()) {
    Reply(std::string("501 5.5.4 Syntax: ") + (AExtended ? "EHLO" : "HELO") + " hostname");
    return;
  }
  // The rule is asked before any state changes, so a refused EHLO leaves an earlier greeting and
  // an open transaction as they were.
  if (Apply(Rule(ssEhlo, {AArg}))) return;
  FGreeted = true;
  FHelo = AArg;
  // A repeated greeting gives up an open mail transaction, as RSET does.
  ResetTransaction();
  if (!AExtended) {
    Reply("250 " + FSettings.HostName);
    return;
  }
  std::vector<std::string> Lines{FSettings.HostName + " greets " + AArg, "8BITMIME", "ENHANCEDSTATUSCODES"};
  // Offered only while it can succeed: not once TLS runs, and not without a certificate.
  if (!FChannel.IsTls() && FChannel.CanStartTls()) Lines.push_back("STARTTLS");
  if (FSettings.RequireAuth) Lines.push_back("AUTH LOGIN CRAM-MD5");
  Lines.push_back("SIZE " + IntToStr(FSettings.MaxMessageSize));
  // "250-" announces further lines and "250 " marks the last. With four lines, I = 3 fails 3 + 1 <
  // 4 and gets the space; a client would otherwise wait for more.
  for (std::size_t I = 0; I < Lines.size(); ++I) {
    Reply(std::string("250") + (I + 1 < Lines.size() ? "-" : " ") + Lines[I]);
  }
}

// Reads one answer of the client within AUTH. A lost connection ends the whole session, while an
// over-long line or the cancelling "*" ends only the exchange. The error reply has been sent by
// then, so callers just return.
bool TkrSinkSession::ReadAuthLine(std::string& ALine) {
  bool TooLong = false;
  if (!FChannel.ReadLine(ALine, KMaxCommandLine, TooLong)) {
    FQuit = true;
    return false;
  }
  if (TooLong) {
    Reply("500 5.5.6 Authentication exchange line is too long");
    return false;
  }
  if (ALine == "*") {
    Reply("501 5.7.0 Authentication aborted");
    return false;
  }
  return true;
}

void TkrSinkSession::Auth(const std::string& AArgs) {
  if (!FSettings.RequireAuth) {
    Reply("502 5.5.1 Authentication is not enabled");
    return;
  }
  if (!FUser.empty()) {
    Reply("503 5.5.1 Already authenticated");
    return;
  }
  if (FHasMail) {
    Reply("503 5.5.1 AUTH not allowed during a mail transaction");
    return;
  }
  if (Apply(Rule(ssAuth, {}))) return;
  std::string Mechanism, Initial;
  SplitCommand(AArgs, Mechanism, Initial);
  std::string User;
  bool Passed = false;
  if (Mechanism == "LOGIN") {
    std::string Password;
    if (!AuthLogin(Initial, User, Password)) return;
    // The user name and password are compared only after both were received, so the client can't
    // tell from the dialogue which one was wrong.
    Passed = SecretEquals(User, FSettings.UserName) && SecretEquals(Password, FSettings.Password);
  } else if (Mechanism == "CRAM-MD5" && Initial.empty()) {
    if (!AuthCramMD5(User, Passed)) return;
  } else {
    Reply("504 5.5.4 Unrecognized authentication type");
    return;
  }
  if (!Passed) {
    Reply("535 5.7.8 Authentication credentials invalid");
    // Wrong credentials use up the same error allowance as bad commands, which limits the guesses
    // in one session.
    if (++FErrors >= KMaxErrors) FQuit = true;
    return;
  }
  // A non-empty FUser is the mark of a logged-in session: Mail requires it, and Auth refuses a
  // second login because of it.
  FUser = User;
  Reply("235 2.7.0 Authentication successful");
}

bool TkrSinkSession::AuthLogin(const std::string& AInitial, std::string& AUser, std::string& APassword) {
  // With "AUTH LOGIN <base64>" the user name is already here and its prompt is left out. The
  // password is always asked for.
  std::string Line = AInitial;
  if (Line.empty()) {
    Reply("334 " + Base64("Username:"));
    if (!ReadAuthLine(Line)) return false;
  }
  if (!UnBase64(Line, AUser)) {
    Reply("501 5.5.2 Cannot decode the response");
    return false;
  }
  Reply("334 " + Base64("Password:"));
  if (!ReadAuthLine(Line)) return false;
  if (!UnBase64(Line, APassword)) {
    Reply("501 5.5.2 Cannot decode the response");
    return false;
  }
  return true;
}

// True means that the exchange was completed, not that the login is right; that is in APassed, and
// Auth answers 535 when it is False.
bool TkrSinkSession::AuthCramMD5(std::string& AUser, bool& APassed) {
  std::uint8_t Random[8];
  if (RAND_bytes(Random, sizeof Random) != 1) {
    Reply("454 4.7.0 Temporary authentication failure");
    return false;
  }
  std::uint64_t Nonce = 0;
  for (std::uint8_t B : Random) Nonce = (Nonce << 8) | B;
  // The random number makes each challenge new, so an earlier response doesn't fit it. Shifting by
  // one bit keeps the value below 2^63, so the cast to a signed type can't put a minus sign into
  // the text.
  const std::string Challenge = "<" + IntToStr(static_cast<std::int64_t>(Nonce >> 1)) + "." +
                                IntToStr(getpid()) + "@" + FSettings.HostName + ">";
  Reply("334 " + Base64(Challenge));
  std::string Line, Answer;
  if (!ReadAuthLine(Line)) return false;
  if (!UnBase64(Line, Answer)) {
    Reply("501 5.5.2 Cannot decode the response");
    return false;
  }
  // The digest follows the last space, so a user name may contain spaces: "john doe 0a1b" gives
  // "john doe" and "0a1b".
  const std::size_t Space = Answer.rfind(' ');
  if (Space == std::string::npos) {
    Reply("501 5.5.2 Malformed CRAM-MD5 response");
    return false;
  }
  AUser = Answer.substr(0, Space);
  // An empty password leaves Expected empty, and the test below then refuses every response.
  const std::string Expected =
      FSettings.Password.empty() ? std::string() : HmacMd5Hex(Challenge, FSettings.Password);
  // The digest is hexadecimal text, so it is lower-cased to accept clients that send capitals.
  APassed = !Expected.empty() && SecretEquals(AUser, FSettings.UserName) &&
            SecretEquals(LowerCase(Answer.substr(Space + 1)), Expected);
  return true;
}

// The checks run from login to order to syntax, and the rule is asked only about a command that
// would otherwise be accepted. Branches that send an error here fall through to the counter at the
// end; success and rule failures return before it.
void TkrSinkSession::Mail(const std::string& AArgs) {
  std::string Address;
  if (FSettings.RequireAuth && FUser.empty()) {
    Reply("530 5.7.0 Authentication required");
  } else if (FHasMail) {
    Reply("503 5.5.1 Sender already given");
  } else if (!StartsText("FROM:", AArgs) || !ParseSmtpPath(AArgs.substr(5), Address)) {
    Reply("501 5.5.4 Syntax: MAIL FROM:<address>");
  } else if (Apply(Rule(ssMail, {Address}))) {
    return;
  } else {
    ResetTransaction();
    FHasMail = true;
    FEnvelope.MailFrom = Address;
    // The envelope takes the state of the session at MAIL, so the writer gets everything it needs
    // with the message.
    FEnvelope.User = FUser;
    FEnvelope.Tls = FChannel.IsTls();
    FEnvelope.TlsVersion = FChannel.TlsVersion();
    FEnvelope.ClientAddress = FChannel.PeerAddress();
    FEnvelope.Helo = FHelo;
    Reply("250 2.1.0 Sender OK");
    return;
  }
  if (++FErrors >= KMaxErrors) FQuit = true;
}

void TkrSinkSession::Rcpt(const std::string& AArgs) {
  std::string Address;
  if (!FHasMail) {
    Reply("503 5.5.1 Need MAIL before RCPT");
  } else if (!StartsText("TO:", AArgs) || !ParseSmtpPath(AArgs.substr(3), Address) || Address.empty()) {
    Reply("501 5.5.4 Syntax: RCPT TO:<address>");
  } else if (static_cast<int>(FEnvelope.Recipients.size()) >= FSettings.MaxRecipients) {
    Reply("452 4.5.3 Too many recipients");
  } else if (Apply(Rule(ssRcpt, {Address}))) {
    return;
  } else {
    // A recipient refused from this list isn't counted as an error, and those accepted before it
    // remain valid.
    for (const std::string& Rejected : FSettings.RejectRecipients) {
      if (SameText(Rejected, Address)) {
        Reply("550 5.1.1 <" + Address + ">: Recipient address rejected: User unknown");
        return;
      }
    }
    FEnvelope.Recipients.push_back(Address);
    Reply("250 2.1.5 Recipient OK");
    return;
  }
  if (++FErrors >= KMaxErrors) FQuit = true;
}

void TkrSinkSession::Data() {
  if (!FHasMail || FEnvelope.Recipients.empty()) {
    Reply("503 5.5.1 Need RCPT before DATA");
    return;
  }
  // Rules for DATA and for the finished message can match any recipient or the sender.
  std::vector<std::string> Addresses = FEnvelope.Recipients;
  Addresses.push_back(FEnvelope.MailFrom);
  const TkrSinkAction Action = Rule(ssData, Addresses);
  // A drop is held back here, because it should happen in the middle of the message, after the
  // 354.
  if (!Action.Drop && Apply(Action)) return;
  Reply("354 End data with <CR><LF>.<CR><LF>");
  if (Action.Drop) {
    // Mid-message: the header (or at most a few hundred lines) is read, then the connection closes.
    std::string Line;
    bool TooLong = false;
    // Stops at the blank line after the header, at the final dot, when the peer goes, or after 500
    // lines.
    for (int I = 0; I < 500 && FChannel.ReadLine(Line, KMaxDataLine, TooLong) && !Line.empty() && Line != ".";
         ++I) {
    }
    FQuit = true;
    return;
  }
  // Why the message cannot be kept, once that is known; the data is read to its end regardless.
  std::string Failure;
  std::unique_ptr<TkrSinkMessageWriter> Writer;
  try {
    // A factory that raises doesn't end the command: the 354 is already out, so the client will
    // send its data, and that must be read before the 451.
    Writer = FWriters(FEnvelope);
  } catch (const std::exception& E) {
    Failure = E.what();
  }
  // Can be called repeatedly. From then on an empty Writer tells the loop to read without keeping
  // anything.
  const auto Drop = [&] {
    if (Writer) Writer->Discard();
    Writer.reset();
  };
  std::int64_t Size = 0;
  bool TooBig = false;
  std::string Line;
  for (;;) {
    bool TooLong = false;
    if (!FChannel.ReadLine(Line, KMaxDataLine, TooLong)) {
      // Cut off: nothing of it is kept.
      Drop();
      FQuit = true;
      return;
    }
    // Tested before the dot is taken off, so a stuffed line ".." is content and doesn't end the
    // message.
    if (Line == ".") break;
    if (TooLong) TooBig = true;
    const std::size_t Skip = !Line.empty() && Line[0] == '.' ? 1 : 0;
    // Counts what is stored: "..hi" has 4 characters, less the stuffed dot, plus CR LF, which
    // makes 5. A message of exactly MaxMessageSize bytes still passes.
    Size += static_cast<std::int64_t>(Line.size() - Skip + 2);
    if (Size > FSettings.MaxMessageSize) TooBig = true;
    if (TooBig || !Writer) {
      Drop();
      continue;  // read to the end, keep nothing
    }
    try {
      Line += "\r\n";
      // The pointer is taken after the line break was added, since adding it can move the string's
      // memory.
      Writer->Append(Line.data() + Skip, Line.size() - Skip);
    } catch (const std::exception& E) {
      Failure = E.what();
      Drop();
    }
  }
  if (TooBig) {
    Reply("552 5.3.4 Message too big for the system or a line exceeds the limit");
  } else {
    // Asked only while the message could still be stored; after a failure the 451 below goes out
    // instead.
    if (Writer && Apply(Rule(ssMessage, Addresses))) {
      Drop();
      ResetTransaction();
      return;
    }
    if (Writer) {
      try {
        // The 250 may follow only once Commit has returned, because from then on the client
        // considers the message delivered.
        Writer->Commit();
        Writer.reset();
        Reply("250 2.0.0 Message accepted");
        ResetTransaction();
        return;
      } catch (const std::exception& E) {
        Failure = E.what();
        Drop();
      }
    }
    // A line break in the exception's text would split the reply, and the client would take the
    // remainder for another answer.
    for (char& C : Failure) {
      if (C == '\r' || C == '\n') C = ' ';
    }
    Reply("451 4.3.0 Message not stored: " + Failure);
  }
  ResetTransaction();
}
