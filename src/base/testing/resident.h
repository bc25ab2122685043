// How much of a mapping the process holds in memory, for tests of code that
// must let go of the pages of the files it maps.
#pragma once

#include <cstdint>
#include <optional>

namespace vesko::testing {

// The bytes of the mapping that starts at `start` that the process holds
// resident (the Rss line of its entry in /proc/self/smaps); none when no
// mapping starts there, which compares unequal to, and not greater than,
// any count.
std::optional<std::uint64_t> ResidentBytes(const void* start);

}  // namespace vesko::testing
