/*
 * Chooses which segments to merge together, working only on sizes and writing nothing. Plan sorts
 * the segments by live size, sets aside those near the size limit and asks CalcBudget how many
 * segments a well-tiered index of that total size may have. While the eligible segments plus the
 * tasks planned exceed that budget, it builds a roster from each starting position, scores them,
 * and turns the best into a task. A lower score is better. Callers can replace both the budget and
 * the score function through the options.
 */
#include "korvi/index/brenix/merge_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace brenix::mergeplan {
namespace {

constexpr std::int64_t kMaxInt64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt64 = std::numeric_limits<std::int64_t>::min();

// Sizes come from outside; sums saturate instead of wrapping so that a huge
// or bogus size can never turn a sum negative and admit an oversized merge.
std::int64_t SatAdd(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  // Addition overflows only when both operands have the same sign, so the sign of b alone tells
  // which limit was passed.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMaxInt64 : kMinInt64;
  return r;
}

bool HasDeletions(const Segment* s) { return s->LiveSize() < s->FullSize(); }

// Larger live size first; equal live sizes by id ascending.
bool ByLiveSizeDescending(const Segment* a, const Segment* b) {
  const std::int64_t la = a->LiveSize();
  const std::int64_t lb = b->LiveSize();
  if (la != lb) return la > lb;
  return a->Id() < b->Id();
}

struct RosterCandidate {
  std::vector<const Segment*> segments;
  double score = 0;

  // Whether this candidate should replace `best`.
  bool BetterThan(const RosterCandidate& best) const {
    // This rule and the next mirror each other: a roster of several segments beats a lone segment
    // without deletions whatever the scores, in either order of comparison. Otherwise the lower
    // score wins, and a tie keeps the earlier roster.
    if (segments.size() > 1 && best.segments.size() == 1 && !HasDeletions(best.segments[0])) return true;
    if (segments.size() == 1 && !HasDeletions(segments[0]) && best.segments.size() > 1) return false;
    return score < best.score;
  }
};

// Removes the given segments (by identity) from the list, keeping order.
void RemoveSegments(std::vector<const Segment*>& list, std::span<const Segment* const> to_remove) {
  std::erase_if(list, [&](const Segment* s) {
    return std::find(to_remove.begin(), to_remove.end(), s) != to_remove.end();
  });
}

// Options that merge down as far as the size limits allow. With one segment per tier and a first
// tier of 1'099'511'627'776, any smaller nonzero total gives a budget of 1, so planning continues
// until one segment or task is left.
MergePlanOptions MakeForcedOptions() {
  MergePlanOptions o;
  o.MaxSegmentsPerTier = 1;
  o.MaxSegmentSize = 1'073'741'824;
  o.MaxSegmentFileSize = 1'099'511'627'776;
  o.TierGrowth = 1.0;
  o.SegmentsPerMergeTask = 10;
  o.FloorSegmentSize = 1'073'741'824;
  o.FloorSegmentFileSize = 1'099'511'627'776;
  o.ReclaimDeletesWeight = 2.0;
  return o;
}

std::optional<MergePlan> PlanImpl(std::span<const Segment* const> segments, const MergePlanOptions& o) {
  // Fewer than two segments give no plan at all, which differs from a plan whose task list is
  // empty.
  if (segments.size() < 2) return std::nullopt;

  std::vector<const Segment*> sorted(segments.begin(), segments.end());
  std::sort(sorted.begin(), sorted.end(), ByLiveSizeDescending);

  std::int64_t min_live = kMaxInt64;
  std::int64_t min_live_file = kMaxInt64;
  std::int64_t eligible_live = 0;
  std::int64_t eligible_live_file = 0;
  const std::int64_t half_size = o.MaxSegmentSize / 2;
  const std::int64_t half_file_size = o.MaxSegmentFileSize / 2;
  std::vector<const Segment*> eligible;
  eligible.reserve(sorted.size());
  for (const Segment* s : sorted) {
    const std::int64_t live = s->LiveSize();
    const std::int64_t live_file = s->LiveFileSize();
    min_live = std::min(min_live, live);
    min_live_file = std::min(min_live_file, live_file);
    // Two segments below half the limit always fit into one task together. The file size counts
    // only for segments with vectors. Segments left out here still took part in the minimums
    // above, which set the first tier.
    if (live < half_size && (!s->HasVector() || live_file < half_file_size)) {
      eligible.push_back(s);
      eligible_live = SatAdd(eligible_live, live);
      eligible_live_file = SatAdd(eligible_live_file, live_file);
    }
  }

  const auto& budget_fn = o.CalcBudget;
  std::int64_t budget;
  // A positive file-size floor switches the whole budget to file sizes; otherwise it is based on
  // live sizes. Total and first tier must come from the same measure.
  if (o.FloorSegmentFileSize > 0) {
    const std::int64_t first = o.RaiseToFloorSegmentFileSize(min_live_file);
    budget = budget_fn ? budget_fn(eligible_live_file, first, o) : CalcBudget(eligible_live_file, first, o);
  } else {
    const std::int64_t first = o.RaiseToFloorSegmentSize(min_live);
    budget = budget_fn ? budget_fn(eligible_live, first, o) : CalcBudget(eligible_live, first, o);
  }

  MergePlan plan;

  // Segments without live documents cost nothing to merge: one leading task
  // for all of them, outside the budget.
  MergeTask empties;
  for (const Segment* s : eligible) {
    if (s->LiveSize() <= 0) empties.Segments.push_back(s);
  }
  if (!empties.Segments.empty()) {
    RemoveSegments(eligible, empties.Segments);
    plan.Tasks.push_back(std::move(empties));
  }

  // Zero or less leaves every roster empty, so the loop below stops at its first round without a
  // task.
  const std::size_t per_task = o.SegmentsPerMergeTask > 0 ? static_cast<std::size_t>(o.SegmentsPerMergeTask) : 0;
  std::int64_t tasks_added = 0;
  RosterCandidate best;
  RosterCandidate candidate;
  // Each planned task counts as the one segment it will produce. With 12 eligible, a budget of 5
  // and a task of 10, 2 + 1 is within budget and planning ends. Every round removes at least one
  // segment, so the loop terminates.
  while (!eligible.empty() && static_cast<std::int64_t>(eligible.size()) + tasks_added > budget) {
    bool have_best = false;
    best.segments.clear();
    for (std::size_t start = 0; start < eligible.size(); ++start) {
      candidate.segments.clear();
      std::int64_t roster_live = 0;
      std::int64_t roster_file = 0;
      for (std::size_t i = start; i < eligible.size() && candidate.segments.size() < per_task; ++i) {
        const Segment* s = eligible[i];
        const std::int64_t live = SatAdd(roster_live, s->LiveSize());
        // Skips only this segment; smaller ones further on may still fit. With a limit of 100,
        // live sizes 45, 40, 30 and 10 give a roster of 45, 40 and 10. The running sums change
        // only after both checks pass.
        if (live >= o.MaxSegmentSize) continue;
        if (s->HasVector()) {
          const std::int64_t file = SatAdd(roster_file, s->LiveFileSize());
          if (file >= o.MaxSegmentFileSize) continue;
          roster_file = file;
        }
        roster_live = live;
        candidate.segments.push_back(s);
      }
      if (candidate.segments.empty()) continue;
      candidate.score = o.ScoreSegments ? o.ScoreSegments(candidate.segments, o)
                                        : ScoreSegments(candidate.segments, o);
      if (!have_best || candidate.BetterThan(best)) {
        // Swapping reuses the vectors' storage; the old best is cleared at the next start.
        std::swap(best, candidate);
        have_best = true;
      }
    }
    if (!have_best) break;

    // A lone segment without deletions gains nothing from a rewrite; it still
    // leaves the eligible list so that the loop moves on.
    if (best.segments.size() > 1 || HasDeletions(best.segments[0])) {
      plan.Tasks.push_back(MergeTask{best.segments});
      ++tasks_added;
    }
    RemoveSegments(eligible, best.segments);
  }
  return plan;
}

}  // namespace

const MergePlanOptions& DefaultPlanOptions() {
  static const MergePlanOptions options;
  return options;
}

const MergePlanOptions& ForcedMergePlanOptions() {
  static const MergePlanOptions options = MakeForcedOptions();
  return options;
}

vesko::Result<std::optional<MergePlan>> Plan(std::span<const Segment* const> segments,
                                             const MergePlanOptions* options) {
  return PlanImpl(segments, options ? *options : DefaultPlanOptions());
}

// Fills tiers of growing segment size until the total is used up, counting the segments. With
// total 100, first tier 10, 3 per tier and growth 2, the tiers take 30 and 60, and the remaining
// 10 needs one segment of size 40: budget 7. Unusable options are raised to 1, and a total of zero
// or less gives 0.
int CalcBudget(std::int64_t total_size, std::int64_t first_tier_size, const MergePlanOptions& options) {
  std::int64_t tier_size = first_tier_size > 0 ? first_tier_size : 1;
  const std::int64_t per_tier = options.MaxSegmentsPerTier > 0 ? options.MaxSegmentsPerTier : 1;
  const double growth = options.TierGrowth >= 1.0 ? options.TierGrowth : 1.0;
  constexpr std::int64_t kMaxBudget = std::numeric_limits<int>::max();

  std::int64_t budget = 0;
  std::int64_t total = total_size;
  while (total > 0 && budget < kMaxBudget) {
    const double n = static_cast<double>(total) / static_cast<double>(tier_size);
    if (n < static_cast<double>(per_tier)) {
      budget += static_cast<std::int64_t>(std::ceil(n));
      break;
    }
    std::int64_t tier_total;
    if (__builtin_mul_overflow(per_tier, tier_size, &tier_total)) tier_total = kMaxInt64;
    budget += per_tier;
    total -= std::min(total, tier_total);
    const double next = static_cast<double>(tier_size) * growth;
    const std::int64_t next_tier =
        next >= static_cast<double>(kMaxInt64) ? kMaxInt64 : static_cast<std::int64_t>(next);
    if (next_tier == tier_size && total >= tier_total) {
      // The tier no longer grows (growth 1, or too small to change the
      // truncated size): skip the identical tiers in one step instead of
      // looping once per tier, keeping one for the regular path.
      const std::int64_t skip = total / tier_total - 1;
      if (skip > 0) {
        // Dividing the remaining room instead of multiplying first keeps skip * per_tier from
        // overflowing.
        budget = skip >= (kMaxBudget - budget) / per_tier ? kMaxBudget : budget + skip * per_tier;
        total -= skip * tier_total;
      }
    }
    tier_size = next_tier;
  }
  return static_cast<int>(std::min(budget, kMaxBudget));
}

// Lower is better. Expects the largest segment first, as the planner's sorted rosters have it: ten
// equal segments get a balance of 0.1, a lone one gets 1. The small exponent mildly favours small
// merges, and deletions lower the score: with half the size live and a weight of 2, the last
// factor is 0.25. Sums that are not positive score 0.
double ScoreSegments(std::span<const Segment* const> segments, const MergePlanOptions& options) {
  if (segments.empty()) return 0;
  std::int64_t before = 0;
  std::int64_t after = 0;
  std::int64_t floored = 0;
  for (const Segment* s : segments) {
    before = SatAdd(before, s->FullSize());
    after = SatAdd(after, s->LiveSize());
    floored = SatAdd(floored, options.RaiseToFloorSegmentSize(s->LiveSize()));
  }
  if (before <= 0 || after <= 0 || floored <= 0) return 0;
  const double balance = static_cast<double>(options.RaiseToFloorSegmentSize(segments[0]->LiveSize())) /
                         static_cast<double>(floored);
  const double a = static_cast<double>(after);
  return balance * std::pow(a, 0.05) * std::pow(a / static_cast<double>(before), options.ReclaimDeletesWeight);
}

vesko::Status ValidateMergePlannerOptions(const MergePlanOptions& options) {
  // Checks this one field alone; Plan does not call this function, so callers must validate their
  // options themselves.
  if (options.MaxSegmentSize > std::numeric_limits<std::int32_t>::max()) {
    return vesko::Fail("MaxSegmentSize exceeds the size limit");
  }
  return vesko::Ok();
}

}  // namespace brenix::mergeplan
