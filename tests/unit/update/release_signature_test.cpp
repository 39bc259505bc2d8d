// The publisher's signature over the release index: which signature texts
// verify, which public key is used, and the whole discovery against a local
// release base, where nothing but a verified index leads anywhere.
#include <gtest/gtest.h>

#include "env.h"
#include "local_http.h"
#include "platform/platform.h"
#include "signing.h"
#include "update/update.h"
#include "util/base64.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

using test::LocalHttpServer;
using test::LocalReply;
using test::LocalRequest;
using test::TestSigningKey;
using namespace std::chrono_literals;

std::string rawKey(const TestSigningKey& key) {
  return *base64Decode(key.publicKey(), B64Alphabet::Std, true);
}

TEST(ReleaseSignature, OnlyThePublishersSignatureOverTheExactBytesVerifies) {
  const TestSigningKey publisher, other;
  const std::string index = R"({"latest":"1.2.3","releases":[]})"
                            "\n";
  const std::string good = publisher.sign(index);
  const std::string goodText = good.substr(0, good.size() - 1);  // without its newline
  std::string flipped = goodText;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string index;
    std::string signature;
    std::string_view error;  // empty: verified
  };
  const Case cases[] = {
      {"signed", index, good, ""},
      {"without the newline", index, goodText, ""},
      {"surrounded by white space", index, "  " + goodText + "\r\n\r\n", ""},
      {"signed by another key", index, other.sign(index), kBadReleaseSignature},
      {"index changed after signing", index + " ", good, kBadReleaseSignature},
      {"index shortened", index.substr(0, index.size() - 1), good, kBadReleaseSignature},
      {"empty", index, "", kUnsignedReleaseIndex},
      {"only white space", index, " \n", kUnsignedReleaseIndex},
      {"truncated", index, goodText.substr(0, 40), kBadReleaseSignature},
      {"one character changed", index, flipped, kBadReleaseSignature},
      {"not base64", index, "not a signature at all!", kBadReleaseSignature},
      {"two lines", index, goodText.substr(0, 44) + "\n" + goodText.substr(44), kBadReleaseSignature},
      {"extra bytes", index, base64Encode(*base64Decode(goodText, B64Alphabet::Std, true) + "x"),
       kBadReleaseSignature},
      {"raw signature bytes", index, *base64Decode(goodText, B64Alphabet::Std, true), kBadReleaseSignature},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = verifyReleaseIndex(c.index, c.signature, rawKey(publisher));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().text();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // The right signature against a key of the wrong size.
  auto wrongKey = verifyReleaseIndex(index, good, rawKey(publisher).substr(1));
  ASSERT_FALSE(wrongKey);
  EXPECT_EQ(wrongKey.error().text(), kBadReleaseSignature);
}

TEST(ReleaseSignature, PublicKeyFromTheVariableOrBuiltIn) {
  const TestSigningKey key;
  {
    test::ScopedEnv env("NODEHARBOR_RELEASE_PUBKEY", key.publicKey());
    auto k = releasePublicKey();
    ASSERT_TRUE(k) << k.error().text();
    EXPECT_EQ(*k, rawKey(key));
  }
  {
    test::ScopedEnv env("NODEHARBOR_RELEASE_PUBKEY", "");
    auto builtIn = releasePublicKey();
    ASSERT_TRUE(builtIn) << builtIn.error().text();
    EXPECT_EQ(builtIn->size(), 32u);
    EXPECT_NE(*builtIn, rawKey(key));
  }
  // Set but unusable: refused, never the built-in key instead.
  const std::string raw = rawKey(key);
  for (const std::string& bad :
       {std::string("not base64"), base64Encode(raw.substr(0, 31)), base64Encode(raw + "x"),
        "-----BEGIN PUBLIC KEY-----\n" + key.publicKey() + "\n-----END PUBLIC KEY-----\n"}) {
    SCOPED_TRACE(bad);
    test::ScopedEnv env("NODEHARBOR_RELEASE_PUBKEY", bad);
    auto k = releasePublicKey();
    ASSERT_FALSE(k);
    EXPECT_EQ(k.error().text(), kBadReleaseKey);
  }
}

// A release base on 127.0.0.1: releases.json, its signature and a package
// path; the program's own download does the fetching.
class ReleaseDiscovery : public ::testing::Test {
 public:  // the cases below spoil the served files through the fixture
  ReleaseDiscovery() {
    const std::string base = server_.url("/rel/");
    const Json index = {
        {"latest", "99.0.0"},
        {"releases",
         Json::array({Json{
             {"version", "99.0.0"},
             {"files",
              Json::array({Json{{"name", std::string(platform::editionNames().package)},
                                {"url", base + "v99.0.0/" + std::string(platform::editionNames().package)},
                                {"sha256", sha256Hex("package")},
                                {"size", 7}}})}}})}};
    index_ = index.dump(2) + "\n";
    signature_ = publisher_.sign(index_);
  }

  Result<AppUpdateOffer> discover() {
    test::ScopedEnv base("NODEHARBOR_RELEASE_BASE", server_.url("/rel/"));
    test::ScopedEnv key("NODEHARBOR_RELEASE_PUBKEY", publisher_.publicKey());
    return findAppUpdate(
        [](const std::string& url, int64_t limit, std::chrono::milliseconds timeout, RedirectScope scope) {
          return fetchVia({""}, url, limit, timeout, {}, nullptr, FetchPolicy{scope, {}});
        });
  }

  std::vector<std::string> targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests()) out.push_back(r.target);
    return out;
  }

  TestSigningKey publisher_, other_;
  std::string index_, signature_;
  bool serveSignature_ = true;
  std::string movedTo_;  // when set, releases.json redirects there
  LocalHttpServer elsewhere_{[this](const LocalRequest&) { return LocalReply{200, {}, index_}; }};
  LocalHttpServer server_{[this](const LocalRequest& r) {
    if (r.target == "/rel/releases.json")
      return movedTo_.empty() ? LocalReply{200, {}, index_} : LocalReply{302, {{"Location", movedTo_}}, ""};
    if (r.target == "/rel/releases.json.sig" && serveSignature_) return LocalReply{200, {}, signature_};
    return LocalReply{404, {}, "not found"};
  }};
};

TEST_F(ReleaseDiscovery, ASignedIndexIsOffered) {
  auto offer = discover();
  ASSERT_TRUE(offer) << offer.error().text();
  EXPECT_EQ(offer->version, "99.0.0");
  EXPECT_EQ(offer->file.size, 7);
  EXPECT_EQ(targets(), (std::vector<std::string>{"/rel/releases.json", "/rel/releases.json.sig"}));
}

TEST_F(ReleaseDiscovery, AnIndexThatDoesNotVerifyIsRefusedAndNothingElseIsAsked) {
  struct Case {
    const char* name;
    std::function<void(ReleaseDiscovery&)> spoil;
    std::string_view error;
  };
  const Case cases[] = {
      {"no signature beside it", [](ReleaseDiscovery& t) { t.serveSignature_ = false; },
       kUnsignedReleaseIndex},
      {"empty signature", [](ReleaseDiscovery& t) { t.signature_.clear(); }, kUnsignedReleaseIndex},
      {"signed by another key", [](ReleaseDiscovery& t) { t.signature_ = t.other_.sign(t.index_); },
       kBadReleaseSignature},
      {"index changed after signing",
       [](ReleaseDiscovery& t) { t.index_.replace(t.index_.find("99.0.0"), 6, "98.0.0"); },
       kBadReleaseSignature},
      {"truncated signature", [](ReleaseDiscovery& t) { t.signature_.resize(30); }, kBadReleaseSignature},
      {"garbled signature", [](ReleaseDiscovery& t) { t.signature_ = "%%%%" + t.signature_.substr(4); },
       kBadReleaseSignature},
      {"index moved to another port",
       [](ReleaseDiscovery& t) { t.movedTo_ = t.elsewhere_.url("/rel/releases.json"); },
       kFetchRedirectRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string index = index_, signature = signature_;
    c.spoil(*this);
    const size_t before = server_.requests().size();
    auto offer = discover();
    ASSERT_FALSE(offer);
    EXPECT_EQ(offer.error().text(), c.error);
    // At most the index and its signature were asked for; never a package.
    for (size_t i = before; i < server_.requests().size(); ++i)
      EXPECT_TRUE(server_.requests()[i].target.starts_with("/rel/releases.json"))
          << server_.requests()[i].target;
    EXPECT_EQ(elsewhere_.count(), 0u);
    index_ = index;
    signature_ = signature;
    serveSignature_ = true;
    movedTo_.clear();
  }
}

}  // namespace
}  // namespace nodeharbor
