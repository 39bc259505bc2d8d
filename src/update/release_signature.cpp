// The publisher's signature over the release index: whoever can change the
// files of the release base must not be able to choose the program that
// gets installed, so the index (and with it every package digest) is only
// believed when the publisher's Ed25519 key signed its exact bytes.
#include <openssl/evp.h>

#include <memory>
#include <optional>

#include "platform/environment.h"
#include "update/update.h"
#include "util/base64.h"
#include "util/ssl_ptr.h"
#include "util/text.h"

namespace nodeharbor {
namespace {

// The publisher's public key (base64 of its 32 raw bytes); the private key
// is kept offline by the publisher. NODEHARBOR_RELEASE_PUBKEY replaces it.
constexpr const char* kPublisherKey = "qL69LkuxMdNKSTGOQSgCPrLyDYoRJULjMDTojmMeHko=";

constexpr size_t kPublicKeySize = 32;
constexpr size_t kSignatureSize = 64;

// The raw bytes of a base64 text (surrounding white space ignored) when
// they are exactly size long.
std::optional<std::string> decodeExact(std::string_view text, size_t size) {
  auto raw = base64Decode(trimAsciiSpace(text), B64Alphabet::Std, true, false);
  if (!raw || raw->size() != size) return std::nullopt;
  return raw;
}

}  // namespace

Result<std::string> parseReleasePublicKey(std::string_view text) {
  auto raw = decodeExact(text, kPublicKeySize);
  if (!raw) return fail(std::string(kBadReleaseKey));
  return *raw;
}

Result<std::string> releasePublicKey() {
  auto env = platform::environmentVariable("NODEHARBOR_RELEASE_PUBKEY");
  return parseReleasePublicKey(env && !env->empty() ? *env : std::string(kPublisherKey));
}

Status verifyReleaseIndex(std::string_view index, std::string_view signature, std::string_view publicKey) {
  if (trimAsciiSpace(signature).empty()) return fail(std::string(kUnsignedReleaseIndex));
  auto raw = decodeExact(signature, kSignatureSize);
  if (!raw || publicKey.size() != kPublicKeySize) return fail(std::string(kBadReleaseSignature));
  EvpKeyPtr key(EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size()));
  MdCtxPtr ctx(EVP_MD_CTX_new());
  // Ed25519 hashes the message itself: no digest is named.
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(raw->data()), raw->size(),
                       reinterpret_cast<const unsigned char*>(index.data()), index.size()) != 1)
    return fail(std::string(kBadReleaseSignature));
  return {};
}

}  // namespace nodeharbor
