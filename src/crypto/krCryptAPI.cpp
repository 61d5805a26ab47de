// SPDX-License-Identifier: MIT
#include "crypto/krCryptAPI.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "platform/krSysUtils.h"

namespace krinet {

namespace {

// OpenSSL objects owned for the length of a scope.
template <typename T, void (*Free)(T*)>
struct TFreeWith {
  void operator()(T* AObject) const { Free(AObject); }
};
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TFreeWith<EVP_PKEY, EVP_PKEY_free>>;
using TPKeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, TFreeWith<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using TEncoderPtr = std::unique_ptr<OSSL_ENCODER_CTX, TFreeWith<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;
using TDecoderPtr = std::unique_ptr<OSSL_DECODER_CTX, TFreeWith<OSSL_DECODER_CTX, OSSL_DECODER_CTX_free>>;
using TBigNumPtr = std::unique_ptr<BIGNUM, TFreeWith<BIGNUM, BN_free>>;
using TParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, TFreeWith<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using TParamsPtr = std::unique_ptr<OSSL_PARAM, TFreeWith<OSSL_PARAM, OSSL_PARAM_free>>;
using TMdCtxPtr = std::unique_ptr<EVP_MD_CTX, TFreeWith<EVP_MD_CTX, EVP_MD_CTX_free>>;

// The state behind an HCRYPTPROV, whose value is this object's address. It holds at most one key
// pair, through a reference of its own; CryptSignHashA signs with that pair, and generating or
// importing a private key replaces it.
struct TProvider {
  std::string Query;  // property query naming the provider, empty = any
  EVP_PKEY* KeyPair = nullptr;
  bool Exportable = false;
  ~TProvider() { EVP_PKEY_free(KeyPair); }
};

// The state behind an HCRYPTKEY. It owns one reference to the key, so the handle stays usable
// after the provider is released, its pair is replaced or the cache entry is dropped.
struct TKey {
  EVP_PKEY* Key = nullptr;
  bool Private = false;
  bool Exportable = false;
  ~TKey() { EVP_PKEY_free(Key); }
};

struct THash {
  // Not owned: it may point to a released provider, so it must be checked against the live handles
  // before use.
  TProvider* Provider = nullptr;
  // Borrowed from the list of fetched digests, which keeps it until exit; only Ctx is freed with
  // the hash.
  const EVP_MD* Md = nullptr;
  EVP_MD_CTX* Ctx = nullptr;
  int Size = 0;
  bool Finished = false;
  TkrByteArray Value;  // the digest once read; later reads repeat it
  ~THash() { EVP_MD_CTX_free(Ctx); }
};

struct TLastError {
  std::int32_t Code = 0;
  std::string Text;
};

// One per thread, so a failure on one thread can't overwrite another's. Successful calls leave it
// untouched, so it tells something only right after a call returned false.
thread_local TLastError GLastError;

// Guards the handle sets, the fetched digests, the key cache and the list of found providers. It
// isn't recursive: code that holds it must not call FetchDigest, KnownProvider, FindKey, FindHash
// or NewKeyHandle, which take it themselves.
std::mutex& BindingLock() {
  static std::mutex M;
  return M;
}
std::atomic<bool> GLoaded{false};

// Live handles; a handle that is not listed is refused instead of being dereferenced.
std::unordered_set<std::uintptr_t> GProviders;
std::unordered_set<std::uintptr_t> GHashes;
std::unordered_set<std::uintptr_t> GKeys;

// Digest implementations fetched once per algorithm and provider query.
struct TFetched {
  ALG_ID AlgId;
  std::string Query;
  EVP_MD* Md;
};
// Made after libcrypto is initialised, so that it is destroyed (and the digests freed) before
// libcrypto's own clean-up at exit.
struct TFetchedList {
  std::vector<TFetched> Items;
  ~TFetchedList() {
    for (TFetched& F : Items) EVP_MD_free(F.Md);
  }
};
std::vector<TFetched>& Fetched() {
  static TFetchedList L;
  return L.Items;
}

// Keys decoded lately, by their DER bytes: decoding costs far more than a signature check, and a
// verifier sees the same few keys again and again. Guarded by the binding lock; private key bytes
// are wiped when an entry goes.
struct TCachedKey {
  TkrByteArray Der;
  EVP_PKEY* Key;
  bool Private;
  // The key's blobs once exported (private, PKCS #1 public, SubjectPublicKeyInfo): encoding a
  // provider key costs as much as decoding it.
  TkrByteArray Exports[3];
};
struct TKeyCache {
  // When full, the entry added first goes, however often it was used: a cache hit doesn't move an
  // entry back.
  static constexpr std::size_t Capacity = 16;
  std::vector<TCachedKey> Items;
  // Wipes the input bytes and the private export, then gives up the cache's reference; handles and
  // providers that hold the key keep it alive. The caller must erase the item afterwards, or the
  // destructor would free the key a second time.
  static void Drop(TCachedKey& AItem) {
    OPENSSL_cleanse(AItem.Der.data(), AItem.Der.size());
    OPENSSL_cleanse(AItem.Exports[0].data(), AItem.Exports[0].size());
    EVP_PKEY_free(AItem.Key);
  }
  ~TKeyCache() {
    for (TCachedKey& K : Items) Drop(K);
  }
};
TKeyCache& KeyCache() {
  static TKeyCache C;
  return C;
}

// Double-checked start-up: the acquire load keeps later calls off the lock, and the second test
// under the lock lets one thread alone do the work. Each API function that touches OpenSSL or the
// handle sets calls this first.
void EnsureLoaded() {
  if (GLoaded.load(std::memory_order_acquire)) return;
  std::lock_guard<std::mutex> L(BindingLock());
  if (!GLoaded.load(std::memory_order_relaxed)) {
    OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    // Calling the two accessors here constructs their static objects after libcrypto's
    // initialisation, which fixes the order of destruction at exit.
    Fetched();
    KeyCache();
    GLoaded.store(true, std::memory_order_release);
  }
}

// Returns false so that callers can record the code and leave in one statement. Clearing the text
// keeps an earlier OpenSSL message from being paired with the new code.
bool Fail(std::int32_t ACode) {
  GLastError.Code = ACode;
  GLastError.Text.clear();
  return false;
}

// Takes OpenSSL's most recent error into the last error, or AFallback when OpenSSL has none.
bool FailFromOpenSsl(std::int32_t AFallback) {
  // The queue hands out its oldest entry first, so the loop runs to the end and keeps the last
  // one. This also empties the queue, and stale entries can't be blamed for a later failure.
  unsigned long Err = 0, E;
  while ((E = ERR_get_error()) != 0) Err = E;
  if (Err == 0) return Fail(AFallback);
  char Buf[256];
  ERR_error_string_n(Err, Buf, sizeof(Buf));
  GLastError.Code = static_cast<std::int32_t>(Err);
  GLastError.Text = Buf;
  return false;
}

// Also serves as the list of supported hashes: CryptCreateHash refuses an algorithm for which this
// returns nullptr, and must do so before FetchDigest passes the name to OpenSSL.
const char* AlgName(ALG_ID AAlgId) {
  switch (AAlgId) {
    case CALG_MD5:
      return "MD5";
    case CALG_SHA1:
      return "SHA1";
    case CALG_SHA_256:
      return "SHA256";
    default:
      return nullptr;
  }
}

// Returns a digest that the list owns, so callers must not free it. The lock is held through the
// fetch as well, so two threads asking for the same pair can't add it twice; a failed fetch isn't
// stored and is tried again next time.
const EVP_MD* FetchDigest(ALG_ID AAlgId, const std::string& AQuery) {
  std::lock_guard<std::mutex> L(BindingLock());
  for (const TFetched& F : Fetched())
    if (F.AlgId == AAlgId && F.Query == AQuery) return F.Md;
  // A null property query lets OpenSSL choose from any loaded provider.
  EVP_MD* Md = EVP_MD_fetch(nullptr, AlgName(AAlgId), AQuery.empty() ? nullptr : AQuery.c_str());
  if (Md) Fetched().push_back({AAlgId, AQuery, Md});
  return Md;
}

bool KnownProvider(HCRYPTPROV AProv) {
  std::lock_guard<std::mutex> L(BindingLock());
  return GProviders.count(AProv) != 0;
}

// Only a listed value is turned into a pointer; zero or a destroyed handle gives nullptr. The lock
// covers just the lookup, so the caller must keep the handle alive until its API call ends.
TKey* FindKey(HCRYPTKEY AKey) {
  std::lock_guard<std::mutex> L(BindingLock());
  return GKeys.count(AKey) ? reinterpret_cast<TKey*>(AKey) : nullptr;
}

// Adds a reference for the new handle, so the caller keeps its own and must still release it. The
// object is listed last, once it is completely filled in.
HCRYPTKEY NewKeyHandle(EVP_PKEY* AKey, bool APrivate, bool AExportable) {
  auto K = std::make_unique<TKey>();
  EVP_PKEY_up_ref(AKey);
  K->Key = AKey;
  K->Private = APrivate;
  K->Exportable = AExportable;
  auto H = reinterpret_cast<std::uintptr_t>(K.release());
  std::lock_guard<std::mutex> L(BindingLock());
  GKeys.insert(H);
  return H;
}

// The digest of a hash object, finishing it on first use.
bool HashValue(THash* AHash, TkrByteArray& AValue) {
  // EVP_DigestFinal_ex may run only once per context, so the result is kept. From then on
  // CryptHashData refuses more input, whether the digest was read, signed or verified.
  if (!AHash->Finished) {
    unsigned char Buf[EVP_MAX_MD_SIZE];
    unsigned int Len = 0;
    if (EVP_DigestFinal_ex(AHash->Ctx, Buf, &Len) != 1) return FailFromOpenSsl(NTE_FAIL);
    AHash->Value.assign(Buf, Buf + Len);
    AHash->Finished = true;
  }
  AValue = AHash->Value;
  return true;
}

THash* FindHash(HCRYPTHASH AHash) {
  std::lock_guard<std::mutex> L(BindingLock());
  return GHashes.count(AHash) ? reinterpret_cast<THash*>(AHash) : nullptr;
}

}  // namespace

// Makes a provider object without a key pair; one must be generated or imported before signing.
// AProv is zeroed before the other checks, so the caller is left with 0 on a later failure.
bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags) {
  EnsureLoaded();
  if (!AProv) return Fail(NTE_BAD_UID);
  *AProv = 0;
  if (AProvType != PROV_RSA_FULL && AProvType != PROV_RSA_AES) return Fail(NTE_BAD_PROV_TYPE);
  // There are no stored key containers: the caller must pass CRYPT_VERIFYCONTEXT and a null or
  // empty container name.
  if ((AFlags & CRYPT_VERIFYCONTEXT) == 0 || (AContainer && *AContainer)) return Fail(NTE_BAD_FLAGS);
  auto P = std::make_unique<TProvider>();
  if (AProvider && *AProvider) {
    // Asking the provider store takes its locks; a provider once found stays loaded.
    static std::vector<std::string> Available;
    bool Known;
    {
      // The lock is let go before OpenSSL is asked. Two threads may then both add the same name,
      // which costs one spare entry and changes no lookup.
      std::lock_guard<std::mutex> L(BindingLock());
      Known = std::find(Available.begin(), Available.end(), AProvider) != Available.end();
    }
    if (!Known) {
      if (!OSSL_PROVIDER_available(nullptr, AProvider)) return FailFromOpenSsl(NTE_KEYSET_NOT_DEF);
      std::lock_guard<std::mutex> L(BindingLock());
      Available.emplace_back(AProvider);
    }
    // Restricts the digests fetched for this context to the named provider, for example
    // "provider=default". Keys and signatures don't use this query.
    P->Query = std::string("provider=") + AProvider;
  }
  auto H = reinterpret_cast<std::uintptr_t>(P.release());
  {
    std::lock_guard<std::mutex> L(BindingLock());
    GProviders.insert(H);
  }
  *AProv = H;
  return true;
}

bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t AFlags) {
  EnsureLoaded();
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  {
    std::lock_guard<std::mutex> L(BindingLock());
    // Taking the handle off the list under the lock decides who deletes the object: of two
    // releases of the same handle, the second finds nothing and fails.
    if (GProviders.erase(AProv) == 0) return Fail(NTE_BAD_UID);
  }
  delete reinterpret_cast<TProvider*>(AProv);
  return true;
}

// Starts a digest bound to the given context. The context matters twice: its query selects the
// implementation now, and its key pair is what CryptSignHashA uses later.
bool CryptCreateHash(HCRYPTPROV AProv, ALG_ID AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash) {
  EnsureLoaded();
  if (!AHash) return Fail(NTE_BAD_HASH);
  *AHash = 0;
  if (!KnownProvider(AProv)) return Fail(NTE_BAD_UID);
  if (AKey != 0 || AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!AlgName(AAlgId)) return Fail(NTE_BAD_ALGID);
  const EVP_MD* Md = FetchDigest(AAlgId, reinterpret_cast<TProvider*>(AProv)->Query);
  if (!Md) return FailFromOpenSsl(NTE_BAD_ALGID);
  auto H = std::make_unique<THash>();
  H->Provider = reinterpret_cast<TProvider*>(AProv);
  H->Md = Md;
  H->Ctx = EVP_MD_CTX_new();
  // If this fails, the unique_ptr frees the half-built object, which has not been listed as a
  // handle yet.
  if (!H->Ctx || EVP_DigestInit_ex(H->Ctx, Md, nullptr) != 1) return FailFromOpenSsl(NTE_FAIL);
  H->Size = EVP_MD_get_size(Md);
  auto Handle = reinterpret_cast<std::uintptr_t>(H.release());
  {
    std::lock_guard<std::mutex> L(BindingLock());
    GHashes.insert(Handle);
  }
  *AHash = Handle;
  return true;
}

bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ADataLen,
                   std::uint32_t AFlags) {
  EnsureLoaded();
  THash* H = FindHash(AHash);
  if (!H) return Fail(NTE_BAD_HASH);
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  // A finished context can't take more data; the caller has to create a new hash.
  if (H->Finished) return Fail(NTE_BAD_HASH);
  // Empty input succeeds before the pointer is looked at, so null data with length 0 is accepted.
  if (ADataLen == 0) return true;
  if (!AData) return Fail(NTE_BAD_LEN);
  if (EVP_DigestUpdate(H->Ctx, AData, ADataLen) != 1) return FailFromOpenSsl(NTE_FAIL);
  return true;
}

// Follows the two-call pattern: null AData yields the size needed, and a buffer that is too small
// gets NTE_BAD_LEN along with that size. Neither of these finishes the hash, so data can still be
// added after asking for the size.
bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData, std::uint32_t* ADataLen,
                       std::uint32_t AFlags) {
  EnsureLoaded();
  THash* H = FindHash(AHash);
  if (!H) return Fail(NTE_BAD_HASH);
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!ADataLen) return Fail(NTE_BAD_LEN);
  std::uint32_t Need;
  switch (AParam) {
    case HP_HASHSIZE:
      Need = 4;
      break;
    case HP_HASHVAL:
      // Taken from the algorithm, not from a computed digest: 32 for SHA-256, 20 for SHA-1, 16 for
      // MD5.
      Need = static_cast<std::uint32_t>(H->Size);
      break;
    default:
      return Fail(NTE_BAD_TYPE);
  }
  if (!AData) {
    *ADataLen = Need;
    return true;
  }
  if (*ADataLen < Need) {
    *ADataLen = Need;
    return Fail(NTE_BAD_LEN);
  }
  *ADataLen = Need;
  if (AParam == HP_HASHSIZE) {
    std::uint32_t V = static_cast<std::uint32_t>(H->Size);
    std::memcpy(AData, &V, 4);
    return true;
  }
  TkrByteArray Value;
  // Reading the value, unlike reading its size, closes the hash to further data.
  if (!HashValue(H, Value)) return false;
  std::memcpy(AData, Value.data(), Need);
  return true;
}

bool CryptDestroyHash(HCRYPTHASH AHash) {
  EnsureLoaded();
  {
    std::lock_guard<std::mutex> L(BindingLock());
    if (GHashes.erase(AHash) == 0) return Fail(NTE_BAD_HASH);
  }
  delete reinterpret_cast<THash*>(AHash);
  return true;
}

// Makes an RSA or Ed25519 pair, installs it as the context's only pair and returns a handle to it.
// Three owners then hold a reference each: the cache, the provider and the handle.
bool CryptGenKey(HCRYPTPROV AProv, ALG_ID AAlgId, std::uint32_t AFlags, HCRYPTKEY* AKey) {
  EnsureLoaded();
  if (!AKey) return Fail(NTE_BAD_KEY);
  *AKey = 0;
  if (!KnownProvider(AProv)) return Fail(NTE_BAD_UID);
  if (AAlgId != AT_SIGNATURE && AAlgId != AT_KEYEXCHANGE && AAlgId != CALG_RSA_SIGN &&
      AAlgId != KR_CALG_ED25519)
    return Fail(NTE_BAD_ALGID);
  // The upper 16 bits of the flags carry the RSA key length: 0x10000000 >> 16 is 4096, and zero
  // there means 2048. For Ed25519 the length is ignored.
  unsigned Bits = AFlags >> 16;
  if (Bits == 0) Bits = 2048;
  if (AAlgId != KR_CALG_ED25519 && (Bits < 512 || Bits > 16384)) return Fail(NTE_BAD_FLAGS);
  EVP_PKEY* Key =
      AAlgId == KR_CALG_ED25519 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519") : EVP_RSA_gen(Bits);
  if (!Key) return FailFromOpenSsl(NTE_FAIL);
  {
    // Kept for its exports only: no DER input matches the empty one.
    std::lock_guard<std::mutex> L(BindingLock());
    auto& Items = KeyCache().Items;
    // Makes room before adding, so the cache never exceeds its capacity.
    if (Items.size() >= TKeyCache::Capacity) {
      TKeyCache::Drop(Items.front());
      Items.erase(Items.begin());
    }
    EVP_PKEY_up_ref(Key);
    Items.push_back({TkrByteArray(), Key, true, {}});
  }
  auto* P = reinterpret_cast<TProvider*>(AProv);
  // Drops the provider's reference to the former pair; handles given out for it go on working with
  // the old key.
  EVP_PKEY_free(P->KeyPair);
  // The provider takes over the reference that key generation returned, so no further one is added
  // here.
  P->KeyPair = Key;
  P->Exportable = (AFlags & CRYPT_EXPORTABLE) != 0;
  *AKey = NewKeyHandle(Key, true, P->Exportable);
  return true;
}

bool CryptGetUserKey(HCRYPTPROV AProv, std::uint32_t AKeySpec, HCRYPTKEY* AKey) {
  EnsureLoaded();
  if (!AKey) return Fail(NTE_BAD_KEY);
  *AKey = 0;
  if (!KnownProvider(AProv)) return Fail(NTE_BAD_UID);
  // Both key specs lead to the same pair, because a context keeps just one.
  if (AKeySpec != AT_SIGNATURE && AKeySpec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
  auto* P = reinterpret_cast<TProvider*>(AProv);
  if (!P->KeyPair) return Fail(NTE_NO_KEY);
  *AKey = NewKeyHandle(P->KeyPair, true, P->Exportable);
  return true;
}

// Answers only KP_KEYLEN, as a 4-byte number of bits. A null buffer asks for the size, as in
// CryptGetHashParam.
bool CryptGetKeyParam(HCRYPTKEY AKey, std::uint32_t AParam, std::uint8_t* AData, std::uint32_t* ADataLen,
                      std::uint32_t AFlags) {
  EnsureLoaded();
  TKey* K = FindKey(AKey);
  if (!K) return Fail(NTE_BAD_KEY);
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (AParam != KP_KEYLEN) return Fail(NTE_BAD_TYPE);
  if (!ADataLen) return Fail(NTE_BAD_LEN);
  if (!AData) {
    *ADataLen = 4;
    return true;
  }
  if (*ADataLen < 4) {
    *ADataLen = 4;
    return Fail(NTE_BAD_LEN);
  }
  std::uint32_t Bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(K->Key));
  std::memcpy(AData, &Bits, 4);
  *ADataLen = 4;
  return true;
}

bool CryptDestroyKey(HCRYPTKEY AKey) {
  EnsureLoaded();
  {
    std::lock_guard<std::mutex> L(BindingLock());
    if (GKeys.erase(AKey) == 0) return Fail(NTE_BAD_KEY);
  }
  delete reinterpret_cast<TKey*>(AKey);
  return true;
}

// Writes an RSA key as DER: the private form, the PKCS #1 public form or SubjectPublicKeyInfo. The
// encoding comes from the key cache when it is there; otherwise it is made now and stored for the
// next call, so the usual size query followed by the real export encodes once while the key stays
// cached.
bool CryptExportKey(HCRYPTKEY AKey, HCRYPTKEY AExpKey, std::uint32_t ABlobType, std::uint32_t AFlags,
                    std::uint8_t* AData, std::uint32_t* ADataLen) {
  EnsureLoaded();
  TKey* K = FindKey(AKey);
  if (!K) return Fail(NTE_BAD_KEY);
  if (AExpKey != 0 || AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!ADataLen) return Fail(NTE_BAD_LEN);
  switch (ABlobType) {
    case PRIVATEKEYBLOB:
      // These tests must come before the cache is read: exports are shared by all handles to the
      // same key, and only the handle knows whether its holder may have the private form.
      if (!K->Private) return Fail(NTE_BAD_KEY_STATE);
      if (!K->Exportable) return Fail(NTE_BAD_KEY_STATE);
      break;
    case PUBLICKEYBLOB:
    case KR_PUBLICKEYINFOBLOB:
      break;
    default:
      return Fail(NTE_BAD_TYPE);
  }
  // Ed25519 keys have no blob here; they leave through KrExportEd25519Key as raw bytes.
  if (EVP_PKEY_get_base_id(K->Key) != EVP_PKEY_RSA) return Fail(NTE_BAD_TYPE);
  const int Slot = ABlobType == PRIVATEKEYBLOB ? 0 : ABlobType == PUBLICKEYBLOB ? 1 : 2;
  TkrByteArray Blob;
  {
    // Matches by key object, not by content. The blob is copied under the lock because the entry
    // may be evicted as soon as the lock is released.
    std::lock_guard<std::mutex> L(BindingLock());
    for (const TCachedKey& C : KeyCache().Items)
      if (C.Key == K->Key) Blob = C.Exports[Slot];
  }
  if (Blob.empty()) {
    unsigned char* Out = nullptr;
    const int Encoded = Slot == 0   ? i2d_PrivateKey(K->Key, &Out)
                        : Slot == 1 ? i2d_PublicKey(K->Key, &Out)
                                    : i2d_PUBKEY(K->Key, &Out);
    // With a null output pointer the i2d functions allocate the buffer themselves, so it is freed
    // below, and wiped first since it may hold a private key.
    if (Encoded <= 0 || !Out) return FailFromOpenSsl(NTE_BAD_KEY);
    Blob.assign(Out, Out + Encoded);
    OPENSSL_clear_free(Out, static_cast<std::size_t>(Encoded));
    std::lock_guard<std::mutex> L(BindingLock());
    // The key may have left the cache meanwhile, or never been in it; then nothing is stored and
    // the export still succeeds.
    for (TCachedKey& C : KeyCache().Items)
      if (C.Key == K->Key) C.Exports[Slot] = Blob;
  }
  const std::size_t Len = Blob.size();
  bool Result = true;
  if (AData) {
    if (*ADataLen < Len)
      Result = Fail(NTE_BAD_LEN);
    else
      std::memcpy(AData, Blob.data(), Len);
  }
  *ADataLen = static_cast<std::uint32_t>(Len);
  // The local copy may be a private key, so it is wiped on the failing path too; that is why the
  // result is held in a variable until here.
  OPENSSL_cleanse(Blob.data(), Blob.size());
  return Result;
}

// Turns a DER blob into a key handle, first by looking for the same bytes in the cache, then by
// trying the three RSA forms in turn. A private key also becomes the context's signing pair; a
// public key leaves that pair alone.
bool CryptImportKey(HCRYPTPROV AProv, const std::uint8_t* AData, std::uint32_t ADataLen, HCRYPTKEY APubKey,
                    std::uint32_t AFlags, HCRYPTKEY* AKey) {
  EnsureLoaded();
  if (!AKey) return Fail(NTE_BAD_KEY);
  *AKey = 0;
  if (!KnownProvider(AProv)) return Fail(NTE_BAD_UID);
  if (APubKey != 0) return Fail(NTE_BAD_FLAGS);
  if (!AData || ADataLen == 0) return Fail(NTE_BAD_DATA);
  TPKeyPtr Key;
  bool Private = false;
  {
    std::lock_guard<std::mutex> L(BindingLock());
    for (const TCachedKey& C : KeyCache().Items)
      if (C.Der.size() == ADataLen && std::memcmp(C.Der.data(), AData, ADataLen) == 0) {
        // The cache may drop its entry once the lock is released, so Key needs a reference of its
        // own.
        EVP_PKEY_up_ref(C.Key);
        Key.reset(C.Key);
        Private = C.Private;
        break;
      }
  }
  // PKCS #1 private, PKCS #1 public, then SubjectPublicKeyInfo; the whole input must be the key.
  for (int Form = 0; !Key && Form < 3; ++Form) {
    // The d2i functions move this pointer past what they read, so each attempt must start from a
    // fresh copy. It then has to stand exactly at the end of the input: a 270-byte key followed by
    // one extra byte is refused.
    const unsigned char* P = AData;
    const long Len = static_cast<long>(ADataLen);
    TPKeyPtr Decoded(Form == 0   ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &P, Len)
                     : Form == 1 ? d2i_PublicKey(EVP_PKEY_RSA, nullptr, &P, Len)
                                 : d2i_PUBKEY(nullptr, &P, Len));
    if (!Decoded || P != AData + ADataLen || EVP_PKEY_get_base_id(Decoded.get()) != EVP_PKEY_RSA) continue;
    // Earlier forms that didn't match have left errors in the queue; they mean nothing now that
    // one form has succeeded.
    ERR_clear_error();
    Key = std::move(Decoded);
    Private = Form == 0;
    // This reference belongs to the cache entry added below; the one in Key is released on return.
    EVP_PKEY_up_ref(Key.get());
    // Held until the end of this loop pass, and so released before NewKeyHandle takes the same
    // lock.
    std::lock_guard<std::mutex> L(BindingLock());
    auto& Items = KeyCache().Items;
    if (Items.size() >= TKeyCache::Capacity) {
      TKeyCache::Drop(Items.front());
      Items.erase(Items.begin());
    }
    Items.push_back({TkrByteArray(AData, AData + ADataLen), Key.get(), Private, {}});
  }
  if (Key) {
    if (Private) {
      auto* Prov = reinterpret_cast<TProvider*>(AProv);
      // The old pair goes first, then the provider gets its own reference to the new one. The
      // exportable flag is taken from this import even if the key came from the cache.
      EVP_PKEY_free(Prov->KeyPair);
      EVP_PKEY_up_ref(Key.get());
      Prov->KeyPair = Key.get();
      Prov->Exportable = (AFlags & CRYPT_EXPORTABLE) != 0;
    }
    *AKey = NewKeyHandle(Key.get(), Private, (AFlags & CRYPT_EXPORTABLE) != 0);
    return true;
  }
  // The decoders' errors belong to whichever form was tried last, and a blob with bytes after a
  // valid key raises none at all: the input is simply not a key.
  ERR_clear_error();
  return Fail(NTE_BAD_DATA);
}

namespace {

// Prepares an RSA operation on a finished digest with PKCS #1 v1.5 padding. Naming the digest
// makes OpenSSL put its identifier into the padded block, so signer and verifier must use the same
// algorithm. Returns null on failure, with the reason left in OpenSSL's queue.
TPKeyCtxPtr SignatureContext(EVP_PKEY* AKey, const EVP_MD* AMd, bool ASign) {
  TPKeyCtxPtr C(EVP_PKEY_CTX_new_from_pkey(nullptr, AKey, nullptr));
  if (!C) return nullptr;
  if ((ASign ? EVP_PKEY_sign_init(C.get()) : EVP_PKEY_verify_init(C.get())) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(C.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(C.get(), AMd) != 1)
    return nullptr;
  return C;
}

}  // namespace

// Signs the digest with the pair of the context the hash was created from; AKeySpec is checked but
// doesn't choose between keys. The signature is in OpenSSL's own byte order.
bool CryptSignHashA(HCRYPTHASH AHash, std::uint32_t AKeySpec, const char*, std::uint32_t AFlags,
                    std::uint8_t* ASignature, std::uint32_t* ASigLen) {
  EnsureLoaded();
  THash* H = FindHash(AHash);
  if (!H) return Fail(NTE_BAD_HASH);
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (AKeySpec != AT_SIGNATURE && AKeySpec != AT_KEYEXCHANGE) return Fail(NTE_BAD_KEY);
  if (!ASigLen) return Fail(NTE_BAD_LEN);
  // The hash may outlive the context it was made from.
  if (!KnownProvider(reinterpret_cast<HCRYPTPROV>(H->Provider))) return Fail(NTE_BAD_UID);
  EVP_PKEY* Key = H->Provider->KeyPair;
  if (!Key) return Fail(NTE_NO_KEY);
  // The largest signature the key can give: 256 bytes for RSA-2048, 64 for Ed25519. The size query
  // returns before the digest is finished.
  const std::uint32_t Need = static_cast<std::uint32_t>(EVP_PKEY_get_size(Key));
  if (!ASignature) {
    *ASigLen = Need;
    return true;
  }
  if (*ASigLen < Need) {
    *ASigLen = Need;
    return Fail(NTE_BAD_LEN);
  }
  TkrByteArray Digest;
  if (!HashValue(H, Digest)) return false;
  // Ed25519 takes a whole message and hashes it internally, so the digest value itself is signed
  // as the message. CryptVerifySignatureA does the same, and the two must stay in step.
  if (EVP_PKEY_get_base_id(Key) == EVP_PKEY_ED25519) {
    TMdCtxPtr M(EVP_MD_CTX_new());
    std::size_t Len = Need;
    if (!M || EVP_DigestSignInit_ex(M.get(), nullptr, nullptr, nullptr, nullptr, Key, nullptr) != 1 ||
        EVP_DigestSign(M.get(), ASignature, &Len, Digest.data(), Digest.size()) != 1)
      return FailFromOpenSsl(NTE_FAIL);
    *ASigLen = static_cast<std::uint32_t>(Len);
    return true;
  }
  TPKeyCtxPtr C = SignatureContext(Key, H->Md, true);
  std::size_t Len = Need;
  if (!C || EVP_PKEY_sign(C.get(), ASignature, &Len, Digest.data(), Digest.size()) != 1)
    return FailFromOpenSsl(NTE_FAIL);
  *ASigLen = static_cast<std::uint32_t>(Len);
  return true;
}

// Checks a signature against the hash and the key given by handle, not the context's pair.
// Failures of set-up report OpenSSL's error, while a signature that doesn't match gives
// NTE_BAD_SIGNATURE, so callers can tell the two apart.
bool CryptVerifySignatureA(HCRYPTHASH AHash, const std::uint8_t* ASignature, std::uint32_t ASigLen,
                           HCRYPTKEY APubKey, const char*, std::uint32_t AFlags) {
  EnsureLoaded();
  THash* H = FindHash(AHash);
  if (!H) return Fail(NTE_BAD_HASH);
  TKey* K = FindKey(APubKey);
  if (!K) return Fail(NTE_BAD_KEY);
  if (AFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!ASignature && ASigLen) return Fail(NTE_BAD_LEN);
  TkrByteArray Digest;
  // Finishes the hash if need be; the stored value lets the same hash be checked against several
  // signatures or keys.
  if (!HashValue(H, Digest)) return false;
  if (EVP_PKEY_get_base_id(K->Key) == EVP_PKEY_ED25519) {
    TMdCtxPtr M(EVP_MD_CTX_new());
    if (!M || EVP_DigestVerifyInit_ex(M.get(), nullptr, nullptr, nullptr, nullptr, K->Key, nullptr) != 1)
      return FailFromOpenSsl(NTE_FAIL);
    // Any result but 1 counts as a bad signature, including a malformed one for which OpenSSL
    // returns an error; the queue is cleared so that this error doesn't surface in a later call.
    if (EVP_DigestVerify(M.get(), ASignature, ASigLen, Digest.data(), Digest.size()) != 1) {
      ERR_clear_error();
      return Fail(NTE_BAD_SIGNATURE);
    }
    return true;
  }
  TPKeyCtxPtr C = SignatureContext(K->Key, H->Md, false);
  if (!C) return FailFromOpenSsl(NTE_FAIL);
  if (EVP_PKEY_verify(C.get(), ASignature, ASigLen, Digest.data(), Digest.size()) != 1) {
    ERR_clear_error();
    return Fail(NTE_BAD_SIGNATURE);
  }
  return true;
}

namespace {

// Writes the parts of the key named by ASelection as DER in the given structure. OpenSSL allocates
// the buffer; it is copied, then wiped and freed, as it may contain a private key.
bool EncodeKey(EVP_PKEY* AKey, int ASelection, const char* AStructure, TkrByteArray& AOut) {
  TEncoderPtr E(OSSL_ENCODER_CTX_new_for_pkey(AKey, ASelection, "DER", AStructure, nullptr));
  unsigned char* Out = nullptr;
  std::size_t Len = 0;
  if (!E || OSSL_ENCODER_to_data(E.get(), &Out, &Len) != 1) return FailFromOpenSsl(NTE_BAD_KEY);
  AOut.assign(Out, Out + Len);
  OPENSSL_clear_free(Out, Len);
  return true;
}

// Gives the shortest big-endian form, without leading zeros: 65537 becomes 01 00 01, and zero
// becomes an empty array.
TkrByteArray BigNumBytes(const BIGNUM* AValue) {
  TkrByteArray B(static_cast<std::size_t>(BN_num_bytes(AValue)));
  if (!B.empty()) BN_bn2bin(AValue, B.data());
  return B;
}

}  // namespace

// Converts an RSA key in PEM to a DER blob and sets ABlobType to match, ready for CryptImportKey.
// No passphrase is supplied to the decoder.
bool KrPemToKeyBlob(const std::string& APem, std::uint32_t* ABlobType, TkrByteArray& ABlob) {
  EnsureLoaded();
  ABlob.clear();
  if (!ABlobType) return Fail(NTE_BAD_TYPE);
  if (APem.empty()) return Fail(NTE_BAD_DATA);
  // Private forms first: a private key file must never be read as its public half only.
  for (int Selection : {EVP_PKEY_KEYPAIR, EVP_PKEY_PUBLIC_KEY}) {
    EVP_PKEY* Decoded = nullptr;
    // The decoder context keeps the address of Decoded and writes the key there, so ownership is
    // taken by Key only after decoding has run.
    TDecoderPtr D(
        OSSL_DECODER_CTX_new_for_pkey(&Decoded, "PEM", nullptr, "RSA", Selection, nullptr, nullptr));
    const unsigned char* P = reinterpret_cast<const unsigned char*>(APem.data());
    std::size_t Len = APem.size();
    const bool Ok = D && OSSL_DECODER_from_data(D.get(), &P, &Len) == 1;
    TPKeyPtr Key(Decoded);
    // A failed attempt leaves its errors queued, so if both selections fail the final return can
    // report the latest of them.
    if (!Ok || !Key) continue;
    ERR_clear_error();
    if (Selection == EVP_PKEY_KEYPAIR) {
      *ABlobType = PRIVATEKEYBLOB;
      return EncodeKey(Key.get(), EVP_PKEY_KEYPAIR, "type-specific", ABlob);
    }
    *ABlobType = KR_PUBLICKEYINFOBLOB;
    return EncodeKey(Key.get(), EVP_PKEY_PUBLIC_KEY, "SubjectPublicKeyInfo", ABlob);
  }
  return FailFromOpenSsl(NTE_BAD_DATA);
}

// Builds a PKCS #1 public key blob from the big-endian modulus and exponent, the reverse of
// KrRsaParamsFromPublicBlob. Leading zero bytes in the input don't change the result, since both
// pass through big numbers.
bool KrRsaPublicBlobFromParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent,
                               TkrByteArray& ABlob) {
  EnsureLoaded();
  ABlob.clear();
  if (AModulus.empty() || AExponent.empty()) return Fail(NTE_BAD_DATA);
  TBigNumPtr N(BN_bin2bn(AModulus.data(), static_cast<int>(AModulus.size()), nullptr));
  TBigNumPtr E(BN_bin2bn(AExponent.data(), static_cast<int>(AExponent.size()), nullptr));
  TParamBldPtr Bld(OSSL_PARAM_BLD_new());
  if (!N || !E || !Bld || OSSL_PARAM_BLD_push_BN(Bld.get(), OSSL_PKEY_PARAM_RSA_N, N.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(Bld.get(), OSSL_PKEY_PARAM_RSA_E, E.get()) != 1)
    return FailFromOpenSsl(NTE_FAIL);
  // The parameter array refers to data of its own, but N and E must live until this call, because
  // the builder only keeps pointers to them.
  TParamsPtr Params(OSSL_PARAM_BLD_to_param(Bld.get()));
  TPKeyCtxPtr C(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* Made = nullptr;
  if (!Params || !C || EVP_PKEY_fromdata_init(C.get()) != 1 ||
      EVP_PKEY_fromdata(C.get(), &Made, EVP_PKEY_PUBLIC_KEY, Params.get()) != 1)
    return FailFromOpenSsl(NTE_BAD_DATA);
  TPKeyPtr Key(Made);
  return EncodeKey(Key.get(), EVP_PKEY_PUBLIC_KEY, "type-specific", ABlob);
}

bool KrRsaParamsFromPublicBlob(const TkrByteArray& ABlob, TkrByteArray& AModulus, TkrByteArray& AExponent) {
  EnsureLoaded();
  AModulus.clear();
  AExponent.clear();
  if (ABlob.empty()) return Fail(NTE_BAD_DATA);
  EVP_PKEY* Decoded = nullptr;
  TDecoderPtr D(OSSL_DECODER_CTX_new_for_pkey(&Decoded, "DER", "type-specific", "RSA", EVP_PKEY_PUBLIC_KEY,
                                              nullptr, nullptr));
  const unsigned char* P = ABlob.data();
  std::size_t Len = ABlob.size();
  // Len is lowered to the number of unread bytes, so requiring zero rejects a blob with anything
  // after the key.
  const bool Ok = D && OSSL_DECODER_from_data(D.get(), &P, &Len) == 1 && Len == 0;
  TPKeyPtr Key(Decoded);
  if (!Ok || !Key) return FailFromOpenSsl(NTE_BAD_DATA);
  BIGNUM* N = nullptr;
  BIGNUM* E = nullptr;
  const bool Got = EVP_PKEY_get_bn_param(Key.get(), OSSL_PKEY_PARAM_RSA_N, &N) == 1 &&
                   EVP_PKEY_get_bn_param(Key.get(), OSSL_PKEY_PARAM_RSA_E, &E) == 1;
  // OpenSSL allocates both numbers. They are given owners before Got is tested, so N is freed even
  // when reading E failed.
  TBigNumPtr NOwned(N), EOwned(E);
  if (!Got) return FailFromOpenSsl(NTE_BAD_KEY);
  AModulus = BigNumBytes(N);
  AExponent = BigNumBytes(E);
  return true;
}

// Imports a raw Ed25519 key of exactly 32 bytes, either the private seed or the public key;
// APrivate decides which, as the bytes themselves don't show it. A private key replaces the
// context's pair.
bool KrImportEd25519Key(HCRYPTPROV AProv, const std::uint8_t* AData, std::uint32_t ADataLen, bool APrivate,
                        HCRYPTKEY* AKey) {
  EnsureLoaded();
  if (!AKey) return Fail(NTE_BAD_KEY);
  *AKey = 0;
  if (!KnownProvider(AProv)) return Fail(NTE_BAD_UID);
  if (!AData || ADataLen != 32) return Fail(NTE_BAD_DATA);
  TPKeyPtr Key(APrivate ? EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, AData, ADataLen)
                        : EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, AData, ADataLen));
  if (!Key) return FailFromOpenSsl(NTE_BAD_DATA);
  if (APrivate) {
    auto* Prov = reinterpret_cast<TProvider*>(AProv);
    EVP_PKEY_free(Prov->KeyPair);
    EVP_PKEY_up_ref(Key.get());
    Prov->KeyPair = Key.get();
    // There is no flags argument here, so the pair and its handle are marked exportable.
    Prov->Exportable = true;
  }
  *AKey = NewKeyHandle(Key.get(), APrivate, true);
  return true;
}

// Gives the 32 raw bytes of either half. A private handle can yield both, since OpenSSL derives
// the public half from the seed; a public handle yields only the public one.
bool KrExportEd25519Key(HCRYPTKEY AKey, bool APrivate, TkrByteArray& ABytes) {
  EnsureLoaded();
  ABytes.clear();
  TKey* K = FindKey(AKey);
  if (!K) return Fail(NTE_BAD_KEY);
  if (EVP_PKEY_get_base_id(K->Key) != EVP_PKEY_ED25519) return Fail(NTE_BAD_TYPE);
  if (APrivate && (!K->Private || !K->Exportable)) return Fail(NTE_BAD_KEY_STATE);
  std::size_t Len = 32;
  ABytes.resize(Len);
  const int Ok = APrivate ? EVP_PKEY_get_raw_private_key(K->Key, ABytes.data(), &Len)
                          : EVP_PKEY_get_raw_public_key(K->Key, ABytes.data(), &Len);
  if (Ok != 1) {
    ABytes.clear();
    return FailFromOpenSsl(NTE_BAD_KEY);
  }
  ABytes.resize(Len);
  return true;
}

// Reads a private Ed25519 key from PEM and returns its 32-byte seed, the form KrImportEd25519Key
// takes with APrivate set. ASeed is empty on failure.
bool KrPemToEd25519Key(const std::string& APem, TkrByteArray& ASeed) {
  EnsureLoaded();
  ASeed.clear();
  EVP_PKEY* Decoded = nullptr;
  TDecoderPtr D(
      OSSL_DECODER_CTX_new_for_pkey(&Decoded, "PEM", nullptr, "ED25519", EVP_PKEY_KEYPAIR, nullptr, nullptr));
  const unsigned char* P = reinterpret_cast<const unsigned char*>(APem.data());
  std::size_t Len = APem.size();
  const bool Ok = D && OSSL_DECODER_from_data(D.get(), &P, &Len) == 1;
  TPKeyPtr Key(Decoded);
  if (!Ok || !Key) return FailFromOpenSsl(NTE_BAD_DATA);
  std::size_t N = 32;
  ASeed.resize(N);
  if (EVP_PKEY_get_raw_private_key(Key.get(), ASeed.data(), &N) != 1) {
    ASeed.clear();
    return FailFromOpenSsl(NTE_BAD_KEY);
  }
  return true;
}

std::int32_t CryptGetLastError() {
  return GLastError.Code;
}
std::string CryptGetLastErrorText() {
  return GLastError.Text;
}
// Lets other code report through the same per-thread error that RaiseCryptError reads.
void CryptSetLastError(std::int32_t ACode, const std::string& AText) {
  GLastError.Code = ACode;
  GLastError.Text = AText;
}

// Only reports the state and doesn't start the library, so it is false until the first API call
// that does.
bool IsCryptApiLoaded() {
  return GLoaded.load(std::memory_order_acquire);
}

// Throws the calling thread's last error, so it must be called before another API call can replace
// it.
void RaiseCryptError(const char* AFunction) {
  std::int32_t Code = CryptGetLastError();
  std::string Text = CryptGetLastErrorText();
  // Strips line ends, blanks and full stops from the end, so "Bad data.\r\n" becomes "Bad data".
  while (!Text.empty() && (static_cast<unsigned char>(Text.back()) <= ' ' || Text.back() == '.'))
    Text.pop_back();
  // Errors set by Fail carry a code but no text, so the message is made from the function name and
  // that code.
  if (Text.empty()) Text = Format("%s error - %d", AFunction, Code);
  throw EkrCryptError(Text, Code);
}

}  // namespace krinet
