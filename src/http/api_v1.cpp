// The AI API: reads of the state document and the rewrite of every write
// into the panel request that performs it.
#include "http/api_v1.h"

#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "http/api.h"
#include "http/panel.h"
#include "http/respond.h"
#include "http/state.h"
#include "traffic/traffic.h"

namespace nodeharbor {

namespace {

constexpr size_t kBodyLimit = 8u << 20;
constexpr std::string_view kNotFound = "404 page not found";

enum class Read { guide, openapi, status, nodes, subscriptions, traffic, node };

struct ReadRoute {
  std::string_view path;  // "{id}" matches any one segment
  Read what;
};

constexpr ReadRoute kReads[] = {
    {"guide", Read::guide},     {"openapi.json", Read::openapi},        {"status", Read::status},
    {"nodes", Read::nodes},     {"subscriptions", Read::subscriptions}, {"traffic", Read::traffic},
    {"nodes/{id}", Read::node},
};

// A member of the panel body taken from the v1 body.
struct Copy {
  std::string_view to, from;
  bool onlyWhenPresent = false;  // else an absent member is sent as null
};

struct Rewrite {
  std::string_view method;
  std::string_view path;       // "{id}" matches one segment and becomes the panel's id
  std::string_view panelPath;  // below /api/
  std::string_view action;     // the panel's action member, when set
  std::array<Copy, 2> copies{};
};

constexpr Rewrite kRewrites[] = {
    {"POST", "routing", "routing", "", {{{"mode", "mode"}}}},
    {"POST", "stop-all", "stop-all", ""},
    {"POST", "nodes/import", "import", "", {{{"text", "text"}, {"deploy", "deploy", true}}}},
    {"POST", "system-proxy", "proxy", "mode", {{{"mode", "mode"}, {"id", "nodeId"}}}},
    {"POST", "system-proxy/restore", "proxy", "restore"},
    {"POST", "subscriptions", "subscription/add", "", {{{"name", "name"}, {"url", "url"}}}},
    {"POST", "subscriptions/{id}/refresh", "subscription/refresh", ""},
    {"POST", "updates/check", "app-update/check", ""},
    {"POST", "updates/apply", "app-update/apply", ""},
    {"DELETE", "nodes/{id}", "node", "delete"},
    {"POST", "nodes/{id}/start", "node", "start"},
    {"POST", "nodes/{id}/stop", "node", "stop"},
    {"POST", "nodes/{id}/reassign", "node", "reassign"},
    {"POST", "nodes/{id}/route", "node", "route", {{{"route", "route"}}}},
    {"POST", "nodes/{id}/test", "test", ""},
    {"POST", "nodes/{id}/share", "node/share", ""},
    {"POST", "nodes/{id}/rename", "node/rename", "", {{{"name", "name"}}}},
    {"POST", "nodes/{id}/pac-proxy", "proxy", "set-pac"},
    // The panel API treats "set" as "auto".
    {"POST", "nodes/{id}/system-proxy", "proxy", "set"},
};

std::vector<std::string_view> splitPath(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) return out;
    start = slash + 1;
  }
}

// The segment that "{id}" matched (empty when the template has none), or
// nothing when the path does not fit the template.
std::optional<std::string_view> matchTemplate(std::string_view tmpl,
                                              const std::vector<std::string_view>& segs) {
  auto parts = splitPath(tmpl);
  if (parts.size() != segs.size()) return std::nullopt;
  std::string_view id;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (parts[i] == "{id}")
      id = segs[i];
    else if (parts[i] != segs[i])
      return std::nullopt;
  }
  return id;
}

// The request path without "/api/v1/" and without leading and trailing slashes.
std::string_view resourcePath(std::string_view path) {
  constexpr std::string_view prefix = "/api/v1/";
  if (path.substr(0, prefix.size()) == prefix) path.remove_prefix(prefix.size());
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

void serveRead(const PanelServices& svc, std::string_view path, HttpResponse& res) EXCLUDES(stateLock) {
  const auto segs = splitPath(path);
  for (const auto& route : kReads) {
    auto id = matchTemplate(route.path, segs);
    if (!id) continue;
    switch (route.what) {
      case Read::guide:
        res.status = 200;
        res.setHeader("Content-Type", "text/markdown; charset=utf-8");
        res.body.assign(apiV1Guide());
        return;
      case Read::openapi:
        return respond(res, openAPI());
      default:
        break;
    }
    // The large documents are copied out under mu and written without it.
    if (route.what == Read::status || route.what == Read::nodes) {
      StateSnapshot s;
      {
        StateLock lock(svc.mu);
        copyState(svc, s);
      }
      return respondText(res, route.what == Read::status ? statusText(svc, s) : nodesText(svc, s));
    }
    if (route.what == Read::traffic) {
      TrafficSnapshot s;
      {
        StateLock lock(svc.mu);
        svc.traffic.copyTraffic(s);
      }
      return respondText(res, trafficText(s));
    }
    StateLock lock(svc.mu);
    if (route.what == Read::subscriptions) return respondText(res, subscriptionsText(svc));
    if (auto node = nodeText(svc, *id)) return respondText(res, std::move(*node));
    return plainText(res, 404, kNotFound);
  }
  plainText(res, 404, kNotFound);
}

// Whether the request comes with a body: a length other than zero, or an
// unknown one (chunked).
bool declaresBody(const HttpRequest& req) {
  if (req.hasHeader("Transfer-Encoding")) return true;
  if (!req.hasHeader("Content-Length")) return !req.body.empty() || req.bodyTooLarge;
  std::string_view text = req.header("Content-Length");
  uint64_t length = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), length);
  return ec != std::errc() || end != text.data() + text.size() || length != 0;
}

std::string lowerCase(std::string_view text) {
  std::string s(text);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the JSON object starting at body[start] ends (one past its closing
// brace), judged by braces outside strings only; npos when it never closes.
size_t objectEnd(std::string_view body, size_t start) {
  int depth = 0;
  bool inString = false;
  for (size_t i = start; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return std::string_view::npos;
}

// Steps 2 and 3 of the body checks: exactly one JSON object, white space around it.
Result<OrderedJson> decodeBody(const HttpRequest& req) {
  constexpr const char* invalid = "Invalid JSON object";
  if (req.bodyTooLarge || req.body.size() > kBodyLimit) return fail(invalid);
  std::string_view body = req.body;
  size_t start = 0;
  while (start < body.size() && isSpace(body[start])) ++start;
  if (start == body.size() || body[start] != '{') return fail(invalid);
  const size_t end = objectEnd(body, start);
  if (end == std::string_view::npos) return fail(invalid);
  // Members are copied as they are and checked by the panel API, which reads
  // none of them further than their top level.
  auto value =
      parseShallowOrderedJSON(body.substr(start, end - start), true, [](std::string_view) { return false; });
  if (!value || !value->is_object()) return fail(invalid);
  for (size_t i = end; i < body.size(); ++i)
    if (!isSpace(body[i])) return fail("One JSON object required");
  return value;
}

// The rewrite for method and path; its "{id}" segment in id.
const Rewrite* findRewrite(std::string_view method, std::string_view path, std::string_view& id) {
  const auto segs = splitPath(path);
  // "nodes/import" is the import, never a node named "import".
  const bool importPath = segs.size() >= 2 && segs[0] == "nodes" && segs[1] == "import";
  for (const auto& r : kRewrites) {
    if (r.method != method) continue;
    auto matched = matchTemplate(r.path, segs);
    if (!matched) continue;
    if (importPath && r.path.starts_with("nodes/{id}")) continue;
    id = *matched;
    return &r;
  }
  return nullptr;
}

// The panel's body; the members copied are moved out of body (an import's
// text is most of it).
OrderedJson panelBody(const Rewrite& r, std::string_view id, OrderedJson& body) {
  OrderedJson out = OrderedJson::object();
  if (r.path.find("{id}") != std::string_view::npos) out["id"] = std::string(id);
  if (!r.action.empty()) out["action"] = std::string(r.action);
  for (const auto& c : r.copies) {
    if (c.to.empty()) continue;
    auto it = body.find(std::string(c.from));
    if (it != body.end())
      out[std::string(c.to)] = std::move(*it);
    else if (!c.onlyWhenPresent)
      out[std::string(c.to)] = nullptr;
  }
  return out;
}

}  // namespace

void apiV1(const PanelServices& svc, HttpRequest& req, HttpResponse& res) {
  const std::string_view path = resourcePath(req.path);
  if (req.method == "GET") return serveRead(svc, path, res);
  if (req.method != "POST" && req.method != "DELETE") {
    res.setHeader("Allow", "GET, POST, DELETE");
    return plainText(res, 405, "Method not allowed");
  }

  // The body is checked before the path is looked at.
  OrderedJson body = OrderedJson::object();
  if (declaresBody(req)) {
    std::string_view type = req.header("Content-Type");
    if (type.size() < 16 || !type.starts_with("application/json"))
      return plainText(res, 415, "Use Content-Type: application/json");
    auto decoded = decodeBody(req);
    if (!decoded) return plainText(res, 400, decoded.error().message);
    body = std::move(*decoded);
  }

  std::string_view id;
  const Rewrite* rewrite = findRewrite(req.method, path, id);
  if (!rewrite) return plainText(res, 404, kNotFound);

  // Straight to the panel API's commands, past the guard that already let
  // this request in (no token needed). The body is read by now; the members
  // copied are moved out of it.
  std::string().swap(req.body);
  OrderedJson panelRequest = panelBody(*rewrite, id, body);
  body = OrderedJson();
  auto decoded = decodePanelRequest(panelRequest);
  if (!decoded) return respondError(res, decoded.error().message);
  servePanelRequest(svc, "/api/" + std::string(rewrite->panelPath), *decoded, res);
}

std::vector<ApiV1Operation> apiV1Operations() {
  std::vector<ApiV1Operation> out;
  for (const auto& r : kReads) out.push_back({"get", "/" + std::string(r.path)});
  for (const auto& r : kRewrites) out.push_back({lowerCase(r.method), "/" + std::string(r.path)});
  return out;
}

}  // namespace nodeharbor
