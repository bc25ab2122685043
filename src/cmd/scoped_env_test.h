// Environment variables set for the life of an object, for tests that run
// the command tree in process.
#ifndef VESKO_CMD_SCOPED_ENV_TEST_H_
#define VESKO_CMD_SCOPED_ENV_TEST_H_

#include <stdlib.h>

#include <optional>
#include <string>

namespace vesko::cmd::testenv {

// Sets (or, with a null value, removes) a variable; restores it on exit.
class ScopedEnvVar {
 public:
  ScopedEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }
  ~ScopedEnvVar() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnvVar(const ScopedEnvVar&) = delete;
  ScopedEnvVar& operator=(const ScopedEnvVar&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vesko::cmd::testenv

#endif  // VESKO_CMD_SCOPED_ENV_TEST_H_
