// The test launcher keeps every child on the machine: the program's outside
// services point at loopback unless a test says otherwise.
#include "child.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "env.h"

namespace nodeharbor::test {
namespace {

const char* const kServices[] = {"NODEHARBOR_HEALTH_URLS", "NODEHARBOR_GITHUB_API",
                                 "NODEHARBOR_RELEASE_BASE"};

// The child's environment entries that name an outside service.
std::set<std::string> services(const std::vector<std::string>& env) {
  auto r = runProgram("/usr/bin/env", {}, std::chrono::seconds(10), env);
  EXPECT_EQ(r.exitCode, 0);
  std::set<std::string> out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);)
    for (const char* name : kServices)
      if (line.rfind(std::string(name) + "=", 0) == 0) out.insert(line);
  return out;
}

TEST(ChildEnvironment, OutsideServicesDefaultToLoopback) {
  std::vector<std::unique_ptr<ScopedEnv>> unset;
  for (const char* name : kServices) unset.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  const std::set<std::string> defaults = {
      "NODEHARBOR_GITHUB_API=http://127.0.0.1:1",
      "NODEHARBOR_HEALTH_URLS=http://127.0.0.1:1/generate_204",
      "NODEHARBOR_RELEASE_BASE=http://127.0.0.1:1",
  };
  EXPECT_EQ(services({}), defaults);

  // A value the test passes, or sets in its own environment, wins.
  EXPECT_EQ(services({"NODEHARBOR_GITHUB_API=http://127.0.0.1:8080"}),
            (std::set<std::string>{"NODEHARBOR_GITHUB_API=http://127.0.0.1:8080",
                                   "NODEHARBOR_HEALTH_URLS=http://127.0.0.1:1/generate_204",
                                   "NODEHARBOR_RELEASE_BASE=http://127.0.0.1:1"}));
  ScopedEnv inherited("NODEHARBOR_RELEASE_BASE", "http://127.0.0.1:9000");
  EXPECT_EQ(services({}), (std::set<std::string>{"NODEHARBOR_GITHUB_API=http://127.0.0.1:1",
                                                 "NODEHARBOR_HEALTH_URLS=http://127.0.0.1:1/generate_204",
                                                 "NODEHARBOR_RELEASE_BASE=http://127.0.0.1:9000"}));
}

}  // namespace
}  // namespace nodeharbor::test
