/*
 * Changes a variable and restores it on destruction, removing it again if it was unset at the
 * start.
 */
#include "env.h"

#include <cstdlib>
#include <utility>

namespace nodeharbor::test {

namespace {

void setVariable(const std::string& name, const char* value) {
#if defined(_WIN32)
  // An empty value removes the variable there.
  ::_putenv_s(name.c_str(), value ? value : "");
#else
  if (value) {
    ::setenv(name.c_str(), value, 1);
  } else {
    ::unsetenv(name.c_str());
  }
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
  // Copied before the change, because setting the variable may invalidate the pointer getenv
  // returned.
  if (const char* old = ::getenv(name_.c_str())) old_ = old;
  setVariable(name_, value);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value)
    : ScopedEnv(std::move(name), value.c_str()) {}

ScopedEnv::~ScopedEnv() { setVariable(name_, old_ ? old_->c_str() : nullptr); }

}  // namespace nodeharbor::test
