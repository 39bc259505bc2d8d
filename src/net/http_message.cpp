#include "net/http_message.h"

#include <algorithm>
#include <cctype>

namespace nodeharbor {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::string_view HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

bool HttpRequest::hasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return true;
  return false;
}

void HttpResponse::setHeader(std::string_view name, std::string value) {
  headers.erase(
      std::remove_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); }),
      headers.end());
  headers.emplace_back(std::string(name), std::move(value));
}

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return {};
}

void plainText(HttpResponse& res, int status, std::string_view message) {
  res.status = status;
  res.setHeader("Content-Type", "text/plain; charset=utf-8");
  res.setHeader("X-Content-Type-Options", "nosniff");
  res.body.assign(message);
  res.body += '\n';
}

void redirect(HttpResponse& res, std::string location) {
  res.status = 301;
  res.setHeader("Location", std::move(location));
}

}  // namespace nodeharbor
