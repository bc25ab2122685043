#include "drux/common/stored.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drux::common {
namespace {

struct Seen {
  std::string field, value;
  std::uint8_t type;
  std::vector<std::uint64_t> aps;
  bool operator==(const Seen&) const = default;
};

std::string Meta(std::initializer_list<std::uint64_t> values) {
  std::string out;
  for (std::uint64_t v : values) vesko::AppendUvarint(out, v);
  return out;
}

// Every version's records read the same way: values in metadata order with
// their array positions, a visitor that stops ends the visit, and damaged
// metadata is an error rather than a read outside the block.
TEST(StoredValuesTest, VisitsValuesAndRefusesDamage) {
  const std::vector<std::string> fields = {"_id", "title", "body"};
  const std::string values = "hello world";
  struct Case {
    const char* name;
    std::string meta;
    std::size_t stop_after;  // values the visitor takes before saying stop
    std::vector<Seen> want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"two values", Meta({1, 't', 0, 5, 0, 2, 't', 6, 5, 2, 3, 300}), 9,
       {{"title", "hello", 't', {}}, {"body", "world", 't', {3, 300}}}, ""},
      {"stopped", Meta({1, 't', 0, 5, 0, 2, 't', 6, 5, 0}), 1, {{"title", "hello", 't', {}}}, ""},
      {"empty", "", 9, {}, ""},
      {"field beyond the names", Meta({3, 't', 0, 5, 0}), 9, {},
       "stored value of document 7 names field id 3 of 3"},
      {"value past the block", Meta({1, 't', 6, 6, 0}), 9, {},
       "stored value of document 7 lies outside its decompressed block"},
      {"too many array positions", Meta({1, 't', 0, 5, 9, 1}), 9, {},
       "stored value claims more array positions than its metadata holds"},
  };
  for (const Case& c : cases) {
    vesko::ByteReader r(c.meta);
    std::vector<std::uint64_t> aps;
    std::vector<Seen> got;
    auto st = VisitStoredValues(r, values, fields, aps, 7,
                                [&](std::string_view f, std::uint8_t t, std::string_view v,
                                    std::span<const std::uint64_t> a) {
                                  got.push_back({std::string(f), std::string(v), t, {a.begin(), a.end()}});
                                  return got.size() < c.stop_after;
                                });
    EXPECT_EQ(got, c.want) << c.name;
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
  // Metadata cut inside an entry.
  std::string cut = Meta({1, 't', 0});
  vesko::ByteReader r(cut);
  std::vector<std::uint64_t> aps;
  EXPECT_FALSE(VisitStoredValues(r, values, fields, aps, 0, [](auto...) { return true; }));
}

}  // namespace
}  // namespace drux::common
