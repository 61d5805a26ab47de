// SPDX-License-Identifier: MIT
#include "dkim/krDkimConfig.h"

#include "crypto/krCryptHash.h"
#include "crypto/krCryptSignature.h"
#include "dkim/krDkimCanonicalizer.h"

namespace krinet {

// Maps the names used in DKIM tags to the classes that implement them, so hashes, signature
// methods, canonicalizations and key types share one table and an algorithm can be created from
// the text of a record or signature.
TkrDkimConfig::TkrDkimConfig() {
  SetType("sha1", ConfigClassOf<TkrSha1>());
  SetType("sha256", ConfigClassOf<TkrSha256>());
  SetType("rsa-sha1", ConfigClassOf<TkrSignatureRsaSha1>());
  SetType("rsa-sha256", ConfigClassOf<TkrSignatureRsaSha256>());
  SetType("simple", ConfigClassOf<TkrDkimSimpleCanonicalizer>());
  SetType("relaxed", ConfigClassOf<TkrDkimRelaxedCanonicalizer>());
  SetType("rsa", ConfigClassOf<TkrCryptApiRsaKey>());
  // RFC 8463.
  SetType("ed25519-sha256", ConfigClassOf<TkrSignatureEd25519Sha256>());
  SetType("ed25519", ConfigClassOf<TkrEd25519Key>());
}

}  // namespace krinet
