/*
 * Turns a request path into a handler call, a redirect or a 404. The path is cleaned first and a
 * path that changes is redirected, so except on CONNECT a handler gets a path that is already
 * clean. The route table is kept in falling order of prefix length, which lets a plain scan stop
 * at its first match. The file server at the end has a handler's signature and looks up the whole
 * request path.
 */
#include "http/router.h"

#include <algorithm>

#include "http/web_files.h"

namespace nodeharbor {

// Splits at slashes and keeps a stack of segments: "/a/./b//../c/" pushes a and b, ".." pops b, c
// is pushed, and the result is "/a/c/". The stacked views point into path.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  std::string_view p = path;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // At the root there is nothing to pop, so "/../a" becomes "/a".
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out += '/';
    out += seg;
  }
  if (out.empty()) out = "/";
  if (path.back() == '/' && out != "/") out += '/';
  return out;
}

// Takes an unescaped path: "%" is itself escaped, so a second pass would change the result. A
// space, 0x20, becomes "%20".
std::string escapePath(const std::string& path) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) ||
        std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Equal lengths keep their mount order, so the earlier of two equal prefixes wins. handle reads
// the table without a lock: mount everything before requests arrive.
void Router::mount(std::string prefix, HttpHandler handler) {
  routes_.emplace_back(std::move(prefix), std::move(handler));
  std::stable_sort(routes_.begin(), routes_.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
}

namespace {

void movedTo(HttpRequest& req, HttpResponse& res, const std::string& path) {
  std::string location = escapePath(path);
  // Joined after escaping, because escapePath would turn the "?" into "%3F".
  if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
  redirect(res, location);
  if (req.method == "GET" || req.method == "HEAD") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  }
}

}  // namespace

void Router::handle(HttpRequest& req, HttpResponse& res) const {
  if (req.method != "CONNECT") {
    std::string clean = cleanPath(req.path);
    if (clean != req.path) return movedTo(req, res, clean);
  }
  for (const auto& [prefix, handler] : routes_) {
    // A path shorter than the prefix compares unequal. So "/api" fails against "/api/" here and
    // reaches the test below before the shorter "/" can take it.
    if (req.path.compare(0, prefix.size(), prefix) == 0) return handler(req, res);
    // "/api" names the "/api/" subtree: send the client to it.
    if (prefix.size() > 1 && req.path.size() + 1 == prefix.size() &&
        prefix.compare(0, req.path.size(), req.path) == 0)
      return movedTo(req, res, prefix);
  }
  plainText(res, 404, "404 page not found");
}

namespace {

std::string contentType(std::string_view path) {
  // The last dot of the whole path counts, and case matters: "/a.b/c" gives ".b/c", which falls
  // through to the default type.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? "" : path.substr(dot);
  if (ext == ".html" || ext == ".htm") return "text/html; charset=utf-8";
  if (ext == ".js" || ext == ".mjs") return "text/javascript; charset=utf-8";
  if (ext == ".css") return "text/css; charset=utf-8";
  if (ext == ".json") return "application/json";
  if (ext == ".svg") return "image/svg+xml";
  if (ext == ".png") return "image/png";
  if (ext == ".ico") return "image/vnd.microsoft.icon";
  if (ext == ".txt" || ext == ".md") return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

const web::File* findWebFile(std::string_view path) {
  for (const auto& f : web::files())
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace

void serveWebFiles(HttpRequest& req, HttpResponse& res) {
  std::string path = req.path;
  constexpr std::string_view index = "/index.html";
  // The size test comes first because the subtraction would wrap on a shorter path.
  if (path.size() >= index.size() && path.compare(path.size() - index.size(), index.size(), index) == 0) {
    // Relative, as a file server does: ".../index.html" goes to "./".
    std::string location = "./";
    if (!req.rawQuery.empty()) location += "?" + req.rawQuery;
    return redirect(res, location);
  }
  // Done after the redirect test, otherwise "/" would be redirected to itself.
  if (!path.empty() && path.back() == '/') path += "index.html";
  const web::File* f = findWebFile(path);
  if (!f) return plainText(res, 404, "404 page not found");
  res.status = 200;
  res.setHeader("Content-Type", contentType(f->path));
  res.setHeader("Accept-Ranges", "bytes");
  res.body.assign(f->data);
}

}  // namespace nodeharbor
