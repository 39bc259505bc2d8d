// Raw bytes on a panel connection: read with Beast's parser and the server's
// limits, then through the access guard and the router to the real handlers
// of a program on a scratch directory, as a connection session does it.
//
// The first byte says where the bytes come from (this machine or another,
// the panel's or the remote listener, over TLS or not); the rest is one or
// more pipelined requests. The program has no remote account, so a request
// that is not local access must always be refused; and every JSON answer
// must parse.
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "fuzz_support.h"
#include "http/beast_message.h"
#include "http/panel.h"
#include "platform/fs.h"
#include "settings/store.h"
#include "util/json.h"

namespace nodeharbor {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;

constexpr int kPanelPort = 15060;
constexpr size_t kHeaderLimit = 64u << 10;  // the server's default
constexpr int kRequestsPerInput = 3;

// The settings every input starts from: two nodes with known ids, nothing
// downloaded or started on its own.
constexpr const char* kSettings = R"({
  "routingMode": "bypass-cn", "autoDownload": false, "autoDeploy": false, "healthMonitor": false,
  "nodes": [
    {"id": "n1", "name": "a", "protocol": "socks", "engine": "xray", "server": "127.0.0.1", "port": 0,
     "enabled": false, "route": "inherit", "source": "手动导入",
     "outbound": {"protocol": "socks", "settings": {"servers": [{"address": "127.0.0.1", "port": 9}]}}},
    {"id": "n2", "name": "b", "protocol": "trojan", "engine": "xray", "server": "t.example", "port": 0,
     "enabled": false, "route": "proxy", "source": "手动导入",
     "outbound": {"protocol": "trojan", "settings": {"servers": [{"address": "t.example", "port": 443,
       "password": "p"}]}, "streamSettings": {"network": "raw", "security": "tls"}}}
  ]
})";

struct Program {
  Program() : app(root(), kPanelPort) {
    app.token = "0123456789abcdef0123456789abcdef0123456789abcdef";
    panel = panelService(app.panelServices(), false);
    remote = panelService(app.panelServices(), true);
  }

  static std::string root() {
    const std::string dir = joinPath(fuzz::scratchDir(), "program");
    (void)makeDirs(joinPath(dir, "data"));
    return dir;
  }

  // Back to the same settings before every input, so that no input depends
  // on what an earlier one changed.
  void reset() {
    fuzz::require(writeFileAtomic(joinPath(app.settings.dataDir(), "settings.json"), kSettings).has_value(),
                  "settings cannot be written");
    StateLock l(app.mu);
    fuzz::require(app.load().has_value(), "settings do not load");
  }

  // Whatever the requests changed, the program starts again from the file
  // they left, with the same nodes.
  void checkRestart() {
    std::vector<std::string> ids;
    {
      StateLock l(app.mu);
      for (const Node& n : app.cfg.nodes) ids.push_back(n.id);
    }
    Settings restarted;
    auto loaded = loadSettings(app.settings.dataDir(), restarted);
    fuzz::require(loaded.has_value(), "the settings left by the requests do not load",
                  loaded ? "" : loaded.error().message);
    std::vector<std::string> again;
    for (const Node& n : restarted.nodes) again.push_back(n.id);
    fuzz::require(again == ids, "a restart reads other nodes");
  }

  App app;
  HttpService panel;
  HttpService remote;
};

struct Origin {
  bool remoteListener;
  bool tls;
  asio::ip::tcp::endpoint peer;
};

Origin originOf(uint8_t b) {
  static const asio::ip::address kPeers[] = {
      asio::ip::make_address("127.0.0.1"), asio::ip::make_address("::1"),
      asio::ip::make_address("::ffff:127.0.0.1"), asio::ip::make_address("203.0.113.7")};
  return {(b & 4) != 0, (b & 8) != 0, asio::ip::tcp::endpoint(kPeers[b & 3], 40000)};
}

bool loopbackPeer(const asio::ip::tcp::endpoint& peer) {
  const auto a = peer.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).is_loopback();
  return a.is_loopback();
}

// One request from the front of bytes, answered as the session answers it.
// Returns how many bytes it took; 0 when the bytes end before the request
// does (the session would wait for more) or the connection closes.
size_t serveOne(Program& p, const Origin& from, std::string_view bytes) {
  bhttp::request_parser<bhttp::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  parser.eager(false);
  boost::beast::error_code ec;
  size_t used = 0;
  while (!parser.is_header_done()) {
    const size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    used += n;
    if (ec) return 0;  // a malformed or unfinished header: 400 or waiting, no handler involved
    if (n == 0) return 0;
  }
  const BeastRequest& msg = parser.get();
  if (!wellFormedHeader(msg)) return 0;
  const bool head = msg.method() == bhttp::verb::head;
  const bool keepAlive = msg.keep_alive();
  BeastRequest header;
  header.base() = msg.base();
  auto converted = toHttpRequest(std::move(header), from.peer);
  if (!converted) return 0;
  HttpRequest req = std::move(*converted);
  req.tls = from.tls;

  const HttpService& service = from.remoteListener ? p.remote : p.panel;
  HttpResponse res;
  const std::optional<size_t> limit = service.admit(req, res);
  fuzz::require(res.header("X-Content-Type-Options") == "nosniff", "answer without the guard's headers",
                req.target);
  const bool local = !from.remoteListener && loopbackPeer(from.peer);
  if (!local)
    fuzz::require(!limit && res.status >= 400, "a request that is not local was let in", req.target);
  bool closes = !keepAlive;
  if (limit) {
    if (!parser.is_done()) {
      if (auto length = parser.content_length(); length && *length > *limit) {
        req.bodyTooLarge = true;
        closes = true;
      } else {
        parser.body_limit(*limit);
        parser.eager(true);
        const size_t n = parser.put(asio::buffer(bytes.data() + used, bytes.size() - used), ec);
        used += n;
        if (ec == bhttp::error::body_limit) {
          req.bodyTooLarge = true;
          closes = true;
        } else if (ec || !parser.is_done()) {
          return 0;
        } else {
          req.body = std::move(parser.get().body());
        }
      }
    }
    service.handle(req, res);
  } else if (!parser.is_done()) {
    closes = true;  // refused on its header: the body is never read
  }
  fuzz::require(res.status >= 100 && res.status <= 599, "status out of range", std::to_string(res.status));
  // What the panel and scripts parse: every JSON answer is JSON (UTF-8
  // included), whatever names and texts earlier requests stored.
  if (res.header("Content-Type").rfind("application/json", 0) == 0)
    fuzz::require(parseJSON(res.body).has_value(), "a JSON answer that does not parse",
                  req.target + "\n" + res.body);
  const BeastResponse out = toBeastResponse(std::move(res), head, !closes, httpDate(0));
  (void)out;
  return closes ? 0 : used;
}

}  // namespace
}  // namespace nodeharbor

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  using nodeharbor::fuzz::scratchDir;
  // Everything the program would reach on its own points at a closed port of
  // this machine, and what it writes for the desktop stays in the scratch
  // directory.
  setenv("NODEHARBOR_GITHUB_API", "http://127.0.0.1:9", 1);
  setenv("NODEHARBOR_RELEASE_BASE", "https://127.0.0.1:9/", 1);
  setenv("NODEHARBOR_HEALTH_URLS", "http://127.0.0.1:9/generate_204", 1);
  setenv("NODEHARBOR_EXIT_IP_URLS", "http://127.0.0.1:9/", 1);
  setenv("XDG_CONFIG_HOME", (scratchDir() + "/xdg").c_str(), 1);
  setenv("HOME", scratchDir().c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nodeharbor;
  if (size == 0) return 0;
  static Program* program = new Program;  // lives as long as the process
  program->reset();
  const Origin from = originOf(data[0]);
  std::string_view bytes = fuzz::text(data + 1, size - 1);
  for (int i = 0; i < kRequestsPerInput && !bytes.empty(); ++i) {
    const size_t used = serveOne(*program, from, bytes);
    if (used == 0) break;
    bytes.remove_prefix(used);
  }
  program->checkRestart();
  return 0;
}
