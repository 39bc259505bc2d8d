#include "local_https.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "util/ssl_ptr.h"

namespace nodeharbor::test {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("local https: ") + what);
}

// A P-256 key and a one-day certificate for 127.0.0.1 signed by itself.
std::pair<EvpKeyPtr, X509Ptr> selfSigned() {
  EvpKeyPtr key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key");
  X509Ptr cert(X509_new());
  check(cert && X509_set_version(cert.get(), 2) == 1, "certificate");
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  check(X509_set_pubkey(cert.get(), key.get()) == 1, "public key");
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"),
                             -1, -1, 0);
  check(X509_set_issuer_name(cert.get(), name) == 1, "issuer");
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    check(ext && X509_add_ext(cert.get(), ext.get(), -1) == 1, "extension");
  }
  check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
  return {std::move(key), std::move(cert)};
}

bool waitReadable(int fd, const std::atomic<bool>& stop) {
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 50);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
  return false;
}

}  // namespace

struct LocalHttpsServer::Tls {
  SslCtxPtr ctx;
};

LocalHttpsServer::LocalHttpsServer(Handler handler)
    : handler_(std::move(handler)), tls_(std::make_unique<Tls>()) {
  check(listener_.ok(), "bind");
  auto [key, cert] = selfSigned();
  BioPtr pem(BIO_new(BIO_s_mem()));
  check(pem && PEM_write_bio_X509(pem.get(), cert.get()) == 1, "PEM");
  char* data = nullptr;
  const long n = BIO_get_mem_data(pem.get(), &data);
  certFile_ = dir_.write("server.pem", std::string(data, static_cast<size_t>(n)));
  tls_->ctx.reset(SSL_CTX_new(TLS_server_method()));
  check(tls_->ctx && SSL_CTX_use_certificate(tls_->ctx.get(), cert.get()) == 1 &&
            SSL_CTX_use_PrivateKey(tls_->ctx.get(), key.get()) == 1,
        "context");
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LocalHttpsServer::~LocalHttpsServer() {
  stopping_ = true;
  acceptor_.join();
}

std::string LocalHttpsServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port()) + path;
}

std::vector<LocalRequest> LocalHttpsServer::requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return requests_;
}

void LocalHttpsServer::acceptLoop() {
  // One connection at a time is all these tests make.
  while (waitReadable(listener_.fd(), stopping_)) {
    int fd = ::accept4(listener_.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    handle(fd);
    ::close(fd);
  }
}

void LocalHttpsServer::handle(int fd) {
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  SslConnPtr ssl(SSL_new(tls_->ctx.get()));
  if (!ssl || SSL_set_fd(ssl.get(), fd) != 1 || SSL_accept(ssl.get()) != 1) {
    ERR_clear_error();
    return;
  }
  std::string data;
  size_t end = std::string::npos;
  char buf[8192];
  while ((end = data.find("\r\n\r\n")) == std::string::npos) {
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n <= 0 || data.size() > 65536) {
      ERR_clear_error();
      return;
    }
    data.append(buf, static_cast<size_t>(n));
  }
  LocalRequest req;
  if (!LocalListener::parseHead(data.substr(0, end), req)) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    requests_.push_back(req);
  }
  const std::string reply = LocalListener::replyText(handler_(req));
  SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
  SSL_shutdown(ssl.get());
  ERR_clear_error();
}

}  // namespace nodeharbor::test
