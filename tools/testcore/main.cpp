// testcore: a small but real stand-in for the Xray and sing-box proxy cores,
// built with the project so that tests can run a core without the real ones.
//
// Dialect: taken from the executable's own file name. A name beginning with
// "sing-box" speaks sing-box ("run -c F", "check -c F", "version"); any other
// name speaks Xray ("run -config F", "run -test -config F", "version").
//
// Environment controls, so that every failure path can be tried with a real
// process:
//   TESTCORE_REJECT=1           reject every check and run: message on stderr,
//                               exit status 1 (any value but "" and "0")
//   TESTCORE_EXIT_AFTER_MS=N    run: exit with status 1 N ms after start
//   TESTCORE_LISTEN_DELAY_MS=N  run: open the inbound ports N ms after start
//                               (the statistics endpoint opens at once)
//   TESTCORE_VERSION=text       version reported by "version" (default
//                               25.8.3 for Xray, 1.12.0 for sing-box); an
//                               Xray from 26.1.31 on refuses TLS settings
//                               with "allowInsecure": true, and one before
//                               24.9.30 the transport name "raw", as Xray
//                               does
// A malformed number in these variables is a usage error (exit status 2).
//
// Exit statuses: 0 valid check / stopped by SIGTERM or SIGINT; 1 rejected
// (TESTCORE_REJECT), early exit, a port that cannot be opened, or a sing-box
// document that fails the check; 23 an Xray document that fails the check
// (as Xray itself); 2 bad command line or environment.
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "config.h"
#include "log.h"
#include "proxy.h"
#include "stats.h"

namespace nodeharbor::testcore {
namespace {

struct Env {
  bool reject = false;
  std::optional<long long> exitAfterMs;
  long long listenDelayMs = 0;
  std::string version;
};

Result<std::optional<long long>> envMillis(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::optional<long long>();
  std::string s(v);
  if (s.size() > 12 || s.find_first_not_of("0123456789") != std::string::npos)
    return fail(std::string("testcore: ") + name + " must be a whole number of milliseconds, got \"" + s +
                "\"");
  return std::optional<long long>(std::stoll(s));
}

Result<Env> readEnv(Dialect dialect) {
  Env env;
  const char* reject = std::getenv("TESTCORE_REJECT");
  env.reject = reject && *reject && std::string(reject) != "0";
  auto exitAfter = envMillis("TESTCORE_EXIT_AFTER_MS");
  if (!exitAfter) return fail(exitAfter.error());
  env.exitAfterMs = *exitAfter;
  auto delay = envMillis("TESTCORE_LISTEN_DELAY_MS");
  if (!delay) return fail(delay.error());
  env.listenDelayMs = delay->value_or(0);
  const char* version = std::getenv("TESTCORE_VERSION");
  env.version = version && *version ? version : (dialect == Dialect::Xray ? "25.8.3" : "1.12.0");
  return env;
}

enum class Action { Version, Check, Run };

struct Command {
  Action action = Action::Run;
  std::string config = "config.json";
};

// Value of "-name v", "-name=v", "--name v" or "--name=v" at args[i], if
// args[i] is one of the given names; advances i past a separate value.
Result<std::optional<std::string>> flagValue(const std::vector<std::string>& args, std::size_t& i,
                                             std::initializer_list<const char*> names) {
  const std::string& a = args[i];
  for (const char* n : names) {
    std::string name = n;
    for (const std::string& prefix : {std::string("-"), std::string("--")}) {
      std::string f = prefix + name;
      if (a == f) {
        if (i + 1 >= args.size()) return fail("flag needs an argument: " + a);
        return std::optional<std::string>(args[++i]);
      }
      if (a.rfind(f + "=", 0) == 0) return std::optional<std::string>(a.substr(f.size() + 1));
    }
  }
  return std::optional<std::string>();
}

Result<Command> parseXray(const std::vector<std::string>& args) {
  Command cmd;
  std::size_t i = 0;
  if (!args.empty() && args[0] == "version") {
    cmd.action = Action::Version;
    return cmd;
  }
  if (!args.empty() && args[0] == "run") i = 1;
  bool haveConfig = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-test" || a == "--test" || a == "-test=true" || a == "--test=true") {
      cmd.action = Action::Check;
      continue;
    }
    if (a == "-test=false" || a == "--test=false") continue;
    if (a == "-version" || a == "--version") {
      cmd.action = Action::Version;
      return cmd;
    }
    auto format = flagValue(args, i, {"format"});
    if (!format) return fail(format.error());
    if (*format) {
      if (**format != "json") return fail("testcore: only the json format is supported");
      continue;
    }
    auto config = flagValue(args, i, {"config", "c"});
    if (!config) return fail(config.error());
    if (*config) {
      if (haveConfig) return fail("testcore: only one configuration file is supported");
      haveConfig = true;
      cmd.config = **config;
      continue;
    }
    return fail("flag provided but not defined: " + a);
  }
  return cmd;
}

Result<Command> parseSingBox(const std::vector<std::string>& args) {
  Command cmd;
  std::optional<Action> action;
  bool haveConfig = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!action && (a == "run" || a == "check" || a == "version")) {
      action = a == "run" ? Action::Run : a == "check" ? Action::Check : Action::Version;
      continue;
    }
    if (a == "--disable-color") continue;
    auto dir = flagValue(args, i, {"D", "directory"});
    if (!dir) return fail(dir.error());
    if (*dir) {
      std::error_code ec;
      std::filesystem::current_path(**dir, ec);
      if (ec) return fail("set working directory: " + **dir);
      continue;
    }
    auto config = flagValue(args, i, {"c", "config"});
    if (!config) return fail(config.error());
    if (*config) {
      if (haveConfig) return fail("testcore: only one configuration file is supported");
      haveConfig = true;
      cmd.config = **config;
      continue;
    }
    return fail("unknown flag: " + a);
  }
  if (!action) return fail("testcore: missing command (run, check or version)");
  cmd.action = *action;
  return cmd;
}

std::string xrayBanner(const std::string& version) {
  return "Xray " + version +
         " (Xray, Penetrates Everything.) testcore (go1.24.6 linux/amd64)\n"
         "A unified platform for anti-censorship.\n";
}

void printVersion(Dialect dialect, const Env& env) {
  if (dialect == Dialect::Xray) {
    std::cout << xrayBanner(env.version);
  } else {
    std::cout << "sing-box version " << env.version
              << "\n\nEnvironment: go1.24.6 linux/amd64\nTags: testcore\nRevision: testcore\nCGO: disabled\n";
  }
  std::cout.flush();
}

// Prints why the document is refused and gives the exit status.
int refuseDocument(Dialect dialect, const std::string& message) {
  if (dialect == Dialect::Xray) {
    std::cerr << "Failed to start: main: failed to load config files: " << message << std::endl;
    return 23;
  }
  std::cerr << "FATAL[0000] " << message << std::endl;
  return 1;
}

int run(Dialect dialect, const Env& env, const CoreConfig& cfg, std::vector<std::string> cmdline) {
  Logger log(cfg.logLevel);
  Stats stats(cfg);
  boost::asio::io_context io;
  int exitCode = 0;
  auto stop = [&](int code) {
    exitCode = code;
    io.stop();
  };

  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  signals.async_wait([&](boost::system::error_code ec, int sig) {
    if (ec) return;
    log.info("stopping on signal " + std::to_string(sig));
    stop(0);
  });

  boost::asio::steady_timer exitTimer(io);
  if (env.exitAfterMs) {
    exitTimer.expires_after(std::chrono::milliseconds(*env.exitAfterMs));
    exitTimer.async_wait([&](boost::system::error_code ec) {
      if (ec) return;
      log.error("exiting as TESTCORE_EXIT_AFTER_MS asks");
      std::cerr << "testcore: exiting after " << *env.exitAfterMs << " ms (TESTCORE_EXIT_AFTER_MS)"
                << std::endl;
      stop(1);
    });
  }

  StatsServer statsServer(io, cfg, stats, log, std::move(cmdline));
  if (cfg.stats.enabled) {
    if (auto st = statsServer.open(); !st) {
      std::cerr << st.error().text() << std::endl;
      return 1;
    }
  }

  ProxyContext ctx{io, cfg, stats, log};
  ProxyServer proxy(ctx);
  auto openInbounds = [&]() -> bool {
    if (auto st = proxy.open(); !st) {
      log.error(st.error().text());
      std::cerr << st.error().text() << std::endl;
      stop(1);
      return false;
    }
    return true;
  };
  boost::asio::steady_timer listenTimer(io);
  if (env.listenDelayMs > 0) {
    log.info("opening inbounds in " + std::to_string(env.listenDelayMs) + " ms (TESTCORE_LISTEN_DELAY_MS)");
    listenTimer.expires_after(std::chrono::milliseconds(env.listenDelayMs));
    listenTimer.async_wait([&](boost::system::error_code ec) {
      if (!ec) openInbounds();
    });
  } else if (!openInbounds()) {
    return 1;
  }

  if (dialect == Dialect::Xray) {
    std::cout << xrayBanner(env.version) << std::flush;
    log.warning("core: Xray " + env.version + " started");
  } else {
    log.warning("sing-box started");
  }
  io.run();
  return exitCode;
}

int realMain(int argc, char** argv) {
  std::string self = argc > 0 ? argv[0] : "xray";
  std::string base =
      self.substr(self.find_last_of('/') == std::string::npos ? 0 : self.find_last_of('/') + 1);
  Dialect dialect = base.rfind("sing-box", 0) == 0 ? Dialect::SingBox : Dialect::Xray;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  auto env = readEnv(dialect);
  if (!env) {
    std::cerr << env.error().text() << std::endl;
    return 2;
  }
  auto cmd = dialect == Dialect::Xray ? parseXray(args) : parseSingBox(args);
  if (!cmd) {
    std::cerr << cmd.error().text() << std::endl;
    return 2;
  }
  if (cmd->action == Action::Version) {
    printVersion(dialect, *env);
    return 0;
  }
  if (env->reject) {
    std::cerr << "testcore: configuration " << cmd->config << " rejected because TESTCORE_REJECT is set"
              << std::endl;
    return 1;
  }
  if (dialect == Dialect::Xray && cmd->action == Action::Check) std::cout << xrayBanner(env->version);
  auto cfg = loadConfigFile(dialect, cmd->config, rulesForVersion(dialect, env->version));
  if (!cfg) return refuseDocument(dialect, cfg.error().text());
  if (cmd->action == Action::Check) {
    if (dialect == Dialect::Xray) std::cout << "Configuration OK." << std::endl;
    return 0;
  }
  std::vector<std::string> cmdline(argv, argv + argc);
  return run(dialect, *env, *cfg, std::move(cmdline));
}

}  // namespace
}  // namespace nodeharbor::testcore

int main(int argc, char** argv) {
#ifdef SIGPIPE
  // A client gone mid-write is an error to handle, not the end of the core.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  try {
    return nodeharbor::testcore::realMain(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "testcore: " << e.what() << std::endl;
    return 1;
  }
}
