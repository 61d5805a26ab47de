// SPDX-License-Identifier: MIT
#include "dkim/krDkim.h"

#include <algorithm>
#include <ctime>
#include <exception>

#include "crypto/krCryptHash.h"
#include "mime/krEncoder.h"
#include "platform/krCommon.h"
#include "platform/krSysUtils.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Signs messages with a DKIM-Signature field and checks such fields on received messages. Signing
// runs through SignWithBodyHash, with the body either hashed at once by Sign or fed line by line
// to AddBodyLine before SignHeader; FStreamed holds the state between those calls. Verify passes
// each signature field to VerifySignatureField, which checks its parameters and body hash, gets
// the keys from the application or DNS, and tries them in VerifyWithKeys. Both directions build
// the signed header data with HeaderHashInput. Algorithms, canonicalizers and keys are created by
// name from one registry through CreateByName.
std::string Base64(const TkrByteArray& ABytes) {
  return TkrEncoder::EncodeBytes(ABytes, cmBase64);
}

TkrByteArray FromBase64(const std::string& AText) {
  // Tag values may be folded over several lines, so white space is removed before decoding.
  return TkrEncoder::DecodeToBytes(RemoveDkimWhitespace(AText), cmBase64);
}

// The key an application hands over, as the p= tag of a key record holds it. It comes as DER, or as
// PEM text ("-----BEGIN PUBLIC KEY-----", as openssl pkey -pubout writes it): a SubjectPublicKeyInfo
// for RSA; for Ed25519 the raw 32-byte key or a SubjectPublicKeyInfo around it.
std::string ApplicationKeyBase64(const TkrByteArray& AKey, bool AEd25519) {
  static const std::string Begin = "-----BEGIN PUBLIC KEY-----", End = "-----END PUBLIC KEY-----";
  TkrByteArray Der = AKey;
  const std::string Text(AKey.begin(), AKey.end());
  // White space before the first marker is tolerated. Input that does not start with dashes is not
  // PEM and goes on unchanged as binary key bytes.
  const std::size_t First = Text.find_first_not_of(" \t\r\n");
  if (First != std::string::npos && Text.compare(First, 5, "-----") == 0) {
    // PEM of another kind (a private key, PKCS #1 "RSA PUBLIC KEY", a certificate) is refused.
    if (Text.compare(First, Begin.size(), Begin) != 0) RaiseDkimError(KR_DKIM_E_KEY_INVALID);
    // The base64 text lies between the two markers. Begin has 26 characters, so with First at 0
    // and the end marker at 90 the 64 characters from 26 on are decoded.
    const std::size_t Last = Text.find(End, First + Begin.size());
    if (Last == std::string::npos) RaiseDkimError(KR_DKIM_E_KEY_INVALID);
    Der = FromBase64(Text.substr(First + Begin.size(), Last - First - Begin.size()));
    if (Der.empty()) RaiseDkimError(KR_DKIM_E_KEY_INVALID);
  }
  // SubjectPublicKeyInfo of an Ed25519 key: the fixed prefix of RFC 8410, then the raw key.
  static const TkrByteArray Ed25519Prefix = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03,
                                             0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};
  // The prefix is 12 bytes, so only a 44-byte value that starts with it is cut down to the raw
  // 32-byte key. Other input is passed on as it stands.
  if (AEd25519 && Der.size() == Ed25519Prefix.size() + 32 &&
      std::equal(Ed25519Prefix.begin(), Ed25519Prefix.end(), Der.begin()))
    Der.erase(Der.begin(), Der.begin() + static_cast<std::ptrdiff_t>(Ed25519Prefix.size()));
  return Base64(Der);
}

// The lines of field AIndex joined with CR LF, as they stand in the message.
std::string FieldText(const TkrDkimHeaderFieldList& AList, int AIndex) {
  TkrStringList Lines;
  AList.GetFieldLines(AIndex, Lines);
  return Lines.Join("\r\n");
}

// Feeds AData to a verifier that holds its key and checks the base64 signature against it; RSA
// and Ed25519 differ only in how the verifier and key are made.
void CheckSignature(TkrSignature& AVerifier, const std::string& AData, const std::string& ASignature) {
  const TkrByteArray Bytes(AData.begin(), AData.end());
  AVerifier.Update(Bytes, 0, static_cast<int>(Bytes.size()));
  // The crypto layer names its own call; a verifier's user wants to know what it means for DKIM.
  try {
    AVerifier.Verify(FromBase64(ASignature));
  } catch (const EkrCryptError&) {
    RaiseDkimError(KR_DKIM_E_SIGNATURE);
  }
}

std::string IdentityDomain(const std::string& AIdentity) {
  // The last @ counts, because a quoted local part may contain one itself. An identity without @
  // gives an empty domain.
  const std::size_t At = AIdentity.rfind('@');
  return At == std::string::npos ? std::string() : AIdentity.substr(At + 1);
}

}  // namespace

void TkrDkimDnsSettings::Assign(const TkrDkimDnsSettings& ASource) {
  FAcceptableHashAlgorithms.Assign(ASource.FAcceptableHashAlgorithms);
  FNotes = ASource.FNotes;
  FServiceType = ASource.FServiceType;
  FFlags = ASource.FFlags;
}

TkrDkim::TkrDkim(TkrComponent* AOwner)
    : TkrMessageSigner(AOwner), FDnsQuery(std::make_unique<TkrDnsQuery>()) {
  FDnsQuery->SetIsRecursiveDesired(true);
  SetDefaultSignedHeaderFields();
}

TkrDkim::~TkrDkim() = default;

std::string TkrDkim::GetKeyRecordName(const std::string& ASelector, const std::string& ADomain) {
  return ASelector + "._domainkey." + ADomain;
}

std::unique_ptr<TkrConfig> TkrDkim::CreateConfig() {
  return std::make_unique<TkrDkimConfig>();
}

TkrConfig& TkrDkim::Config() {
  // Created on first use and then kept, so the names are looked up in the same registry for the
  // life of the object.
  if (!FConfig) FConfig = CreateConfig();
  return *FConfig;
}

void TkrDkim::LoadKeyFromPem(const std::string& APem) {
  // The PKCS #8 heading does not name the key type, unlike "RSA PRIVATE KEY", so only that form
  // needs two attempts. If the second attempt fails as well, its error reaches the caller. The
  // algorithm is set only after a key has loaded, and it replaces an earlier choice, so a caller
  // who wants another one sets it after loading.
  if (APem.find("RSA PRIVATE KEY") == std::string::npos &&
      APem.find("BEGIN PRIVATE KEY") != std::string::npos) {
    // PKCS #8 holds either kind of key: try RSA first, then ed25519.
    try {
      Key().LoadFromPem(APem);
      SetSignatureAlgorithm("rsa-sha256");
      return;
    } catch (const EkrCryptError&) {
      Ed25519Key().LoadFromPem(APem);
      SetSignatureAlgorithm("ed25519-sha256");
      return;
    }
  }
  Key().LoadFromPem(APem);
  SetSignatureAlgorithm("rsa-sha256");
}

void TkrDkim::LoadKeyFromFile(const std::string& AFileName) {
  TkrStringList Lines;
  Lines.LoadFromFile(AFileName);
  LoadKeyFromPem(Lines.Text());
}

TkrByteArray TkrDkim::PublicKeyBytes() {
  // Gives the form that the p= tag carries for each kind: the raw key for Ed25519,
  // SubjectPublicKeyInfo for RSA. The first eight characters are enough to tell them apart.
  if (SameText(FSignatureAlgorithm.substr(0, 8), "ed25519-")) return Ed25519Key().GetPublicKey();
  return Key().GetPublicKeyInfo();
}

void TkrDkim::SplitReceivedLines(const std::string& AData, TkrStringList& ALines) {
  ALines.Clear();
  std::size_t P = 0;
  while (P < AData.size()) {
    // Only CR LF ends a line. A lone CR or LF stays inside its line, since changing it would
    // change the hashed bytes. "a\r\nb\nc\r\n" gives the two lines "a" and "b\nc"; the final line
    // break adds no empty line.
    const std::size_t E = AData.find("\r\n", P);
    if (E == std::string::npos) {
      ALines.Add(AData.substr(P));
      break;
    }
    ALines.Add(AData.substr(P, E - P));
    P = E + 2;
  }
}

void TkrDkim::VerifyBytes(const std::string& AData) {
  TkrStringList Lines;
  SplitReceivedLines(AData, Lines);
  Verify(Lines);
}

void TkrDkim::VerifyStream(TkrStream& AStream) {
  std::string Data;
  char Buffer[64 * 1024];
  // The whole stream is collected before it is split, because a CR LF may fall across two reads. A
  // result of zero or less ends the loop.
  for (std::int64_t N; (N = AStream.Read(Buffer, sizeof(Buffer))) > 0;)
    Data.append(Buffer, static_cast<std::size_t>(N));
  VerifyBytes(Data);
}

template <class T>
std::unique_ptr<T> TkrDkim::CreateByName(const std::string& AName, int AErrorCode) {
  std::unique_ptr<TkrConfigObject> Object = Config().CreateInstance(Trim(AName));
  // A missing object and one of the wrong type both end in a null pointer here and raise the
  // caller's error code. Object gives up ownership only after this check, so a wrong object is
  // still freed when the exception leaves.
  T* Typed = dynamic_cast<T*>(Object.get());
  if (!Typed) RaiseDkimError(AErrorCode);
  Object.release();
  return std::unique_ptr<T>(Typed);
}

TkrRsaKey& TkrDkim::Key() {
  if (!FKey) {
    FKey = CreateByName<TkrRsaKey>("rsa", KR_DKIM_E_KEY_INVALID);
    FKey->Init();
  }
  return *FKey;
}

TkrEd25519Key& TkrDkim::Ed25519Key() {
  // No Init call is needed, since generating or importing an Ed25519 key runs it.
  if (!FEd25519Key) FEd25519Key = CreateByName<TkrEd25519Key>("ed25519", KR_DKIM_E_KEY_INVALID);
  return *FEd25519Key;
}

void TkrDkim::SetDefaultSignedHeaderFields() {
  FSignedHeaderFields.Clear();
  for (const char* Name : {"Date", "From", "To", "Subject", "MIME-Version", "Content-Type"})
    FSignedHeaderFields.Add(Name);
}

TkrDkimSignature* TkrDkim::CreateSignature() {
  // The list owns the signature and the caller gets a plain pointer, valid until the list is
  // cleared. The settings are copied now, so for a streamed message they are fixed when the body
  // begins.
  TkrDkimSignature* S = FSignatures.Add();
  S->SetVersion(1);
  S->SetSignatureAlgorithm(FSignatureAlgorithm);
  S->SetCanonicalization(FCanonicalization);
  S->SetDomain(FDomain);
  S->SetSelector(FSelector);
  S->SignedHeaderFields().Assign(FSignedHeaderFields);
  S->SetBodyLength(FBodyLength);
  S->SetUserIdentity(FUserIdentity);
  S->SetPublicKeyLocation(FPublicKeyLocation);
  S->SetSignatureTimestamp(FSignatureTimestamp);
  S->SetSignatureExpiration(FSignatureExpiration);
  return S;
}

void TkrDkim::DoGetPublicKey(TkrDkimSignature* ASignature, TkrByteArray& AKey) {
  // Without a handler AKey stays empty, which makes GetPublicKeys turn to DNS.
  if (OnGetPublicKey) OnGetPublicKey(this, ASignature, AKey);
}
void TkrDkim::DoVerify(TkrDkimSignature* ASignature, TkrStringList& AMessage,
                       TkrDkimSignatureVerifyStatus& AVerifyStatus) {
  if (OnVerify) OnVerify(this, ASignature, AMessage, AVerifyStatus);
}
void TkrDkim::DoSign(TkrDkimSignature* ASignature, TkrStringList& AMessage) {
  if (OnSign) OnSign(this, ASignature, AMessage);
}
void TkrDkim::DoKeyReceived(TkrDkimSignature* ASignature, TkrDkimKey* AKey) {
  if (OnKeyReceived) OnKeyReceived(this, ASignature, AKey);
}
void TkrDkim::DoKeyRevoked(TkrDkimSignature* ASignature, TkrDkimKey* AKey) {
  if (OnKeyRevoked) OnKeyRevoked(this, ASignature, AKey);
}

TkrByteArray TkrDkim::ComputeBodyHash(TkrStringList& AMessageLines, TkrDkimSignature& ASignature) {
  auto Hash = CreateByName<TkrHash>(ASignature.GetHashAlgorithm(), KR_DKIM_E_ALGORITHM);
  Hash->Init();
  auto Canonicalizer =
      CreateByName<TkrDkimCanonicalizer>(ASignature.GetBodyCanonicalization(), KR_DKIM_E_CANONICALIZATION);
  // HasBodyLength tells an explicit l=0 from no l= at all; without a limit, -1 is passed on. For a
  // canonical body of 500 bytes, l=200 hashes the first 200 and l=600 raises the error below.
  const bool Limited = ASignature.HasBodyLength() || ASignature.BodyLength() > 0;
  const std::int64_t Limit = Limited ? ASignature.BodyLength() : -1;
  TkrByteArray Chunk;
  const std::int64_t Total = Canonicalizer->CanonicalizeBodyTo(
      AMessageLines,
      [&](const char* AData, std::size_t ACount) {
        Chunk.assign(AData, AData + ACount);
        Hash->Update(Chunk, 0, static_cast<int>(Chunk.size()));
      },
      Limit);
  // An l= beyond the body would let anything be appended and still verify the same.
  if (Limited && Total < Limit) RaiseDkimError(KR_DKIM_E_BODY_TOO_SHORT);
  TkrByteArray Result;
  Hash->Done(Result);
  return Result;
}

std::string TkrDkim::HeaderHashInput(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                                     const std::string& AOwnField) {
  auto Canonicalizer =
      CreateByName<TkrDkimCanonicalizer>(ASignature.GetHeaderCanonicalization(), KR_DKIM_E_CANONICALIZATION);
  // The listed fields come first and the signature field last, as DKIM requires. AOwnField must
  // have an empty b= value: signing passes the field before the signature is filled in, and
  // verifying clears the value first.
  std::string Result = Canonicalizer->CanonicalizeHeader(AMessageLines, ASignature.SignedHeaderFields());
  TkrStringList Own;
  // Splits the field back into its lines, because the canonicalizer works on a line list. Text
  // without a CR LF gives one line.
  for (std::size_t P = 0;;) {
    const std::size_t E = AOwnField.find("\r\n", P);
    Own.Add(AOwnField.substr(P, E == std::string::npos ? std::string::npos : E - P));
    if (E == std::string::npos) break;
    P = E + 2;
  }
  std::string Field = Canonicalizer->CanonicalizeHeaderField(Own, "dkim-signature");
  // The signature field itself is hashed without its final line break.
  if (Field.size() >= 2 && Field.compare(Field.size() - 2, 2, "\r\n") == 0) Field.resize(Field.size() - 2);
  return Result + Field;
}

std::unique_ptr<TkrSignature> TkrDkim::CreateSigner() {
  auto Signer = CreateByName<TkrSignature>(FSignatureAlgorithm, KR_DKIM_E_ALGORITHM);
  // Init has to come before the key is set, because it releases any key the signer holds.
  Signer->Init();
  if (auto* Rsa = dynamic_cast<TkrSignatureRsa*>(Signer.get()))
    Rsa->SetPrivateKey(Key());
  else if (auto* Ed = dynamic_cast<TkrSignatureEd25519Sha256*>(Signer.get()))
    Ed->SetPrivateKey(Ed25519Key());
  else
    RaiseDkimError(KR_DKIM_E_ALGORITHM);
  return Signer;
}

void TkrDkim::Sign(TkrStringList& AMessageLines) {
  // The signer is made first, so an unknown algorithm or a missing key raises before the old
  // signatures are cleared or the message is touched.
  auto Signer = CreateSigner();
  FSignatures.Clear();
  TkrDkimSignature* S = CreateSignature();
  SignWithBodyHash(AMessageLines, *S, *Signer, [&] { return ComputeBodyHash(AMessageLines, *S); });
}

void TkrDkim::SignWithBodyHash(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                               TkrSignature& ASigner, const std::function<TkrByteArray()>& ABodyHash) {
  TkrDkimSignature* S = &ASignature;
  TkrDkimHeaderFieldList List;
  List.Parse(0, AMessageLines);
  for (int I = 0; I < FCopiedHeaderFields.Count(); ++I) {
    const std::string Name = LowerCase(Trim(FCopiedHeaderFields[I]));
    // Only the first field with a matching name is copied. Names are compared in lower case and
    // without trailing blanks, as white space may stand before the colon.
    for (int F = 0; F < List.FieldNames().Count(); ++F)
      if (TrimRight(List.FieldNames()[F]) == Name) {
        TkrStringList Lines;
        List.GetFieldLines(F, Lines);
        S->CopiedHeaderFields().AddStrings(Lines);
        break;
      }
  }

  // The body hash is taken before Build adds the new field, so an error in the callback leaves the
  // message unchanged. For a streamed body the callback finishes the running hash, so it can be
  // called only once.
  S->SetBodyHash(Base64(ABodyHash()));
  S->Build(AMessageLines, FCharsPerLine);
  // A failure from here on takes the half-made field out again: the message stays as it was.
  List.Parse(0, AMessageLines);
  TkrScopeGuard Undo([&] {
    for (int I = List.GetFieldEnd(0); I >= 0; --I) AMessageLines.Delete(I);
  });
  const std::string Data = HeaderHashInput(AMessageLines, *S, FieldText(List, 0));
  const TkrByteArray Bytes(Data.begin(), Data.end());
  ASigner.Update(Bytes, 0, static_cast<int>(Bytes.size()));
  S->SetSignature(Base64(ASigner.Sign()));
  S->SetSignature(AMessageLines, FCharsPerLine);
  // From here on the field is complete. DoSign comes afterwards, so an exception from the handler
  // does not take the signature out again.
  Undo.Dismiss();
  DoSign(S, AMessageLines);
}

// A streamed body is canonicalized as CanonicalizeBodyTo does for composed lines: empty lines wait
// for a line with content, so trailing ones disappear, and at most l= bytes are hashed.
void TkrDkim::BeginBody() {
  CreateSigner();  // a bad algorithm or key fails before the body is read
  FSignatures.Clear();
  auto B = std::make_unique<TStreamedBody>();
  // Points into FSignatures, so nothing may clear that list, as Sign and Verify do, until
  // SignHeader has finished. The signature algorithm must not change in between either, since
  // SignHeader makes its signer from the current setting.
  B->Signature = CreateSignature();
  B->Hash = CreateByName<TkrHash>(B->Signature->GetHashAlgorithm(), KR_DKIM_E_ALGORITHM);
  B->Hash->Init();
  B->Canonicalizer =
      CreateByName<TkrDkimCanonicalizer>(B->Signature->GetBodyCanonicalization(), KR_DKIM_E_CANONICALIZATION);
  const bool Limited = B->Signature->HasBodyLength() || B->Signature->BodyLength() > 0;
  B->Limit = Limited ? B->Signature->BodyLength() : -1;
  FStreamed = std::move(B);
}

void TkrDkim::AddBodyLine(const char* AData, std::size_t ASize) {
  if (!FStreamed) BeginBody();
  TStreamedBody& B = *FStreamed;
  B.Line.assign(AData, ASize);
  const std::size_t Before = B.Buffer.size();
  // The waiting empty lines are written on trial. If this line turns out empty as well, the buffer
  // is cut back to Before and the count goes up. The lines "a", "", "b", "" thus give
  // "a\r\n\r\nb\r\n", and the last empty line is never written.
  for (std::int64_t K = 0; K < B.PendingEmpty; ++K) B.Buffer += "\r\n";
  const std::size_t AfterEmpty = B.Buffer.size();
  B.Canonicalizer->AppendCanonicalBodyLine(B.Line, B.Buffer);
  // The canonical form decides, not the input: a line of nothing but blanks can also become empty.
  if (B.Buffer.size() == AfterEmpty) {
    B.Buffer.resize(Before);
    ++B.PendingEmpty;
    return;
  }
  B.PendingEmpty = 0;
  B.Buffer += "\r\n";
  if (B.Buffer.size() >= 64 * 1024) FlushStreamedBody();
}

void TkrDkim::FlushStreamedBody() {
  TStreamedBody& B = *FStreamed;
  if (B.Buffer.empty()) return;
  const std::int64_t Size = static_cast<std::int64_t>(B.Buffer.size());
  // Room is what l= still allows. With a limit of 100, 80 bytes sent and 50 in the buffer, 20 are
  // hashed; Total still grows by 50, because SignHeader compares the full body length with the
  // limit.
  const std::int64_t Room = B.Limit < 0 ? Size : std::max<std::int64_t>(0, B.Limit - B.Sent);
  const std::size_t N = static_cast<std::size_t>(std::min(Room, Size));
  if (N > 0) {
    const TkrByteArray Chunk(B.Buffer.data(), B.Buffer.data() + N);
    B.Hash->Update(Chunk, 0, static_cast<int>(Chunk.size()));
  }
  B.Sent += static_cast<std::int64_t>(N);
  B.Total += Size;
  B.Buffer.clear();
}

void TkrDkim::SignHeader(TkrStringList& AHeader) {
  if (!FStreamed) BeginBody();
  auto Signer = CreateSigner();
  // The streamed state is dropped on success and on failure alike, as the hash cannot be used for
  // a second message.
  TkrScopeGuard Done([this] { FStreamed.reset(); });
  SignWithBodyHash(AHeader, *FStreamed->Signature, *Signer, [this] {
    TStreamedBody& B = *FStreamed;
    // Hashes what is left below the 64 KB mark at which AddBodyLine flushes.
    FlushStreamedBody();
    // No line had content, so the canonicalizer supplies its form of an empty body. In RFC 6376
    // that is a single CR LF for simple and nothing for relaxed; in the latter case the second
    // flush returns at once.
    if (B.Total == 0) {
      B.Buffer = B.Canonicalizer->EmptyBodyForm();
      FlushStreamedBody();
    }
    // An l= beyond the body would let anything be appended and still verify the same.
    if (B.Limit >= 0 && B.Total < B.Limit) RaiseDkimError(KR_DKIM_E_BODY_TOO_SHORT);
    TkrByteArray Result;
    B.Hash->Done(Result);
    return Result;
  });
}

void TkrDkim::Verify(TkrStringList& AMessageLines) {
  // Results are kept in FSignatures, one entry for each signature field examined. A message
  // without such a field returns normally with an empty list, and in modes other than
  // dvmVerifyUntilFail so does one whose signatures failed. Callers therefore have to read the
  // statuses and not rely on the absence of an exception.
  FSignatures.Clear();
  TkrDkimHeaderFieldList List;
  List.Parse(0, AMessageLines);
  for (int I = 0; I < List.FieldNames().Count(); ++I) {
    if (TrimRight(List.FieldNames()[I]) != "dkim-signature") continue;
    try {
      VerifySignatureField(AMessageLines, List, I);
      if (FVerifyMode == dvmVerifyUntilSuccess) return;
    } catch (...) {
      if (FVerifyMode == dvmVerifyUntilFail) throw;
    }
  }
}

void TkrDkim::VerifySignatureField(TkrStringList& AMessageLines, TkrDkimHeaderFieldList& AList,
                                   int AFieldIndex) {
  TkrDkimSignature* S = FSignatures.Add();
  TkrDkimSignatureVerifyStatus& Status = S->VerifyStatus();
  // The failure is held back so that the status is filled in and DoVerify runs before the caller
  // sees the exception.
  std::exception_ptr Error;
  try {
    const std::string Own = FieldText(AList, AFieldIndex);
    S->Parse(Own.substr(Own.find(':') + 1));
    if (S->Version() != 1) RaiseDkimError(KR_DKIM_E_VERSION);
    S->GetHashAlgorithm();
    // RFC 8301: SHA-1 signatures no longer count.
    if (SameText(S->SignatureAlgorithm(), "rsa-sha1")) RaiseDkimError(KR_DKIM_E_SHA1_REFUSED);
    if (!S->UserIdentity().empty()) {
      const std::string Domain = LowerCase(IdentityDomain(S->UserIdentity()));
      const std::string Signing = LowerCase(S->Domain());
      if (S->UserIdentity().find('@') == std::string::npos) RaiseDkimError(KR_DKIM_E_FORMAT);
      // The identity's domain must equal the signing domain or end in a dot and that domain. For
      // example.com (11 characters), mail.example.com (16) is compared from position 4,
      // ".example.com", and passes; badexample.com (14) is compared from position 2,
      // "dexample.com", and fails.
      if (Domain != Signing &&
          !(Domain.size() > Signing.size() &&
            Domain.compare(Domain.size() - Signing.size() - 1, std::string::npos, "." + Signing) == 0))
        RaiseDkimError(KR_DKIM_E_IDENTITY_DOMAIN);
    }
    // Applies only when both times are given; a value of zero counts as not set.
    if (S->SignatureTimestamp() > 0 && S->SignatureExpiration() > 0 &&
        S->SignatureExpiration() <= S->SignatureTimestamp())
      RaiseDkimError(KR_DKIM_E_PARAMETERS);
    // x= in the past (beyond the allowed clock difference) ends the signature's validity.
    if (S->SignatureExpiration() > 0 &&
        DateTimeToUnix(LocalTimeToGlobalTime(S->SignatureExpiration())) + FClockSkew <
            static_cast<std::int64_t>(std::time(nullptr)))
      RaiseDkimError(KR_DKIM_E_EXPIRED);
    // Decoded bytes are compared, so folding inside bh= does not matter. This comes before the key
    // lookup, so a changed body costs no DNS query.
    if (FromBase64(S->BodyHash()) != ComputeBodyHash(AMessageLines, *S)) RaiseDkimError(KR_DKIM_E_BODY_HASH);
    TkrDkimKeyList Keys;
    GetPublicKeys(S, Keys);
    VerifyWithKeys(AMessageLines, *S, Keys, Own);
    Status.SetVerified();
  } catch (const EkrDkimError& E) {
    Status.SetFailed(E.Message(), E.ErrorCode());
    Error = std::current_exception();
  } catch (const EkrCryptError& E) {
    Status.SetFailed(E.Message(), E.ErrorCode());
    Error = std::current_exception();
  } catch (const EkrSocketError& E) {
    // A lookup that failed keeps the resolver's text and code: it is not "no key".
    Status.SetFailed(E.Message(), E.ErrorCode());
    Error = std::current_exception();
  } catch (const std::exception& E) {
    Status.SetFailed(E.what(), -1);
    Error = std::current_exception();
  }
  // The handler gets the finished status. Changing it there does not stop the exception, which
  // depends on Error alone.
  DoVerify(S, AMessageLines, Status);
  // The caller decides by VerifyMode what a failure does; the status already tells what happened.
  if (Error) std::rethrow_exception(Error);
}

void TkrDkim::ResolveKeyRecords(const std::string& AName, TkrStringList& ARecords) {
  constexpr int NoSuchName = 3;
  try {
    FDnsQuery->ResolveTXT(AName);
  } catch (const EkrDnsError& E) {
    // A name that does not exist means there is no key. Other DNS errors pass through unchanged,
    // so a temporary failure keeps its own code.
    if (E.ErrorCode() == NoSuchName) RaiseDkimError(KR_DKIM_E_NO_KEY);
    throw;
  }
  const TkrDnsRecordList& Answers = FDnsQuery->Response().Answers();
  // Answers of other types are skipped. If no TXT record is left, the list stays empty and
  // VerifyWithKeys reports that there is no key.
  for (int I = 0; I < Answers.Count(); ++I)
    if (auto* Txt = dynamic_cast<const TkrDnsTXTRecord*>(&Answers[I])) ARecords.Add(Txt->Text());
}

void TkrDkim::GetPublicKeys(TkrDkimSignature* ASignature, TkrDkimKeyList& AKeys) {
  TkrByteArray Bytes;
  // The application is asked first; a key from it replaces the DNS lookup entirely.
  DoGetPublicKey(ASignature, Bytes);
  if (!Bytes.empty()) {
    const bool Ed25519 = SameText(ASignature->SignatureAlgorithm().substr(0, 8), "ed25519-");
    TkrDkimKey* K = AKeys.Add();
    K->SetPublicKey(ApplicationKeyBase64(Bytes, Ed25519));
    // The application's key is of the kind the signature needs.
    if (Ed25519) K->SetKeyType("ed25519");
    return;
  }
  TkrStringList Records;
  ResolveKeyRecords(GetKeyRecordName(ASignature->Selector(), ASignature->Domain()), Records);
  // Each TXT record becomes a key of its own, even a malformed one, which VerifyWithKeys then
  // passes over.
  for (int I = 0; I < Records.Count(); ++I) AKeys.Add()->Parse(Records[I]);
}

void TkrDkim::VerifyWithKeys(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                             TkrDkimKeyList& AKeys, const std::string& AOwnField) {
  if (AKeys.Count() == 0) RaiseDkimError(KR_DKIM_E_NO_KEY);
  std::exception_ptr Error;
  const std::string Hash = ASignature.GetHashAlgorithm();
  // The first key that verifies ends the search. Otherwise each key leaves its own reason in
  // Error, and the reason of the last one is raised after the loop.
  for (int I = 0; I < AKeys.Count(); ++I) {
    TkrDkimKey* K = AKeys.Items(I);
    Error = nullptr;
    auto Record = [&](int ACode) { Error = std::make_exception_ptr(EkrDkimError(ACode)); };
    // The key type must be the one the signature algorithm names (k= defaults to rsa).
    const std::string KeyType = K->KeyType().empty() ? "rsa" : K->KeyType();
    const bool Ed25519 = KeyType == "ed25519";
    // An empty version or hash list sets no restriction. A key that lists only sha1 is refused for
    // a sha256 signature, and an rsa key for an ed25519 one.
    if (K->Malformed() || (!K->Version().empty() && K->Version() != "DKIM1") ||
        (K->HashAlgorithms().Count() > 0 && K->HashAlgorithms().IndexOf(Hash) < 0) ||
        (KeyType != "rsa" && !Ed25519) ||
        Ed25519 != SameText(ASignature.SignatureAlgorithm().substr(0, 8), "ed25519-")) {
      Record(KR_DKIM_E_KEY_INVALID);
      continue;
    }
    if (K->HasServiceType() && !K->ServiceType().Contains(ddsAll) && !K->ServiceType().Contains(ddsEmail)) {
      Record(KR_DKIM_E_KEY_SERVICE);
      continue;
    }
    // t=s: the identity must be in the signing domain itself, not a subdomain.
    if (K->Flags().Contains(ddfCheckUserIdentityDomain) && !ASignature.UserIdentity().empty() &&
        !SameText(IdentityDomain(ASignature.UserIdentity()), ASignature.Domain())) {
      Record(KR_DKIM_E_KEY_STRICT);
      continue;
    }
    // An empty p= value marks a withdrawn key. The test comes after the others, so the revoked
    // event is raised only for keys that would otherwise have been tried.
    if (K->PublicKey().empty()) {
      DoKeyRevoked(&ASignature, K);
      Record(KR_DKIM_E_KEY_REVOKED);
      continue;
    }
    try {
      if (Ed25519)
        VerifyEd25519(AMessageLines, ASignature, FromBase64(K->PublicKey()), AOwnField);
      else
        VerifyRsa(AMessageLines, ASignature, FromBase64(K->PublicKey()), AOwnField);
      // The call stands inside the try block, so an exception derived from std::exception that the
      // handler throws counts as a failure of this key and the next one is tried.
      DoKeyReceived(&ASignature, K);
      return;
    } catch (const EkrDkimError& E) {
      Error = std::make_exception_ptr(EkrDkimError(E.Message(), E.ErrorCode()));
    } catch (const EkrCryptError& E) {
      Error = std::make_exception_ptr(EkrCryptError(E.Message(), E.ErrorCode()));
    } catch (const std::exception& E) {
      Error = std::make_exception_ptr(EkrException(E.what()));
    }
  }
  if (Error) std::rethrow_exception(Error);
}

void TkrDkim::VerifyRsa(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                        const TkrByteArray& AKeyBytes, const std::string& AOwnField) {
  auto Key = CreateByName<TkrRsaKey>("rsa", KR_DKIM_E_KEY_INVALID);
  Key->Init();
  Key->SetPublicKeyInfo(AKeyBytes);
  // The import has set KeyLength to the size of the received key, so this check must follow it.
  // 1024 bits still pass.
  if (Key->KeyLength() < 1024) RaiseDkimError(KR_DKIM_E_KEY_TOO_SHORT);
  auto Verifier = CreateByName<TkrSignatureRsa>(ASignature.SignatureAlgorithm(), KR_DKIM_E_ALGORITHM);
  Verifier->Init();
  // Set after Init, which would drop the key again.
  Verifier->SetPublicKey(*Key);
  CheckSignature(*Verifier,
                 HeaderHashInput(AMessageLines, ASignature, TkrDkimSignature::ClearSignatureValue(AOwnField)),
                 ASignature.Signature());
}

void TkrDkim::VerifyEd25519(TkrStringList& AMessageLines, TkrDkimSignature& ASignature,
                            const TkrByteArray& AKeyBytes, const std::string& AOwnField) {
  auto Key = CreateByName<TkrEd25519Key>("ed25519", KR_DKIM_E_KEY_INVALID);
  // The import accepts only a 32-byte key, so no check for a minimum size is needed as for RSA.
  Key->SetPublicKey(AKeyBytes);
  auto Verifier =
      CreateByName<TkrSignatureEd25519Sha256>(ASignature.SignatureAlgorithm(), KR_DKIM_E_ALGORITHM);
  Verifier->Init();
  Verifier->SetPublicKey(*Key);
  // The field goes in with its b= value cleared, because the signer hashed it before the signature
  // existed.
  CheckSignature(*Verifier,
                 HeaderHashInput(AMessageLines, ASignature, TkrDkimSignature::ClearSignatureValue(AOwnField)),
                 ASignature.Signature());
}

}  // namespace krinet
