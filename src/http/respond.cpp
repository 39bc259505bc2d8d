/*
 * Values, ready JSON text and errors all end in one helper that sets the status and content type
 * and adds the line feed, so the text handed to it must not end in one already.
 */
#include "http/respond.h"

namespace nodeharbor {

namespace {
void jsonBody(HttpResponse& res, int status, std::string body) {
  res.status = status;
  res.setHeader("Content-Type", "application/json; charset=utf-8");
  body += '\n';
  res.body = std::move(body);
}
}  // namespace

void respond(HttpResponse& res, const OrderedJson& value) { jsonBody(res, 200, dumpJSON(value)); }
void respond(HttpResponse& res, const Json& value) { jsonBody(res, 200, dumpJSON(value)); }

void respondText(HttpResponse& res, std::string json) { jsonBody(res, 200, std::move(json)); }

void respondError(HttpResponse& res, std::string_view text) {
  std::string body = "{\"error\":";
  appendJSONString(body, text);
  body += '}';
  jsonBody(res, 400, std::move(body));
}

}  // namespace nodeharbor
