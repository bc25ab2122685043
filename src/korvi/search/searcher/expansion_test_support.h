// Test helpers shared by the expansion, range and phrase searcher tests: a
// reader that forwards to a reference snapshot while counting dictionary
// opens and optionally offering the automaton capabilities, and a loop that
// drains a searcher into plain records.
#ifndef KORVI_SEARCH_SEARCHER_EXPANSION_TEST_SUPPORT_H_
#define KORVI_SEARCH_SEARCHER_EXPANSION_TEST_SUPPORT_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "korvi/search/pool.h"
#include "korvi/search/search.h"
#include "korvi_index_api/index.h"

namespace korvi::search::searcher::testsupport {

// A dictionary over a fixed list of entries.
class ListDict : public korvi::FieldDict {
 public:
  explicit ListDict(std::vector<korvi::DictEntry> entries) : entries_(std::move(entries)) {}
  // The figure doesn't move with Next, so it is 7 before the first entry and still 7 after the
  // last.
  std::uint64_t BytesRead() const override { return 7; }
  // Counts the whole list, not what is left to read.
  std::int64_t Cardinality() const override { return static_cast<std::int64_t>(entries_.size()); }
  vesko::Status Close() override { return vesko::Ok(); }
  // Hands out a pointer into entries_, which doesn't change after construction, so earlier entries
  // stay valid for as long as the dictionary does. At the end it returns null and leaves pos_
  // alone, so further calls return null again.
  vesko::Result<const korvi::DictEntry*> Next() override {
    if (pos_ >= entries_.size()) return nullptr;
    return &entries_[pos_++];
  }

 private:
  std::vector<korvi::DictEntry> entries_;
  std::size_t pos_ = 0;
};

// Tests whole terms against a pattern that is compiled once, in the constructor.
class Re2Automaton : public korvi::RegexAutomaton {
 public:
  // RE2 doesn't throw on a malformed pattern. It keeps the error inside re_, and FullMatch then
  // returns false, so a bad pattern shows up as an empty dictionary and not as an error.
  explicit Re2Automaton(std::string_view p) : re_(std::string(p)) {}
  // FullMatch is anchored at both ends: the pattern "ab" takes the term "ab" but not "abc".
  bool MatchesRegex(std::string_view t) const override { return re2::RE2::FullMatch(t, re_); }

 private:
  re2::RE2 re_;
};

// Accepts terms within a fixed edit distance of term_ and reports how far away they are.
class DistanceAutomaton : public korvi::FuzzyAutomaton {
 public:
  DistanceAutomaton(std::string term, int fuzziness) : term_(std::move(term)), fuzziness_(fuzziness) {}
  // The flag must be looked at first, since the 0 paired with false is not a distance. With term
  // "cat" and fuzziness 1, "cut" gives {true, 1} and "dog" gives {false, 0}.
  std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view t) const override {
    // Scratch space for the distance computation, local so that this const method keeps no state
    // between calls.
    std::vector<int> row;
    auto d = LevenshteinDistanceMaxReuseSlice(term_, t, fuzziness_, row);
    if (d.exceeded || d.distance > fuzziness_) return {false, 0};
    // The distance is at most fuzziness_ here, so the narrowing loses nothing while fuzziness_ is
    // 255 or less.
    return {true, static_cast<std::uint8_t>(d.distance)};
  }

 private:
  std::string term_;
  int fuzziness_;
};

// Forwards to `inner` (no optional capabilities); counts dictionary opens.
class ForwardingReader : public korvi::IndexReader {
 public:
  explicit ForwardingReader(std::unique_ptr<korvi::IndexReader> inner) : inner_(std::move(inner)) {}
  // Raised before the call is forwarded, so an open that fails is counted too. Tests read both
  // counters directly.
  int dict_opens = 0;
  // Stays 0 in this class; AutomatonReader raises it.
  int automaton_opens = 0;

  vesko::Status Close() override { return inner_->Close(); }
  vesko::Result<std::uint64_t> DocCount() override { return inner_->DocCount(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() override { return inner_->DocIDReaderAll(); }
  vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) override {
    return inner_->DocIDReaderOnly(ids);
  }
  vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(std::span<const std::string> f) override {
    return inner_->DocValueReader(f);
  }
  vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) override {
    return inner_->Document(id);
  }
  vesko::Result<std::string> ExternalID(IndexInternalID id) override { return inner_->ExternalID(id); }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view f) override {
    ++dict_opens;
    return inner_->FieldDict(f);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view f, std::string_view p) override {
    ++dict_opens;
    return inner_->FieldDictPrefix(f, p);
  }
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view f, std::string_view s,
                                                                  std::string_view e) override {
    ++dict_opens;
    return inner_->FieldDictRange(f, s, e);
  }
  vesko::Result<std::vector<std::string>> Fields() override { return inner_->Fields(); }
  vesko::Result<std::string> GetInternal(std::string_view k) override { return inner_->GetInternal(k); }
  vesko::Result<IndexInternalID> InternalID(std::string_view id) override { return inner_->InternalID(id); }
  vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(const korvi::SearchContext* context,
                                                                         std::string_view term,
                                                                         std::string_view field, bool freq, bool norm,
                                                                         bool vectors) override {
    return inner_->TermFieldReader(context, term, field, freq, norm, vectors);
  }

 protected:
  // Protected so that AutomatonReader can scan the inner dictionary directly, which leaves
  // dict_opens untouched. A test can therefore tell an automaton open from a plain one.
  std::unique_ptr<korvi::IndexReader> inner_;
};

// Also offers the regexp and fuzzy automaton capabilities, answered by RE2
// and the edit distance over the inner dictionary.
class AutomatonReader : public ForwardingReader, public korvi::IndexReaderRegexp, public korvi::IndexReaderFuzzy {
 public:
  using ForwardingReader::ForwardingReader;

  // Runs the automaton variant and drops the automaton, so it too adds one to automaton_opens. The
  // dictionary holds its own copies of the entries and doesn't need the automaton afterwards.
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRegexp(std::string_view field,
                                                                   std::string_view pattern) override {
    VESKO_ASSIGN_OR_RETURN(auto pair, FieldDictRegexpAutomaton(field, pattern));
    return std::move(pair.first);
  }
  vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::RegexAutomaton>>>
  FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern) override {
    ++automaton_opens;
    auto a = std::make_unique<Re2Automaton>(pattern);
    // The lambda borrows the automaton through a, which is safe to move from below because Entries
    // has finished with it by then.
    VESKO_ASSIGN_OR_RETURN(auto entries, Entries(field, [&](const korvi::DictEntry& e) {
                             return a->MatchesRegex(e.Term);
                           }));
    return std::pair{std::unique_ptr<korvi::FieldDict>(std::make_unique<ListDict>(std::move(entries))),
                     std::unique_ptr<korvi::RegexAutomaton>(std::move(a))};
  }
  // Like FieldDictRegexp, keeps the dictionary half of the pair and counts as one automaton open.
  vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictFuzzy(std::string_view field, std::string_view term,
                                                                  int fuzziness, std::string_view prefix) override {
    VESKO_ASSIGN_OR_RETURN(auto pair, FieldDictFuzzyAutomaton(field, term, fuzziness, prefix));
    return std::move(pair.first);
  }
  vesko::Result<std::pair<std::unique_ptr<korvi::FieldDict>, std::unique_ptr<korvi::FuzzyAutomaton>>>
  FieldDictFuzzyAutomaton(std::string_view field, std::string_view term, int fuzziness,
                          std::string_view prefix) override {
    ++automaton_opens;
    auto a = std::make_unique<DistanceAutomaton>(std::string(term), fuzziness);
    // The entry comes by mutable reference because the distance is written into the copy that
    // Entries stores.
    VESKO_ASSIGN_OR_RETURN(auto entries, Entries(field, [&](korvi::DictEntry& e) {
                             // The cheap prefix test goes first, so terms outside the prefix cost
                             // no distance computation.
                             if (!e.Term.starts_with(prefix)) return false;
                             auto [ok, d] = a->MatchAndDistance(e.Term);
                             // Also written for a rejected term, which does no harm because
                             // Entries drops that copy.
                             e.EditDistance = d;
                             return ok;
                           }));
    return std::pair{std::unique_ptr<korvi::FieldDict>(std::make_unique<ListDict>(std::move(entries))),
                     std::unique_ptr<korvi::FuzzyAutomaton>(std::move(a))};
  }

 private:
  // Reads the field's whole inner dictionary and returns copies of the entries that `keep`
  // accepts, in dictionary order. An error from opening, reading or closing the dictionary is
  // returned in place of the list.
  template <typename Keep>
  vesko::Result<std::vector<korvi::DictEntry>> Entries(std::string_view field, Keep keep) {
    VESKO_ASSIGN_OR_RETURN(auto dict, inner_->FieldDict(field));
    std::vector<korvi::DictEntry> rv;
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(const korvi::DictEntry* e, dict->Next());
      if (e == nullptr) break;
      // The entry belongs to the dictionary and is const, so `keep` works on a copy that it may
      // change.
      korvi::DictEntry copy = *e;
      if (keep(copy)) rv.push_back(std::move(copy));
    }
    VESKO_RETURN_IF_ERROR(dict->Close());
    return rv;
  }
};

// One hit in plain values, copied out of the pooled match so that it can outlive the pool and the
// searcher.
struct Hit {
  std::string id;
  double score = 0;
  // "term@pos" for every gathered location, in order.
  std::vector<std::string> locations;
};

// Drains `s` (then closes it); fails the test on an error.
inline std::vector<Hit> Drain(Searcher& s, korvi::IndexReader& reader) {
  // Room for what the searcher says it needs plus four spare matches; the loop itself holds one
  // match at a time.
  DocumentMatchPool pool(s.DocumentMatchPoolSize() + 4, 0);
  SearchContext ctx;
  ctx.DocumentMatchPool = &pool;
  ctx.IndexReader = &reader;
  std::vector<Hit> rv;
  for (;;) {
    auto hit = s.Next(ctx);
    // EXPECT_TRUE records a failure without leaving the function, so the next line has to stop the
    // loop. The hits gathered before the error are still returned.
    EXPECT_TRUE(hit.has_value()) << (hit ? "" : hit.error().text());
    if (!hit || *hit == nullptr) break;
    Hit h;
    auto id = reader.ExternalID((*hit)->IndexInternalID);
    // An id that can't be resolved becomes "?", which shows up when the test compares ids.
    h.id = id ? *id : "?";
    h.score = (*hit)->Score;
    // A location of the term "beer" at position 3 becomes "beer@3".
    for (const auto& l : (*hit)->FieldTermLocations) h.locations.push_back(l.Term + "@" + std::to_string(l.Location.Pos));
    rv.push_back(std::move(h));
    // Returned last, once everything needed has been copied, because the pool may hand the same
    // match out again.
    pool.Put(*hit);
  }
  EXPECT_TRUE(s.Close().has_value());
  return rv;
}

// Keeps order and duplicates, so a test can check the sequence of hits as well as the set.
inline std::vector<std::string> Ids(const std::vector<Hit>& hits) {
  std::vector<std::string> rv;
  for (const auto& h : hits) rv.push_back(h.id);
  return rv;
}

}  // namespace korvi::search::searcher::testsupport

#endif  // KORVI_SEARCH_SEARCHER_EXPANSION_TEST_SUPPORT_H_
