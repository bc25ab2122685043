/*
 * Copies this process's environment without three GoogleTest sharding variables and appends the
 * caller's entries.
 */
#include "base/testing/child.h"

#include <unistd.h>

#include <string_view>

extern char** environ;

namespace vesko::testing {

std::vector<std::string> ChildTestEnvironment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("GTEST_SHARD_INDEX=") || entry.starts_with("GTEST_TOTAL_SHARDS=") ||
        entry.starts_with("GTEST_SHARD_STATUS_FILE=")) {
      continue;
    }
    out.emplace_back(entry);
  }
  // Entries are not merged by name: a variable that is also in the parent's environment appears
  // twice.
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

}  // namespace vesko::testing
