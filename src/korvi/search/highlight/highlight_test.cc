/*
 * Checks the ordering and merging of term locations and the overlap test of fragments. The
 * ordering test takes its map from a real DocumentMatch, while the merge cases build their lists
 * by hand. Results are compared as start and end pairs of the entries that merging left in place.
 */
#include "korvi/search/highlight/highlight.h"

#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvi::search::highlight {
namespace {

using ::testing::ElementsAre;

struct Loc {
  std::uint64_t start, end;
  std::vector<std::uint64_t> ap = {};
};

// A term location map of one field, built the way a hit's Complete builds it.
class Locations {
 public:
  void Add(const std::string& term, Loc l) {
    hit_.FieldTermLocations.push_back({"f", term, Location{0, l.start, l.end, l.ap}});
  }
  // The reference points into hit_, and the ordered locations refer to that map in turn, so this
  // object has to outlive both.
  const TermLocationMap& Map() {
    hit_.Complete();
    return hit_.Locations["f"];
  }

 private:
  DocumentMatch hit_;
};

std::vector<std::pair<std::uint64_t, std::uint64_t>> Ranges(const TermLocations& ls) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& l : ls) {
    if (!l.Removed) out.emplace_back(l.Start, l.End);
  }
  return out;
}

TEST(OrderTermLocationsTest, ByArrayPositionsThenStart) {
  Locations locs;
  locs.Add("b", {7, 9, {1}});
  locs.Add("a", {5, 6});
  locs.Add("a", {1, 2, {1, 0}});
  locs.Add("c", {0, 1, {1}});
  locs.Add("b", {3, 4});
  const TermLocations ordered = OrderTermLocations(locs.Map());
  // Entries without array positions sort first (3, 5), then {1} (0, 7), then the longer {1, 0},
  // although its start of 1 is lower than 7.
  EXPECT_THAT(Ranges(ordered), ElementsAre(std::pair{3u, 4u}, std::pair{5u, 6u}, std::pair{0u, 1u},
                                           std::pair{7u, 9u}, std::pair{1u, 2u}));
  EXPECT_EQ(ordered[0].Term, "b");
  EXPECT_THAT(ordered[4].ArrayPositions, ElementsAre(1u, 0u));
}

TEST(MergeOverlappingTest, AgainstTheFirstEntryOnly) {
  struct Case {
    const char* name;
    std::vector<Loc> in;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> want;
  };
  const Case cases[] = {
      {"chain", {{0, 5}, {3, 8}, {10, 12}}, {{0, 8}, {10, 12}}},
      {"later entries are not compared with each other", {{0, 5}, {10, 15}, {12, 18}}, {{0, 5}, {10, 15}, {12, 18}}},
      {"a contained entry never shortens the reference", {{0, 10}, {2, 5}}, {{0, 10}}},
      {"other array positions do not overlap", {{0, 5}, {2, 6, {1}}}, {{0, 5}, {2, 6}}},
      {"empty", {}, {}},
  };
  for (const auto& c : cases) {
    TermLocations ls;
    // Iterating by reference matters: the entry's span views the case's own vector, which outlives
    // ls.
    for (const auto& l : c.in) ls.push_back(TermLocation{"t", l.ap, 0, l.start, l.end});
    MergeOverlapping(ls);
    EXPECT_EQ(Ranges(ls), c.want) << c.name;
  }
}

TEST(FragmentTest, Overlaps) {
  Fragment a{"", {}, 0, 10};
  struct Case {
    std::size_t start, end;
    bool overlaps;
  };
  // 10..20 begins exactly at the exclusive end of 0..10, so it does not overlap. Both directions
  // are tried because the relation has to be symmetric.
  for (const Case& c : {Case{5, 15, true}, Case{10, 20, false}, Case{0, 1, true}, Case{2, 3, true}}) {
    Fragment b{"", {7}, c.start, c.end};  // array positions are not looked at
    EXPECT_EQ(a.Overlaps(b), c.overlaps) << c.start;
    EXPECT_EQ(b.Overlaps(a), c.overlaps) << c.start;
  }

}

}  // namespace
}  // namespace korvi::search::highlight
