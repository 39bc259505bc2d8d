#pragma once
// The AI API under /api/v1/: GET reads parts of the state document, POST and
// DELETE are rewritten into panel requests and answered by the panel API.
#include <string>
#include <string_view>
#include <vector>

#include "http/http.h"
#include "util/json.h"
#include "util/mutex.h"

namespace nodeharbor {

struct PanelServices;

// The handler behind /api/v1/ (the access guard has already let it in).
void apiV1(const PanelServices& svc, HttpRequest& req, HttpResponse& res) EXCLUDES(stateLock);

// One operation the handler serves: lower-case method and the path in
// OpenAPI template form, relative to /api/v1 ("/nodes/{id}/start").
struct ApiV1Operation {
  std::string method;
  std::string path;
};
std::vector<ApiV1Operation> apiV1Operations();

// The OpenAPI 3.0.3 document of the API, with the guide as its description.
Json openAPI();

// The usage guide (Chinese Markdown).
std::string_view apiV1Guide();

}  // namespace nodeharbor
