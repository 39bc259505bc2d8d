/*
 * Runs the program as a child process with remote access configured and sends it authenticated
 * requests. The constructor picks two ports, writes the settings, starts the child and waits for
 * both listeners, leaving the outcome in up_. Requests reuse the port, scheme and credentials put
 * into those settings.
 */
#include "remote_program.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "http_client.h"
#include "https_client.h"
#include "ports.h"
#include "remote/auth.h"
#include "util/base64.h"

namespace nodeharbor::test {

std::string RemoteProgram::salt() { return std::string(48, 'e'); }

RemoteProgram::RemoteProgram(const std::string& binary, const TempDir& root, const std::string& scheme)
    : root_(root), scheme_(scheme), panel_(freePort()), remote_(freePort()) {
  std::filesystem::create_directories(root / "data");
  nlohmann::json s = {{"nodes", nlohmann::json::array()},
                      {"remote",
                       {{"enabled", true},
                        {"scheme", scheme},
                        {"port", remote_},
                        {"username", kUser},
                        {"salt", salt()},
                        {"passwordHash", passwordHash(kPassword, salt())}}}};
  // Must be on disk before the child starts, since -dir points it at this root.
  writeText(root / "data/settings.json", s.dump());
  child_ = std::make_unique<Child>(
      binary, std::vector<std::string>{"-dir", root.path(), "-panel", std::to_string(panel_), "-no-open"});
  // The remote port is polled only once the panel wait succeeds; a child that exits ends this
  // second wait early.
  up_ = waitForHttp(panel_, std::chrono::seconds(30)) && waitForPort(remote_, *child_);
}

RemoteProgram::~RemoteProgram() {
  child_->signal(SIGTERM);
  child_->wait(std::chrono::seconds(20));
}

int RemoteProgram::credentialed() const {
  if (scheme_ == "https") {
    return httpsGet("https://127.0.0.1:" + std::to_string(remote_) + "/api/v1/status",
                    root_ / "data/remote-cert.pem", kUser, kPassword)
        .status;
  }
  return httpRequest(remote_, "GET", "/api/v1/status",
                     {{"Authorization", "Basic " + base64Encode(std::string(kUser) + ":" + kPassword)}})
      .status;
}

}  // namespace nodeharbor::test
