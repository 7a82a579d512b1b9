// Owners for OpenSSL objects: one unique_ptr type per object kind, freed by
// the object's own *_free. An object that OpenSSL counts references of
// (X509, EVP_PKEY, SSL_SESSION, X509_STORE) is shared by taking a reference
// (up_ref) into another owner.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/c_ptr.h"

using ssl_ctx_ptr = c_ptr<SSL_CTX, SSL_CTX_free>;
using ssl_ptr = c_ptr<SSL, SSL_free>;
using ssl_session_ptr = c_ptr<SSL_SESSION, SSL_SESSION_free>;
using x509_ptr = c_ptr<X509, X509_free>;
using x509_store_ptr = c_ptr<X509_STORE, X509_STORE_free>;
using x509_name_ptr = c_ptr<X509_NAME, X509_NAME_free>;
using x509_extension_ptr = c_ptr<X509_EXTENSION, X509_EXTENSION_free>;
using evp_pkey_ptr = c_ptr<EVP_PKEY, EVP_PKEY_free>;
using evp_md_ctx_ptr = c_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;
using bio_ptr = c_ptr<BIO, BIO_free_all>;
using bignum_ptr = c_ptr<BIGNUM, BN_free>;
using asn1_integer_ptr = c_ptr<ASN1_INTEGER, ASN1_INTEGER_free>;

// A new owner of one more reference to `x`.
inline x509_ptr x509_share(X509 *x) {
  if (x != nullptr && X509_up_ref(x) != 1) return {};
  return x509_ptr(x);
}
inline evp_pkey_ptr evp_pkey_share(EVP_PKEY *k) {
  if (k != nullptr && EVP_PKEY_up_ref(k) != 1) return {};
  return evp_pkey_ptr(k);
}
