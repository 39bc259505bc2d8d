/*
 * Gives integration tests their surroundings: temporary directories, scoped variables, child
 * processes and loopback networking. A child is forked with its output redirected to two files,
 * then polled with waitpid until it ends or a limit passes, and the files are read back. The
 * client side of the networking builds on connectLoopback: httpRequest sends one request, reads
 * until the connection ends and parses the raw text, and waitForHttp repeats it until a status
 * arrives.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace nodeharbor::test {

namespace fs = std::filesystem;

// Only the pointer is kept, so name must outlive this object; a string literal does.
ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  if (const char* old = ::getenv(name)) {
    old_ = old;
    had_ = true;
  }
  ::setenv(name, value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) {
    ::setenv(name_, old_.c_str(), 1);
  } else {
    ::unsetenv(name_);
  }
}

TempDir::TempDir(const std::string& tag) {
  std::string tmpl = (fs::temp_directory_path() / (tag + "-XXXXXX")).string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (!::mkdtemp(buf.data())) std::abort();
  path_ = buf.data();
}

TempDir::~TempDir() {
  // The error code overload keeps a failed removal from throwing out of a destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

namespace {

int spawn(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env,
          const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> argv{path};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  for (const auto& e : env) envs.push_back(e);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  // Both pointer arrays are ready before the fork, because in a threaded process the new child may
  // only make async-signal-safe calls, which rules out allocating memory.
  pid_t pid = ::fork();
  if (pid == 0) {
    int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    sigset_t none;
    sigemptyset(&none);
    // The signal mask survives execve, so one inherited from a test thread would otherwise block
    // signals in the program. If execve fails, the child leaves with 127, which wait reports as an
    // ordinary exit code.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path.c_str(), cargv.data(), cenv.data());
    ::_exit(127);
  }
  return pid;
}

// The process id keeps parallel test programs apart and the counter separates files within one.
std::string tempFile(const char* tag) {
  static int counter = 0;
  return (fs::temp_directory_path() /
          (std::string("nh-") + tag + "-" + std::to_string(::getpid()) + "-" + std::to_string(++counter)))
      .string();
}

}  // namespace

// A missing or unreadable file gives an empty string.
std::string readText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Child::Child(const std::string& path, const std::vector<std::string>& args, const std::vector<std::string>& env)
    : outPath_(tempFile("out")), errPath_(tempFile("err")) {
  pid_ = spawn(path, args, env, outPath_, errPath_);
}

Child::~Child() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(outPath_.c_str());
  ::unlink(errPath_.c_str());
}

void Child::signal(int sig) {
  if (!reaped_) ::kill(pid_, sig);
}

bool Child::running() {
  if (reaped_) return false;
  return ::waitpid(pid_, nullptr, WNOHANG) == 0;
}

Finished Child::wait(std::chrono::milliseconds limit) {
  Finished f;
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      f.exitCode = -2;
      return f;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  reaped_ = true;
  if (WIFEXITED(status)) f.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) f.signal = WTERMSIG(status);
  f.out = readText(outPath_);
  f.err = readText(errPath_);
  return f;
}

Finished runProgram(const std::string& path, const std::vector<std::string>& args, std::chrono::milliseconds limit,
                    const std::vector<std::string>& env) {
  Child c(path, args, env);
  Finished f = c.wait(limit);
  // The first wait gave up without reading output; the second collects what was written before the
  // kill, and -2 then replaces its exit code to mark the timeout.
  if (f.exitCode == -2) {
    c.signal(SIGKILL);
    f = c.wait(std::chrono::seconds(5));
    f.exitCode = -2;
  }
  return f;
}

int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket closes before
  // returning, so another process can take the port before the caller binds it.
  a.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool portOpen(int port) {
  int fd = connectLoopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool waitForPort(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (portOpen(port)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

bool waitForHttp(int port, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    // Any status counts, even 404; 0 means no usable answer came back.
    if (httpRequest(port, "GET", "/").status != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

HttpReply httpRequest(int port, const std::string& method, const std::string& target,
                      const std::map<std::string, std::string>& headers, const std::string& body) {
  HttpReply reply;
  int fd = connectLoopback(port);
  if (fd < 0) {
    reply.error = std::string("connect: ") + std::strerror(errno);
    return reply;
  }
  // Limits each recv to 30 seconds, so a silent server ends the read loop.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool hasHost = false;
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), "host") == 0) hasHost = true;
    req += k + ": " + v + "\r\n";
  }
  if (!hasHost) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // Asks the server to close when done, which is how the read loop finds the end of the answer.
  req += "Connection: close\r\n";
  // An empty POST still states length 0, so the server need not wait for a body.
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string raw;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    reply.error = "incomplete answer: " + raw;
    return reply;
  }
  std::istringstream head(raw.substr(0, end));
  std::string line;
  std::getline(head, line);
  // In "HTTP/1.1 200 OK" the code starts at index 9, and 12 characters are the least that hold its
  // three digits.
  if (line.size() >= 12) reply.status = std::atoi(line.c_str() + 9);
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    // Lower case makes lookups independent of the server's spelling; a repeated header keeps its
    // last value.
    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    reply.headers[name] = value;
  }
  reply.body = raw.substr(end + 4);
  if (reply.headers.count("transfer-encoding")) {
    // Chunked: join the chunks.
    std::string out, in = reply.body;
    size_t pos = 0;
    for (;;) {
      auto nl = in.find("\r\n", pos);
      if (nl == std::string::npos) break;
      size_t len = std::strtoul(in.substr(pos, nl - pos).c_str(), nullptr, 16);
      if (len == 0) break;
      out += in.substr(nl + 2, len);
      pos = nl + 2 + len + 2;
    }
    reply.body = out;
  }
  return reply;
}

}  // namespace nodeharbor::test
