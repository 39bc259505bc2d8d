// The in-process half of bench/scale.sh:
//   scale_rates links <count> <first> <round> <file>
//                                              count VLESS/ws/TLS share links, numbered from first
//   scale_rates settings <count> <dir>         <dir>/settings.json holding count such nodes
//   scale_rates rates                          import, merge, export and settings-file rates
//   scale_rates static <bytes> <seconds>       the program's HTTP server answering GET / with a
//                                              fixed body of that size; prints its port first
//   scale_rates repeat import|export <count> <rounds>
//                                              one operation over and over, for a profiler
// Times are medians of several rounds (the machine may be shared).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "http/http.h"
#include "nodes/import.h"
#include "nodes/links.h"
#include "platform/fs.h"
#include "settings/store.h"

namespace nodeharbor {
namespace {

// One VLESS/ws/TLS link per node, varied by i so that no two match; the
// password of odd nodes depends on `round`, as a provider re-issuing them.
std::string vlessLine(int i, const std::string& round = "a") {
  const std::string n = std::to_string(i);
  const std::string uuid = i % 2
                               ? "b831381d-6324-4d53-ad4f-8cda48b3" + std::to_string(1000 + i % 9000) + round
                               : "b831381d-6324-4d53-ad4f-8cda48b30811";
  return "vless://" + uuid + "@node" + n + ".example.com:" + std::to_string(1000 + i % 60000) +
         "?encryption=none&type=ws&path=%2Fws%3Fed%3D2048&host=cdn" + n +
         ".example.com&security=tls&sni=node" + n +
         ".example.com&fp=chrome&alpn=h2%2Chttp%2F1.1#%E9%A6%99%E6%B8%AF%20" + n;
}

std::string linksText(int count, int first, const std::string& round = "a") {
  std::string body;
  for (int i = first; i < first + count; ++i) body += vlessLine(i, round) + "\n";
  return body;
}

std::vector<Node> parsedNodes(int count, const std::string& round) {
  return parseLinks(linksText(count, 0, round)).nodes;
}

// Median wall time in milliseconds of `rounds` runs; prepare runs untimed before each.
double medianMs(int rounds, const std::function<void()>& prepare, const std::function<void()>& run) {
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    prepare();
    const auto t0 = std::chrono::steady_clock::now();
    run();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

void row(const char* what, int count, double ms) {
  std::printf("%-34s %6d  %9.1f ms  %9.0f /s\n", what, count, ms, count / (ms / 1000));
}

int rates() {
  const std::string dir = "/tmp/nh-scale-rates-" + std::to_string(::getpid());
  (void)makeDirs(dir);
  for (int count : {1000, 10000}) {
    const int rounds = count > 1000 ? 5 : 9;
    const std::string text = linksText(count, 0);
    {
      Settings cfg;
      size_t added = 0;
      row("import (parse + add)", count,
          medianMs(
              rounds, [&] { cfg = Settings(); },
              [&] { added = importNodes(cfg, parseLinks(text).nodes, kManualSource); }));
      if (added != static_cast<size_t>(count)) std::fprintf(stderr, "import added %zu\n", added);
    }
    {
      Settings base;
      mergeSubscription(base, "0123456789abcdef01234567", parsedNodes(count, "a"));
      const std::vector<Node> fresh = parsedNodes(count, "b");
      Settings cfg;
      std::vector<Node> batch;
      row("subscription merge (half changed)", count,
          medianMs(
              rounds,
              [&] {
                cfg = base;
                batch = fresh;
              },
              [&] { mergeSubscription(cfg, "0123456789abcdef01234567", std::move(batch)); }));
    }
    Settings cfg;
    importNodes(cfg, parseLinks(text).nodes, kManualSource);
    row("share-link export", count,
        medianMs(
            rounds, [] {},
            [&] {
              for (const Node& n : cfg.nodes)
                if (!shareLink(n)) std::fprintf(stderr, "export refused %s\n", n.name.c_str());
            }));
    row("settings.json write", count,
        medianMs(
            rounds, [] {}, [&] { (void)saveSettings(dir, cfg); }));
    Settings loaded;
    row("settings.json read", count,
        medianMs(
            rounds, [] {}, [&] { (void)loadSettings(dir, loaded); }));
  }
  (void)platform::removeFile(joinPath(dir, "settings.json"));
  ::rmdir(dir.c_str());
  return 0;
}

int serveStatic(size_t bytes, int seconds) {
  std::string body(bytes, 'x');
  body.front() = '"';
  body.back() = '"';
  auto socket = ListenSocket::listen("127.0.0.1", 0);
  if (!socket) return std::fprintf(stderr, "%s\n", socket.error().message.c_str()), 1;
  const int port = socket->port();
  HttpServer server(
      [&body](HttpRequest&, HttpResponse& res) {
        res.status = 200;
        res.setHeader("Content-Type", "application/json");
        res.body = body;  // a copy per answer, as every handler's own text is
      },
      HttpServerOptions{});
  if (auto s = server.serve(std::move(*socket)); !s)
    return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  server.close();
  return 0;
}

int writeSettings(int count, const std::string& dir) {
  Settings cfg;
  cfg.routingMode = "bypass-cn";
  cfg.healthMonitor = false;
  importNodes(cfg, parseLinks(linksText(count, 0)).nodes, kManualSource);
  if (auto s = saveSettings(dir, cfg); !s) return std::fprintf(stderr, "%s\n", s.error().message.c_str()), 1;
  return 0;
}

// Only the operation itself, so that a profile of the program shows nothing else.
int repeat(const std::string& what, int count, int rounds) {
  const std::string text = linksText(count, 0);
  if (what == "import") {
    for (int r = 0; r < rounds; ++r) {
      Settings cfg;
      importNodes(cfg, parseLinks(text).nodes, kManualSource);
    }
    return 0;
  }
  if (what != "export") return 2;
  Settings cfg;
  importNodes(cfg, parseLinks(text).nodes, kManualSource);
  size_t bytes = 0;
  for (int r = 0; r < rounds; ++r)
    for (const Node& n : cfg.nodes)
      if (auto link = shareLink(n)) bytes += link->size();
  std::printf("%zu\n", bytes);
  return 0;
}

}  // namespace
}  // namespace nodeharbor

int main(int argc, char** argv) {
  using namespace nodeharbor;
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "rates") return rates();
  if (what == "links" && argc == 6) {
    std::ofstream(argv[5]) << linksText(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
    return 0;
  }
  if (what == "repeat" && argc == 5) return repeat(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  if (what == "settings" && argc == 4) return writeSettings(std::atoi(argv[2]), argv[3]);
  if (what == "static" && argc == 4)
    return serveStatic(std::strtoul(argv[2], nullptr, 10), std::atoi(argv[3]));
  std::fprintf(stderr,
               "usage: %s rates | links N FIRST ROUND FILE | settings N DIR | static BYTES SECONDS | "
               "repeat import|export N ROUNDS\n",
               argv[0]);
  return 2;
}
