#include "http/web_files.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>

#include "http/router.h"
#include "settings/limits.h"
#include "version.h"

namespace nodeharbor {
namespace {

const web::File* find(std::string_view path) {
  for (const auto& f : web::files())
    if (f.path == path) return &f;
  return nullptr;
}

std::string text(std::string_view path) {
  const web::File* f = find(path);
  return f ? std::string(f->data) : std::string();
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size()))
    ++n;
  return n;
}

TEST(WebFiles, ProgramModuleCarriesTheConstants) {
  struct Constant {
    const char* name;
    int64_t value;
  };
  const Constant constants[] = {
      {"kStartPortMin", kStartPortMin},           {"kStartPortMax", kStartPortMax},
      {"kSubscribeHoursMin", kSubscribeHoursMin}, {"kSubscribeHoursMax", kSubscribeHoursMax},
      {"kHealthIntervalMin", kHealthIntervalMin}, {"kHealthIntervalMax", kHealthIntervalMax},
      {"kDefaultMaxNodes", kDefaultMaxNodes},     {"kMaxNodesMin", kMaxNodesMin},
      {"kMaxNodesLimit", kMaxNodesLimit},         {"kRemotePortMin", kRemotePortMin},
      {"kRemotePortMax", kRemotePortMax},         {"kDefaultRemotePort", kDefaultRemotePort},
      {"kNodeNameMaxLength", kNodeNameMaxLength},
  };
  const std::string module = text("/panel/program.js");
  ASSERT_FALSE(module.empty());
  EXPECT_NE(module.find("\nexport const version = '" + std::string(kVersion) + "';\n"), std::string::npos)
      << module;
  for (const auto& c : constants) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(module.find("\nexport const " + std::string(c.name) + " = " + std::to_string(c.value) + ";\n"),
              std::string::npos)
        << module;
  }
  // Nothing more than the table above: a new constant is checked here too.
  EXPECT_EQ(count(module, "export const k"), std::size(constants)) << module;
}

TEST(WebFiles, IndexCarriesTheVersionInEveryQuery) {
  const std::string page = text("/index.html");
  ASSERT_FALSE(page.empty());
  EXPECT_EQ(page.find("@NODEHARBOR_VERSION@"), std::string::npos);
  const size_t queries = count(page, "?v=");
  EXPECT_GT(queries, 0U);
  EXPECT_EQ(count(page, "?v=" + std::string(kVersion) + "\""), queries);
  EXPECT_NE(page.find("<span id=\"side-version\">" + std::string(kVersion) + "</span>"), std::string::npos);
  EXPECT_NE(page.find("<script type=\"module\" src=\"/panel/main.js?v="), std::string::npos);
}

// What a module exports by name: functions, classes, constants and lets.
std::set<std::string> exportsOf(const std::string& source) {
  static const std::regex declared(
      R"(\bexport\s+(?:async\s+)?(?:function|const|let|class)\s+([A-Za-z_$][\w$]*))");
  std::set<std::string> names;
  for (auto it = std::sregex_iterator(source.begin(), source.end(), declared); it != std::sregex_iterator();
       ++it)
    names.insert((*it)[1]);
  return names;
}

// Every import of every panel module names a module the program serves as
// JavaScript, and every name it takes is exported there: the browser would
// otherwise refuse the whole panel.
TEST(WebFiles, PanelModulesLinkAndServeAsJavaScript) {
  static const std::regex importLine(
      R"((^|\n)import\s+(?:\{([^}]*)\}|\*\s+as\s+\w+)\s+from\s+'\./([\w.]+)';)");
  std::set<std::string> reached;
  size_t modules = 0;
  for (const auto& f : web::files()) {
    const std::string path(f.path);
    if (path.rfind("/panel/", 0) != 0 || !path.ends_with(".js")) continue;
    ++modules;
    SCOPED_TRACE(path);
    const std::string source(f.data);
    size_t parsed = 0;
    for (auto it = std::sregex_iterator(source.begin(), source.end(), importLine);
         it != std::sregex_iterator(); ++it) {
      ++parsed;
      const std::string target = "/panel/" + (*it)[3].str();
      reached.insert(target);
      const web::File* dep = find(target);
      ASSERT_NE(dep, nullptr) << target;
      const std::set<std::string> names = exportsOf(std::string(dep->data));
      std::string list = (*it)[2];
      static const std::regex name(R"([A-Za-z_$][\w$]*)");
      for (auto n = std::sregex_iterator(list.begin(), list.end(), name); n != std::sregex_iterator(); ++n)
        EXPECT_TRUE(names.count(n->str())) << target << " exports no " << n->str();
    }
    // An import in another form would be skipped above.
    EXPECT_EQ(parsed, count("\n" + source, "\nimport "))
        << "an import not of the form import {..} from './x.js';";

    HttpRequest req;
    req.method = "GET";
    req.path = path;
    HttpResponse res;
    serveWebFiles(req, res);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Content-Type"), "text/javascript; charset=utf-8");
  }
  EXPECT_GT(modules, 1U);
  // main.js is the entry; every other module is imported by some module.
  EXPECT_EQ(reached.size() + 1, modules);
  EXPECT_FALSE(reached.count("/panel/main.js"));
}

}  // namespace
}  // namespace nodeharbor
