#pragma once
// The one download operation of the program: a bounded HTTP GET that first
// tries to leave through one of the user's running nodes, then through a
// loopback proxy the system is set to use, and only then directly. A
// download from this machine itself is only ever made directly.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/result.h"

namespace nodeharbor {

struct Node;
struct Settings;

inline constexpr std::string_view kFetchInvalidURL = "无效下载地址";
inline constexpr std::string_view kFetchTooLarge = "下载内容超过大小限制";
inline constexpr std::string_view kFetchFailed = "下载失败，请检查代理连通性或稍后重试";
inline constexpr std::string_view kFetchInsecureRedirect = "下载地址被重定向到非 HTTPS 地址，已拒绝";
inline constexpr std::string_view kFetchRedirectRefused = "下载地址被重定向到不允许的主机，已拒绝";

// How far a download may be redirected. Whatever the scope, a download that
// started on HTTPS stays on HTTPS, and one that started on this machine (see
// directOnlyHost) stays on it, as one that started elsewhere never comes to it.
enum class RedirectScope {
  AnyHost,      // addresses the user gives (subscriptions): wherever the server sends
  SameHost,     // a file named exactly (the release index and package): same host and port
  CoreRelease,  // core releases: the same host, or GitHub's release download hosts
};

struct FetchPolicy {
  RedirectScope redirects = RedirectScope::AnyHost;
  // A PEM file of the only certificates trusted for HTTPS; empty for the
  // system's store, as in the program (tests of local TLS servers set it).
  std::string trustedCA;
};

// Whether a URL's host (lower or upper case, IPv6 in brackets, as a URL
// carries it) is this machine: "localhost" and the names under it, loopback
// (127.0.0.0/8, ::1), link-local (169.254.0.0/16, fe80::/10), the unspecified
// addresses (a connection to them reaches this machine) and IPv4-mapped
// forms of these. A node or proxy would send such a request to its own
// upstream, which then answers for this machine; so it is only made directly.
bool directOnlyHost(std::string_view host);

// Whether a download that started at url may follow a redirect to target
// (both absolute). Errors: kFetchInsecureRedirect (HTTPS to anything else),
// kFetchRedirectRefused (another host than the scope allows, or across this
// machine's boundary), kFetchInvalidURL (target unreadable).
Status checkRedirect(std::string_view url, std::string_view target, RedirectScope scope);

// The static system proxy as the operating system reports it (ProxyEnable
// and ProxyServer).
struct SystemProxySetting {
  uint64_t enable = 0;
  std::string server;
};

// The local port of the first node, in list order, for which running(node)
// is true; 0 when there is none.
int64_t firstRunningNodePort(const Settings& cfg, const std::function<bool(const Node&)>& running);

// The proxies one download tries, in order; an empty entry is the direct
// connection and always comes last. nodePort 0 means no node runs. The
// system proxy is used only when enabled (1) and written as "127.0.0.1:<port>",
// and never when it is the very text of the node attempt.
std::vector<std::string> fetchAttempts(int64_t nodePort, const SystemProxySetting& system);

// Header fields of an answer: names lower-cased, values trimmed, in arrival
// order.
using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

// Downloads url through each attempt in turn (only directly when its host is
// this machine's), each with a fresh connection, redirects followed (at most
// 10, each checked by checkRedirect) and one overall time limit. Returns the
// body of the first 200 answer. Errors: kFetchInvalidURL when the URL cannot
// be parsed, kFetchTooLarge when a body exceeds limit bytes, checkRedirect's
// for a refused redirect (these stop at once), kFetchFailed when every
// attempt failed. No lock is taken.
// cancelled, when given, is polled during transfers; once it returns true
// the download ends at once with kFetchFailed (the program is stopping).
// headers, when given, receives the header fields of the answer whose body
// is returned (the last one after redirects); it is left alone on failure.
Result<std::string> fetchVia(const std::vector<std::string>& attempts, const std::string& url, int64_t limit,
                             std::chrono::milliseconds timeout, const std::function<bool()>& cancelled = {},
                             ResponseHeaders* headers = nullptr, const FetchPolicy& policy = {});

// The program's download, as the components are given it: the first running
// node, then the system's loopback proxy, then direct (see fetchVia), with
// redirects kept within scope. The caller must not hold the application's
// state lock.
using Fetcher = std::function<Result<std::string>(const std::string& url, int64_t limit,
                                                  std::chrono::milliseconds timeout, RedirectScope scope)>;

}  // namespace nodeharbor
