#include "app/cli.h"

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>

namespace nodeharbor {
namespace {

enum class Kind { Text, Int, Bool };

struct Flag {
  const char* name;
  Kind kind;
  const char* usage;
  std::function<void(Options&, const std::string&)> setText;
  std::function<void(Options&, int64_t)> setInt;
  std::function<void(Options&, bool)> setBool;
};

// Sorted by name: the listing prints them in this order.
std::vector<Flag> flagTable() {
  return {
      {"access-info",
       Kind::Bool,
       "显示安装时生成的管理地址和账号密码",
       {},
       {},
       [](Options& o, bool v) { o.accessInfo = v; }},
      {"after-update",
       Kind::Text,
       "内部更新恢复计划",
       [](Options& o, const std::string& v) {
         o.afterUpdate = v;
         o.afterUpdateSet = true;
       },
       {},
       {}},
      {"check", Kind::Bool, "检查本平台预置核心及配置", {}, {}, [](Options& o, bool v) { o.check = v; }},
      {"dir",
       Kind::Text,
       "运行目录，包含 bin 与 data",
       [](Options& o, const std::string& v) { o.dir = v; },
       {},
       {}},
      {"init",
       Kind::Bool,
       "初始化服务器：生成 HTTP 管理地址和账号密码",
       {},
       {},
       [](Options& o, bool v) { o.init = v; }},
      {"no-open", Kind::Bool, "启动时不打开浏览器", {}, {}, [](Options& o, bool v) { o.noOpen = v; }},
      {"panel", Kind::Int, "本机 Web 面板端口", {}, [](Options& o, int64_t v) { o.panel = v; }, {}},
      {"public-host",
       Kind::Text,
       "安装时展示的 IP 或域名；默认自动检测网卡 IP",
       [](Options& o, const std::string& v) { o.publicHost = v; },
       {},
       {}},
      {"ready", Kind::Bool, "检查本机后台是否就绪", {}, {}, [](Options& o, bool v) { o.ready = v; }},
      {"remote-port",
       Kind::Int,
       "初始化时的 HTTP 管理端口",
       {},
       [](Options& o, int64_t v) { o.remotePort = v; },
       {}},
      {"reset-password",
       Kind::Bool,
       "停止服务后重置管理密码",
       {},
       {},
       [](Options& o, bool v) { o.resetPassword = v; }},
      {"resume-update",
       Kind::Bool,
       "在线更新后恢复节点",
       {},
       {},
       [](Options& o, bool v) { o.resumeUpdate = v; }},
      {"update-helper",
       Kind::Text,
       "内部更新助手",
       [](Options& o, const std::string& v) { o.updateHelper = v; },
       {},
       {}},
      {"version", Kind::Bool, "显示版本", {}, {}, [](Options& o, bool v) { o.version = v; }},
  };
}

std::optional<bool> parseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Integers as Go's strconv.ParseInt(s, 0, 32) reads them: sign, then decimal,
// 0x/0o/0b prefixes or a leading 0 for octal, underscores only with a prefix.
// The values end up in int ports, so anything past the int range is refused
// rather than wrapped (4294972357 would otherwise serve on port 5061).
// Returns the error suffix ("parse error" / "value out of range") on failure.
std::optional<std::string> parseInt(const std::string& s, int64_t& out) {
  std::string t = s;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.erase(0, 1);
  }
  if (t.empty()) return "parse error";
  int base = 10;
  bool prefixed = false;
  if (t.size() >= 2 && t[0] == '0') {
    char p = static_cast<char>(t[1] | 0x20);
    if (p == 'x')
      base = 16, prefixed = true;
    else if (p == 'o')
      base = 8, prefixed = true;
    else if (p == 'b')
      base = 2, prefixed = true;
    else
      base = 8;
    if (prefixed) t.erase(0, 2);
  }
  std::string digits;
  for (size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '_') {
      if (!(prefixed || base == 8)) return "parse error";
      // Underscores only between digits (or right after the prefix).
      bool prevOk = (i == 0 && prefixed) || (i > 0 && t[i - 1] != '_');
      if (!prevOk || i + 1 == t.size()) return "parse error";
      continue;
    }
    digits += t[i];
  }
  if (digits.empty()) return "parse error";
  unsigned __int128 v = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return "parse error";
    if (d >= base) return "parse error";
    v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    if (v > (static_cast<unsigned __int128>(1) << 64)) v = static_cast<unsigned __int128>(1) << 64;
  }
  constexpr unsigned __int128 kMagnitude = static_cast<unsigned __int128>(1) << 31;
  const unsigned __int128 limit = neg ? kMagnitude : kMagnitude - 1;
  if (v > limit) return "value out of range";
  out = neg ? static_cast<int64_t>(-static_cast<__int128>(v)) : static_cast<int64_t>(v);
  return std::nullopt;
}

std::string defaultText(const Flag& f, const std::string& defaultDir) {
  switch (f.kind) {
    case Kind::Bool:
      return "";
    case Kind::Int:
      if (std::string(f.name) == "panel") return " (default 15060)";
      if (std::string(f.name) == "remote-port") return " (default 15061)";
      return "";
    case Kind::Text:
      if (std::string(f.name) == "dir" && !defaultDir.empty()) return " (default \"" + defaultDir + "\")";
      return "";
  }
  return "";
}

}  // namespace

std::string usageText(const std::string& program, const std::string& defaultDir) {
  std::string out = "Usage of " + program + ":\n";
  for (const auto& f : flagTable()) {
    std::string line = std::string("  -") + f.name;
    if (f.kind == Kind::Text) line += " string";
    if (f.kind == Kind::Int) line += " int";
    // One-letter flags without a type keep the usage on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f.usage;
    line += defaultText(f, defaultDir);
    out += line + "\n";
  }
  return out;
}

ParseResult parseCommandLine(const std::vector<std::string>& args, const std::string& program,
                             const std::string& defaultDir) {
  ParseResult r;
  r.options.dir = defaultDir;
  const auto table = flagTable();
  auto failWith = [&](const std::string& msg) {
    r.outcome = ParseOutcome::Error;
    r.message = msg + "\n" + usageText(program, defaultDir);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-flag argument ends the flags
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" terminates
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failWith("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* flag = nullptr;
    for (const auto& f : table)
      if (name == f.name) flag = &f;
    if (!flag) {
      if (name == "help" || name == "h") {
        r.outcome = ParseOutcome::Help;
        r.message = usageText(program, defaultDir);
        return r;
      }
      return failWith("flag provided but not defined: -" + name);
    }
    if (flag->kind == Kind::Bool) {
      if (!value) {
        flag->setBool(r.options, true);
        continue;
      }
      auto b = parseBool(*value);
      if (!b) return failWith("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
      flag->setBool(r.options, *b);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return failWith("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (flag->kind == Kind::Text) {
      flag->setText(r.options, *value);
    } else {
      int64_t v = 0;
      if (auto err = parseInt(*value, v))
        return failWith("invalid value \"" + *value + "\" for flag -" + name + ": " + *err);
      flag->setInt(r.options, v);
    }
  }
  return r;
}

}  // namespace nodeharbor
