// The Windows platform layer against the real system (wine's registry,
// processes, job objects and TCP table).
#include <winsock2.h>
#include <ws2tcpip.h>
//
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "child_modes.h"
#include "platform/autostart.h"
#include "platform/platform.h"
#include "platform/proxy_store.h"
#include "platform/tcp_table.h"
#include "temp_dir.h"
#include "wait.h"

namespace nodeharbor::platform {
namespace {

using namespace std::chrono_literals;
using test::childOf;

std::wstring wide(const std::string& s) {
  std::wstring w(s.size() * 2 + 1, L'\0');
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(),
                                static_cast<int>(w.size()));
  w.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return w;
}

// A REG_SZ value read with the plain registry API, apart from the code under test.
std::optional<std::wstring> registryString(const wchar_t* key, const wchar_t* name) {
  wchar_t buffer[2048];
  DWORD size = sizeof(buffer);
  if (::RegGetValueW(HKEY_CURRENT_USER, key, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS)
    return std::nullopt;
  return std::wstring(buffer);
}

bool processEnded(unsigned long pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

TEST(WindowsProcess, CapturesBothStreamsAndTheExitCode) {
  Launcher launcher;
  auto r = launcher.run(childOf({"print", "to-out;", "to-err", "3"}), 30s);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(r->timedOut);
  EXPECT_EQ(r->status.code, 3);
  EXPECT_NE(r->output.find("to-out;"), std::string::npos) << r->output;
  EXPECT_NE(r->output.find("to-err"), std::string::npos) << r->output;

  auto onlyOut = launcher.run(childOf({"print", "kept", "dropped", "0"}, Output::CaptureStdout), 30s);
  ASSERT_TRUE(onlyOut);
  EXPECT_EQ(onlyOut->output, "kept");
}

TEST(WindowsProcess, TimeLimitKillsTheChild) {
  Launcher launcher;
  auto r = launcher.run(childOf({"sleep", "60000"}), 500ms);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(r->timedOut);
  EXPECT_FALSE(r->ok());
}

TEST(WindowsProcess, ChildrenStartHiddenWithoutAConsole) {
  Launcher launcher;
  auto r = launcher.run(childOf({"window"}, Output::CaptureStdout), 30s);
  ASSERT_TRUE(r) << r.error().message;
  unsigned long flags = 0;
  unsigned show = 99;
  int console = -1;
  ASSERT_EQ(std::sscanf(r->output.c_str(), "%lu %u %d", &flags, &show, &console), 3) << r->output;
  EXPECT_TRUE(flags & STARTF_USESHOWWINDOW);
  EXPECT_EQ(show, static_cast<unsigned>(SW_HIDE));
  EXPECT_EQ(console, 0);
}

TEST(WindowsProcess, StartFailureNamesTheProgram) {
  Launcher launcher;
  StartOptions o;
  o.path = "C:\\no\\such\\program.exe";
  auto r = launcher.start(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("fork/exec C:\\no\\such\\program.exe: ", 0), 0u) << r.error().message;
}

TEST(WindowsProcess, ArgumentsArriveAsUtf8) {
  Launcher launcher;
  const std::string unusual = "香港 \"quoted\" back\\slash\\";
  auto r = launcher.run(childOf({"args", unusual, ""}, Output::CaptureStdout), 30s);
  ASSERT_TRUE(r) << r.error().message;
  std::string lines = r->output;
  std::erase(lines, '\r');  // the C runtime's text mode
  EXPECT_NE(lines.find("\nargs\n" + unusual + "\n\n"), std::string::npos) << lines;
}

TEST(WindowsJob, ClosingKillsEveryMemberAndWhatTheyStarted) {
  test::TempDir dir;
  Launcher launcher;
  auto job = createJob();
  ASSERT_NE(job, nullptr);
  auto member = launcher.start(childOf({"spawn", dir / "pid"}, Output::Discard, job.get()));
  ASSERT_TRUE(member) << member.error().message;
  auto outside = launcher.start(childOf({"sleep", "60000"}, Output::Discard));
  ASSERT_TRUE(outside);
  unsigned long grandchild = 0;
  ASSERT_TRUE(test::eventually([&] {
    const std::string text = test::readText(dir / "pid");
    if (text.empty() || text.back() != '\n') return false;
    grandchild = std::stoul(text);
    return true;
  }));

  closeJob(std::move(job));

  EXPECT_TRUE(member->waitFor(10s));
  EXPECT_TRUE(test::eventually([&] { return processEnded(grandchild); }));
  EXPECT_FALSE(outside->waitFor(200ms)) << "a process outside the job was killed";
  ASSERT_TRUE(outside->kill());
}

// Winsock started, and the sockets closed on every way out of a test.
struct Sockets {
  Sockets() { started = ::WSAStartup(MAKEWORD(2, 2), &data) == 0; }
  ~Sockets() {
    for (SOCKET s : open) ::closesocket(s);
    if (started) ::WSACleanup();
  }
  SOCKET add(SOCKET s) {
    if (s != INVALID_SOCKET) open.push_back(s);
    return s;
  }
  WSADATA data{};
  bool started = false;
  std::vector<SOCKET> open;
};

TEST(WindowsTcpTable, SeesOwnListenerAndConnection) {
  Sockets sockets;
  ASSERT_TRUE(sockets.started);
  SOCKET server = sockets.add(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(::listen(server, 4), 0);
  int len = sizeof(addr);
  ::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  SOCKET client = sockets.add(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_NE(sockets.add(::accept(server, nullptr, nullptr)), INVALID_SOCKET);

  // The system's table holds both ends of the connection, with their owner
  // where the system reports owners.
  auto listening = listeningPorts(currentProcessId());
  auto snapshot = TcpTableSnapshot::read();
  if (!snapshot) {
    // wine (8.0) leaves every row's owning process 0: then no port is said
    // to be anyone's, rather than nobody's.
    EXPECT_EQ(snapshot.error().message, "TCP table: the system does not report owning processes");
    ASSERT_FALSE(listening);
    EXPECT_EQ(listening.error().message, snapshot.error().message);
    GTEST_SKIP() << "this system does not report which process owns a connection";
  }
  ASSERT_TRUE(listening) << listening.error().message;
  EXPECT_TRUE(listening->count(port));
  auto counts = tcpConnectionCounts(currentProcessId());
  ASSERT_TRUE(counts) << counts.error().message;
  EXPECT_GE((*counts)[port], 1);
}

TEST(WindowsProxyStore, WritesAndReadsTheUsersInternetSettings) {
  const wchar_t* key = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";
  auto store = systemProxySettings();
  ASSERT_TRUE(store->supported());
  auto opened = store->open();
  ASSERT_TRUE(opened) << opened.error().message;
  ProxySettingsKey& k = **opened;
  const std::string oldServer = k.readString("ProxyServer");
  const uint64_t oldEnable = k.readInteger("ProxyEnable");

  ASSERT_TRUE(k.writeString("ProxyServer", "127.0.0.1:20001"));
  ASSERT_TRUE(k.writeDword("ProxyEnable", 1));
  EXPECT_EQ(k.readString("ProxyServer"), "127.0.0.1:20001");
  EXPECT_EQ(k.readInteger("ProxyEnable"), 1u);
  EXPECT_EQ(registryString(key, L"ProxyServer"), std::wstring(L"127.0.0.1:20001"));
  // The empty text stays a present, empty value.
  ASSERT_TRUE(k.writeString("ProxyOverride", ""));
  EXPECT_EQ(registryString(key, L"ProxyOverride"), std::wstring());
  EXPECT_EQ(k.readString("NoSuchValueHere"), "");
  EXPECT_EQ(k.readInteger("NoSuchValueHere"), 0u);
  store->notifyChanged();

  ASSERT_TRUE(k.writeString("ProxyServer", oldServer));
  ASSERT_TRUE(k.writeDword("ProxyEnable", static_cast<uint32_t>(oldEnable)));
}

TEST(WindowsAutostart, RunValueHoldsTheQuotedCommandAndGoesAway) {
  const wchar_t* run = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  ASSERT_TRUE(setAutostart(true, "D:\\nh"));
  EXPECT_EQ(registryString(run, L"nodeharbor"),
            std::wstring(LR"("D:\nh\nodeharbor.exe" -no-open -dir "D:\nh")"));
  EXPECT_EQ(autostartCommand("D:\\nh"), R"("D:\nh\nodeharbor.exe" -no-open -dir "D:\nh")");
  ASSERT_TRUE(setAutostart(true, "C:\\Program Files\\节点"));
  EXPECT_EQ(registryString(run, L"nodeharbor"),
            wide(R"("C:\Program Files\节点\nodeharbor.exe" -no-open -dir "C:\Program Files\节点")"));
  ASSERT_TRUE(setAutostart(false, "D:\\nh"));
  EXPECT_FALSE(registryString(run, L"nodeharbor"));
  // Switching off twice succeeds both times.
  EXPECT_TRUE(setAutostart(false, "D:\\nh"));
}

// A tray host that records what the tray told it.
class RecordingHost final : public TrayHost {
 public:
  bool quitRequested() override { return quit; }
  bool trayWindowChanged(std::uintptr_t w) override {
    window = w;
    if (w != 0) ++shown;
    return w != 0 && quit;
  }
  void requestQuit() override { quit = true; }
  std::string panelURL() override { return "http://127.0.0.1:1/"; }
  void event(const std::string& text) override {
    std::lock_guard<std::mutex> l(m);
    events_ += text + "\n";
  }
  std::string events() {
    std::lock_guard<std::mutex> l(m);
    return events_;
  }

  std::atomic<bool> quit{false};
  std::atomic<std::uintptr_t> window{0};
  std::atomic<int> shown{0};
  std::mutex m;
  std::string events_;
};

// The notification area belongs to the shell (wine's explorer), which a
// fresh session starts with its first window: wait for its taskbar, as a
// program started at log-on does, so that adding the icon can succeed.
void waitForTaskbar() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 0, 0, nullptr, nullptr, nullptr, nullptr);
  test::eventually([] { return ::FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; });
  if (probe) ::DestroyWindow(probe);
}

// Runs the tray on a thread of its own; closes it and waits for the thread on
// every way out of a test.
struct TrayThread {
  explicit TrayThread(RecordingHost& h) : host(h), thread([&h] { runTray(h); }) {}
  ~TrayThread() { finish(); }
  void finish() {
    closeTray(host.window);
    if (thread.joinable()) thread.join();
  }
  RecordingHost& host;
  std::thread thread;
};

TEST(WindowsTray, WindowLivesUntilClosedAndAgreesToEndTheSession) {
  waitForTaskbar();
  RecordingHost host;
  TrayThread tray(host);
  // The tray ends by itself when it cannot start.
  ASSERT_TRUE(test::eventually([&] { return host.window != 0 || !host.events().empty(); }));
  ASSERT_NE(host.window, 0u) << host.events();
  HWND window = ::FindWindowW(L"nodeharbor.Tray", L"nodeharbor");
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(window), host.window.load());

  // Log-off: agree, and ask the program to quit.
  EXPECT_EQ(::SendMessageW(window, WM_QUERYENDSESSION, 0, 0), 1);
  EXPECT_TRUE(host.quit);
  // Explorer restarted: the icon is added again, nothing else happens.
  EXPECT_EQ(::SendMessageW(window, ::RegisterWindowMessageW(L"TaskbarCreated"), 0, 0), 0);
  EXPECT_NE(host.window, 0u);

  tray.finish();
  EXPECT_EQ(host.window, 0u);
  EXPECT_EQ(::FindWindowW(L"nodeharbor.Tray", nullptr), nullptr);
  EXPECT_EQ(host.events(), "");
}

TEST(WindowsTray, QuitDuringStartUpStillClosesTheTray) {
  RecordingHost host;
  // The quit comes after the tray's first look but before its window is
  // stored: the host answers the store with "quit requested".
  class LateQuit final : public TrayHost {
   public:
    explicit LateQuit(RecordingHost& inner) : inner_(inner) {}
    bool quitRequested() override { return false; }
    bool trayWindowChanged(std::uintptr_t w) override {
      inner_.requestQuit();
      return inner_.trayWindowChanged(w);
    }
    void requestQuit() override { inner_.requestQuit(); }
    std::string panelURL() override { return inner_.panelURL(); }
    void event(const std::string& text) override { inner_.event(text); }

   private:
    RecordingHost& inner_;
  } late(host);
  waitForTaskbar();
  std::thread tray([&] { runTray(late); });
  tray.join();  // returns on its own: the posted close ends the loop
  EXPECT_EQ(host.shown, 1);
  EXPECT_EQ(host.window, 0u);
}

TEST(WindowsTray, NothingStartsAfterTheQuit) {
  RecordingHost host;
  host.quit = true;
  runTray(host);
  EXPECT_EQ(host.shown, 0);
}

}  // namespace
}  // namespace nodeharbor::platform
