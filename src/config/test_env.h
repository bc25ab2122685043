// Test helper: an isolated process environment for loading tests.
#ifndef VESKO_CONFIG_TEST_ENV_H_
#define VESKO_CONFIG_TEST_ENV_H_

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

// Declared at global scope because it names the C library's own variable; inside the namespace it
// would declare a different one.
extern char** environ;

namespace vesko::config::testing {

// Saves the environment and the working directory, removes every variable
// that steers loading, points HOME, LOCALAPPDATA and the working directory
// into a fresh temporary directory; restores everything when destroyed.
class IsolatedEnv {
 public:
  IsolatedEnv() {
    // Copies the entries as text, since unsetenv and setenv below alter the array itself.
    for (char** e = environ; e && *e; ++e) saved_.emplace_back(*e);
    cwd_ = std::filesystem::current_path();
    // Walks the saved copy, not environ, because removing a variable while iterating over the live
    // array could skip entries.
    for (const auto& entry : saved_) {
      const std::string name = entry.substr(0, entry.find('='));
      if (name.starts_with("VESKO") || name.starts_with("MARVIK") || name == "LOCALAPPDATA" || name == "APPDATA" ||
          name == "XDG_CONFIG_HOME" || name == "NO_COLOR") {
        ::unsetenv(name.c_str());
      }
    }
    home_ = dir_.path() / "home";
    std::filesystem::create_directories(home_);
    std::filesystem::create_directories(dir_.path() / "work");
    Set("HOME", home_.string());
    // The directory has to exist before the process can move into it.
    std::filesystem::current_path(dir_.path() / "work");
  }
  // Leaves the temporary directory first; dir_ is destroyed only after this body has run.
  ~IsolatedEnv() {
    std::filesystem::current_path(cwd_);
    // Names are gathered before removal for the same reason as in the constructor. Clearing every
    // variable also drops those a test added.
    std::vector<std::string> names;
    for (char** e = environ; e && *e; ++e) {
      std::string entry(*e);
      names.push_back(entry.substr(0, entry.find('=')));
    }
    for (const auto& n : names) ::unsetenv(n.c_str());
    for (const auto& entry : saved_) {
      // Splits at the first equals sign, so "A=b=c" restores A with the value "b=c".
      const auto eq = entry.find('=');
      ::setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
  }
  // Overwrites an existing value. Nothing needs recording here, because the destructor rebuilds
  // the whole environment.
  void Set(const std::string& name, const std::string& value) { ::setenv(name.c_str(), value.c_str(), 1); }
  void Unset(const std::string& name) { ::unsetenv(name.c_str()); }

  const std::filesystem::path& root() const { return dir_.path(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path Write(std::string_view name, std::string_view data) const { return dir_.Write(name, data); }

 private:
  vesko::testing::TempDir dir_;
  std::filesystem::path home_;
  std::filesystem::path cwd_;
  std::vector<std::string> saved_;
};

}  // namespace vesko::config::testing

#endif  // VESKO_CONFIG_TEST_ENV_H_
