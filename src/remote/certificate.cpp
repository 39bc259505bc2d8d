// The HTTPS certificate of the remote listener: loaded from the user's files,
// or generated once as a self-signed ECDSA P-256 certificate.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <ctime>
#include <memory>

#include "platform/fs.h"
#include "platform/netif.h"
#include "remote/remote.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/ssl_ptr.h"

namespace nodeharbor {

namespace {

// The library's latest error text, prefixed by what was being done.
std::string sslError(const char* what) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return what;
  char text[256];
  ERR_error_string_n(e, text, sizeof text);
  return std::string(what) + ": " + text;
}

BioPtr memoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// Reads a PEM pair the way the TLS layer will use it: at least one
// certificate, one private key, and the key belongs to the first certificate.
Result<TlsKeyPair> loadKeyPair(const std::string& certFile, const std::string& keyFile) {
  auto certPem = readFile(certFile);
  if (!certPem) return fail(certPem.error().message);
  auto keyPem = readFile(keyFile);
  if (!keyPem) return fail(keyPem.error().message);
  auto certBio = memoryBio(*certPem);
  X509Ptr leaf(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!leaf) return fail("tls: failed to find any PEM data in certificate input");
  auto keyBio = memoryBio(*keyPem);
  EvpKeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) return fail("tls: failed to find any PEM data in key input");
  if (X509_check_private_key(leaf.get(), key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }
  return TlsKeyPair{std::move(*certPem), std::move(*keyPem)};
}

Status addExtension(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) return fail(sslError("x509: extension"));
  return {};
}

// The names the certificate is valid for: localhost and the host name, the
// loopback addresses, then every interface address as the system lists them.
std::string subjectAltNames() {
  std::string names = "DNS:localhost";
  // A host name that cannot be read leaves only localhost.
  if (const std::string host = platform::hostName(); !host.empty()) names += ",DNS:" + host;
  names += ",IP:127.0.0.1,IP:::1";
  for (const auto& a : platform::interfaceAddresses()) names += ",IP:" + a;
  return names;
}

// Writes a new pair to the two files, the key first: the certificate file
// is what marks a finished pair.
Status generateKeyPair(const std::string& certFile, const std::string& keyFile) {
  EvpKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return fail(sslError("ecdsa: key generation"));
  X509Ptr cert(X509_new());
  if (!cert) return fail(sslError("x509"));
  X509_set_version(cert.get(), 2);

  // Uniform over 0 .. 2^128 - 1.
  const std::string serialBytes = randomBytes(16);
  BnPtr serial(BN_bin2bn(reinterpret_cast<const unsigned char*>(serialBytes.data()),
                         static_cast<int>(serialBytes.size()), nullptr));
  if (!serial || !BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())))
    return fail(sslError("x509: serial number"));

  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("nodeharbor"),
                             -1, -1, 0);
  X509_set_issuer_name(cert.get(), name);

  // The same moment one calendar year on (29 February moves to 1 March).
  using namespace std::chrono;
  const auto nowPoint = system_clock::now();
  std::time_t now = system_clock::to_time_t(nowPoint);
  const sys_days today = floor<days>(nowPoint);
  const sys_days nextYear = sys_days(year_month_day(today) + years(1));
  std::time_t notAfter = system_clock::to_time_t(nextYear + (nowPoint - today));
  if (!X509_time_adj_ex(X509_getm_notBefore(cert.get()), 0, -3600, &now) ||
      !X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, 0, &notAfter))
    return fail(sslError("x509: validity"));

  if (X509_set_pubkey(cert.get(), key.get()) != 1) return fail(sslError("x509: public key"));
  if (auto r = addExtension(cert.get(), NID_key_usage, "critical,digitalSignature"); !r) return r;
  if (auto r = addExtension(cert.get(), NID_ext_key_usage, "serverAuth"); !r) return r;
  if (auto r = addExtension(cert.get(), NID_subject_alt_name, subjectAltNames()); !r) return r;
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail(sslError("x509: signing"));

  BioPtr keyOut(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PKCS8PrivateKey(keyOut.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr))
    return fail(sslError("pkcs8"));
  BioPtr certOut(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(certOut.get(), cert.get())) return fail(sslError("pem"));
  if (auto r = writeFileAtomic(keyFile, bioText(keyOut.get())); !r) return r;
  return writeFileAtomic(certFile, bioText(certOut.get()));
}

}  // namespace

Result<TlsKeyPair> remoteCertificate(const RemoteSettings& settings, const std::string& dataDir) {
  if (!settings.certFile.empty() || !settings.keyFile.empty())
    return loadKeyPair(settings.certFile, settings.keyFile);
  const std::string certFile = joinPath(dataDir, "remote-cert.pem");
  const std::string keyFile = joinPath(dataDir, "remote-key.pem");
  // Never regenerated, also not once expired: a client that trusts it keeps working.
  if (!fileExists(certFile)) {
    if (auto r = generateKeyPair(certFile, keyFile); !r) return fail(r.error().message);
  }
  return loadKeyPair(certFile, keyFile);
}

}  // namespace nodeharbor
