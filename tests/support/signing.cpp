#include "signing.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <stdexcept>

#include "util/base64.h"

namespace nodeharbor::test {

namespace {

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using MdPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("signing key: ") + what);
}

KeyPtr readKey(const std::string& pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  KeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  check(key != nullptr, "read");
  return key;
}

}  // namespace

TestSigningKey::TestSigningKey() {
  KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"));
  check(key != nullptr, "generate");
  BioPtr pem(BIO_new(BIO_s_mem()));
  check(pem && PEM_write_bio_PrivateKey(pem.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1,
        "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(pem.get(), &data);
  privatePem_.assign(data, static_cast<size_t>(n));
  keyFile_ = dir_.write("release-key.pem", privatePem_);
  unsigned char raw[32];
  size_t rawSize = sizeof raw;
  check(EVP_PKEY_get_raw_public_key(key.get(), raw, &rawSize) == 1 && rawSize == sizeof raw, "public key");
  publicKey_ = base64Encode(std::string_view(reinterpret_cast<const char*>(raw), rawSize));
}

std::string TestSigningKey::sign(const std::string& bytes) const {
  KeyPtr key = readKey(privatePem_);
  MdPtr ctx(EVP_MD_CTX_new());
  unsigned char signature[64];
  size_t size = sizeof signature;
  check(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
            EVP_DigestSign(ctx.get(), signature, &size, reinterpret_cast<const unsigned char*>(bytes.data()),
                           bytes.size()) == 1,
        "sign");
  return base64Encode(std::string_view(reinterpret_cast<const char*>(signature), size)) + "\n";
}

}  // namespace nodeharbor::test
