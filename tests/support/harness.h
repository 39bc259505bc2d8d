#pragma once
// Test helpers shared by integration tests: temporary root directories, the
// program started as a child, free loopback ports and a minimal HTTP client.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace nodeharbor::test {

// Sets an environment variable for the scope, restoring what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::string old_;
  bool had_ = false;
};

// A fresh directory under the system's temp directory, removed on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "nh");
  ~TempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

struct Finished {
  int exitCode = -1;  // -1 when killed by a signal
  int signal = 0;
  std::string out, err;
};

// Runs a program to completion (killed after limit) and collects its output.
Finished runProgram(const std::string& path, const std::vector<std::string>& args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30),
                    const std::vector<std::string>& env = {});

// A program running in the background; killed (SIGKILL) on destruction.
class Child {
 public:
  Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env = {});
  ~Child();
  int pid() const { return pid_; }
  void signal(int sig);
  // Waits for the exit; nullopt-like: exitCode -2 when the limit passed.
  Finished wait(std::chrono::milliseconds limit);
  bool running();

 private:
  int pid_ = -1;
  std::string outPath_, errPath_;
  bool reaped_ = false;
};

// A port on 127.0.0.1 that was free a moment ago.
int freePort();
// True once something accepts connections on 127.0.0.1:port (polls until limit).
bool waitForPort(int port, std::chrono::milliseconds limit);
bool portOpen(int port);
// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// True once GET / on 127.0.0.1:port answers at all (the server is serving,
// not merely bound).
bool waitForHttp(int port, std::chrono::milliseconds limit);

struct HttpReply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string error;  // transport failure
};

// One request over a fresh connection to 127.0.0.1:port.
HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers = {}, const std::string& body = "");

std::string readText(const std::string& path);
bool exists(const std::string& path);

}  // namespace nodeharbor::test
