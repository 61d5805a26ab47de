// SPDX-License-Identifier: MIT
#include "crypto/krCryptSignature.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "crypto/krBigIntegerHelper.h"
#include "crypto/krCryptUtils.h"
#include "text/krUtils.h"

namespace krinet {

namespace {

// Wraps CryptoAPI-style handles in key classes that generate, import and export RSA and Ed25519
// keys, and in signature classes that hash data and then sign or check it. A signature object
// takes its own copy of a key by exporting it from the key object and importing it into its own
// provider. Data goes through Update into one hash handle, which Sign or VerifySignature then
// uses. Init drops the key along with the hash and provider, so the order is Init, set the key,
// Update, then Sign or Verify. Failed calls are raised as exceptions, while a signature that does
// not match is a false result from VerifySignature.
const char* NameOrNone(const std::string& AName) {
  return AName.find_first_not_of(' ') == std::string::npos ? nullptr : AName.c_str();
}

// The hashing, signing and checking steps are the same for every signature kind over a CryptoAPI
// hash; only the key spec differs.
void HashRange(HCRYPTHASH AHash, const TkrByteArray& ABuffer, int AIndex, int ACount) {
  // Both values are known to be non-negative before they are cast, and the sum is made in size_t
  // so that it cannot overflow an int. With a 10-byte buffer, index 8 and count 2 pass (10), while
  // index 8 and count 3 are refused (11).
  if (AIndex < 0 || ACount < 0 ||
      static_cast<std::size_t>(AIndex) + static_cast<std::size_t>(ACount) > ABuffer.size()) {
    // No crypto call has failed at this point, so the error code is set by hand before the raise.
    CryptSetLastError(NTE_BAD_LEN);
    RaiseCryptError("CryptHashData");
  }
  if (!CryptHashData(AHash, ABuffer.data() + AIndex, static_cast<std::uint32_t>(ACount), 0))
    RaiseCryptError("CryptHashData");
}

TkrByteArray SignHash(HCRYPTHASH AHash, std::uint32_t AKeySpec) {
  std::uint32_t Len = 0;
  // The first call, without a buffer, only asks for the length; the second fills the buffer and
  // may report a shorter length, hence the resize.
  if (!CryptSignHashA(AHash, AKeySpec, nullptr, 0, nullptr, &Len)) RaiseCryptError("CryptSignHash");
  TkrByteArray Result(Len);
  if (!CryptSignHashA(AHash, AKeySpec, nullptr, 0, Result.data(), &Len)) RaiseCryptError("CryptSignHash");
  Result.resize(Len);
  return Result;
}

bool VerifyHash(HCRYPTHASH AHash, HCRYPTKEY AKey, const TkrByteArray& ASignature) {
  if (CryptVerifySignatureA(AHash, ASignature.data(), static_cast<std::uint32_t>(ASignature.size()), AKey,
                            nullptr, 0))
    return true;
  // Only a plain mismatch gives false. Other failures, such as an unusable key or hash, are raised
  // so that they are not taken for a bad signature.
  if (CryptGetLastError() == NTE_BAD_SIGNATURE) return false;
  RaiseCryptError("CryptVerifySignature");
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Keys

void TkrRsaKey::LoadFromPem(const std::string& APem) {
  std::uint32_t BlobType = 0;
  TkrByteArray Blob;
  if (!KrPemToKeyBlob(APem, &BlobType, Blob)) {
    // Text without a PEM marker gets the layer's own PEM error; text that has one but does not
    // decode keeps the decoder's error.
    if (APem.find("-----BEGIN") == std::string::npos) RaiseCryptCondition(KR_CRYPT_E_PEM);
    RaiseCryptError("CryptDecodeObjectEx");
  }
  // The decoder tells through BlobType which kind of key it found. The setters are virtual, so the
  // derived class decides how the key is stored.
  if (BlobType == PRIVATEKEYBLOB)
    SetRsaPrivateKey(Blob);
  else
    SetPublicKeyInfo(Blob);
}

void TkrRsaKey::LoadFromFile(const std::string& AFileName) {
  std::ifstream In(AFileName, std::ios::binary);
  if (!In) {
    // errno is saved first, because building the message may run calls that change it.
    const int Code = errno;
    throw EkrCryptError("Cannot open the key file " + AFileName + ": " + GetSystemErrorText(Code), Code);
  }
  std::ostringstream Text;
  Text << In.rdbuf();
  LoadFromPem(Text.str());
}

TkrCryptApiRsaKey::~TkrCryptApiRsaKey() {
  Release();
}

const char* TkrCryptApiRsaKey::ProviderName() {
  // The string is kept in a member because the caller gets a pointer into it. GetCSP is asked
  // again after each Release, and a name that is empty or all spaces becomes a null pointer.
  if (!FProviderName) FProviderName = std::make_unique<std::string>(GetCSP());
  return NameOrNone(*FProviderName);
}

void TkrCryptApiRsaKey::DestroyKey() {
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
}

void TkrCryptApiRsaKey::Release() {
  // The key goes before the provider it was made in. Handles are set to zero, so Release can run
  // repeatedly, as it does from Init and again from the destructor.
  DestroyKey();
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
  FProviderName.reset();
}

void TkrCryptApiRsaKey::Init() {
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, ProviderName(), GetProviderType(), CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
}

void TkrCryptApiRsaKey::EnsureContext() {
  if (!FProvider) Init();
}

void TkrCryptApiRsaKey::GenerateKey() {
  EnsureContext();
  DestroyKey();
  // CryptGenKey takes the key length in the upper 16 bits of its flags: 2048 bits give 0x08000000,
  // and the exportable flag makes it 0x08000001. Without that flag the private key could not be
  // exported for signing.
  const std::uint32_t Flags = (static_cast<std::uint32_t>(FKeyLength) << 16) | CRYPT_EXPORTABLE;
  if (!CryptGenKey(FProvider, static_cast<ALG_ID>(FKeySpec), Flags, &FKey)) RaiseCryptError("CryptGenKey");
  RefreshKeyInfo();
}

TkrByteArray TkrCryptApiRsaKey::Export(std::uint32_t ABlobType) {
  if (!FKey) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  std::uint32_t Len = 0;
  if (!CryptExportKey(FKey, 0, ABlobType, 0, nullptr, &Len)) RaiseCryptError("CryptExportKey");
  TkrCryptData Data(static_cast<int>(Len));
  if (!CryptExportKey(FKey, 0, ABlobType, 0, Data.Data(), &Len)) RaiseCryptError("CryptExportKey");
  // The block is cut to the length the second call reported, which may be less than the length
  // first asked for.
  Data.Reduce(static_cast<int>(Len));
  return Data.ToBytes();
}

TkrByteArray TkrCryptApiRsaKey::GetRsaPrivateKey() {
  return Export(PRIVATEKEYBLOB);
}
TkrByteArray TkrCryptApiRsaKey::GetRsaPublicKey() {
  return Export(PUBLICKEYBLOB);
}
TkrByteArray TkrCryptApiRsaKey::GetPublicKeyInfo() {
  return Export(KR_PUBLICKEYINFOBLOB);
}

void TkrCryptApiRsaKey::Import(const TkrByteArray& ABytes, std::uint32_t AFlags) {
  // Empty input is refused before the present key is touched. Past this check the old key is
  // destroyed first, so a failed import leaves the object without a key.
  if (ABytes.empty()) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  EnsureContext();
  DestroyKey();
  if (!CryptImportKey(FProvider, ABytes.data(), static_cast<std::uint32_t>(ABytes.size()), 0, AFlags, &FKey))
    RaiseCryptError("CryptImportKey");
  RefreshKeyInfo();
}

void TkrCryptApiRsaKey::SetRsaPrivateKey(const TkrByteArray& ABytes) {
  Import(ABytes, CRYPT_EXPORTABLE);
}
void TkrCryptApiRsaKey::SetRsaPublicKey(const TkrByteArray& ABytes) {
  Import(ABytes, CRYPT_EXPORTABLE);
}
void TkrCryptApiRsaKey::SetPublicKeyInfo(const TkrByteArray& ABytes) {
  Import(ABytes, 0);
}

void TkrCryptApiRsaKey::SetRsaPublicKeyParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent) {
  // Leading zeros do not change the number, so they are dropped before the length check: 00 00 01
  // 00 01 is five bytes but counts as the three bytes 01 00 01.
  const TkrByteArray Exponent = TkrBigIntegerHelper::TrimLeadingZeros(AExponent);
  // A longer exponent cannot be what was meant; cutting it to four bytes would verify with
  // another key.
  if (Exponent.size() > 4) RaiseCryptCondition(KR_CRYPT_E_EXPONENT_TOO_LONG);
  TkrByteArray Blob;
  if (!KrRsaPublicBlobFromParams(TkrBigIntegerHelper::TrimLeadingZeros(AModulus), Exponent, Blob))
    RaiseCryptError("CryptImportKey");
  Import(Blob, 0);
}

void TkrCryptApiRsaKey::GetRsaPublicKeyParams(TkrByteArray& AModulus, TkrByteArray& AExponent) {
  const TkrByteArray Blob = Export(PUBLICKEYBLOB);
  if (!KrRsaParamsFromPublicBlob(Blob, AModulus, AExponent)) RaiseCryptError("CryptExportKey");
}

void TkrCryptApiRsaKey::RefreshKeyInfo() {
  // Finds out which key spec the provider now holds a key pair for; the handle is needed only for
  // that question and is destroyed at once. Key exchange is tried first, and when neither is found
  // FKeySpec keeps its value.
  for (std::uint32_t Spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    HCRYPTKEY K = 0;
    if (CryptGetUserKey(FProvider, Spec, &K)) {
      CryptDestroyKey(K);
      FKeySpec = static_cast<int>(Spec);
      break;
    }
  }
  std::uint8_t Buf[256] = {};
  std::uint32_t Len = sizeof(Buf);
  // KeyLength becomes the size of the key actually held, replacing the requested size. The DKIM
  // check for short RSA keys relies on this after an import, and a later GenerateKey uses this
  // length too unless SetKeyLength is called.
  if (FKey && CryptGetKeyParam(FKey, KP_KEYLEN, Buf, &Len, 0) && Len >= 4) {
    std::uint32_t Bits = 0;
    std::memcpy(&Bits, Buf, 4);
    FKeyLength = static_cast<int>(Bits);
  }
}

// ---------------------------------------------------------------------------------------------
// Signatures

TkrCryptApiSignatureRsa::~TkrCryptApiSignatureRsa() {
  Release();
}

const char* TkrCryptApiSignatureRsa::ProviderName() {
  if (!FProviderName) FProviderName = std::make_unique<std::string>(GetCSP());
  return NameOrNone(*FProviderName);
}

void TkrCryptApiSignatureRsa::Release() {
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
  if (FHash) CryptDestroyHash(FHash);
  FHash = 0;
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
  FProviderName.reset();
}

void TkrCryptApiSignatureRsa::Init() {
  // Everything is released, including an imported key, so the key has to be set again after each
  // Init.
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, ProviderName(), GetProviderType(), CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
  if (!CryptCreateHash(FProvider, GetHashAlgorithm(), 0, 0, &FHash)) RaiseCryptError("CryptCreateHash");
}

void TkrCryptApiSignatureRsa::EnsureInit() {
  // FHash is the last handle Init creates, so a non-zero value means that Init ran to its end.
  // After a failure halfway the next call starts over.
  if (!FHash) Init();
}

int TkrCryptApiSignatureRsa::KeyBits() const {
  std::uint32_t Bits = 0, Len = 4;
  if (!FKey || !CryptGetKeyParam(FKey, KP_KEYLEN, reinterpret_cast<std::uint8_t*>(&Bits), &Len, 0)) return 0;
  return static_cast<int>(Bits);
}

void TkrCryptApiSignatureRsa::Update(const TkrByteArray& ABuffer, int AIndex, int ACount) {
  EnsureInit();
  HashRange(FHash, ABuffer, AIndex, ACount);
}

void TkrCryptApiSignatureRsa::ImportKey(const TkrByteArray& ABytes) {
  if (ABytes.empty()) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  EnsureInit();
  if (FKey) CryptDestroyKey(FKey);
  // The handle is cleared before the import, so a failure cannot leave it pointing to a destroyed
  // key. The hash is left alone, so data added earlier still counts.
  FKey = 0;
  if (!CryptImportKey(FProvider, ABytes.data(), static_cast<std::uint32_t>(ABytes.size()), 0, 0, &FKey))
    RaiseCryptError("CryptImportKey");
}

void TkrCryptApiSignatureRsa::SetPrivateKey(TkrRsaKey& AKey) {
  // Sign names its key by key spec and not by handle, so the spec has to come from the same key
  // object as the bytes.
  FKeySpec = AKey.KeySpec();
  TkrCryptData Bytes;
  Bytes.FromBytes(AKey.GetRsaPrivateKey());
  ImportKey(Bytes.ToBytes());
}

void TkrCryptApiSignatureRsa::SetPublicKey(TkrRsaKey& AKey) {
  FKeySpec = AKey.KeySpec();
  ImportKey(AKey.GetRsaPublicKey());
}

TkrByteArray TkrCryptApiSignatureRsa::Sign() {
  EnsureInit();
  return SignHash(FHash, static_cast<std::uint32_t>(FKeySpec));
}

bool TkrCryptApiSignatureRsa::VerifySignature(const TkrByteArray& ASignature) {
  // Checked before EnsureInit, since a new Init could not supply a key. ImportKey has already run
  // EnsureInit, so with a key present the hash normally exists too.
  if (!FKey) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  EnsureInit();
  return VerifyHash(FHash, FKey, ASignature);
}

void TkrCryptApiSignatureRsa::Verify(const TkrByteArray& ASignature) {
  // The last error is still NTE_BAD_SIGNATURE here, because VerifySignature returns false for that
  // code alone.
  if (!VerifySignature(ASignature)) RaiseCryptError("CryptVerifySignature");
}

// ---------------------------------------------------------------------------------------------
// Ed25519

TkrEd25519Key::~TkrEd25519Key() {
  Release();
}

void TkrEd25519Key::Release() {
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
  FPrivate = false;
}

void TkrEd25519Key::Init() {
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, KR_DEFAULT_PROVIDER, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
}

void TkrEd25519Key::GenerateKey() {
  // Unlike the RSA class, this one starts with a new provider for each key, so no caller has to
  // run Init first and the former key is gone even if generation fails.
  Init();
  if (!CryptGenKey(FProvider, KR_CALG_ED25519, CRYPT_EXPORTABLE, &FKey)) RaiseCryptError("CryptGenKey");
  FPrivate = true;
}

void TkrEd25519Key::Import(const TkrByteArray& ABytes, bool APrivate) {
  if (ABytes.empty()) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  Init();
  if (!KrImportEd25519Key(FProvider, ABytes.data(), static_cast<std::uint32_t>(ABytes.size()), APrivate,
                          &FKey))
    RaiseCryptError("CryptImportKey");
  // Set only after the import has succeeded; Init has reset it to false, so a failed import never
  // reports a private key.
  FPrivate = APrivate;
}

TkrByteArray TkrEd25519Key::Export(bool APrivate) {
  if (!FKey) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  TkrByteArray B;
  if (!KrExportEd25519Key(FKey, APrivate, B)) RaiseCryptError("CryptExportKey");
  return B;
}

TkrByteArray TkrEd25519Key::GetPrivateKey() {
  return Export(true);
}
TkrByteArray TkrEd25519Key::GetPublicKey() {
  return Export(false);
}
void TkrEd25519Key::SetPrivateKey(const TkrByteArray& ABytes) {
  Import(ABytes, true);
}
void TkrEd25519Key::SetPublicKey(const TkrByteArray& ABytes) {
  Import(ABytes, false);
}

void TkrEd25519Key::LoadFromPem(const std::string& APem) {
  TkrCryptData Seed;
  TkrByteArray Raw;
  if (!KrPemToEd25519Key(APem, Raw)) {
    if (APem.find("-----BEGIN") == std::string::npos) RaiseCryptCondition(KR_CRYPT_E_PEM);
    RaiseCryptError("CryptDecodeObjectEx");
  }
  Seed.FromBytes(Raw);
  std::fill(Raw.begin(), Raw.end(), 0);
  SetPrivateKey(Seed.ToBytes());
}

TkrSignatureEd25519Sha256::~TkrSignatureEd25519Sha256() {
  Release();
}

void TkrSignatureEd25519Sha256::Release() {
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
  if (FHash) CryptDestroyHash(FHash);
  FHash = 0;
  if (FProvider) CryptReleaseContext(FProvider, 0);
  FProvider = 0;
}

void TkrSignatureEd25519Sha256::Init() {
  Release();
  if (!CryptAcquireContextA(&FProvider, nullptr, KR_DEFAULT_PROVIDER, PROV_RSA_AES, CRYPT_VERIFYCONTEXT))
    RaiseCryptError("CryptAcquireContext");
  if (!CryptCreateHash(FProvider, CALG_SHA_256, 0, 0, &FHash)) RaiseCryptError("CryptCreateHash");
}

void TkrSignatureEd25519Sha256::EnsureInit() {
  if (!FHash) Init();
}

void TkrSignatureEd25519Sha256::Update(const TkrByteArray& ABuffer, int AIndex, int ACount) {
  EnsureInit();
  HashRange(FHash, ABuffer, AIndex, ACount);
}

void TkrSignatureEd25519Sha256::SetPrivateKey(TkrEd25519Key& AKey) {
  EnsureInit();
  TkrCryptData Seed;
  // The new key is fetched before the old one is destroyed. If AKey has no key, the exception
  // leaves this object's present key in place.
  Seed.FromBytes(AKey.GetPrivateKey());
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
  const TkrByteArray Bytes = Seed.ToBytes();
  if (!KrImportEd25519Key(FProvider, Bytes.data(), static_cast<std::uint32_t>(Bytes.size()), true, &FKey))
    RaiseCryptError("CryptImportKey");
}

void TkrSignatureEd25519Sha256::SetPublicKey(TkrEd25519Key& AKey) {
  EnsureInit();
  const TkrByteArray Bytes = AKey.GetPublicKey();
  if (FKey) CryptDestroyKey(FKey);
  FKey = 0;
  if (!KrImportEd25519Key(FProvider, Bytes.data(), static_cast<std::uint32_t>(Bytes.size()), false, &FKey))
    RaiseCryptError("CryptImportKey");
}

TkrByteArray TkrSignatureEd25519Sha256::Sign() {
  EnsureInit();
  // The key spec is fixed, as there is no spec to choose for Ed25519. What gets signed is the
  // SHA-256 digest held by FHash, not the data itself.
  return SignHash(FHash, AT_SIGNATURE);
}

bool TkrSignatureEd25519Sha256::VerifySignature(const TkrByteArray& ASignature) {
  if (!FKey) RaiseCryptCondition(KR_CRYPT_E_NO_KEY);
  EnsureInit();
  return VerifyHash(FHash, FKey, ASignature);
}

void TkrSignatureEd25519Sha256::Verify(const TkrByteArray& ASignature) {
  if (!VerifySignature(ASignature)) RaiseCryptError("CryptVerifySignature");
}

}  // namespace krinet
