// One check: the request through a node's port, the choice of that port,
// and the run of an admitted check from the health gate to its write-back.
#include "health/probe.h"

#include <curl/curl.h>

#include <memory>
#include <thread>

#include "cores/cores.h"

namespace nodeharbor {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr auto kCheckLimit = std::chrono::seconds(20);
constexpr auto kGatePoll = std::chrono::milliseconds(50);
constexpr auto kShutdownPoll = std::chrono::milliseconds(50);
constexpr long kRequestLimitMs = 6000;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlEasy {
  CURL* h = curl_easy_init();
  ~CurlEasy() {
    if (h) curl_easy_cleanup(h);
  }
};

struct CurlMulti {
  CURLM* m = curl_multi_init();
  ~CurlMulti() {
    if (m) curl_multi_cleanup(m);
  }
};

// The status of the final response, taken at the end of its header block;
// the transfer is stopped there, so the body is never read.
struct Answer {
  int pending = 0;
  int status = 0;

  static size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* a = static_cast<Answer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
      const auto space = line.find(' ');
      a->pending = 0;
      for (size_t i = space == std::string_view::npos ? line.size() : space + 1;
           i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        a->pending = a->pending * 10 + (line[i] - '0');
      return n;
    }
    if (line == "\r\n" || line == "\n") {
      // An interim answer (100 Continue and the like) is followed by the real one.
      if (a->pending >= 100 && a->pending < 200) return n;
      a->status = a->pending;
      return 0;
    }
    return n;
  }
  static size_t onBody(char*, size_t, size_t, void*) { return 0; }
};

// GET url through the HTTP proxy; the status of the answer, 0 when none came.
int requestStatus(CheckContext& ctx, const std::string& proxy, const std::string& url) {
  initCurlOnce();
  CurlEasy easy;
  CurlMulti multi;
  if (!easy.h || !multi.m) return 0;
  CURL* h = easy.h;
  Answer answer;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  // The check goes through the node whatever the environment exempts.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
  // No connection outlives the request: nothing stays open through the node.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Answer::onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Answer::onBody);
  if (curl_multi_add_handle(multi.m, h) != CURLM_OK) return 0;
  {
    // Declared after the handles, so it is gone before they are.
    CheckContext::Hook wake(ctx, [m = multi.m] { curl_multi_wakeup(m); });
    int running = 1;
    while (running > 0 && !ctx.done()) {
      if (curl_multi_perform(multi.m, &running) != CURLM_OK) break;
      if (running == 0) break;
      curl_multi_poll(multi.m, nullptr, 0, 1000, nullptr);
    }
  }
  curl_multi_remove_handle(multi.m, h);
  return answer.status;
}

}  // namespace

bool HealthMonitor::admittedCoreRuns(const HealthProbe& probe) {
  if (probe.record->core == 0) return false;
  StateLock l(mu_);
  const Core* c = cores_.find(coreKey(probe.node));
  // A replaced core was stopped, so only the same instance can still run.
  return c && c->serial() == probe.record->core && c->alive();
}

Result<int64_t> checkProxyHealth(CheckContext& ctx, int port, const std::vector<std::string>& endpoints) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  for (const std::string& url : endpoints) {
    if (ctx.done()) break;
    const auto start = SteadyClock::now();
    if (requestStatus(ctx, proxy, url) == 204) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start).count();
    }
  }
  if (ctx.state() == CheckContext::State::Cancelled) return fail(kCheckCancelled, ErrorCode::Cancelled);
  return fail(kHealthAllFailed);
}

HealthCheck HealthMonitor::probeHealth(CheckContext& ctx, const HealthProbe& probe,
                                       const std::vector<std::string>& endpoints) {
  int port = static_cast<int>(probe.node.port);
  Status status;
  std::function<void()> cleanup;
  int64_t latency = 0;
  if (probe.node.enabled && !admittedCoreRuns(probe)) {
    status = fail(kHealthCoreNotRunning);
  } else {
    const std::string& route = probe.route.empty() ? probe.node.route : probe.route;
    // A node whose rules may send the endpoint around the proxy is never
    // tried on its own port.
    if (!(probe.node.enabled && route == "proxy")) {
      TemporaryCore temporary = temporaryHealthCore(ctx, probe.node, probe.xrayVersion);
      cleanup = std::move(temporary.cleanup);
      port = temporary.port;
      status = std::move(temporary.error);
    }
    if (status) {
      auto r = checkProxyHealth(ctx, port, endpoints);
      if (r) {
        latency = *r;
      } else {
        status = fail(r.error());
      }
    }
  }
  HealthCheck out;
  out.health.status = "online";
  out.health.checkedAt = time_.wallNow();
  out.health.latencyMs = status ? latency : 0;
  if (cleanup) cleanup();
  if (ctx.state() == CheckContext::State::Cancelled) {
    out.error = fail(kCheckCancelled, ErrorCode::Cancelled);
    return out;
  }
  if (!status) {
    out.health.status = "offline";
    out.health.error = status.error().message;
    out.error = std::move(status);
  }
  return out;
}

HealthCheck HealthMonitor::runHealth(HealthProbe probe) {
  CheckContext ctx(kCheckLimit);
  // Ends the context when the program shuts down (and notices the deadline).
  std::thread watcher([&] {
    while (!ctx.waitFor(kShutdownPoll)) {
      if (shutdown_.closed()) ctx.cancel();
    }
  });
  auto leave = [&](HealthCheck out) {
    ctx.cancel();
    watcher.join();
    workers_.done();
    return out;
  };

  // A core update holds the gate exclusively; wait for it, not past the deadline.
  bool gate = gate_.try_lock_shared();
  while (!gate) {
    gateRefusals_.add();
    if (ctx.waitFor(kGatePoll)) break;
    gate = gate_.try_lock_shared();
  }
  if (!gate) {
    finishHealth(probe, fail(kCheckCancelled, ErrorCode::Cancelled), Health{});
    HealthCheck out;
    out.health = Health{};
    out.error = fail(kHealthGateTimeout);
    return leave(std::move(out));
  }
  HealthCheck out = probeHealth(ctx, probe, endpoints);
  gate_.unlock_shared();
  if (!finishHealth(probe, out.error, out.health)) out.error = fail(kHealthChanged);
  return leave(std::move(out));
}

}  // namespace nodeharbor
