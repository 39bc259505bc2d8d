#pragma once
// Dispatch by the longest matching path prefix, with the usual redirects:
// a mounted prefix named without its final slash and paths with empty, "."
// or ".." segments answer 301 to the slashed or cleaned path.
#include <string>
#include <vector>

#include "http/http.h"

namespace nodeharbor {

class Router {
 public:
  // prefix starts and ends with "/".
  void mount(std::string prefix, HttpHandler handler);
  void handle(HttpRequest& req, HttpResponse& res) const;

 private:
  std::vector<std::pair<std::string, HttpHandler>> routes_;  // longest prefix first
};

// Lexical clean of an absolute path ("." and ".." resolved, duplicate slashes
// removed), keeping a final slash.
std::string cleanPath(const std::string& path);

// Percent-escapes what may not stand raw in a URL path.
std::string escapePath(const std::string& path);

// The embedded web files: "/" serves index.html, ".../index.html" redirects
// to its directory, a missing file is 404 "404 page not found".
void serveWebFiles(HttpRequest& req, HttpResponse& res);

}  // namespace nodeharbor
