// The generated HTTPS certificate, read back with OpenSSL: what it is valid
// for, for how long, and what it may be used for.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <filesystem>
#include <memory>

#include "platform/netif.h"
#include "remote/remote.h"
#include "temp_dir.h"

namespace nodeharbor {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> readCertificate(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::unique_ptr<X509, X509Free> cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return cert;
}

// The subject alternative names as "DNS:name" and "IP:address" in order.
std::vector<std::string> altNames(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         static_cast<size_t>(ASN1_STRING_length(n->d.dNSName))));
    } else if (n->type == GEN_IPADD) {
      const unsigned char* b = ASN1_STRING_get0_data(n->d.iPAddress);
      const int len = ASN1_STRING_length(n->d.iPAddress);
      if (len == 4) {
        out.push_back("IP:" + boost::asio::ip::address_v4({b[0], b[1], b[2], b[3]}).to_string());
      } else if (len == 16) {
        boost::asio::ip::address_v6::bytes_type bytes;
        std::copy(b, b + 16, bytes.begin());
        out.push_back("IP:" + boost::asio::ip::address_v6(bytes).to_string());
      }
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::string canonicalIP(const std::string& text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(text, ec);
  return ec ? text : a.to_string();
}

TEST(RemoteCertificate, IsASelfSignedP256ServerCertificateForThisMachine) {
  test::TempDir root;
  const auto before = std::time(nullptr);
  auto pair = remoteCertificate(RemoteSettings{}, root.path());
  ASSERT_TRUE(pair) << pair.error().message;
  auto cert = readCertificate(pair->certificatePem);
  ASSERT_TRUE(cert);

  // Subject and issuer: the common name only, and the same.
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "nodeharbor");
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);

  // ECDSA P-256, signed by its own key with SHA-256.
  std::unique_ptr<EVP_PKEY, KeyFree> key(X509_get_pubkey(cert.get()));
  ASSERT_TRUE(key);
  EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_EC);
  char group[32] = {};
  size_t groupLen = 0;
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, &groupLen);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Usage: digital signature, server authentication, not an authority.
  EXPECT_EQ(X509_get_key_usage(cert.get()), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);

  // A serial of at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get_serialNumber(cert.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // From an hour ago to one calendar year on (365 or 366 days).
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
            1);
  const long span = days * 86400L + seconds;
  EXPECT_TRUE(span == 365 * 86400L + 3600 || span == 366 * 86400L + 3600) << span;
  EXPECT_LE(X509_cmp_time(X509_get0_notBefore(cert.get()), nullptr), 0);
  time_t hourAgo = before - 3600 - 5;
  EXPECT_GT(X509_cmp_time(X509_get0_notBefore(cert.get()), &hourAgo), 0);

  // localhost and the host name, the loopback addresses, then every
  // interface address as the system lists them.
  std::vector<std::string> want = {"DNS:localhost"};
  if (!platform::hostName().empty()) want.push_back("DNS:" + platform::hostName());
  want.push_back("IP:127.0.0.1");
  want.push_back("IP:::1");
  for (const auto& a : platform::interfaceAddresses()) want.push_back("IP:" + canonicalIP(a));
  EXPECT_EQ(altNames(cert.get()), want);
}

TEST(RemoteCertificate, InterfaceAddressesIncludeLoopback) {
  const auto addresses = platform::interfaceAddresses();
  EXPECT_NE(std::find(addresses.begin(), addresses.end(), "127.0.0.1"), addresses.end());
}

TEST(AccessText, HostsToShow) {
  struct Case {
    const char* name;
    std::string publicHost;
    std::vector<std::string> addresses;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"public host wins", "nas.example", {"192.168.1.5"}, {"nas.example"}},
      {"IPv4 in the system's order",
       "",
       {"127.0.0.1", "10.0.0.2", "::1", "192.168.1.5"},
       {"10.0.0.2", "192.168.1.5"}},
      {"loopback and link-local only", "", {"127.0.0.1", "169.254.10.1", "fe80::1", "::1"}, {"127.0.0.1"}},
      {"nothing listed", "", {}, {"127.0.0.1"}},
      {"169.255 is not link-local", "", {"169.255.0.1"}, {"169.255.0.1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accessHosts(c.publicHost, c.addresses), c.want);
  }
}

TEST(AccessText, ExactText) {
  EXPECT_EQ(accessText("http", {"10.0.0.2", "2001:db8::1"}, 15061, "admin", "pw"),
            "nodeharbor 0.4.4\n"
            "面板地址：http://10.0.0.2:15061/\n"
            "面板地址：http://[2001:db8::1]:15061/\n"
            "账号：admin\n"
            "密码：pw\n"
            "\n"
            "节点端口从 5060 起，HTTP / SOCKS5 均可使用。\n"
            "本机控制台示例：curl -x http://127.0.0.1:5060 https://www.example.com\n"
            "管理面板需放行 TCP 15061；节点代理端口仅监听本机。\n");
}

}  // namespace
}  // namespace nodeharbor
