// SPDX-License-Identifier: MIT
// The one door of the crypto subsystem to libcrypto. The calls keep the shape of the classic
// provider interface (a provider context, hash objects fed in pieces, parameters read back), so the
// digest and HMAC classes read as they would over any provider; inside, OpenSSL's EVP does the work.
//
// Nothing is set up at load time: the first call of any function below initialises libcrypto under
// a process-wide lock. Failures return false and leave a per-thread last error (code and, when
// OpenSSL gave one, its text) for the caller to turn into EkrCryptError.
#pragma once

#include <cstdint>
#include <string>

#include "platform/krClasses.h"

namespace krinet {

/// A provider context handle; 0 is none.
using HCRYPTPROV = std::uintptr_t;
/// A digest object handle; 0 is none.
using HCRYPTHASH = std::uintptr_t;
/// A key handle; 0 is none.
using HCRYPTKEY = std::uintptr_t;
/// An algorithm identifier (CALG_...).
using ALG_ID = std::uint32_t;

/// MD5.
constexpr ALG_ID CALG_MD5 = 32771;
/// SHA-1.
constexpr ALG_ID CALG_SHA1 = 32772;
/// SHA-256.
constexpr ALG_ID CALG_SHA_256 = 32780;

/// Provider type for RSA with SHA-1 and MD5.
constexpr std::uint32_t PROV_RSA_FULL = 1;
/// Provider type for RSA with SHA-2.
constexpr std::uint32_t PROV_RSA_AES = 24;

/// A context without key container (the only kind there is).
constexpr std::uint32_t CRYPT_VERIFYCONTEXT = 0xF0000000u;

/// CryptGetHashParam: the digest itself.
constexpr std::uint32_t HP_HASHVAL = 2;
/// CryptGetHashParam: the digest length.
constexpr std::uint32_t HP_HASHSIZE = 4;

/// Error codes of this layer's own conditions (OpenSSL failures carry OpenSSL's error code).
constexpr std::int32_t NTE_BAD_HASH = static_cast<std::int32_t>(0x80090002u);
/// Error code: a length that does not fit.
constexpr std::int32_t NTE_BAD_LEN = static_cast<std::int32_t>(0x80090004u);
/// Error code: an unknown algorithm.
constexpr std::int32_t NTE_BAD_ALGID = static_cast<std::int32_t>(0x80090008u);
/// Error code: flags that are not allowed.
constexpr std::int32_t NTE_BAD_FLAGS = static_cast<std::int32_t>(0x80090009u);
/// Error code: a blob type that is not known.
constexpr std::int32_t NTE_BAD_TYPE = static_cast<std::int32_t>(0x8009000Au);
/// Error code: a bad handle.
constexpr std::int32_t NTE_BAD_UID = static_cast<std::int32_t>(0x80090001u);
/// Error code: an unknown provider type.
constexpr std::int32_t NTE_BAD_PROV_TYPE = static_cast<std::int32_t>(0x80090014u);
/// Error code: the context holds no key pair.
constexpr std::int32_t NTE_KEYSET_NOT_DEF = static_cast<std::int32_t>(0x80090019u);
/// Error code: the call failed inside OpenSSL.
constexpr std::int32_t NTE_FAIL = static_cast<std::int32_t>(0x80090020u);
/// Error code: nothing was found (a PEM block, a key).
constexpr std::int32_t CRYPT_E_NOT_FOUND = static_cast<std::int32_t>(0x80092004u);

/// The name of the OpenSSL provider the digest classes ask for.
inline constexpr const char* KR_DEFAULT_PROVIDER = "default";

/// A provider context. AProvider names an OpenSSL provider ("default"); nullptr or "" means
/// whatever provider offers the algorithm. AProvType must be PROV_RSA_FULL or PROV_RSA_AES and
/// AFlags must include CRYPT_VERIFYCONTEXT (there are no key containers).
bool CryptAcquireContextA(HCRYPTPROV* AProv, const char* AContainer, const char* AProvider,
                          std::uint32_t AProvType, std::uint32_t AFlags);
/// Releases the context AProv (AFlags must be 0).
bool CryptReleaseContext(HCRYPTPROV AProv, std::uint32_t AFlags);

/// A digest object for CALG_MD5, CALG_SHA1 or CALG_SHA_256; AKey must be 0.
bool CryptCreateHash(HCRYPTPROV AProv, ALG_ID AAlgId, HCRYPTKEY AKey, std::uint32_t AFlags,
                     HCRYPTHASH* AHash);
/// Adds ADataLen bytes at AData to the digest.
bool CryptHashData(HCRYPTHASH AHash, const std::uint8_t* AData, std::uint32_t ADataLen, std::uint32_t AFlags);
/// HP_HASHSIZE gives the digest length as a 4-byte value; HP_HASHVAL the digest itself, after which
/// the object accepts no more data. With AData nullptr only *ADataLen is set to the size needed.
bool CryptGetHashParam(HCRYPTHASH AHash, std::uint32_t AParam, std::uint8_t* AData, std::uint32_t* ADataLen,
                       std::uint32_t AFlags);
/// Destroys the digest object.
bool CryptDestroyHash(HCRYPTHASH AHash);

/// RSA keys and signatures (RSASSA-PKCS1-v1_5). A provider context holds at most one key pair, made by
/// CryptGenKey or CryptImportKey; key handles are references to a key. Key blobs are DER and
/// big-endian throughout: PRIVATEKEYBLOB is a PKCS #1 RSAPrivateKey, PUBLICKEYBLOB a PKCS #1
/// RSAPublicKey and KR_PUBLICKEYINFOBLOB a SubjectPublicKeyInfo.
constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
/// The key pair of a context for key exchange.
constexpr std::uint32_t AT_KEYEXCHANGE = 1;
/// The key pair of a context for signatures.
constexpr std::uint32_t AT_SIGNATURE = 2;
/// CryptGenKey flag: the private key may be exported.
constexpr std::uint32_t CRYPT_EXPORTABLE = 1;
/// CryptGetKeyParam: the key length in bits.
constexpr std::uint32_t KP_KEYLEN = 9;
/// Blob type: PKCS #1 RSAPublicKey DER.
constexpr std::uint32_t PUBLICKEYBLOB = 6;
/// Blob type: PKCS #1 RSAPrivateKey DER.
constexpr std::uint32_t PRIVATEKEYBLOB = 7;
/// Blob type: SubjectPublicKeyInfo DER.
constexpr std::uint32_t KR_PUBLICKEYINFOBLOB = 0x100;
/// Error code: the key is not usable.
constexpr std::int32_t NTE_BAD_KEY = static_cast<std::int32_t>(0x80090003u);
/// Error code: the signature does not match.
constexpr std::int32_t NTE_BAD_SIGNATURE = static_cast<std::int32_t>(0x80090006u);
/// Error code: the key is in a state that does not allow the call.
constexpr std::int32_t NTE_BAD_KEY_STATE = static_cast<std::int32_t>(0x8009000Bu);
/// Error code: the context has no key.
constexpr std::int32_t NTE_NO_KEY = static_cast<std::int32_t>(0x8009000Du);
/// Error code: data that cannot be read.
constexpr std::int32_t NTE_BAD_DATA = static_cast<std::int32_t>(0x80090005u);

/// AFlags: the key length in bits in the upper 16 bits (0 = 2048), CRYPT_EXPORTABLE in the lower.
bool CryptGenKey(HCRYPTPROV AProv, ALG_ID AAlgId, std::uint32_t AFlags, HCRYPTKEY* AKey);
/// A handle to the key pair the context holds.
bool CryptGetUserKey(HCRYPTPROV AProv, std::uint32_t AKeySpec, HCRYPTKEY* AKey);
/// KP_KEYLEN: the key length in bits as a 4-byte value.
bool CryptGetKeyParam(HCRYPTKEY AKey, std::uint32_t AParam, std::uint8_t* AData, std::uint32_t* ADataLen,
                      std::uint32_t AFlags);
/// Releases the key handle AKey.
bool CryptDestroyKey(HCRYPTKEY AKey);
/// With AData nullptr only *ADataLen is set. A private blob needs a key made exportable.
bool CryptExportKey(HCRYPTKEY AKey, HCRYPTKEY AExpKey, std::uint32_t ABlobType, std::uint32_t AFlags,
                    std::uint8_t* AData, std::uint32_t* ADataLen);
/// Takes any of the three blob forms; a private key becomes the context's key pair.
bool CryptImportKey(HCRYPTPROV AProv, const std::uint8_t* AData, std::uint32_t ADataLen, HCRYPTKEY APubKey,
                    std::uint32_t AFlags, HCRYPTKEY* AKey);
/// Signs the digest of AHash (which then takes no more data) with the context's key pair.
bool CryptSignHashA(HCRYPTHASH AHash, std::uint32_t AKeySpec, const char* ADescription, std::uint32_t AFlags,
                    std::uint8_t* ASignature, std::uint32_t* ASigLen);
/// False with NTE_BAD_SIGNATURE when the signature does not match.
bool CryptVerifySignatureA(HCRYPTHASH AHash, const std::uint8_t* ASignature, std::uint32_t ASigLen,
                           HCRYPTKEY APubKey, const char* ADescription, std::uint32_t AFlags);

/// Key files as people keep them: the PEM text of an RSA key (PKCS #1 "RSA PRIVATE KEY", PKCS #8
/// "PRIVATE KEY", "PUBLIC KEY" or "RSA PUBLIC KEY") becomes the blob CryptImportKey takes:
/// PRIVATEKEYBLOB for a private key, KR_PUBLICKEYINFOBLOB for a public one. Encrypted keys are refused.
bool KrPemToKeyBlob(const std::string& APem, std::uint32_t* ABlobType, TkrByteArray& ABlob);
/// A PUBLICKEYBLOB made from a big-endian modulus and public exponent, and the two read back from one
/// (leading zero bytes trimmed).
bool KrRsaPublicBlobFromParams(const TkrByteArray& AModulus, const TkrByteArray& AExponent,
                               TkrByteArray& ABlob);
/// The modulus and exponent of a PUBLICKEYBLOB; false when it is not one.
bool KrRsaParamsFromPublicBlob(const TkrByteArray& ABlob, TkrByteArray& AModulus, TkrByteArray& AExponent);

/// Ed25519 keys (RFC 8032). A context holds an Ed25519 key pair as it holds an RSA one (CryptGenKey
/// with KR_CALG_ED25519, or a raw private key imported below); CryptSignHashA and
/// CryptVerifySignatureA then sign the digest of the hash object with PureEdDSA, as RFC 8463 does.
constexpr ALG_ID KR_CALG_ED25519 = 0x2480;
/// Raw 32-byte keys: a private key (the seed) becomes the context's key pair; a public key gives a
/// key handle for verifying.
bool KrImportEd25519Key(HCRYPTPROV AProv, const std::uint8_t* AData, std::uint32_t ADataLen, bool APrivate,
                        HCRYPTKEY* AKey);
/// The raw 32-byte key of AKey (the private seed when APrivate); false when there is none.
bool KrExportEd25519Key(HCRYPTKEY AKey, bool APrivate, TkrByteArray& ABytes);
/// The raw private key of a PKCS #8 PEM Ed25519 key.
bool KrPemToEd25519Key(const std::string& APem, TkrByteArray& ASeed);

/// The last error of the calling thread: its code, and OpenSSL's text for it (empty when OpenSSL
/// reported nothing, as for a bad handle).
std::int32_t CryptGetLastError();
/// OpenSSL's text for the calling thread's last error; empty when it reported nothing.
std::string CryptGetLastErrorText();
/// Sets the calling thread's last error to ACode with the text AText.
void CryptSetLastError(std::int32_t ACode, const std::string& AText = std::string());

/// True once the first call of this unit has set libcrypto up.
bool IsCryptApiLoaded();

/// Raised by the crypto classes for a failing call of this unit. The message is OpenSSL's text for
/// the last error or, without one, "<function> error - <code>"; ErrorCode is the last error code.
class EkrCryptError : public EkrException {
 public:
  /// An error with the message AMessage and the code AErrorCode.
  EkrCryptError(std::string AMessage, int AErrorCode)
      : EkrException(std::move(AMessage)), FErrorCode(AErrorCode) {}
  /// The last error code of the failing call.
  int ErrorCode() const { return FErrorCode; }

 private:
  int FErrorCode;
};

/// Raises EkrCryptError from the calling thread's last error, naming AFunction when there is no text.
[[noreturn]] void RaiseCryptError(const char* AFunction);

}  // namespace krinet
