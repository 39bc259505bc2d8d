#pragma once
// Owning pointers for OpenSSL objects, each released by its own function.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace nodeharbor {

template <class T, void (*Free)(T*)>
struct SslFree {
  void operator()(T* p) const { Free(p); }
};
template <class T, void (*Free)(T*)>
using SslOwned = std::unique_ptr<T, SslFree<T, Free>>;

using BioPtr = SslOwned<BIO, BIO_free_all>;
using BnPtr = SslOwned<BIGNUM, BN_free>;
using EvpKeyPtr = SslOwned<EVP_PKEY, EVP_PKEY_free>;
using MdCtxPtr = SslOwned<EVP_MD_CTX, EVP_MD_CTX_free>;
using X509Ptr = SslOwned<X509, X509_free>;
using X509ExtPtr = SslOwned<X509_EXTENSION, X509_EXTENSION_free>;
using SslCtxPtr = SslOwned<SSL_CTX, SSL_CTX_free>;
using SslConnPtr = SslOwned<SSL, SSL_free>;

}  // namespace nodeharbor
