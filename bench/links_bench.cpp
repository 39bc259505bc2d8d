// Share-link throughput: reading a large mixed subscription body (plain and
// base64-wrapped) and exporting every node again.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nodes/links.h"
#include "share_links.h"
#include "util/base64.h"

namespace nodeharbor {
namespace {

// One link of each protocol and form, varied by i so that no two lines match.
std::string mixedLine(int i) {
  const std::string n = std::to_string(i);
  const std::string host = "node" + n + ".example.com";
  const std::string port = std::to_string(1000 + i % 60000);
  // The remainder is also the argument of BM_ParseLinkByForm. Adding a form means changing the 14
  // here and there, and the DenseRange bound; the default branch serves remainder 13.
  switch (i % 14) {
    case 0:
      // The port is a JSON number here but a quoted string in the next form, so both spellings are
      // parsed.
      return test::vmessLink(
          R"({"v":"2","ps":"香港 )" + n + R"(","add":")" + host + R"(","port":)" + port +
          R"(,"id":"b831381d-6324-4d53-ad4f-8cda48b30811","aid":"0","scy":"auto","net":"ws",)"
          R"("type":"none","host":"cdn.example.com","path":"/ray","tls":"tls","sni":"","alpn":"h2,http/1.1"})");
    case 1:
      return test::vmessLink(
          R"({"ps":"grpc )" + n + R"(","add":")" + host + R"(","port":")" + port +
          R"(","id":"b831381d-6324-4d53-ad4f-8cda48b30811","net":"grpc","path":"svc","tls":"tls"})");
    case 2:
      return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":" + port +
             "?encryption=none&flow=xtls-rprx-vision&security=reality&sni=www.microsoft.com"
             "&fp=chrome&pbk=Z84J2IelR9ch3k8VtlVhhs5ycBUlXA7wHBWcBrjqnAw&sid=6ba85179e30d4fc2&type=tcp#"
             "Reality%20" +
             n;
    case 3:
      // The path is percent-encoded because it holds a query of its own: it decodes to
      // /ws?ed=2048, and a bare ? or = would blur into the link's query.
      return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@" + host + ":" + port +
             "?type=ws&path=%2Fws%3Fed%3D2048&host=cdn.example.com&security=tls&sni=" + host + "#WS " + n;
    case 4:
      // An IPv6 host needs the brackets to keep its colons apart from the one before the port. The
      // modulo keeps the last group to four digits, the most a group can have.
      return "vless://b831381d-6324-4d53-ad4f-8cda48b30811@[2001:db8::" + std::to_string(i % 9999) +
             "]:" + port + "?type=xhttp&path=/x&security=tls&alpn=h2#xhttp-" + n;
    case 5:
      // The password itself contains an @, so the host begins after the last @, not the first.
      return "trojan://p@ssw0rd-" + n + "@" + host + ":" + port + "?sni=" + host + "#Trojan%20" + n;
    case 6:
      // Only method and password are encoded here, in the URL alphabet without padding. The next
      // two forms leave them plain, or encode host and port as well.
      return "ss://" + base64Encode("aes-256-gcm:secret-" + n, B64Alphabet::Url, false) + "@" + host + ":" +
             port + "#SS%20" + n;
    case 7:
      return "ss://chacha20-ietf-poly1305:pass" + n + "@" + host + ":" + port + "#plain-" + n;
    case 8:
      return "ss://" +
             base64Encode("aes-128-gcm:legacy" + n + "@" + host + ":" + port, B64Alphabet::Std, true) +
             "#legacy-" + n;
    case 9:
      return "socks5://user" + n + ":pass@" + host + ":" + port + "#socks-" + n;
    case 10:
      return "https://user:pass@" + host + ":" + port + "#http-" + n;
    case 11:
      return "hysteria2://pw" + n + "@" + host + ":" + port +
             "?obfs=salamander&obfs-password=op&sni=" + host + "&insecure=1#hy2-" + n;
    case 12:
      return "tuic://b831381d-6324-4d53-ad4f-8cda48b30811:pw@" + host + ":" + port +
             "?congestion_control=bbr&udp_relay_mode=native&alpn=h3#tuic-" + n;
    default:
      return "anytls://pw" + n + "@" + host + ":" + port + "?sni=" + host + "#anytls-" + n;
  }
}

std::string mixedBody(int lines) {
  std::string body;
  for (int i = 0; i < lines; ++i) {
    body += mixedLine(i);
    body += '\n';
  }
  return body;
}

// Encodes the text as base64 and breaks it into CRLF-ended lines of 76 characters, as MIME does,
// so the parser also has to cope with breaks inside the encoding. The last line is shorter: 100
// characters become 76 and 24.
std::string wrapped(const std::string& text) {
  const std::string encoded = base64Encode(text, B64Alphabet::Std, true);
  std::string out;
  for (size_t i = 0; i < encoded.size(); i += 76) {
    out += encoded.substr(i, 76);
    out += "\r\n";
  }
  return out;
}

// Parsing alone: the result is released outside the timed region, since the
// caller keeps the nodes (and freeing ~40 small blocks per node is the
// allocator's cost, measured separately below).
void parseBody(benchmark::State& state, const std::string& body, int lines) {
  for (auto _ : state) {
    ParsedLinks r = parseLinks(body);
    state.PauseTiming();
    // A rejected line would make parsing look faster than it is, so a wrong count marks the run as
    // an error.
    if (r.nodes.size() != static_cast<size_t>(lines)) state.SkipWithError("a line was rejected");
    // Assigning an empty result frees the nodes while the clock is stopped; left to the end of the
    // scope, the release would be timed.
    r = ParsedLinks();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * lines);
  // Counts the bytes handed to the parser, so for the wrapped body that is the encoded size, over
  // a third more than the text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}

void BM_ParseLinksPlain(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  parseBody(state, mixedBody(lines), lines);
}
BENCHMARK(BM_ParseLinksPlain)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ParseLinksBase64(benchmark::State& state) {
  const int lines = static_cast<int>(state.range(0));
  parseBody(state, wrapped(mixedBody(lines)), lines);
}
BENCHMARK(BM_ParseLinksBase64)->Arg(10000)->Unit(benchmark::kMillisecond);

// Parsing and releasing the result, all timed.
void BM_ParseAndFreeLinks(benchmark::State& state) {
  // Unlike parseBody, the result goes out of scope inside the timed loop, so the difference
  // between the two shows the cost of freeing.
  const int lines = static_cast<int>(state.range(0));
  const std::string body = mixedBody(lines);
  for (auto _ : state) {
    ParsedLinks r = parseLinks(body);
    if (r.nodes.size() != static_cast<size_t>(lines)) state.SkipWithError("a line was rejected");
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * lines);
}
BENCHMARK(BM_ParseAndFreeLinks)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ParseLinkByForm(benchmark::State& state) {
  std::vector<std::string> lines;
  for (int i = 0; i < 1400; ++i)
    if (i % 14 == state.range(0)) lines.push_back(mixedLine(i));
  for (auto _ : state) {
    for (const auto& line : lines) benchmark::DoNotOptimize(parseLink(line));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(lines.size()));
}
BENCHMARK(BM_ParseLinkByForm)->DenseRange(0, 13);

void BM_ShareLinks(benchmark::State& state) {
  // Parsing happens once, outside the loop, so only the export is timed.
  const ParsedLinks parsed = parseLinks(mixedBody(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    size_t refused = 0;
    for (const Node& node : parsed.nodes) {
      auto link = shareLink(node);
      // Adds one for a node without a link; the total is checked after the pass.
      refused += !link;
      benchmark::DoNotOptimize(link);
    }
    if (refused != 0) state.SkipWithError("a node was refused");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(parsed.nodes.size()));
}
BENCHMARK(BM_ShareLinks)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nodeharbor

BENCHMARK_MAIN();
