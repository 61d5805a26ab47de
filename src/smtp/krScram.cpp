// SPDX-License-Identifier: MIT
#include "smtp/krScram.h"

#include <sys/random.h>

#include <cstdint>

#include "crypto/krCryptHash.h"
#include "crypto/krCryptMac.h"
#include "mime/krEncoder.h"
#include "smtp/krSmtp.h"

namespace krinet {

namespace {

// Iteration counts above this would let a server keep the client busy for minutes.
constexpr long kMaxIterations = 200000;

class THmacSha1 : public TkrCryptApiHmac {
 public:
  int GetHashSize() override { return 20; }
  ALG_ID GetHashAlgorithm() override { return CALG_SHA1; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_FULL; }
};

// SHA-256 gives 32 bytes and is asked for under PROV_RSA_AES, the CryptoAPI provider type that
// covers the SHA-2 hashes.
class THmacSha256 : public TkrCryptApiHmac {
 public:
  int GetHashSize() override { return 32; }
  ALG_ID GetHashAlgorithm() override { return CALG_SHA_256; }
  std::string GetCSP() override { return KR_DEFAULT_PROVIDER; }
  std::uint32_t GetProviderType() override { return PROV_RSA_AES; }
};

TkrByteArray Bytes(const std::string& AText) {
  return TkrByteArray(AText.begin(), AText.end());
}

std::string Text(const TkrByteArray& ABytes) {
  return std::string(ABytes.begin(), ABytes.end());
}

TkrByteArray Hmac(TkrScramHash AHash, const TkrByteArray& AKey, const TkrByteArray& AData) {
  THmacSha1 Sha1;
  THmacSha256 Sha256;
  // The casts give both branches the common base type, so one reference can stand for either
  // object. Any value other than shSha1 selects SHA-256.
  TkrMac& Mac = AHash == shSha1 ? static_cast<TkrMac&>(Sha1) : static_cast<TkrMac&>(Sha256);
  Mac.Init(AKey);
  Mac.Update(AData, 0, static_cast<int>(AData.size()));
  TkrByteArray Result;
  Mac.Done(Result);
  return Result;
}

TkrByteArray Hash(TkrScramHash AHash, const TkrByteArray& AData) {
  TkrSha1 Sha1;
  TkrSha256 Sha256;
  TkrHash& H = AHash == shSha1 ? static_cast<TkrHash&>(Sha1) : static_cast<TkrHash&>(Sha256);
  H.Init();
  H.Update(AData, 0, static_cast<int>(AData.size()));
  TkrByteArray Result;
  H.Done(Result);
  return Result;
}

// PBKDF2 with one output block: Hi() of RFC 5802.
TkrByteArray SaltedPassword(TkrScramHash AHash, const std::string& APassword, const TkrByteArray& ASalt,
                            long AIterations) {
  const TkrByteArray Key = Bytes(APassword);
  TkrByteArray U = ASalt;
  // The salt is followed by the block number 1 as four big-endian bytes; this goes into the first
  // HMAC only.
  U.insert(U.end(), {0, 0, 0, 1});
  U = Hmac(AHash, Key, U);
  TkrByteArray Result = U;
  // The first round is done above, so a count of 4096 runs this loop 4095 times and a count of 1
  // skips it. Each U is the input of the next round, while Result gathers the XOR of them all.
  for (long I = 1; I < AIterations; ++I) {
    U = Hmac(AHash, Key, U);
    for (std::size_t K = 0; K < Result.size(); ++K) Result[K] ^= U[K];
  }
  return Result;
}

// A user name as a SASL name: "=" and "," are escaped.
std::string SaslName(const std::string& AName) {
  // Works character by character, so the "=" of an escape is not escaped again: "a=b,c" becomes
  // "a=3Db=2Cc".
  std::string R;
  for (char C : AName) {
    if (C == '=')
      R += "=3D";
    else if (C == ',')
      R += "=2C";
    else
      R += C;
  }
  return R;
}

// The value of attribute AName ("r", "s", "i", "v", "e") in a comma-separated SCRAM message.
bool Attribute(const std::string& AMessage, char AName, std::string& AValue) {
  std::size_t Start = 0;
  while (Start <= AMessage.size()) {
    std::size_t End = AMessage.find(',', Start);
    if (End == std::string::npos) End = AMessage.size();
    // The name counts only at the start of a field, so "=" inside a value does no harm: for 's' in
    // "r=abc,s=QUI=,i=4096" the field runs from 6 to 12 and gives "QUI=". The first match wins,
    // and "s=" alone is found with an empty value.
    if (End - Start >= 2 && AMessage[Start] == AName && AMessage[Start + 1] == '=') {
      AValue = AMessage.substr(Start + 2, End - Start - 2);
      return true;
    }
    // After the last field this is one past the message size, which ends the loop.
    Start = End + 1;
  }
  return false;
}

[[noreturn]] void RaiseBadServer() {
  RaiseSmtpError(KR_SMTP_SCRAM_SERVER);
}

}  // namespace

TkrScramClient::TkrScramClient(TkrScramHash AHash, std::string AUserName, std::string APassword)
    : FHash(AHash), FUserName(std::move(AUserName)), FPassword(std::move(APassword)) {}

const char* TkrScramClient::MechanismName(TkrScramHash AHash) {
  return AHash == shSha1 ? "SCRAM-SHA-1" : "SCRAM-SHA-256";
}

// Call this before FinalMessage, which needs the nonce and the bare message stored here. A nonce
// passed in is used unchanged, so it must not hold a comma.
std::string TkrScramClient::FirstMessage(const std::string& ANonce) {
  FNonce = ANonce;
  if (FNonce.empty()) {
    std::uint8_t Random[18];
    std::size_t Got = 0;
    while (Got < sizeof Random) {
      // getrandom may deliver fewer bytes than asked for, so each call continues where the last
      // one stopped.
      const ssize_t N = ::getrandom(Random + Got, sizeof Random - Got, 0);
      if (N > 0) Got += static_cast<std::size_t>(N);
    }
    // Base64 of 18 bytes: printable, no padding and no comma.
    FNonce = TkrEncoder::EncodeBytes(TkrByteArray(Random, Random + sizeof Random), cmBase64);
  }
  // Kept without the "n,," header because the text that both sides sign starts with the bare form.
  FClientFirstBare = "n=" + SaslName(FUserName) + ",r=" + FNonce;
  return "n,," + FClientFirstBare;
}

std::string TkrScramClient::FinalMessage(const std::string& AServerFirst) {
  std::string Nonce, Salt64, Count;
  if (!Attribute(AServerFirst, 'r', Nonce) || !Attribute(AServerFirst, 's', Salt64) ||
      !Attribute(AServerFirst, 'i', Count))
    RaiseBadServer();
  // The server continues our nonce with its own part.
  if (Nonce.size() <= FNonce.size() || Nonce.compare(0, FNonce.size(), FNonce) != 0) RaiseBadServer();
  long Iterations = 0;
  for (char C : Count) {
    // The limit is tested before each multiplication, so Iterations cannot overflow however many
    // digits arrive: "9999999" stands at 999999 after six digits and is refused at the seventh.
    if (C < '0' || C > '9' || Iterations > kMaxIterations) RaiseBadServer();
    Iterations = Iterations * 10 + (C - '0');
  }
  const TkrByteArray Salt = TkrEncoder::DecodeToBytes(Salt64, cmBase64);
  // The loop does not test the value after the last digit, so 200001 is caught here, as is an
  // empty count, which leaves 0.
  if (Iterations < 1 || Iterations > kMaxIterations || Salt.empty()) RaiseBadServer();

  const std::string WithoutProof = "c=biws,r=" + Nonce;  // "biws": base64 of "n,,"
  // The server's message goes in exactly as received, unread attributes included; any change to it
  // would give a different proof and signature.
  const std::string AuthMessage = FClientFirstBare + "," + AServerFirst + "," + WithoutProof;
  // The costly step, run once; the client key and the server key both come from its result.
  const TkrByteArray Salted = SaltedPassword(FHash, FPassword, Salt, Iterations);
  const TkrByteArray ClientKey = Hmac(FHash, Salted, Bytes("Client Key"));
  const TkrByteArray StoredKey = Hash(FHash, ClientKey);
  TkrByteArray Proof = Hmac(FHash, StoredKey, Bytes(AuthMessage));
  // A server that stores only StoredKey can compute the same HMAC, XOR it with the proof to get
  // ClientKey back, and check that its hash is StoredKey.
  for (std::size_t I = 0; I < Proof.size(); ++I) Proof[I] ^= ClientKey[I];
  const TkrByteArray ServerKey = Hmac(FHash, Salted, Bytes("Server Key"));
  // Stored as raw bytes, not base64, for VerifyServer to compare with the decoded reply.
  FServerSignature = Text(Hmac(FHash, ServerKey, Bytes(AuthMessage)));
  return WithoutProof + ",p=" + TkrEncoder::EncodeBytes(Proof, cmBase64);
}

bool TkrScramClient::VerifyServer(const std::string& AServerFinal) const {
  std::string Signature;
  // Returns false until FinalMessage has computed a signature, and also when the server answers
  // without a "v" attribute, as with an "e=" error.
  if (FServerSignature.empty() || !Attribute(AServerFinal, 'v', Signature)) return false;
  const TkrByteArray Got = TkrEncoder::DecodeToBytes(Signature, cmBase64);
  // Compared in full whatever differs first, so the time taken tells nothing.
  if (Got.size() != FServerSignature.size()) return false;
  // Collects the differing bits of every byte pair; it stays 0 only if all of them match.
  unsigned char Differ = 0;
  for (std::size_t I = 0; I < Got.size(); ++I)
    Differ |= Got[I] ^ static_cast<unsigned char>(FServerSignature[I]);
  return Differ == 0;
}

}  // namespace krinet
