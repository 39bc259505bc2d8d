#pragma once
// The real program with remote access on a free loopback port, plain or over
// TLS, its settings written into a temporary root: for the tests and the
// benchmarks of the remote listener.
#include <memory>
#include <string>

#include "child.h"
#include "temp_dir.h"

namespace nodeharbor::test {

class RemoteProgram {
 public:
  static constexpr const char* kUser = "admin";
  static constexpr const char* kPassword = "right-password";

  // Starts binary on root with remote access over scheme ("http", "https").
  RemoteProgram(const std::string& binary, const TempDir& root, const std::string& scheme);
  ~RemoteProgram();
  RemoteProgram(const RemoteProgram&) = delete;
  RemoteProgram& operator=(const RemoteProgram&) = delete;

  // Both the panel and the remote listener accept connections.
  bool up() const { return up_; }
  int remote() const { return remote_; }
  int panel() const { return panel_; }
  // The salt of the stored password hash.
  static std::string salt();

  // A request with the right credentials over a new connection; its
  // status, 0 on a transport failure.
  int credentialed() const;

 private:
  const TempDir& root_;
  std::string scheme_;
  int panel_;
  int remote_;
  std::unique_ptr<Child> child_;
  bool up_ = false;
};

}  // namespace nodeharbor::test
