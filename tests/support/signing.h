#pragma once
// A release signing key pair made for one test (Ed25519, OpenSSL), in the
// forms the program and scripts/make-release.sh take: the private key as a
// PEM file, the public key as base64 of its raw bytes.
#include <string>

#include "temp_dir.h"

namespace nodeharbor::test {

class TestSigningKey {
 public:
  TestSigningKey();
  // The PEM file of the private key.
  const std::string& privateKeyFile() const { return keyFile_; }
  // Base64 of the 32 raw bytes, as NODEHARBOR_RELEASE_PUBKEY takes it.
  const std::string& publicKey() const { return publicKey_; }
  // The text of releases.json.sig for bytes: base64 of the signature, a newline.
  std::string sign(const std::string& bytes) const;

 private:
  TempDir dir_{"nh-signing"};
  std::string keyFile_;
  std::string publicKey_;
  std::string privatePem_;
};

}  // namespace nodeharbor::test
