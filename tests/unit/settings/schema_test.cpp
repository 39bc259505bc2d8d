// The record tables against the records themselves and the places that
// read them: defaults, the settings form module and the settings form.
#include "settings/schema.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <variant>

#include "http/web_files.h"

namespace nodeharbor {
namespace {

// Each row's default is what a fresh record holds.
template <class R, class P>
void expectDefaults(const Schema<R, P>& schema) {
  const R fresh{};
  for (const auto& f : schema.fields) {
    SCOPED_TRACE(std::string(schema.record) + "." + std::string(f.name));
    if (auto m = std::get_if<int64_t R::*>(&f.member)) {
      ASSERT_TRUE(std::holds_alternative<int64_t>(f.def));
      EXPECT_EQ(fresh.**m, std::get<int64_t>(f.def));
    } else if (auto b = std::get_if<bool R::*>(&f.member)) {
      ASSERT_TRUE(std::holds_alternative<bool>(f.def));
      EXPECT_EQ(fresh.**b, std::get<bool>(f.def));
    } else if (auto t = std::get_if<std::string R::*>(&f.member)) {
      const std::string_view want =
          std::holds_alternative<std::string_view>(f.def) ? std::get<std::string_view>(f.def) : "";
      EXPECT_EQ(fresh.**t, want);
    }
  }
}

TEST(RecordSchema, DefaultsAreTheFreshRecords) {
  expectDefaults(kNodeSchema);
  expectDefaults(kSubscriptionSchema);
  expectDefaults(kRemoteSchema);
  expectDefaults(kSettingsSchema);
}

TEST(RecordSchema, ChecksRunInTheirRankOrder) {
  const auto& [order, count] = kSettingsChecks;
  const char* want[] = {"startPort", "subscribeHours", "healthInterval", "defaultRoute",
                        "logLevel",  "pacBypass",      "maxNodes"};
  ASSERT_EQ(count, std::size(want));
  for (size_t k = 0; k < count; ++k) EXPECT_EQ(kSettingsFields[order[k]].name, want[k]) << k;
}

TEST(RecordSchema, RefusalsOfRangesAndChoices) {
  const Check& port = findField(kSettingsSchema, "startPort")->check;
  const Check& level = findField(kSettingsSchema, "logLevel")->check;
  struct Case {
    const char* name;
    std::optional<std::string_view> got, want;
  };
  const Case cases[] = {
      {"below", refusalOf(port, kStartPortMin - 1), "起始端口必须在 1024–65000"},
      {"low edge", refusalOf(port, kStartPortMin), std::nullopt},
      {"high edge", refusalOf(port, kStartPortMax), std::nullopt},
      {"above", refusalOf(port, kStartPortMax + 1), "起始端口必须在 1024–65000"},
      {"a level", refusalOf(level, "debug"), std::nullopt},
      {"not a level", refusalOf(level, "Debug"), "无效日志等级"},
      {"empty level", refusalOf(level, ""), "无效日志等级"},
      {"range row asked for a text", refusalOf(port, "x"), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

std::string read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The form module names every member a patch may set, in record order,
// with the kind and bounds of its row, and the page has an input for each.
TEST(RecordSchema, SettingsFormModuleFollowsTheTable) {
  const std::string module(web::settingsFormModule());
  const std::string page = read(std::string(NODEHARBOR_SOURCE_DIR) + "/web/index.html");
  const size_t form = page.find("id=\"settings-form\"");
  const size_t formEnd = page.find("</form>", form);
  ASSERT_NE(form, std::string::npos);
  const std::string formText = page.substr(form, formEnd - form);
  size_t last = 0, rows = 0;
  for (const auto& f : kSettingsFields) {
    const std::string name(f.name);
    SCOPED_TRACE(name);
    const size_t at = module.find("{ name: '" + name + "'");
    if (!f.patch) {
      EXPECT_EQ(at, std::string::npos);
      EXPECT_EQ(formText.find("name=\"" + name + "\""), std::string::npos);
      continue;
    }
    ++rows;
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last);
    last = at;
    const std::string line = module.substr(at, module.find('\n', at) - at);
    std::string want = "{ name: '" + name + "', kind: '";
    switch (f.kind()) {
      case SettingsField::Number:
        want += "number', min: " + std::to_string(f.check.min) + ", max: " + std::to_string(f.check.max);
        EXPECT_NE(formText.find("type=\"number\" name=\"" + name + "\""), std::string::npos);
        break;
      case SettingsField::Flag:
        want += "switch'";
        EXPECT_NE(formText.find("type=\"checkbox\" name=\"" + name + "\""), std::string::npos);
        break;
      default:
        want += "text'";
        EXPECT_NE(formText.find("name=\"" + name + "\""), std::string::npos);
        break;
    }
    EXPECT_EQ(line, want + " },");
  }
  EXPECT_EQ(rows, 15u);
  EXPECT_EQ(module.substr(module.size() - 3), "];\n");
}

// The panel serves the module beside the files of web/.
TEST(RecordSchema, FormModuleIsServed) {
  size_t found = 0;
  for (const auto& f : web::files())
    if (f.path == "/panel/schema.js") {
      ++found;
      EXPECT_EQ(f.data, web::settingsFormModule());
    }
  EXPECT_EQ(found, 1u);
}

}  // namespace
}  // namespace nodeharbor
