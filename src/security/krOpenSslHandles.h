// SPDX-License-Identifier: MIT
// OpenSSL objects held by std::unique_ptr, so that every path out of a function frees them. Only the
// security layer's own sources include this header.
#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

#include "security/krCertificate.h"

namespace krinet {

template <auto AFree>
struct TkrOpenSslFree {
  template <typename T>
  void operator()(T* AObject) const noexcept {
    AFree(AObject);
  }
};

struct TkrX509StackFree {
  void operator()(STACK_OF(X509) * AStack) const noexcept { sk_X509_pop_free(AStack, X509_free); }
};

using TkrSslCtxPtr = std::unique_ptr<SSL_CTX, TkrOpenSslFree<SSL_CTX_free>>;
using TkrSslPtr = std::unique_ptr<SSL, TkrOpenSslFree<SSL_free>>;
using TkrBioPtr = std::unique_ptr<BIO, TkrOpenSslFree<BIO_free_all>>;
using TkrX509StorePtr = std::unique_ptr<X509_STORE, TkrOpenSslFree<X509_STORE_free>>;
using TkrX509StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, TkrOpenSslFree<X509_STORE_CTX_free>>;
using TkrX509StackPtr = std::unique_ptr<STACK_OF(X509), TkrX509StackFree>;
using TkrPkcs12Ptr = std::unique_ptr<PKCS12, TkrOpenSslFree<PKCS12_free>>;
using TkrGeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, TkrOpenSslFree<GENERAL_NAMES_free>>;
using TkrKeyUsagePtr = std::unique_ptr<EXTENDED_KEY_USAGE, TkrOpenSslFree<EXTENDED_KEY_USAGE_free>>;

// A new reference to AObject held by its own pointer.
inline TkrX509Ptr KrShareX509(X509* AObject) {
  if (AObject) X509_up_ref(AObject);
  return TkrX509Ptr(AObject);
}
inline TkrPKeyPtr KrSharePKey(EVP_PKEY* AObject) {
  if (AObject) EVP_PKEY_up_ref(AObject);
  return TkrPKeyPtr(AObject);
}

// The text of the last error on OpenSSL's queue (empty when there is none); empties the queue.
inline std::string KrOpenSslErrorText() {
  unsigned long Err = 0, E;
  while ((E = ERR_get_error()) != 0) Err = E;
  if (!Err) return std::string();
  char Buf[256];
  ERR_error_string_n(Err, Buf, sizeof(Buf));
  return Buf;
}

}  // namespace krinet
