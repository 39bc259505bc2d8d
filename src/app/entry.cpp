#include "app/entry.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/cli.h"
#include "app/process_log.h"
#include "http/http.h"
#include "http/panel.h"
#include "platform/fs.h"
#include "platform/limits.h"
#include "remote/remote.h"
#include "system/system.h"
#include "util/crypto.h"

namespace nodeharbor {
namespace {

std::string panelURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

int printError(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return 1;
}

// The tray's view of the application: its window under mu, the quit and
// the event log.
class AppTray final : public platform::TrayHost {
 public:
  explicit AppTray(App& app) : app_(app) {}
  bool quitRequested() override { return app_.shutdown.closed(); }
  bool trayWindowChanged(std::uintptr_t window) override {
    StateLock l(app_.mu);
    app_.trayWindow = window;
    return window != 0 && app_.shutdown.closed();
  }
  void requestQuit() override { app_.requestQuit(); }
  std::string panelURL() override { return "http://127.0.0.1:" + std::to_string(app_.panelPort) + "/"; }
  void event(const std::string& text) override {
    StateLock l(app_.mu);
    app_.event(text);
  }

 private:
  App& app_;
};

void closeTrayWindow(App& app) REQUIRES(stateLock) { platform::closeTray(app.trayWindow); }

// Files a killed run can leave in data: half-written temporary files
// ("<name>.<random>.tmp", or "<name>.tmp" from earlier versions) and the
// health checks' core documents, which hold a node's credentials. Only the
// instance holding the panel port removes them, so that a second instance
// never takes away a file the first is writing.
void removeLeftovers(const std::string& dataDir) {
  auto endsWith = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  for (const auto& name : platform::listDir(dataDir)) {
    const bool probe = name.rfind("health-probe-", 0) == 0 && endsWith(name, ".json");
    if (probe || endsWith(name, ".tmp")) (void)platform::removeFile(joinPath(dataDir, name));
  }
}

// Undoes a start-up that stops half-way: the panel's listener is closed and,
// once cores may have started, every core is stopped and the job closed.
class StartupCleanup {
 public:
  StartupCleanup(App& app, ListenSocket& listener) : app_(app), listener_(listener) {}
  StartupCleanup(const StartupCleanup&) = delete;
  StartupCleanup& operator=(const StartupCleanup&) = delete;
  ~StartupCleanup() {
    if (done_) return;
    listener_.close();
    if (!coresMayRun_) return;
    StateMutex::assertHeld();  // destroyed inside startUp, under the start-up lock
    app_.cores.stopAll();
    platform::closeJob(std::move(app_.job));
  }
  void coresMayRun() { coresMayRun_ = true; }
  void done() { done_ = true; }

 private:
  App& app_;
  ListenSocket& listener_;
  bool coresMayRun_ = false;
  bool done_ = false;
};

// Loads the state, starts the cores and the remote listener and takes the
// system proxy back, under the state lock. An exit status when the program
// must stop here; nothing is left running then.
std::optional<int> startUp(App& app, const Options& opt, ListenSocket& listener, ProcessLog& log)
    REQUIRES(stateLock) {
  StartupCleanup cleanup(app, listener);
  auto failed = [&log](const Error& e) {
    log.log(e.message);
    return 1;
  };
  if (auto r = app.load(); !r) return failed(r.error());
  if (auto r = app.traffic.loadTraffic(); !r) return failed(r.error());
  if (!app.settings.cfg.resumeNodes && !opt.resumeUpdate) {
    for (auto& n : app.settings.cfg.nodes) n.enabled = false;
    if (auto r = app.save(); !r) return failed(r.error());
  }
  app.updater.readCoreVersions();
  app.createJob();
  cleanup.coresMayRun();
  if (auto r = app.reconcileAllEngines(); !r) {
    if (opt.afterUpdateSet) return 1;
    app.event("启动代理失败：" + r.error().message);
  }
  app.appUpdate = loadAppUpdate(app.host.dataDir());
  app.event("nodeharbor 已启动");
  app.systemProxy->syncProxy();

  std::unique_ptr<RemoteServer> remoteServer;
  if (auto r = app.remote.prepareRemote(app.cfg.remote, app.cfg.nodes); !r) {
    if (opt.afterUpdateSet) return 1;
    app.remote.error = r.error().message;
    app.event("远程访问未启动：" + r.error().message);
  } else {
    remoteServer = std::move(*r);
  }
  if (app.settings.cfg.systemProxyMode == "auto" || app.settings.cfg.systemProxyMode == "pac") {
    if (auto r = app.systemProxy->applySavedMode(); !r) app.event("系统代理未接管：" + r.error().message);
  }
  if (remoteServer) app.remote.startRemote(std::move(remoteServer));
  cleanup.done();
  return std::nullopt;
}

// The background part: serves the panel, runs the loops and the tray until a
// signal or a quit request, then shuts down in order. Every thread it starts
// is joined before it returns (the tray's only if it ends within a second;
// the process ends right after).
int runUntilQuit(App& app, HttpServer& panel, ListenSocket listener, platform::SignalWaiter& signals,
                 ProcessLog& log, bool openBrowser) {
  if (auto r = panel.serve(std::move(listener)); !r) log.log(r.error().message);
  std::vector<std::thread> tasks;
  tasks.emplace_back([&app] { app.maintenance(); });
  tasks.emplace_back([&app] { app.nodeOps.recoverMissingCores(); });
  tasks.emplace_back([&app] { app.traffic.trafficLoop(); });
  tasks.emplace_back([&app] { app.health.healthLoop(); });
  AppTray trayHost(app);
  std::thread tray([&app, &trayHost] {
    platform::runTray(trayHost);
    app.trayDone.close();
  });

  if (openBrowser) platform::openBrowser(panelURL(app.panelPort));

  // Wait for a signal or a quit request; either wakes the other.
  std::thread quitWatcher([&] {
    app.shutdown.wait();
    signals.wake();
  });
  signals.wait();

  // Shutdown, in order.
  app.requestQuit();
  quitWatcher.join();
  panel.shutdown(std::chrono::seconds(3));
  {
    StateLock l(app.mu);
    app.remote.closeRemote();
    app.traffic.finalTrafficSample();
    closeTrayWindow(app);
    app.systemProxy->restoreProxy();
    app.cores.stopAll();
    app.event("后台已退出");
  }
  app.health.done().wait();
  app.trayDone.waitFor(std::chrono::seconds(1));
  platform::closeJob(std::move(app.job));
  log.close();
  for (auto& t : tasks) t.join();
  app.appUpdater.join();
  if (app.trayDone.closed()) {
    tray.join();
  } else {
    tray.detach();
  }
  return 0;
}

// The normal run: start-up, wait, shutdown. Returns the exit status.
int runNormal(const Options& opt, const std::string& root) {
  const int port = static_cast<int>(opt.panel);
  // Signals are taken over before any thread starts, so that every thread
  // inherits the blocked mask and only the waiter sees them.
  auto waiter = platform::SignalWaiter::create();
  if (!waiter) return printError(waiter.error().message);

  // A flood of connections must not leave the data files without descriptors.
  platform::raiseOpenFileLimit();
  platform::tuneAllocator();

  ProcessLog log;
  if (auto r = log.open(joinPath(joinPath(root, "data"), "nodeharbor.log")); !r)
    return printError(r.error().message);

  auto listener = ListenSocket::listen("127.0.0.1", port);
  if (!listener) {
    if (!opt.noOpen) platform::openBrowser(panelURL(port));
    if (opt.afterUpdateSet) return 1;
    log.log("panel already occupied: " + listener.error().message);
    return 0;
  }

  removeLeftovers(joinPath(root, "data"));

  App app(root, port, &log);
  app.token = newID() + newID();
  // Start-up runs under the state lock, released once the background tasks
  // are about to start.
  StateLock startup(app.mu);
  if (auto code = startUp(app, opt, *listener, log)) return *code;

  HttpServerOptions serverOptions;
  serverOptions.readHeaderTimeout = std::chrono::seconds(5);
  serverOptions.idleTimeout = std::chrono::seconds(60);
  serverOptions.headers = panelAnswerHeaders();
  serverOptions.errorLog = [&log](const std::string& m) { log.log(m); };
  HttpServer panel(panelService(app.panelServices(), false), serverOptions);

  const bool openBrowser = !opt.noOpen && app.settings.cfg.openBrowser;
  // Reading the settings and starting the cores freed far more than is kept.
  platform::releaseFreeMemory();
  startup.unlock();

  return runUntilQuit(app, panel, std::move(*listener), **waiter, log, openBrowser);
}

}  // namespace

int runEntry(int argc, char** argv) {
  platform::useParentConsole();
  std::vector<std::string> args = platform::programArguments(argc, argv);
  const std::string program = args.empty() ? std::string("nodeharbor") : args.front();
  if (!args.empty()) args.erase(args.begin());
  auto exeDir = platform::executableDir();
  const std::string defaultDir = exeDir ? *exeDir : std::string(".");
  ParseResult parsed = parseCommandLine(args, program, defaultDir);
  if (parsed.outcome != ParseOutcome::Run) {
    std::fputs(parsed.message.c_str(), stderr);
    return parsed.outcome == ParseOutcome::Help ? 0 : 2;
  }
  const Options& opt = parsed.options;

  if (!opt.updateHelper.empty()) {
    if (auto r = runUpdateHelper(opt.updateHelper); !r) return printError(r.error().message);
    return 0;
  }
  if (opt.version) {
    std::puts(kVersion);
    return 0;
  }
  const Print toStdout = [](std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  };
  if (opt.ready) {
    if (auto r = checkReady(static_cast<int>(opt.panel), toStdout); !r) return printError(r.error().message);
    return 0;
  }

  std::error_code ec;
  std::string root =
      std::filesystem::absolute(opt.dir.empty() ? "." : opt.dir, ec).lexically_normal().string();
  if (ec) return printError(ec.message());
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  if (auto r = makeDirs(joinPath(root, "data")); !r) return printError(r.error().message);

  if (opt.init || opt.resetPassword || opt.accessInfo || opt.check) {
    Status r;
    if (opt.accessInfo) {
      r = printAccessInfo(root, toStdout);
    } else if (opt.check) {
      platform::Launcher launcher;
      r = checkInstallation(root, launcher, toStdout);
    } else {
      r = initializeServer(root, static_cast<int>(opt.panel), opt.publicHost, opt.remotePort,
                           opt.resetPassword, toStdout);
    }
    if (!r) return printError(r.error().message);
    return 0;
  }
  return runNormal(opt, root);
}

}  // namespace nodeharbor
