// Test support for the compound searchers: a searcher over a fixed list of
// (id, score) postings that records how it is driven.
#ifndef KORVI_SEARCH_SEARCHER_DISJUNCTION_TEST_SUPPORT_H_
#define KORVI_SEARCH_SEARCHER_DISJUNCTION_TEST_SUPPORT_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "korvi/search/pool.h"
#include "korvi/search/search.h"
#include "korvi/testing/reference_index.h"

namespace korvi::search::searcher::testing {

struct ListStats {
  int closes = 0;
  bool moved_back = false;  // asked for a target behind its last hit
  double norm = -1;         // last SetQueryNorm
};

class ListSearcher : public Searcher {
 public:
  // `ids` ascending; every hit scores `score`.
  ListSearcher(std::vector<std::uint64_t> ids, double score = 1.0, double weight = 1.0,
               std::shared_ptr<ListStats> stats = std::make_shared<ListStats>())
      : ids_(std::move(ids)), score_(score), weight_(weight), stats_(std::move(stats)) {}

  vesko::Result<DocumentMatch*> Next(SearchContext& ctx) override {
    if (fail_at_ && pos_ < ids_.size() && ids_[pos_] == *fail_at_) return vesko::Fail("list searcher failed");
    if (pos_ >= ids_.size()) {
      pos_ = ids_.size() + 1;  // past the end
      return nullptr;
    }
    DocumentMatch* hit = ctx.DocumentMatchPool->Get();
    hit->IndexInternalID = korvi::IndexInternalID(ids_[pos_]);
    hit->Score = score_;
    last_ = ids_[pos_];
    ++pos_;
    return hit;
  }
  vesko::Result<DocumentMatch*> Advance(SearchContext& ctx, korvi::IndexInternalID id) override {
    if (last_ && id.Value() <= *last_) stats_->moved_back = true;
    if (pos_ > ids_.size()) stats_->moved_back = true;  // asked again after its end
    while (pos_ < ids_.size() && ids_[pos_] < id.Value()) ++pos_;
    return Next(ctx);
  }
  vesko::Status Close() override {
    ++stats_->closes;
    return close_error_.empty() ? vesko::Ok() : vesko::Fail(close_error_);
  }
  std::uint64_t Count() const override { return ids_.size(); }
  int DocumentMatchPoolSize() const override { return 1; }
  int Min() const override { return min_; }
  void SetQueryNorm(double norm) override { stats_->norm = norm; }
  std::size_t Size() const override { return sizeof(*this); }
  double Weight() const override { return weight_; }

  // Next/Advance fail instead of yielding this id.
  void FailAt(std::uint64_t id) { fail_at_ = id; }
  void CloseError(std::string text) { close_error_ = std::move(text); }
  // What Min reports (the list itself is not filtered by it).
  void SetMin(int min) { min_ = min; }

 private:
  std::vector<std::uint64_t> ids_;
  double score_;
  double weight_;
  std::shared_ptr<ListStats> stats_;
  std::size_t pos_ = 0;
  std::optional<std::uint64_t> last_;
  std::optional<std::uint64_t> fail_at_;
  std::string close_error_;
  int min_ = 0;
};

inline std::unique_ptr<Searcher> List(std::vector<std::uint64_t> ids, double score = 1.0) {
  return std::make_unique<ListSearcher>(std::move(ids), score);
}

// A snapshot of an empty index, for searchers that only need a reader to
// exist.
inline korvi::IndexReader& EmptyReader() {
  static korvi::testing::ReferenceIndex* index = new korvi::testing::ReferenceIndex();
  static korvi::IndexReader* reader = index->Reader().release();
  return *reader;
}

// A pool and search context for driving searchers by hand.
struct Drive {
  DocumentMatchPool pool{16, 0};
  SearchContext ctx;
  Drive() { ctx.DocumentMatchPool = &pool; }

  struct Hit {
    std::uint64_t id;
    double score;
  };
  // Every hit of `s` by Next; fails the test on an error via the result.
  vesko::Result<std::vector<Hit>> All(Searcher& s) {
    std::vector<Hit> rv;
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(DocumentMatch * d, s.Next(ctx));
      if (d == nullptr) return rv;
      rv.push_back({d->IndexInternalID.Value(), d->Score});
      pool.Put(d);
    }
  }
  vesko::Result<std::vector<std::uint64_t>> Ids(Searcher& s) {
    VESKO_ASSIGN_OR_RETURN(auto hits, All(s));
    std::vector<std::uint64_t> rv;
    for (const auto& h : hits) rv.push_back(h.id);
    return rv;
  }
};

}  // namespace korvi::search::searcher::testing

#endif  // KORVI_SEARCH_SEARCHER_DISJUNCTION_TEST_SUPPORT_H_
