#pragma once
// A real HTTPS client for tests (libcurl): one request that trusts only the
// given certificate, never through a proxy.
#include <map>
#include <string>

#include "http_client.h"

namespace nodeharbor::test {

// GET url, verifying the server against caFile (a PEM certificate) and the
// name in url. user and password, when user is not empty, go as Basic
// credentials. Transport failures land in error, with status 0.
HttpReply httpsGet(const std::string& url, const std::string& caFile, const std::string& user = "",
                   const std::string& password = "");

}  // namespace nodeharbor::test
