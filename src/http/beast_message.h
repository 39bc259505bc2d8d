#pragma once
// Conversions between Beast's HTTP messages and the program's records (private
// to the folder): pure functions, so that a session only moves bytes and the
// rules can be tested without sockets.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <ctime>
#include <optional>
#include <string>

#include "http/http.h"

namespace nodeharbor {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The record of a received message: method, the target as received split
// into the percent-decoded path and the raw query, every header (a repeated
// name's values kept in order), the body, and the peer's address and port when known
// (an IPv4-mapped IPv6 peer reads as IPv4). An absolute-form target
// ("http://host/p") serves its path. Nothing when the target is neither
// origin- nor absolute-form or its path has a broken escape: the answer is 400.
std::optional<HttpRequest> toHttpRequest(BeastRequest&& msg,
                                         const std::optional<boost::asio::ip::tcp::endpoint>& peer);

// False for a header the parser lets through that the server still refuses
// (400): a version other than 1.0 and 1.1, more than one Host, both
// Content-Length and Transfer-Encoding, differing Content-Lengths, a control
// character in a field value, or an absolute-form target whose authority is
// not the Host header (the target's authority would win, so it must pass the
// same host check as the header).
bool wellFormedHeader(const BeastRequest& msg);

// Statuses that never carry a body: 1xx, 204 and 304.
bool bodilessStatus(int status);

// The HTTP/1.1 message for res with its headers in order and `date` as Date
// unless res set one. For a HEAD request (head) or a bodiless status only the
// header is meant to be sent: no body, and for HEAD the Content-Length of the
// body a GET would get unless res set one. Otherwise the body, its length,
// and plain text as Content-Type when res set none and the body is not empty.
BeastResponse toBeastResponse(HttpResponse&& res, bool head, bool keepAlive, const std::string& date);

// The IMF-fixdate of t, as "Tue, 14 Nov 2023 22:13:20 GMT".
std::string httpDate(std::time_t t);

}  // namespace nodeharbor
