#pragma once
// An environment variable changed for a scope.
#include <optional>
#include <string>

namespace nodeharbor::test {

// Sets name to value (or unsets it, for a null value) until the end of the
// scope, then puts back what was there. Children started meanwhile, the
// cores among them, inherit the change.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value);
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nodeharbor::test
