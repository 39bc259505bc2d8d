#pragma once
// The one writer of JSON answers of both APIs: compact text with a final line
// feed, <, > and & escaped, dictionaries sorted and records in field order.
#include <string_view>

#include "http/http.h"
#include "util/json.h"
#include "util/result.h"

namespace nodeharbor {

// Status 200 with the value.
void respond(HttpResponse& res, const OrderedJson& value);
void respond(HttpResponse& res, const Json& value);
// Status 200 with an already encoded compact JSON text.
void respondText(HttpResponse& res, std::string json);
// Status 400 with {"error": text}.
void respondError(HttpResponse& res, std::string_view text);

template <class T>
void respond(HttpResponse& res, const Result<T>& result) {
  if (!result) return respondError(res, result.error().message);
  respond(res, *result);
}

}  // namespace nodeharbor
