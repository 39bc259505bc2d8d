// Dependencies between the folders of src/ point downwards: a file may include
// headers of its own folder and of the folders below it, never of a folder
// above. Keeping this mechanical stops a subsystem from quietly reaching back
// into the application object or into a sibling above it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nodeharbor {
namespace {

namespace fs = std::filesystem;

// The folders of src/, bottom to top. nodes/ only parses and keeps records,
// so it sits right above net/ and below the cores; ops/ holds the use cases
// that act on several subsystems (nodes, cores, the system proxy) and sits
// above all of them, below the http/ API that decodes its commands.
constexpr std::string_view kLayers[] = {"util",   "platform", "settings", "net",     "nodes",
                                        "cores",  "system",   "health",   "traffic", "update",
                                        "remote", "ops",      "http",     "app"};

std::optional<size_t> rankOf(std::string_view folder) {
  const auto* it = std::find(std::begin(kLayers), std::end(kLayers), folder);
  if (it == std::end(kLayers)) return std::nullopt;
  return static_cast<size_t>(it - std::begin(kLayers));
}

// The folder a source file belongs to, from its path relative to src/.
// Files directly in src/ (main.cpp) belong to the application.
std::string folderOf(std::string_view relPath) {
  const size_t slash = relPath.find('/');
  return slash == std::string_view::npos ? "app" : std::string(relPath.substr(0, slash));
}

// The header named by a quoted #include on this line; nullopt for any other
// line, angle-bracket includes (system and library headers) included.
std::optional<std::string> quotedInclude(std::string_view line) {
  auto skipBlanks = [&] {
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  };
  skipBlanks();
  if (line.empty() || line.front() != '#') return std::nullopt;
  line.remove_prefix(1);
  skipBlanks();
  constexpr std::string_view kInclude = "include";
  if (line.substr(0, kInclude.size()) != kInclude) return std::nullopt;
  line.remove_prefix(kInclude.size());
  skipBlanks();
  if (line.empty() || line.front() != '"') return std::nullopt;
  line.remove_prefix(1);
  const size_t end = line.find('"');
  if (end == std::string_view::npos || end == 0) return std::nullopt;
  return std::string(line.substr(0, end));
}

// The edge "folder->header" when this line of the file (path relative to src/)
// includes a header of a folder above the file's own; nullopt when the line is
// allowed or not checked. A header whose path does not start with a folder of
// src/ is relative to the including file or generated in the build
// directory: neither is checked.
std::optional<std::string> brokenEdge(std::string_view relPath, std::string_view line) {
  std::optional<std::string> header = quotedInclude(line);
  if (!header) return std::nullopt;
  std::string target = *header;
  if (target.find("..") != std::string::npos) {
    // Written relative to the including file: name it from src/ instead.
    target = (fs::path(relPath).parent_path() / target).lexically_normal().generic_string();
  }
  const std::string from = folderOf(relPath);
  const size_t slash = target.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::optional<size_t> to = rankOf(std::string_view(target).substr(0, slash));
  const std::optional<size_t> own = rankOf(from);
  if (!to || !own || *to <= *own) return std::nullopt;
  return from + "->" + target;
}

struct EdgeCase {
  const char* name;
  const char* file;
  const char* line;
  std::optional<std::string> edge;
};

TEST(IncludeDirection, DecidesEachIncludeLine) {
  const EdgeCase cases[] = {
      {"include of a folder above", "cores/core.cpp", R"(#include "app/app.h")", "cores->app/app.h"},
      {"own folder", "cores/core.cpp", R"(#include "cores/internal.h")", std::nullopt},
      {"folder below", "http/api.cpp", R"(#include "util/json.h")", std::nullopt},
      {"platform may include util", "platform/run.cpp", R"(#include "util/fs.h")", std::nullopt},
      {"util may not include platform", "util/fs.cpp", R"(#include "platform/platform.h")",
       "util->platform/platform.h"},
      {"settings below net", "settings/store.cpp", R"(#include "net/download.h")",
       "settings->net/download.h"},
      {"nested folder counts as its top folder", "platform/posix/job.cpp", R"(#include "cores/cores.h")",
       "platform->cores/cores.h"},
      {"comment after the include", "health/loop.cpp", R"(#include "http/http.h"  // the router)",
       "health->http/http.h"},
      {"blanks inside the directive", "traffic/traffic.cpp", "  #  include\t\"update/update.h\"",
       "traffic->update/update.h"},
      {"path climbing out of the folder", "cores/core.cpp", R"(#include "../app/app.h")", "cores->app/app.h"},
      {"angle include not checked", "cores/core.cpp", "#include <app/app.h>", std::nullopt},
      {"generated header not checked", "app/app.h", R"(#include "version.h")", std::nullopt},
      {"main.cpp counts as app", "main.cpp", R"(#include "app/entry.h")", std::nullopt},
      {"nodes below the cores", "nodes/import.h", R"(#include "cores/cores.h")", "nodes->cores/cores.h"},
      {"cores may include nodes", "cores/config.cpp", R"(#include "nodes/links.h")", std::nullopt},
      {"ops above the system proxy", "ops/node_ops.cpp", R"(#include "system/system.h")", std::nullopt},
      {"ops below http", "ops/sources.cpp", R"(#include "http/panel.h")", "ops->http/panel.h"},
      {"http may call ops", "http/api.cpp", R"(#include "ops/commands.h")", std::nullopt},
      {"commented-out include", "cores/core.cpp", R"(// #include "app/app.h")", std::nullopt},
      {"quoted text that is no include", "cores/core.cpp", R"(#define HEADER "app/app.h")", std::nullopt},
  };
  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(brokenEdge(c.file, c.line), c.edge);
  }
}

bool isSource(const fs::path& p) {
  const std::string ext = p.extension().string();
  return ext == ".h" || ext == ".cpp" || ext == ".inc";
}

TEST(IncludeDirection, SourcesIncludeOnlyDownwards) {
  const fs::path src = fs::path(NODEHARBOR_SOURCE_DIR) / "src";
  ASSERT_TRUE(fs::is_regular_file(src / "main.cpp")) << src;

  std::map<std::string, std::vector<std::string>> seen;  // edge -> "src/file:line"
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(src)) {
    if (!e.is_regular_file() || !isSource(e.path())) continue;
    const std::string rel = e.path().lexically_relative(src).generic_string();
    if (!rankOf(folderOf(rel))) {
      ADD_FAILURE() << "src/" << rel << ": folder " << folderOf(rel)
                    << " has no place in the layer list of this test";
      continue;
    }
    std::ifstream in(e.path());
    std::string line;
    for (int n = 1; std::getline(in, line); ++n) {
      if (std::optional<std::string> edge = brokenEdge(rel, line))
        seen[*edge].push_back("src/" + rel + ":" + std::to_string(n));
    }
  }

  for (const auto& [edge, places] : seen) {
    for (const std::string& place : places)
      ADD_FAILURE() << place << ": includes a folder above its own (" << edge << ")";
  }
}

}  // namespace
}  // namespace nodeharbor
