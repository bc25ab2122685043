/*
 * Checks the store against a std::map model by applying the same random operations to both. Each
 * round executes one batch through a single writer, then compares a fresh reader's full walk with
 * the model. Some readers are kept with a copy of the model and compared again after the last
 * round, which would expose a later batch changing shared nodes.
 */
#include "korvi/index/umbrana/store/lindel/lindel.h"

#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace korvi::umbrana::store::lindel {
namespace {

// Refuses every merge; the test queues only sets and deletes, so this never fails a batch.
class NoMerge final : public MergeOperator {
 public:
  std::optional<std::string> FullMerge(std::string_view, std::optional<std::string_view>,
                                       std::span<const std::string>) const override {
    return std::nullopt;
  }
  std::string Name() const override { return "none"; }
  std::optional<std::string> PartialMerge(std::string_view, std::string_view, std::string_view) const override {
    return std::nullopt;
  }
};

std::map<std::string, std::string> Contents(KVReader& r) {
  std::map<std::string, std::string> out;
  // Every key begins with the empty prefix, so this walks the whole version.
  auto it = r.PrefixIterator("");
  for (; it->Valid(); it->Next()) out.emplace(it->Key(), it->Value());
  (void)it->Close();
  return out;
}

// Random sets and deletes against an ordered map: every version reads back
// exactly, and every older snapshot still reads as it was taken.
TEST(LindelTest, VersionsMatchAnOrderedMapAndStayIntact) {
  auto s = Store::New(std::make_shared<NoMerge>(), {{"path", ""}});
  ASSERT_TRUE(s.has_value());
  auto w = (*s)->Writer();
  ASSERT_TRUE(w.has_value());
  // The fixed seed repeats the same operations on each run, while the store seeds its priorities
  // from random_device, so tree shapes can differ.
  std::mt19937 rng(7);
  std::map<std::string, std::string> model;
  std::vector<std::pair<std::unique_ptr<KVReader>, std::map<std::string, std::string>>> snapshots;
  for (int round = 0; round < 60; ++round) {
    auto b = (*w)->NewBatch();
    for (int i = 0; i < 40; ++i) {
      // With 200 possible keys and 40 operations a round, keys recur, so sets also overwrite and
      // deletes meet both present and absent keys.
      const std::string key = "k" + std::to_string(rng() % 200);
      if (rng() % 3 == 0) {
        b->Delete(key);
        model.erase(key);
      } else {
        const std::string value = std::to_string(round) + "." + std::to_string(i);
        b->Set(key, value);
        model[key] = value;
      }
    }
    ASSERT_TRUE((*w)->ExecuteBatch(*b).has_value());
    auto r = (*s)->Reader();
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(Contents(**r), model) << "round " << round;
    // Rounds 0, 10, 20, 30, 40 and 50 are kept, six snapshots in all.
    if (round % 10 == 0) snapshots.emplace_back(std::move(*r), model);
  }
  for (auto& [reader, want] : snapshots) {
    EXPECT_EQ(Contents(*reader), want);
    // Get searches from the root, a different path from the iterator walk compared above.
    for (const auto& [k, v] : want) EXPECT_EQ(*reader->Get(k), std::optional<std::string>(v));
    EXPECT_TRUE(reader->Close().has_value());
  }
}

}  // namespace
}  // namespace korvi::umbrana::store::lindel
