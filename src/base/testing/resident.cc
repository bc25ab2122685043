/*
 * Scans /proc/self/smaps for the mapping that begins at the given address and returns its Rss
 * figure in bytes.
 */
#include "base/testing/resident.h"

#include <cstdio>
#include <fstream>
#include <string>

namespace vesko::testing {

std::optional<std::uint64_t> ResidentBytes(const void* start) {
  std::ifstream in("/proc/self/smaps");
  char want[32];
  // The dash ends the start address, so a longer address with the same leading digits does not
  // match.
  std::snprintf(want, sizeof want, "%llx-",
                static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(start)));
  const std::string prefix(want);
  std::string line;
  bool in_entry = false;
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      in_entry = true;
    } else if (in_entry && line.rfind("Rss:", 0) == 0) {
      // The figure is in kB: 4 becomes 4096.
      return std::stoull(line.substr(4)) << 10;
    }
  }
  return std::nullopt;
}

}  // namespace vesko::testing
