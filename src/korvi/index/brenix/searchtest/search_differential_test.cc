// Searches over the segmented index, written as real segments of the default
// format in several batches with replacements and deletions, must find the
// same documents with the same scores as over the plain reference index.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "korvi/analysis/analysis.h"
#include "korvi/document/document.h"
#include "korvi/index/brenix/brenix.h"
#include "korvi/index/brenix/dru/dru_plugin.h"
#include "korvi/index/brenix/plugin.h"
#include "korvi/index/brenix/snapshot.h"
#include "korvi/search/collector/topn.h"
#include "korvi/search/pool.h"
#include "korvi/search/search.h"
#include "korvi/search/searcher/boolean_searcher.h"
#include "korvi/search/searcher/conjunction_searcher.h"
#include "korvi/search/searcher/disjunction_searcher.h"
#include "korvi/search/searcher/expansion_searcher.h"
#include "korvi/search/searcher/numeric_range_searcher.h"
#include "korvi/search/searcher/phrase_searcher.h"
#include "korvi/search/searcher/term_searcher.h"
#include "korvi/search/sort/sort.h"
#include "korvi/testing/reference_index.h"
#include "korvi_index_api/analysis_queue.h"
#include "korvi_index_api/batch.h"

namespace brenix {
namespace {

namespace s = korvi::search::searcher;
using korvi::search::Searcher;
using SearcherResult = vesko::Result<std::unique_ptr<Searcher>>;

// Splits on single spaces with positions from 1 and byte offsets, the way
// the reference index places the tokens of AddText.
class SpaceAnalyzer final : public korvi::analysis::Analyzer {
 public:
  korvi::analysis::TokenStream Analyze(std::string_view input) const override {
    korvi::analysis::TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 0;
    while (start <= input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      if (end > start) {
        korvi::analysis::Token t;
        t.Start = static_cast<std::int64_t>(start);
        t.End = static_cast<std::int64_t>(end);
        t.Term = std::string(input.substr(start, end - start));
        t.Position = ++pos;
        out.push_back(std::move(t));
      }
      start = end + 1;
    }
    return out;
  }
};

const std::vector<std::string> kVocab = {"apple", "pear",  "apples", "plum", "apply", "peach", "pea",
                                         "ample", "maple", "plume",  "kiwi", "lime",  "applet"};

constexpr std::uint32_t kTextOptions = korvi::FieldIndexingOptions::kIndexField |
                                       korvi::FieldIndexingOptions::kIncludeTermVectors;

struct Indexes {
  korvi::AnalysisQueue queue{2};
  std::unique_ptr<Brenix> engine;
  std::unique_ptr<korvi::IndexReader> brenix;
  korvi::testing::ReferenceIndex ref_index;
  std::unique_ptr<korvi::IndexReader> ref;
};

// A fresh, opened in-memory engine of the default segment format; null
// after reporting a failure.
std::unique_ptr<Brenix> NewMemoryEngine(korvi::AnalysisQueue* queue) {
  ResetSegmentPluginsForTesting();
  dru::RegisterSegmentPlugins();
  auto engine = Brenix::New("", {{"path", ""}}, queue);
  if (!engine) {
    ADD_FAILURE() << engine.error().text();
    return nullptr;
  }
  auto opened = (*engine)->Open();
  EXPECT_TRUE(opened) << opened.error().text();
  return std::move(*engine);
}

// The engine's reader; null after reporting a failure.
std::unique_ptr<korvi::IndexReader> ReaderOf(Brenix& engine) {
  auto reader = engine.Reader();
  if (!reader) {
    ADD_FAILURE() << reader.error().text();
    return nullptr;
  }
  return std::move(*reader);
}

// Four batches, each a new segment: new documents, replacements of earlier
// ones and deletions of earlier ones; the body's words come from `vocab`.
std::unique_ptr<Indexes> Build(unsigned seed, const std::vector<std::string>& vocab = kVocab) {
  std::mt19937 rng(seed);
  auto out = std::make_unique<Indexes>();
  out->engine = NewMemoryEngine(&out->queue);
  if (!out->engine) return out;
  auto analyzer = std::make_shared<SpaceAnalyzer>();

  std::vector<std::string> live;
  int next_id = 0;
  auto word = [&] {
    // Skewed: low entries are much more frequent.
    const std::size_t a = rng() % vocab.size(), b = rng() % vocab.size();
    return vocab[std::min(a, b)];
  };
  for (int batch_no = 0; batch_no < 4; ++batch_no) {
    korvi::Batch batch;
    std::set<std::string> touched;
    auto add = [&](const std::string& id) {
      std::string text;
      const int words = 1 + static_cast<int>(rng() % 8);
      for (int w = 0; w < words; ++w) text += (w ? " " : "") + word();
      // Few distinct values, so that every one stays held by a live document:
      // segment dictionaries keep the terms of deleted documents until a
      // merge, and a range over such a term scores differently (the term
      // still joins the query's norm) from an index that never had it.
      const double number = static_cast<double>(rng() % 10) - 2.5;

      auto doc = std::make_shared<korvi::document::Document>(id);
      doc->AddField(std::make_unique<korvi::document::TextField>("body", std::vector<std::uint64_t>{}, text,
                                                                 kTextOptions, analyzer));
      doc->AddField(std::make_unique<korvi::document::NumericField>(
          "n", std::vector<std::uint64_t>{}, korvi::FieldIndexingOptions::kIndexField, number));
      batch.Update(doc);

      auto b = out->ref_index.AddDocument(id);
      b.AddText("body", text);
      korvi::document::NumericField numeric("n", {}, korvi::FieldIndexingOptions::kIndexField, number);
      numeric.Analyze();
      for (const auto& tf : *numeric.AnalyzedTokenFrequencies()) {
        b.AddTermFreq("n", tf.Term, static_cast<std::uint64_t>(tf.Frequency()));
      }
      b.SetFieldLength("n", static_cast<std::uint64_t>(numeric.AnalyzedLength()));
    };
    const int fresh = 15 + static_cast<int>(rng() % 20);
    for (int i = 0; i < fresh; ++i) {
      const std::string id = fmt::format("d{}", next_id++);
      add(id);
      touched.insert(id);
    }
    if (batch_no > 0) {
      std::vector<std::string> keep;
      for (const auto& id : live) {
        const unsigned r = rng() % 8;
        if (r == 0) {  // deleted
          batch.Delete(id);
          out->ref_index.Delete(id);
          continue;
        }
        if (r == 1) {  // replaced by new content
          out->ref_index.Delete(id);
          add(id);
        }
        keep.push_back(id);
      }
      live = std::move(keep);
    }
    live.insert(live.end(), touched.begin(), touched.end());
    auto done = out->engine->Batch(batch);
    EXPECT_TRUE(done) << done.error().text();
  }
  out->brenix = ReaderOf(*out->engine);
  if (out->brenix) out->ref = out->ref_index.Reader();
  return out;
}

// Runs the searcher `make` builds over `reader` to its end, handing each
// hit and its external id to `fn`, and checks that hits come in ascending
// internal-id order.
void EachHit(korvi::IndexReader& reader, const std::function<SearcherResult(korvi::IndexReader&)>& make,
             const std::function<void(const std::string&, const korvi::search::DocumentMatch&)>& fn) {
  auto searcher = make(reader);
  EXPECT_TRUE(searcher) << searcher.error().text();
  if (!searcher) return;
  korvi::search::DocumentMatchPool pool((*searcher)->DocumentMatchPoolSize() + 4, 0);
  korvi::search::SearchContext ctx;
  ctx.DocumentMatchPool = &pool;
  ctx.IndexReader = &reader;
  korvi::IndexInternalID last;
  for (;;) {
    auto hit = (*searcher)->Next(ctx);
    EXPECT_TRUE(hit) << hit.error().text();
    if (!hit || *hit == nullptr) break;
    if (!last.empty()) {
      EXPECT_LT(last, (*hit)->IndexInternalID);
    }
    last = (*hit)->IndexInternalID;
    auto id = reader.ExternalID((*hit)->IndexInternalID);
    EXPECT_TRUE(id) << id.error().text();
    if (id) fn(*id, **hit);
    pool.Put(*hit);
  }
  auto closed = (*searcher)->Close();
  EXPECT_TRUE(closed) << closed.error().text();
}

// External id -> score of every hit.
std::map<std::string, double> Hits(korvi::IndexReader& reader,
                                   const std::function<SearcherResult(korvi::IndexReader&)>& make) {
  std::map<std::string, double> out;
  EachHit(reader, make, [&](const std::string& id, const korvi::search::DocumentMatch& hit) {
    EXPECT_TRUE(out.emplace(id, hit.Score).second) << "hit twice: " << id;
  });
  return out;
}

SearcherResult Term(korvi::IndexReader& r, std::string_view term, std::string_view field = "body") {
  auto t = s::NewTermSearcher(nullptr, r, term, field, 1.0, {});
  if (!t) return std::unexpected(t.error());
  return std::unique_ptr<Searcher>(std::move(*t));
}

vesko::Result<std::vector<std::unique_ptr<Searcher>>> Terms(korvi::IndexReader& r,
                                                            const std::vector<std::string>& terms) {
  std::vector<std::unique_ptr<Searcher>> out;
  for (const auto& t : terms) {
    VESKO_ASSIGN_OR_RETURN(auto one, Term(r, t));
    out.push_back(std::move(one));
  }
  return out;
}

SearcherResult Or(korvi::IndexReader& r, const std::vector<std::string>& terms, double min) {
  VESKO_ASSIGN_OR_RETURN(auto parts, Terms(r, terms));
  return s::NewDisjunctionSearcher(nullptr, r, std::move(parts), min, {});
}

SearcherResult And(korvi::IndexReader& r, const std::vector<std::string>& terms) {
  VESKO_ASSIGN_OR_RETURN(auto parts, Terms(r, terms));
  return s::NewConjunctionSearcher(nullptr, r, std::move(parts), {});
}

struct Case {
  std::string name;
  std::function<SearcherResult(korvi::IndexReader&)> make;
};

std::vector<Case> Cases() {
  using R = korvi::IndexReader;
  std::vector<Case> cases = {
      {"term", [](R& r) { return Term(r, "apple"); }},
      {"rare term", [](R& r) { return Term(r, "applet"); }},
      {"absent term", [](R& r) { return Term(r, "banana"); }},
      {"and", [](R& r) { return And(r, {"apple", "pear"}); }},
      {"and of three", [](R& r) { return And(r, {"apple", "pear", "plum"}); }},
      {"phrase", [](R& r) -> SearcherResult {
         const std::vector<std::string> terms = {"apple", "pear"};
         VESKO_ASSIGN_OR_RETURN(auto p, s::NewPhraseSearcher(nullptr, r, terms, 0, false, "body", 1.0, {}));
         return std::unique_ptr<Searcher>(std::move(p));
       }},
      {"phrase of three", [](R& r) -> SearcherResult {
         const std::vector<std::string> terms = {"pear", "apple", "pear"};
         VESKO_ASSIGN_OR_RETURN(auto p, s::NewPhraseSearcher(nullptr, r, terms, 0, false, "body", 1.0, {}));
         return std::unique_ptr<Searcher>(std::move(p));
       }},
      {"boolean", [](R& r) -> SearcherResult {
         VESKO_ASSIGN_OR_RETURN(auto must, And(r, {"apple"}));
         VESKO_ASSIGN_OR_RETURN(auto should, Or(r, {"pear", "plum"}, 0));
         VESKO_ASSIGN_OR_RETURN(auto must_not, Or(r, {"peach"}, 0));
         return s::NewBooleanSearcher(nullptr, r, std::move(must), std::move(should), std::move(must_not), {});
       }},
      {"boolean should only", [](R& r) -> SearcherResult {
         VESKO_ASSIGN_OR_RETURN(auto should, Or(r, {"plum", "apples", "lime"}, 1));
         VESKO_ASSIGN_OR_RETURN(auto must_not, Or(r, {"apple"}, 0));
         return s::NewBooleanSearcher(nullptr, r, nullptr, std::move(should), std::move(must_not), {});
       }},
      {"prefix", [](R& r) { return s::NewTermPrefixSearcher(nullptr, r, "app", "body", 1.0, {}); }},
      {"prefix single", [](R& r) { return s::NewTermPrefixSearcher(nullptr, r, "kiw", "body", 1.0, {}); }},
      {"regexp", [](R& r) { return s::NewRegexpStringSearcher(nullptr, r, "p.a.*", "body", 1.0, {}); }},
      {"regexp class", [](R& r) { return s::NewRegexpStringSearcher(nullptr, r, "a[mp]+le[st]?", "body", 1.0, {}); }},
      // Query terms whose neighbours are the same with or without counting
      // a swap of adjacent letters as one edit (see the test below).
      {"fuzzy 1", [](R& r) { return s::NewFuzzySearcher(nullptr, r, "aple", 0, 1, "body", 1.0, {}); }},
      {"fuzzy 2", [](R& r) { return s::NewFuzzySearcher(nullptr, r, "aple", 0, 2, "body", 1.0, {}); }},
      {"fuzzy 2 far", [](R& r) { return s::NewFuzzySearcher(nullptr, r, "pech", 0, 2, "body", 1.0, {}); }},
      {"fuzzy 2 prefix", [](R& r) { return s::NewFuzzySearcher(nullptr, r, "plume", 1, 2, "body", 1.0, {}); }},
      {"term range", [](R& r) {
         return s::NewTermRangeSearcher(nullptr, r, std::string_view("apples"), std::string_view("pea"), true,
                                        false, "body", 1.0, {});
       }},
      {"term range open", [](R& r) {
         return s::NewTermRangeSearcher(nullptr, r, std::nullopt, std::string_view("apply"), std::nullopt, true,
                                        "body", 1.0, {});
       }},
      {"numeric range", [](R& r) {
         return s::NewNumericRangeSearcher(nullptr, r, 1.0, 5.0, true, false, "n", 1.0, {});
       }},
      {"numeric range open", [](R& r) {
         return s::NewNumericRangeSearcher(nullptr, r, std::nullopt, -0.5, std::nullopt, true, "n", 1.0, {});
       }},
  };
  for (double min : {0.0, 1.0, 2.0}) {
    cases.push_back({fmt::format("or min {}", min), [min](R& r) { return Or(r, {"apple", "pear", "plum"}, min); }});
  }
  // Past the heap threshold the disjunction switches its strategy.
  cases.push_back({"or wide", [](R& r) { return Or(r, kVocab, 2); }});
  return cases;
}

TEST(SearchDifferentialTest, RealSegmentsAnswerLikeTheReferenceIndex) {
  for (unsigned seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    auto ix = Build(seed);
    ASSERT_NE(ix->brenix, nullptr);
    auto* snapshot = dynamic_cast<SnapshotReader*>(ix->brenix.get());
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->Snapshot()->Segments().size(), 4u);  // one per batch
    EXPECT_EQ(ix->brenix->DocCount().value(), ix->ref->DocCount().value());
    for (const auto& c : Cases()) {
      SCOPED_TRACE(c.name);
      const auto want = Hits(*ix->ref, c.make);
      const auto got = Hits(*ix->brenix, c.make);
      std::vector<std::string> want_ids, got_ids;
      for (const auto& [id, score] : want) want_ids.push_back(id);
      for (const auto& [id, score] : got) got_ids.push_back(id);
      ASSERT_EQ(got_ids, want_ids);
      for (const auto& [id, score] : want) {
        const double other = got.at(id);
        EXPECT_LE(std::abs(other - score), 1e-9 * std::max(std::abs(score), 1e-300))
            << id << ": " << other << " vs " << score;
      }
    }
    auto closed = ix->brenix->Close();
    EXPECT_TRUE(closed) << closed.error().text();
    closed = ix->engine->Close();
    EXPECT_TRUE(closed) << closed.error().text();
  }
}

// The segmented index answers fuzzy lookups with its edit-distance automaton,
// which counts a swap of two adjacent letters as one edit; an index without
// one (the reference) falls back to the searcher's plain Levenshtein walk. So
// "appel" reaches "apple" at distance 1 only in the segmented index.
TEST(SearchDifferentialTest, TranspositionsCountOnlyWithTheIndexAutomaton) {
  auto ix = Build(1);
  ASSERT_NE(ix->brenix, nullptr);
  auto fuzzy = [](korvi::IndexReader& r) { return s::NewFuzzySearcher(nullptr, r, "appel", 0, 1, "body", 1.0, {}); };
  EXPECT_TRUE(Hits(*ix->ref, fuzzy).empty());
  const auto got = Hits(*ix->brenix, fuzzy);
  const auto apple = Hits(*ix->brenix, [](korvi::IndexReader& r) { return Term(r, "apple"); });
  std::vector<std::string> got_ids, apple_ids;
  for (const auto& [id, score] : got) got_ids.push_back(id);
  for (const auto& [id, score] : apple) apple_ids.push_back(id);
  EXPECT_FALSE(apple_ids.empty());
  EXPECT_EQ(got_ids, apple_ids);
  ASSERT_TRUE(ix->brenix->Close());
  ASSERT_TRUE(ix->engine->Close());
}

// Fuzzy distances count characters on both paths, the index's automaton
// and the searcher's own walk: words with letters beyond ASCII find the
// same neighbours in both. (The query terms have no neighbour that a swap of
// adjacent letters would bring closer; see the test above.)
TEST(SearchDifferentialTest, FuzzyQueriesOnNonASCIITermsAnswerLikeTheReferenceIndex) {
  const std::vector<std::string> vocab = {"don\u2019t", "dont", "caf\u00e9", "cafe", "caff\u00e8", "na\u00efve",
                                          "naive", "\u00fcber", "uber", "stra\u00dfe", "strasse", "a\u00e7\u00e3o",
                                          "acao", "\u65e5\u672c", "\u65e5\u672c\u8a9e", "kiwi"};
  struct Query {
    std::string term;
    int prefix;
    int fuzziness;
  };
  const std::vector<Query> queries = {
      {"doqnat", 1, 2}, {"don\u2019", 0, 1}, {"cafe", 0, 1},  {"caf\u00e8", 0, 1},    {"caffe", 2, 2},
      {"naive", 0, 1},  {"n\u00e4ive", 1, 1}, {"uber", 0, 1},  {"\u00fcbe", 0, 2},     {"strase", 0, 2},
      {"acao", 0, 2},   {"a\u00e7ao", 1, 1},  {"\u65e5", 0, 1}, {"\u65e5\u672c\u4eba", 0, 1},
  };
  for (unsigned seed : {3u, 11u}) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    auto ix = Build(seed, vocab);
    ASSERT_NE(ix->brenix, nullptr);
    std::size_t found = 0;
    for (const auto& q : queries) {
      SCOPED_TRACE(fmt::format("{}~{} prefix {}", q.term, q.fuzziness, q.prefix));
      auto make = [&q](korvi::IndexReader& r) {
        return s::NewFuzzySearcher(nullptr, r, q.term, q.prefix, q.fuzziness, "body", 1.0, {});
      };
      const auto want = Hits(*ix->ref, make);
      const auto got = Hits(*ix->brenix, make);
      std::vector<std::string> want_ids, got_ids;
      for (const auto& [id, score] : want) want_ids.push_back(id);
      for (const auto& [id, score] : got) got_ids.push_back(id);
      EXPECT_EQ(got_ids, want_ids);
      for (const auto& [id, score] : want) {
        if (!got.contains(id)) continue;
        EXPECT_LE(std::abs(got.at(id) - score), 1e-9 * std::max(std::abs(score), 1e-300)) << id;
      }
      found += got.size();
    }
    EXPECT_GT(found, 0u);
    ASSERT_TRUE(ix->brenix->Close());
    ASSERT_TRUE(ix->engine->Close());
  }
}

// Terms that are not UTF-8 read alike on both paths too: each byte that
// begins no valid sequence is one character, unequal to every other byte
// and to U+FFFD. ("e"~1 does not reach the four characters of "\xfe" "bad",
// and "\xfe" "bad"~1 finds itself.)
TEST(SearchDifferentialTest, FuzzyQueriesOnInvalidBytesAnswerLikeTheReferenceIndex) {
  const std::vector<std::string> vocab = {"\xfe" "bad", "\xff" "bad", "bad", "e", "f", "caf\xc3", "caf\xc3\xa9",
                                          "cafe", "x\xe2\x82", "x\xe2\x82\xac", "\xed\xa0\x80",
                                          "\xef\xbf\xbd" "bad", "kiwi"};
  struct Query {
    std::string term;
    int prefix;
    int fuzziness;
    std::size_t at_least;  // hits the query must find
  };
  const std::vector<Query> queries = {
      {"e", 0, 1, 1},           {"\xfe" "bad", 0, 1, 1}, {"\xfe" "bad", 0, 2, 1}, {"caf\xc3", 0, 1, 1},
      {"caf\xc3\xa9", 0, 1, 1}, {"x\xe2\x82", 0, 1, 1},  {"x\xe2\x82\xac", 0, 2, 1}, {"\xed\xa0", 0, 1, 1},
      {"\xff" "bad", 1, 1, 1},
  };
  auto ix = Build(5, vocab);
  ASSERT_NE(ix->brenix, nullptr);
  for (const auto& q : queries) {
    SCOPED_TRACE(fmt::format("{}~{} prefix {}", vesko::Quote(q.term), q.fuzziness, q.prefix));
    auto make = [&q](korvi::IndexReader& r) {
      return s::NewFuzzySearcher(nullptr, r, q.term, q.prefix, q.fuzziness, "body", 1.0, {});
    };
    const auto want = Hits(*ix->ref, make);
    const auto got = Hits(*ix->brenix, make);
    std::vector<std::string> want_ids, got_ids;
    for (const auto& [id, score] : want) want_ids.push_back(id);
    for (const auto& [id, score] : got) got_ids.push_back(id);
    EXPECT_EQ(got_ids, want_ids);
    EXPECT_GE(got.size(), q.at_least);
  }
  // Only the documents holding "e" or "f" answer "e"~1.
  std::set<std::string> e_ids, ef_ids;
  for (const auto& [id, score] : Hits(*ix->brenix, [](korvi::IndexReader& r) {
         return s::NewFuzzySearcher(nullptr, r, "e", 0, 1, "body", 1.0, {});
       })) {
    e_ids.insert(id);
  }
  for (const char* t : {"e", "f"}) {
    for (const auto& [id, score] : Hits(*ix->brenix, [t](korvi::IndexReader& r) { return Term(r, t); })) {
      ef_ids.insert(id);
    }
  }
  EXPECT_EQ(e_ids, ef_ids);
  ASSERT_TRUE(ix->brenix->Close());
  ASSERT_TRUE(ix->engine->Close());
}

// Conjunctions read their children's term vectors only where all of them
// meet; the locations each hit carries must still be exactly those of the
// reference index, for every hit, including after long skips.
TEST(SearchDifferentialTest, LocationsOfConjunctionAndPhraseHitsMatch) {
  using R = korvi::IndexReader;
  auto locations = [](R& reader, const std::function<SearcherResult(R&)>& make) {
    std::map<std::string, std::vector<std::string>> out;
    EachHit(reader, make, [&](const std::string& id, const korvi::search::DocumentMatch& hit) {
      std::vector<std::string> locs;
      for (const auto& ftl : hit.FieldTermLocations) {
        locs.push_back(fmt::format("{}/{}@{}:{}-{}", ftl.Field, ftl.Term, ftl.Location.Pos, ftl.Location.Start,
                                   ftl.Location.End));
      }
      std::sort(locs.begin(), locs.end());
      out[id] = std::move(locs);
    });
    return out;
  };
  auto and_with_vectors = [](std::vector<std::string> terms) {
    return [terms](R& r) -> SearcherResult {
      korvi::search::SearcherOptions opts;
      opts.IncludeTermVectors = true;
      std::vector<std::unique_ptr<Searcher>> parts;
      for (const auto& t : terms) {
        VESKO_ASSIGN_OR_RETURN(auto one, s::NewTermSearcher(nullptr, r, t, "body", 1.0, opts));
        parts.push_back(std::move(one));
      }
      return s::NewConjunctionSearcher(nullptr, r, std::move(parts), opts);
    };
  };
  std::vector<Case> cases = {
      {"and", and_with_vectors({"apple", "pear"})},
      {"and of three", and_with_vectors({"plum", "apple", "pear"})},
  };
  for (const auto& c : Cases()) {
    if (c.name.starts_with("phrase")) cases.push_back(c);
  }
  for (unsigned seed : {1u, 7u}) {
    auto ix = Build(seed);
    ASSERT_NE(ix->brenix, nullptr);
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("seed {} {}", seed, c.name));
      const auto want = locations(*ix->ref, c.make);
      EXPECT_FALSE(want.empty());
      for (const auto& [id, locs] : want) EXPECT_FALSE(locs.empty()) << id;
      EXPECT_EQ(locations(*ix->brenix, c.make), want);
    }
    ASSERT_TRUE(ix->brenix->Close());
    ASSERT_TRUE(ix->engine->Close());
  }
}

// The cases must actually find something, or the comparison proves little.
TEST(SearchDifferentialTest, CasesFindDocuments) {
  auto ix = Build(1);
  ASSERT_NE(ix->brenix, nullptr);
  for (const auto& c : Cases()) {
    if (c.name == "absent term") continue;
    EXPECT_FALSE(Hits(*ix->ref, c.make).empty()) << c.name;
  }
  ASSERT_TRUE(ix->brenix->Close());
  ASSERT_TRUE(ix->engine->Close());
}

const std::vector<std::string> kWords = {"a", "b", "c", "d"};

// Documents of words drawn from kWords, in batches (one segment each): a
// plain field "body", up to two array elements "parts" (now and then out
// of order) and a composite field "all" over both.
struct WordIndex {
  korvi::AnalysisQueue queue{2};
  std::unique_ptr<Brenix> engine;
  std::unique_ptr<korvi::IndexReader> reader;
};

std::unique_ptr<WordIndex> BuildWordIndex(int batches, int docs_per_batch) {
  auto out = std::make_unique<WordIndex>();
  std::mt19937 rng(20261215);
  out->engine = NewMemoryEngine(&out->queue);
  if (!out->engine) return out;
  auto analyzer = std::make_shared<SpaceAnalyzer>();
  auto text = [&](int max_words) {
    std::string t;
    const int words = 1 + static_cast<int>(rng() % max_words);
    for (int w = 0; w < words; ++w) t += (w ? " " : "") + kWords[rng() % kWords.size()];
    return t;
  };
  for (int batch_no = 0; batch_no < batches; ++batch_no) {
    korvi::Batch batch;
    for (int d = 0; d < docs_per_batch; ++d) {
      auto doc = std::make_shared<korvi::document::Document>(fmt::format("d{}-{}", batch_no, d));
      doc->AddField(std::make_unique<korvi::document::TextField>("body", std::vector<std::uint64_t>{}, text(10),
                                                                 kTextOptions, analyzer));
      const int elements = static_cast<int>(rng() % 3);
      for (int e = 0; e < elements; ++e) {
        const std::uint64_t ap = rng() % 4 == 0 ? static_cast<std::uint64_t>(elements - e) : e;
        doc->AddField(std::make_unique<korvi::document::TextField>("parts", std::vector<std::uint64_t>{ap},
                                                                   text(5), kTextOptions, analyzer));
      }
      doc->AddField(std::make_unique<korvi::document::CompositeField>("all", true, std::vector<std::string>{},
                                                                      std::vector<std::string>{}, kTextOptions));
      batch.Update(doc);
    }
    auto done = out->engine->Batch(batch);
    EXPECT_TRUE(done) << done.error().text();
  }
  out->reader = ReaderOf(*out->engine);
  return out;
}

// Plain phrases are checked on the members' positions, read straight from
// the postings; locations in array elements or in several fields (a
// composite field) send a candidate to the term vectors or to the general
// path search. A synonym of a phrase term that occurs nowhere forces the
// general path for the whole phrase: both must give the same hits and
// locations on real segments, and a hit scores as the conjunction of its
// terms.
TEST(SearchDifferentialTest, PhrasePositionCheckAgreesWithThePathSearch) {
  auto ix = BuildWordIndex(3, 80);
  ASSERT_NE(ix->reader, nullptr);
  auto& reader = ix->reader;
  const std::vector<std::string>& vocab = kWords;
  auto syn = std::make_shared<korvi::FieldTermSynonymMap>();
  korvi::SearchContext general;
  general.field_term_synonym_map = syn;
  auto locations = [](const korvi::search::DocumentMatch& hit) {
    std::vector<std::string> locs;
    for (const auto& ftl : hit.FieldTermLocations) {
      locs.push_back(fmt::format("{}/{}@{}:{}-{}[{}]", ftl.Field, ftl.Term, ftl.Location.Pos, ftl.Location.Start,
                                 ftl.Location.End, fmt::join(ftl.Location.ArrayPositions, " ")));
    }
    return locs;
  };
  for (const std::string field : {"body", "parts", "all"}) {
    for (const auto& t : vocab) (*syn)[field][t] = {"absent-" + t};
    for (const std::vector<std::string>& phrase :
         std::vector<std::vector<std::string>>{{"a", "b"}, {"b", "c", "d"}, {"d", "a", "b", "c"}, {"c", "c"}}) {
      SCOPED_TRACE(fmt::format("{}: {}", field, fmt::join(phrase, " ")));
      using R = korvi::IndexReader;
      auto make = [&](const korvi::SearchContext* ctx) {
        return [&, ctx](R& r) -> SearcherResult {
          VESKO_ASSIGN_OR_RETURN(auto p, s::NewPhraseSearcher(ctx, r, phrase, 0, false, field, 1.0, {}));
          return std::unique_ptr<Searcher>(std::move(p));
        };
      };
      std::vector<std::pair<std::string, double>> want_hits, got_hits;
      std::vector<std::vector<std::string>> want_locs, got_locs;
      EachHit(*reader, make(&general), [&](const std::string& id, const korvi::search::DocumentMatch& hit) {
        want_hits.emplace_back(id, hit.Score);
        want_locs.push_back(locations(hit));
      });
      EachHit(*reader, make(nullptr), [&](const std::string& id, const korvi::search::DocumentMatch& hit) {
        got_hits.emplace_back(id, hit.Score);
        got_locs.push_back(locations(hit));
      });
      if (phrase.size() == 2) {
        EXPECT_FALSE(want_hits.empty());
      }
      ASSERT_EQ(got_hits.size(), want_hits.size());
      const auto conj = Hits(*reader, [&](R& r) -> SearcherResult {
        std::vector<std::unique_ptr<Searcher>> parts;
        for (const auto& t : phrase) {
          VESKO_ASSIGN_OR_RETURN(auto one, s::NewTermSearcher(nullptr, r, t, field, 1.0, {}));
          parts.push_back(std::move(one));
        }
        return s::NewConjunctionSearcher(nullptr, r, std::move(parts), {});
      });
      for (std::size_t i = 0; i < want_hits.size(); ++i) {
        EXPECT_EQ(got_hits[i].first, want_hits[i].first);
        EXPECT_EQ(got_locs[i], want_locs[i]) << want_hits[i].first;
        EXPECT_DOUBLE_EQ(got_hits[i].second, conj.at(got_hits[i].first)) << got_hits[i].first;
      }
    }
  }
  ASSERT_TRUE(ix->reader->Close());
  ASSERT_TRUE(ix->engine->Close());
}

// Hands out exactly what the searcher inside does; the collector's score
// floor then addresses this wrapper, never the searcher inside.
class PassThrough final : public Searcher {
 public:
  explicit PassThrough(std::unique_ptr<Searcher> inner) : inner_(std::move(inner)) {}
  vesko::Result<korvi::search::DocumentMatch*> Advance(korvi::search::SearchContext& ctx,
                                                        korvi::IndexInternalID id) override {
    return inner_->Advance(ctx, id);
  }
  vesko::Status Close() override { return inner_->Close(); }
  std::uint64_t Count() const override { return inner_->Count(); }
  int DocumentMatchPoolSize() const override { return inner_->DocumentMatchPoolSize(); }
  int Min() const override { return inner_->Min(); }
  vesko::Result<korvi::search::DocumentMatch*> Next(korvi::search::SearchContext& ctx) override {
    return inner_->Next(ctx);
  }
  void SetQueryNorm(double norm) override { inner_->SetQueryNorm(norm); }
  std::size_t Size() const override { return inner_->Size(); }
  double Weight() const override { return inner_->Weight(); }

 private:
  std::unique_ptr<Searcher> inner_;
};

// A collector keeping hits by score lets the searcher it collects from
// count the hits it would drop instead of making them: the page (hits,
// scores, hit numbers and phrase locations), the total and the best score
// must be those of a collection that received every hit.
TEST(SearchDifferentialTest, HitsCountedBelowTheScoreFloorLeaveThePageAlone) {
  using R = korvi::IndexReader;
  auto phrase = [](std::vector<std::string> terms) {
    return [terms](R& r) -> SearcherResult {
      VESKO_ASSIGN_OR_RETURN(auto p, s::NewPhraseSearcher(nullptr, r, terms, 0, false, "body", 1.0, {}));
      return std::unique_ptr<Searcher>(std::move(p));
    };
  };
  auto conj = [](std::vector<std::string> terms) {
    return [terms](R& r) -> SearcherResult {
      std::vector<std::unique_ptr<Searcher>> parts;
      for (const auto& t : terms) {
        VESKO_ASSIGN_OR_RETURN(auto one, s::NewTermSearcher(nullptr, r, t, "body", 1.0, {}));
        parts.push_back(std::move(one));
      }
      return s::NewConjunctionSearcher(nullptr, r, std::move(parts), {});
    };
  };
  const std::vector<Case> cases = {
      {"term", [](R& r) -> SearcherResult {
         VESKO_ASSIGN_OR_RETURN(auto t, s::NewTermSearcher(nullptr, r, "a", "body", 1.0, {}));
         return std::unique_ptr<Searcher>(std::move(t));
       }},
      {"and", conj({"a", "b"})},
      {"and of three", conj({"c", "a", "b"})},
      {"phrase", phrase({"a", "b"})},
      {"phrase of three", phrase({"b", "c", "d"})},
  };
  auto collect = [](R& reader, const std::function<SearcherResult(R&)>& make, bool wrap, std::size_t size,
                    std::size_t skip) {
    auto searcher = make(reader);
    EXPECT_TRUE(searcher) << searcher.error().text();
    std::unique_ptr<Searcher> s = std::move(*searcher);
    if (wrap) s = std::make_unique<PassThrough>(std::move(s));
    static const std::vector<std::string> kByScore{"-_score"};
    korvi::search::collector::TopNCollector collector(size, skip, korvi::search::ParseSortOrderStrings(kByScore));
    korvi::SearchContext ctx;
    auto status = collector.Collect(ctx, *s, reader);
    EXPECT_TRUE(status) << status.error().text();
    EXPECT_TRUE(s->Close());
    std::vector<std::string> page;
    for (const auto* hit : collector.Results()) {
      std::vector<std::string> locs;
      for (const auto& [field, terms] : hit->Locations) {
        for (const auto& [term, list] : terms) {
          for (const auto* l : list) locs.push_back(fmt::format("{}/{}@{}", field, term, l->Pos));
        }
      }
      page.push_back(fmt::format("{} {:.17g} #{} {}", hit->ID, hit->Score, hit->HitNumber, fmt::join(locs, ",")));
    }
    return std::make_tuple(collector.Total(), collector.MaxScore(), page);
  };
  auto ix = BuildWordIndex(3, 1500);
  ASSERT_NE(ix->reader, nullptr);
  std::uint64_t most = 0;
  for (const auto& c : cases) {
    std::uint64_t total = 0;
    for (auto [size, skip] : std::vector<std::pair<std::size_t, std::size_t>>{{1, 0}, {3, 2}, {10, 0}}) {
      SCOPED_TRACE(fmt::format("{} size {} skip {}", c.name, size, skip));
      const auto want = collect(*ix->reader, c.make, true, size, skip);
      total = std::get<0>(want);
      EXPECT_EQ(std::get<2>(want).size(), size);
      EXPECT_EQ(collect(*ix->reader, c.make, false, size, skip), want);
    }
    // The floor is honoured, and capped: the searcher counts at most so
    // many hits in a row before it hands one out again.
    SCOPED_TRACE(c.name);
    most = std::max(most, total);
    auto s = c.make(*ix->reader);
    ASSERT_TRUE(s);
    korvi::search::DocumentMatchPool pool((*s)->DocumentMatchPoolSize() + 4, 0);
    korvi::search::SearchContext ctx;
    ctx.DocumentMatchPool = &pool;
    ctx.IndexReader = ix->reader.get();
    ctx.FloorSearcher = s->get();
    ctx.ScoreFloor = std::numeric_limits<double>::infinity();
    std::uint64_t handed = 0;
    std::uint64_t counted = 0;
    for (;;) {
      auto hit = (*s)->Next(ctx);
      ASSERT_TRUE(hit) << hit.error().text();
      counted += ctx.HitsBelowFloor;
      if (*hit == nullptr) break;
      ++handed;
      EXPECT_EQ(ctx.HitsBelowFloor, korvi::search::SearchContext::kMaxHitsBelowFloor);
      ctx.HitsBelowFloor = 0;
      pool.Put(*hit);
    }
    EXPECT_EQ(handed + counted, total);
    EXPECT_EQ(handed, total / (korvi::search::SearchContext::kMaxHitsBelowFloor + 1));
    ASSERT_TRUE((*s)->Close());
  }
  EXPECT_GT(most, 2 * korvi::search::SearchContext::kMaxHitsBelowFloor);
  ASSERT_TRUE(ix->reader->Close());
  ASSERT_TRUE(ix->engine->Close());
}

}  // namespace
}  // namespace brenix
