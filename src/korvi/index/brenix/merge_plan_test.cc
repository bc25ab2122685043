/*
 * Builds small in-memory segments and checks the merge planner's plans, budgets, scores and
 * built-in options against fixed expectations. A list of Spec values becomes a Fixture, which owns
 * the segments and a pointer list; PlanIds hands that list to Plan and turns the returned pointers
 * back into ids. Both the order of tasks and the order inside a task are compared, so a change in
 * sorting or tie-breaking fails here even when the groups hold the same segments. The built-in
 * option sets are shared between tests and are therefore copied before an edit.
 */
#include "korvi/index/brenix/merge_plan.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace brenix::mergeplan {
namespace {

struct FakeSegment final : Segment {
  std::uint64_t id = 0;
  std::int64_t full = 0;
  std::int64_t live = 0;
  std::int64_t file = 0;
  bool vector = false;

  std::int64_t FileSize() const override { return file; }
  std::int64_t FullSize() const override { return full; }
  bool HasVector() const override { return vector; }
  std::uint64_t Id() const override { return id; }
  std::int64_t LiveFileSize() const override {
    // The check on full also keeps the division below from dividing by zero.
    if (file == 0 || live == 0 || full == 0) return 0;
    // Multiplying before dividing matters in integer arithmetic: file 100, live 500 and full 1000
    // give 50, whereas live / full on its own would already be 0.
    return file * live / full;
  }
  std::int64_t LiveSize() const override { return live; }
};

// Cases fill this by position, so reordering the fields would silently change the meaning of rows
// such as {1, 1000, 0, 300, true}.
struct Spec {
  std::uint64_t id;
  std::int64_t live;
  std::int64_t full = 0;  // 0 = same as live
  std::int64_t file = 0;
  bool vector = false;
};

// n segments of `live` documents without deletions, ids first..first+n-1,
// listed in descending id order so that the planner has to sort them.
std::vector<Spec> Uniform(int n, std::int64_t live, std::uint64_t first = 1, std::int64_t file = 0) {
  std::vector<Spec> out;
  for (int i = n - 1; i >= 0; --i) out.push_back({first + static_cast<std::uint64_t>(i), live, live, file});
  return out;
}

std::vector<Spec> Concat(std::vector<Spec> a, const std::vector<Spec>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Both ends are included: Range(21, 25) yields five ids.
std::vector<std::uint64_t> Range(std::uint64_t from, std::uint64_t to) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = from; i <= to; ++i) out.push_back(i);
  return out;
}

using Tasks = std::vector<std::vector<std::uint64_t>>;

// Owns the segments and the pointer list offered to the planner. The list points into storage, so
// a copied Fixture would still refer to the segments of the one it was copied from; pass it by
// reference.
struct Fixture {
  // A deque keeps its elements in place when it grows at the end. With a vector, a later
  // emplace_back could move the segments and leave the pointers already in list dangling.
  std::deque<FakeSegment> storage;
  std::vector<const Segment*> list;

  explicit Fixture(const std::vector<Spec>& specs) {
    for (const Spec& s : specs) {
      FakeSegment& f = storage.emplace_back();
      f.id = s.id;
      f.live = s.live;
      f.full = s.full == 0 ? s.live : s.full;
      f.file = s.file;
      f.vector = s.vector;
      list.push_back(&f);
    }
  }
};

// Keeps two outcomes apart: nullopt means that there was no plan at all, an empty Tasks that a
// plan was made but holds no merges. Null options are passed through, so the planner picks its
// defaults.
std::optional<Tasks> PlanIds(const Fixture& fx, const MergePlanOptions* options) {
  auto plan = Plan(fx.list, options);
  EXPECT_TRUE(plan.has_value());
  // EXPECT_TRUE above records a failure but does not stop, so an error result must leave here
  // before it is dereferenced.
  if (!plan || !plan->has_value()) return std::nullopt;
  Tasks out;
  for (const MergeTask& t : (*plan)->Tasks) {
    auto& ids = out.emplace_back();
    for (const Segment* s : t.Segments) {
      // Tasks hand back the caller's own objects.
      EXPECT_NE(std::find(fx.list.begin(), fx.list.end(), s), fx.list.end());
      ids.push_back(s->Id());
    }
  }
  return out;
}

MergePlanOptions With(const MergePlanOptions& base, const std::function<void(MergePlanOptions&)>& edit) {
  MergePlanOptions o = base;
  edit(o);
  return o;
}

// A budget below the number of eligible segments forces merging. With 0 the planner goes on until
// no acceptable group is left, which exposes the eligibility and ordering rules without the tier
// arithmetic.
CalcBudgetFunc FixedBudget(int b) {
  return [b](std::int64_t, std::int64_t, const MergePlanOptions&) { return b; };
}

struct PlanCase {
  std::string name;
  std::vector<Spec> segments;
  std::optional<MergePlanOptions> options;  // none = pass null (defaults)
  std::optional<Tasks> want;                // none = no plan at all
};

TEST(MergePlanTest, PlanCases) {
  const MergePlanOptions& def = DefaultPlanOptions();
  const std::vector<PlanCase> cases = {
      {"no segments gives no plan", {}, std::nullopt, std::nullopt},
      {"one segment with deletions gives no plan", {{1, 10, 1000}}, std::nullopt, std::nullopt},
      {"two segments within budget give an empty plan", Uniform(2, 3000), std::nullopt, Tasks{}},
      {"25 segments of 1000: two tasks of ten in sorted order",
       Uniform(25, 1000),
       std::nullopt,
       Tasks{Range(1, 10), Range(11, 20)}},
      {"empty segments form one leading task even within budget",
       Concat(Uniform(2, 3000), {{7, 0, 10}, {5, 0, 3}}),
       std::nullopt,
       Tasks{{5, 7}}},
      {"empty task leads and does not count against the budget",
       Concat(Uniform(25, 1000), {{30, 0, 10}, {31, 0, 10}}),
       std::nullopt,
       Tasks{{30, 31}, Range(1, 10), Range(11, 20)}},
      {"a lone segment without deletions is never a task; one with deletions is",
       Concat(Uniform(3, 1000), {{4, 500, 1000}}),
       With(def, [](MergePlanOptions& o) {
         o.SegmentsPerMergeTask = 1;
         o.CalcBudget = FixedBudget(0);
       }),
       Tasks{{4}}},
      {"reclaiming deletions outscores merging full segments",
       Concat(Uniform(3, 1000), {{4, 1000, 4000}}),
       With(def, [](MergePlanOptions& o) {
         // Segment 4 alone scores 1000^0.05 * (1000/4000)^2, about 0.088. Pairing it with a full
         // segment gives 0.5 * 2000^0.05 * (2000/5000)^2, about 0.117, so the lone rewrite comes
         // first.
         o.SegmentsPerMergeTask = 2;
         o.CalcBudget = FixedBudget(3);
       }),
       Tasks{{4}, {1, 2}}},
      {"roster live size stays below MaxSegmentSize; half of it or more is never merged",
       Concat(Uniform(6, 1000), {{7, 2500}}),
       With(def, [](MergePlanOptions& o) { o.MaxSegmentSize = 5000; }),
       Tasks{{1, 2, 3, 4}}},
      {"segment at half the default MaxSegmentSize is never merged",
       {{1, 2'500'000}, {4, 2'499'999}, {2, 1000, 2000}, {3, 1000, 2000}},
       With(def, [](MergePlanOptions& o) { o.CalcBudget = FixedBudget(0); }),
       Tasks{{2, 3}}},
      {"rosters hold at most SegmentsPerMergeTask members",
       Uniform(7, 1000),
       With(def, [](MergePlanOptions& o) { o.SegmentsPerMergeTask = 3; }),
       Tasks{{1, 2, 3}, {4, 5, 6}}},
      {"vector segments are bounded by live file size, others are not",
       {{1, 1000, 0, 300, true},
        {2, 1000, 0, 300, true},
        {3, 1000, 0, 300, true},
        {4, 1000, 0, 300, true},
        {5, 1000, 0, 600, true},
        {6, 1000, 0, 5000, false}},
       With(def, [](MergePlanOptions& o) { o.MaxSegmentFileSize = 1000; }),
       Tasks{{1, 2, 3, 6}}},
      {"forced options merge everything in groups of ten",
       Uniform(25, 1000, 1, 10'000),
       ForcedMergePlanOptions(),
       Tasks{Range(1, 10), Range(11, 20), Range(21, 25)}},
      {"forced options leave a last lone segment without deletions",
       Uniform(21, 1000, 1, 10'000),
       ForcedMergePlanOptions(),
       Tasks{Range(1, 10), Range(11, 20)}},
      {"forced options prefer the group that drops deleted documents",
       Concat(Uniform(20, 1000, 1, 10'000), {{21, 500, 1000, 10'000}}),
       ForcedMergePlanOptions(),
       Tasks{Range(12, 21), Range(1, 10)}},
      {"custom score and budget functions replace the built-in ones",
       Uniform(25, 1000),
       With(def,
            [](MergePlanOptions& o) {
              // Each pair removes two segments and adds one merged segment, so the count runs 25,
              // 24, 23, 22, 21 and planning stops after four tasks.
              o.CalcBudget = FixedBudget(21);
              o.ScoreSegments = [](std::span<const Segment* const> s, const MergePlanOptions&) {
                // Lower scores win, so negating the id favours the group that starts at the
                // highest one. Segment 25 alone would score lowest, but a lone segment without
                // deletions is no task, which leaves {24, 25} as the first choice.
                return -static_cast<double>(s[0]->Id());
              };
            }),
       Tasks{{24, 25}, {22, 23}, {20, 21}, {18, 19}}},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.segments);
    // Copied before planning, because comparing the list with itself afterwards would prove
    // nothing.
    const std::vector<const Segment*> before = fx.list;
    const std::optional<Tasks> got = PlanIds(fx, c.options ? &*c.options : nullptr);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(fx.list, before) << "input must not be reordered";
  }
}

TEST(MergePlanTest, SortOrderIsLiveSizeDescendingThenId) {
  // Segment 2 leads by its 2000 live documents; the pairs of 500 and of 10 are ties settled by
  // ascending id. All five fit into one task, so that task shows the whole sort order.
  Fixture fx({{9, 10}, {3, 500}, {4, 500}, {1, 10}, {2, 2000, 2500}});
  MergePlanOptions o = DefaultPlanOptions();
  o.CalcBudget = FixedBudget(0);
  EXPECT_EQ(PlanIds(fx, &o), (Tasks{{2, 3, 4, 1, 9}}));
}

TEST(MergePlanTest, BudgetArgumentsFollowTheCurrency) {
  struct Case {
    std::string name;
    std::int64_t floor_file;
    std::int64_t want_total;
    std::int64_t want_first;
  };
  // Segments: live 1000 file 4000, live 500 file 100 (full 1000, so live file 50),
  // and an ineligible one (live 3000, file 20) that still sets the minimum file size.
  const std::vector<Spec> specs = {{1, 1000, 0, 4000}, {2, 500, 1000, 100}, {3, 3000, 0, 20}};
  // In documents the total is 1000 + 500, and the smallest live size is raised to the floor of
  // 2000. In bytes the total is 4000 + 50; the smallest file, 20, stands above a floor of 10 but
  // is raised to a floor of 1000.
  const std::vector<Case> cases = {
      {"documents", 0, 1500, 2000},
      {"bytes with a low floor", 10, 4050, 20},
      {"bytes with a high floor", 1000, 4050, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(specs);
    // No case expects -1, so a budget function that is never called fails the checks below.
    std::int64_t total = -1, first = -1;
    MergePlanOptions o = DefaultPlanOptions();
    // Half of this is 2500, which makes the segment with 3000 live documents ineligible and keeps
    // it out of both totals.
    o.MaxSegmentSize = 5000;
    o.FloorSegmentFileSize = c.floor_file;
    o.CalcBudget = [&](std::int64_t t, std::int64_t f, const MergePlanOptions&) {
      total = t;
      first = f;
      // Far above the number of segments, so nothing is merged and only the arguments are under
      // test.
      return 100;
    };
    EXPECT_EQ(PlanIds(fx, &o), Tasks{});
    EXPECT_EQ(total, c.want_total);
    EXPECT_EQ(first, c.want_first);
    EXPECT_EQ(o.BudgetCurrency(), c.floor_file > 0 ? 0 : 1);
  }
}

TEST(MergePlanTest, CalcBudget) {
  const MergePlanOptions& def = DefaultPlanOptions();
  auto opts = [&](int per_tier, double growth) {
    return With(def, [&](MergePlanOptions& o) {
      o.MaxSegmentsPerTier = per_tier;
      o.TierGrowth = growth;
    });
  };
  struct Case {
    std::string name;
    std::int64_t total;
    std::int64_t first;
    MergePlanOptions options;
    int want;
  };
  // The default case fills ten segments of 2000, leaving 5000 of 25000; that is a quarter of a
  // 20000 segment and rounds up to one, giving 11. With growth 1 the tiers stay at 2000, and 12.5
  // rounds up to 13.
  const std::vector<Case> cases = {
      {"defaults: one full tier plus a partial one", 25'000, 2'000, def, 11},
      {"zero total", 0, 2'000, def, 0},
      {"negative total", -5, 2'000, def, 0},
      {"first tier 0 behaves as 1", 25, 0, def, 12},
      {"first tier 1", 25, 1, def, 12},
      {"growth below 1 behaves as 1", 25'000, 2'000, opts(10, 0.5), 13},
      {"growth 1", 25'000, 2'000, opts(10, 1.0), 13},
      {"segments per tier 0 behaves as 1", 5, 2, opts(0, 1.0), 3},
      {"many identical tiers", 100, 2, opts(3, 1.0), 50},
      {"a million identical tiers", 1'000'000, 1, opts(1, 1.0), 1'000'000},
      {"growth too small to change the tier", 1'000'000, 1, opts(1, 1.5), 1'000'000},
      {"saturates at the int limit", INT64_MAX, 1, opts(1, 1.0), INT_MAX},
      {"huge growth does not overflow", INT64_MAX, 1, opts(1, 1e300), 2},
      {"forced options below the floor", 1'099'511'627'775, 1'099'511'627'776, ForcedMergePlanOptions(), 1},
      {"forced options with a tiny total", 1, 1'099'511'627'776, ForcedMergePlanOptions(), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CalcBudget(c.total, c.first, c.options), c.want);
  }
}

TEST(MergePlanTest, ScoreSegments) {
  struct Case {
    std::string name;
    std::vector<Spec> segments;
    double want;
  };
  // Sizes are raised to the floor of 2000 for the share of the largest segment, but not for the
  // power term: two segments of 1000 give 2000/4000 times 2000^0.05. The live share is squared
  // because ReclaimDeletesWeight is 2.
  const std::vector<Case> cases = {
      {"two equal full segments", Uniform(2, 1000), 0.5 * std::pow(2000.0, 0.05)},
      {"floor applies to the dominant segment", {{1, 6000}, {2, 1000}}, 6000.0 / 8000.0 * std::pow(7000.0, 0.05)},
      {"deletions lower the score", {{1, 1000, 4000}}, std::pow(1000.0, 0.05) * 0.25 * 0.25},
      {"no live documents scores zero", {{1, 0, 10}, {2, 0, 10}}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fx(c.segments);
    EXPECT_DOUBLE_EQ(ScoreSegments(fx.list, DefaultPlanOptions()), c.want);
  }
}

TEST(MergePlanTest, Validation) {
  struct Case {
    std::int64_t max_segment_size;
    bool ok;
  };
  // The first two values sit on either side of the limit, 2^31 - 1, which is itself still
  // accepted.
  for (const Case& c : std::vector<Case>{{2'147'483'647, true}, {2'147'483'648, false}, {5'000'000, true}}) {
    SCOPED_TRACE(c.max_segment_size);
    MergePlanOptions o = DefaultPlanOptions();
    o.MaxSegmentSize = c.max_segment_size;
    auto st = ValidateMergePlannerOptions(o);
    EXPECT_EQ(st.has_value(), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().text(), "MaxSegmentSize exceeds the size limit");
    }
  }
  EXPECT_TRUE(ValidateMergePlannerOptions(ForcedMergePlanOptions()).has_value());
}

TEST(MergePlanTest, BuiltInOptionSets) {
  const MergePlanOptions& d = DefaultPlanOptions();
  EXPECT_EQ(d.MaxSegmentsPerTier, 10);
  EXPECT_EQ(d.MaxSegmentSize, 5'000'000);
  EXPECT_EQ(d.MaxSegmentFileSize, 4'294'967'296);
  EXPECT_EQ(d.TierGrowth, 10.0);
  EXPECT_EQ(d.SegmentsPerMergeTask, 10);
  EXPECT_EQ(d.FloorSegmentSize, 2'000);
  EXPECT_EQ(d.FloorSegmentFileSize, 0);
  EXPECT_EQ(d.ReclaimDeletesWeight, 2.0);
  // Unset functions convert to false; the planner then uses its built-in budget and score.
  EXPECT_FALSE(d.CalcBudget || d.ScoreSegments || d.Logger);

  const MergePlanOptions& f = ForcedMergePlanOptions();
  EXPECT_EQ(f.MaxSegmentsPerTier, 1);
  EXPECT_EQ(f.MaxSegmentSize, 1'073'741'824);
  EXPECT_EQ(f.MaxSegmentFileSize, 1'099'511'627'776);
  EXPECT_EQ(f.TierGrowth, 1.0);
  EXPECT_EQ(f.SegmentsPerMergeTask, 10);
  // As large as MaxSegmentSize, so every eligible segment is scored as if it had the same size,
  // and deletions and total live size decide between groups of equal length.
  EXPECT_EQ(f.FloorSegmentSize, 1'073'741'824);
  // Being above 0, this also switches the forced budget from documents to bytes.
  EXPECT_EQ(f.FloorSegmentFileSize, 1'099'511'627'776);
  EXPECT_EQ(f.ReclaimDeletesWeight, 2.0);
  EXPECT_FALSE(f.CalcBudget || f.ScoreSegments || f.Logger);
}

}  // namespace
}  // namespace brenix::mergeplan
