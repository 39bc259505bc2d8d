/*
 * Makes an Ed25519 key pair with OpenSSL and signs byte strings with it. The constructor keeps the
 * private key as PEM text and also writes it to a file; sign() parses the kept text anew on each
 * call, so it does not depend on that file. An OpenSSL failure ends in an exception from check().
 */
#include "signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "util/base64.h"
#include "util/ssl_ptr.h"

namespace nodeharbor::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing key: ") + what);
}

EvpKeyPtr readKey(const std::string& pem) {
  // The BIO reads pem's bytes in place, so pem must outlive it.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EvpKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(key != nullptr, "read");
  return key;
}

}  // namespace

TestSigningKey::TestSigningKey() {
  EvpKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(key != nullptr, "generate");
  BioPtr pem(BIO_new(BIO_s_mem()));
  check(pem && PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(pem.get(), &data);
  // data points into the BIO's own buffer, hence the copy before pem is freed.
  privatePem_.assign(data, static_cast<size_t>(n));
  keyFile_ = dir_.write("release-key.pem", privatePem_);
  unsigned char raw[32];
  // Capacity going in, length written coming out.
  size_t rawSize = sizeof raw;
  check(EVP_PKEY_get_raw_public_key(key.get(), raw, &rawSize) == 1 && rawSize == sizeof raw, "public key");
  publicKey_ = base64Encode(std::string_view(reinterpret_cast<const char*>(raw), rawSize));
}

std::string TestSigningKey::sign(const std::string& bytes) const {
  EvpKeyPtr key = readKey(privatePem_);
  MdCtxPtr ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t size = sizeof signature;
  // Ed25519 hashes internally, so the digest stays null and the whole message goes through in one
  // call.
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1,
        "sign");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(signature), size)) + "\n";
}

}  // namespace nodeharbor::test
