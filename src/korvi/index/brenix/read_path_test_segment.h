// Test and benchmark support only: an in-memory segment with term
// dictionaries (automata and bounds honoured), postings with locations and
// bitmaps, stored fields and doc values for chosen fields.
#ifndef KORVI_INDEX_BRENIX_READ_PATH_TEST_SEGMENT_H_
#define KORVI_INDEX_BRENIX_READ_PATH_TEST_SEGMENT_H_

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brenix_segment_api/segment.h"
#include "korvi_index_api/index.h"

namespace brenix::testing {

// Answers index reads from maps that the segment's constructor fills once by inverting its
// documents. A term lookup goes from the segment's Dictionary to a dictionary over one field, then
// to a postings list over one term's number-to-frequency map, and from there to an iterator with
// its own bitmap of hits. These objects hold raw pointers into the segment's maps, so the segment
// must outlive them. Unknown fields and terms resolve to shared static empty maps and so give
// empty results, not errors. Public atomics on the segment count the work done and can make
// dictionary lookups fail.
struct MemStored {
  std::string field;
  char type = 't';
  std::string value;
};

struct MemDoc {
  std::string id;
  std::map<std::string, std::map<std::string, std::uint32_t>> terms;  // field -> term -> frequency
  std::vector<MemStored> stored;
};

class MemLocation final : public segment::Location {
 public:
  std::span<const std::uint64_t> ArrayPositions() const override { return {}; }
  // Offsets are derived from the position: pos 3 spans 30 to 35, so locations at different
  // positions never overlap.
  std::uint64_t End() const override { return pos * 10 + 5; }
  std::string_view Field() const override { return field; }
  std::uint64_t Pos() const override { return pos; }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t Start() const override { return pos * 10; }
  std::string field;
  std::uint64_t pos = 0;
};

class MemPosting final : public segment::Posting {
 public:
  std::uint64_t Frequency() const override { return freq; }
  // The length comes from freq, not from locs, so locs must hold at least freq pointers whenever
  // with_locs is set; MemPostingsIterator::Next fills both together.
  std::span<segment::Location* const> Locations() const override { return {locs.data(), with_locs ? freq : 0}; }
  // Depends on the frequency alone, not on document length: a frequency of 4 gives 0.25.
  double Norm() const override { return 1.0 / static_cast<double>(freq); }
  std::uint64_t Number() const override { return n; }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t n = 0;
  std::uint32_t freq = 0;
  bool with_locs = false;
  std::vector<segment::Location*> locs;
};

// Term -> local number -> frequency.
using MemTerms = std::map<std::string, std::map<std::uint32_t, std::uint32_t>>;

// Walks its own copy of the hit bitmap and looks each frequency up in the shared map. Every number
// in the bitmap must be a key of that map, because Next uses at(), which throws on a missing key;
// a bitmap passed to ReplaceActual must respect this too.
class MemPostingsIterator final : public segment::PostingsIterator, public segment::OptimizablePostingsIterator {
 public:
  MemPostingsIterator(const std::map<std::uint32_t, std::uint32_t>* freqs, segment::Bitmap actual, std::string field,
                      bool locs)
      : freqs_(freqs), actual_(std::move(actual)), it_(actual_.begin()) {
    p_.with_locs = locs;
    for (auto& l : locs_) l.field = field;
  }
  vesko::Result<segment::Posting*> Advance(std::uint64_t local) override {
    // Moves forward only. Over hits 2, 5 and 9, Advance(4) returns 5 and leaves the iterator on 9,
    // so a second Advance(4) returns 9.
    if (it_ != actual_.end() && *it_ < local) it_.equalorlarger(static_cast<std::uint32_t>(local));
    return Next();
  }
  // The result points at the one posting this iterator reuses, so the next call overwrites it. The
  // end is a successful null, not an error.
  vesko::Result<segment::Posting*> Next() override {
    if (it_ == actual_.end()) return nullptr;
    p_.n = *it_;
    ++it_;
    p_.freq = freqs_->at(static_cast<std::uint32_t>(p_.n));
    if (p_.with_locs) {
      // Growing the vector can move its elements, which is why the pointers in p_.locs are rebuilt
      // on each call instead of being kept.
      if (locs_.size() < p_.freq) locs_.resize(p_.freq);
      p_.locs.clear();
      for (std::uint32_t i = 0; i < p_.freq; ++i) {
        // Positions are made up and start at 1: a frequency of 3 gives 1, 2 and 3, whatever the
        // document.
        locs_[i].pos = i + 1;
        // Elements added by resize have an empty field; the name comes from the first element,
        // which the constructor filled.
        locs_[i].field = field_name();
        p_.locs.push_back(&locs_[i]);
      }
    }
    bytes_ += 4;
    return &p_;
  }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return bytes_; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override { bytes_ = v; }
  // Null for zero or one hit; a single hit is reported through DocNum1Hit instead.
  const segment::Bitmap* ActualBitmap() const override { return actual_.cardinality() <= 1 ? nullptr : &actual_; }
  std::pair<std::uint64_t, bool> DocNum1Hit() const override {
    if (actual_.cardinality() == 1) return {actual_.minimum(), true};
    return {0, false};
  }
  void ReplaceActual(const segment::Bitmap* b) override {
    // With at most one hit no bitmap was exposed through ActualBitmap, so a replacement is
    // ignored. Otherwise null means no hits at all.
    if (actual_.cardinality() <= 1) return;
    actual_ = b ? *b : segment::Bitmap();
    // The old iterator referred to the replaced contents. Iteration restarts, so hits returned
    // earlier come again if the new bitmap holds them.
    it_ = actual_.begin();
  }

 private:
  std::string field_name() const { return locs_.empty() ? std::string() : locs_[0].field; }
  const std::map<std::uint32_t, std::uint32_t>* freqs_;
  segment::Bitmap actual_;
  // Must stay declared after actual_: members are initialised in declaration order, and this one
  // starts from actual_.begin().
  segment::Bitmap::const_iterator it_;
  std::vector<MemLocation> locs_ = std::vector<MemLocation>(1);
  MemPosting p_;
  std::uint64_t bytes_ = 0;
};

class MemPostingsList final : public segment::PostingsList {
 public:
  MemPostingsList(const std::map<std::uint32_t, std::uint32_t>* freqs, const segment::Bitmap* except, std::string field)
      : freqs_(freqs), field_(std::move(field)) {
    for (const auto& [n, f] : *freqs_) {
      // Exclusions are applied once, here, and the bitmap is not kept: numbers 1, 4 and 6 with 4
      // excepted leave 1 and 6, and a Count of 2.
      if (except == nullptr || !except->contains(n)) actual_.add(n);
    }
  }
  std::uint64_t Count() const override { return actual_.cardinality(); }
  // Ignores the first two flags and the iterator offered for reuse. Each new iterator copies the
  // bitmap, so ReplaceActual on one leaves this list and its other iterators unchanged.
  std::unique_ptr<segment::PostingsIterator> Iterator(bool, bool, bool locs,
                                                      std::unique_ptr<segment::PostingsIterator>) override {
    return std::make_unique<MemPostingsIterator>(freqs_, actual_, field_, locs);
  }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}

 private:
  const std::map<std::uint32_t, std::uint32_t>* freqs_;
  segment::Bitmap actual_;
  std::string field_;
};

// Scans terms in ascending order, from start inclusive to end exclusive. The end bound is copied,
// but the automaton is held by pointer and must outlive the iterator.
class MemDictIterator final : public segment::DictionaryIterator {
 public:
  MemDictIterator(const MemTerms* terms, const segment::Automaton* a, const std::string* start, const std::string* end,
                  bool counts, std::atomic<int>* visited)
      : terms_(terms), a_(a), end_(end ? std::optional<std::string>(*end) : std::nullopt), counts_(counts),
        visited_(visited) {
    it_ = start ? terms_->lower_bound(*start) : terms_->begin();
  }
  vesko::Result<const korvi::DictEntry*> Next() override {
    for (; it_ != terms_->end(); ++it_) {
      // Terms are sorted, so the first one at or past the bound ends the scan: with end "c", "b"
      // is returned and "c" is not.
      if (end_ && it_->first >= *end_) break;
      // Counted before the automaton is asked, so rejected terms count as visited too.
      if (visited_) ++*visited_;
      if (a_ && !Matches(it_->first)) continue;
      e_.Term = it_->first;
      e_.Count = counts_ ? it_->second.size() : 0;
      // The return below skips the loop's own increment; without this step the next call would
      // give the same term again.
      ++it_;
      return &e_;
    }
    it_ = terms_->end();
    return nullptr;
  }

 private:
  // Feeds the term to the automaton byte by byte and gives up once no match can follow. The last
  // state must itself accept, so a mere prefix of an accepted term fails.
  bool Matches(const std::string& t) const {
    int s = a_->Start();
    for (char c : t) {
      s = a_->Accept(s, static_cast<std::uint8_t>(c));
      if (!a_->CanMatch(s)) return false;
    }
    return a_->IsMatch(s);
  }
  const MemTerms* terms_;
  MemTerms::const_iterator it_;
  const segment::Automaton* a_;
  std::optional<std::string> end_;
  bool counts_;
  std::atomic<int>* visited_;
  korvi::DictEntry e_;
};

class MemDictionary final : public segment::TermDictionary, public segment::OmitCountDictionary {
 public:
  MemDictionary(const MemTerms* terms, std::string field, std::atomic<int>* visited)
      : terms_(terms), field_(std::move(field)), visited_(visited) {}
  std::unique_ptr<segment::DictionaryIterator> AutomatonIterator(const segment::Automaton* a, const std::string* s,
                                                                 const std::string* e) override {
    return std::make_unique<MemDictIterator>(terms_, a, s, e, true, visited_);
  }
  std::unique_ptr<segment::DictionaryIterator> AutomatonIteratorOmitCount(const segment::Automaton* a,
                                                                          const std::string* s,
                                                                          const std::string* e) override {
    return std::make_unique<MemDictIterator>(terms_, a, s, e, false, visited_);
  }
  int Cardinality() const override { return static_cast<int>(terms_->size()); }
  vesko::Result<bool> Contains(std::string_view t) override { return terms_->contains(std::string(t)); }
  vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(std::string_view term,
                                                                     const segment::Bitmap* except,
                                                                     std::unique_ptr<segment::PostingsList>) override {
    // Static because the postings list keeps a pointer to the map after this call returns.
    static const std::map<std::uint32_t, std::uint32_t> kNone;
    auto it = terms_->find(std::string(term));
    return std::unique_ptr<segment::PostingsList>(
        std::make_unique<MemPostingsList>(it == terms_->end() ? &kNone : &it->second, except, field_));
  }

 private:
  const MemTerms* terms_;
  std::string field_;
  std::atomic<int>* visited_;
};

class MemDocVisitState final : public segment::DocVisitState {
 public:
  std::uint64_t BytesRead() const override { return bytes; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t v) override { bytes = v; }
  std::uint64_t bytes = 0;
};

// `dv_fields` are the fields kept as doc values (terms of each document in
// ascending order).
class MemSegment final : public segment::Segment, public segment::DocValueVisitable {
 public:
  MemSegment(std::vector<MemDoc> docs, std::set<std::string> dv_fields = {})
      : docs_(std::move(docs)), dv_fields_(std::move(dv_fields)) {
    for (std::uint32_t i = 0; i < docs_.size(); ++i) {
      // Ids are indexed as ordinary terms with frequency 1, so the "_id" dictionary finds them.
      // Documents sharing an id share one term with several numbers.
      fields_["_id"][docs_[i].id][i] = 1;
      for (const auto& [f, terms] : docs_[i].terms) {
        // Documents 0 and 1 holding "cat" twice and once in one field become the entry "cat" with
        // 0 -> 2 and 1 -> 1.
        for (const auto& [t, freq] : terms) fields_[f][t][i] = freq;
      }
    }
  }
  void AddRef() override { ++refs_; }
  // Only the count changes: at zero nothing is freed, and the maps last until the object is
  // destroyed.
  vesko::Status DecRef() override {
    --refs_;
    return vesko::Ok();
  }
  vesko::Status Close() override { return DecRef(); }
  std::uint64_t BytesRead() const override { return 1000; }
  std::uint64_t BytesWritten() const override { return 0; }
  std::uint64_t Count() const override { return docs_.size(); }
  vesko::Result<std::unique_ptr<segment::TermDictionary>> Dictionary(std::string_view field) override {
    // Read on each call, so it can be switched during a run; dictionaries already handed out keep
    // working.
    if (fail_dictionaries) return vesko::Fail("dictionary unreadable");
    static const MemTerms kEmpty;
    auto it = fields_.find(std::string(field));
    return std::unique_ptr<segment::TermDictionary>(
        std::make_unique<MemDictionary>(it == fields_.end() ? &kEmpty : &it->second, std::string(field), &visited));
  }
  vesko::Result<std::string_view> DocID(std::uint64_t n) override {
    if (n >= docs_.size()) return std::string_view();
    return std::string_view(docs_[n].id);
  }
  vesko::Result<segment::Bitmap> DocNumbers(std::span<const std::string> ids) override {
    segment::Bitmap b;
    for (std::uint32_t i = 0; i < docs_.size(); ++i) {
      for (const auto& id : ids) {
        // Every document with a matching id is added, duplicates included; an unknown id adds
        // nothing.
        if (docs_[i].id == id) b.add(i);
      }
    }
    return b;
  }
  std::vector<std::string> Fields() const override {
    std::vector<std::string> out;
    for (const auto& [f, _] : fields_) out.push_back(f);
    return out;
  }
  void ResetBytesRead(std::uint64_t) override {}
  std::size_t Size() const override { return 100; }
  vesko::Status VisitStoredFields(std::uint64_t n, const segment::StoredFieldValueVisitor& v) override {
    if (n >= docs_.size()) return vesko::Ok();
    // The id comes first, and a visitor returning false ends the visit, which still counts as
    // success.
    if (!v("_id", 't', docs_[n].id, {})) return vesko::Ok();
    for (const auto& s : docs_[n].stored) {
      if (!v(s.field, static_cast<std::uint8_t>(s.type), s.value, {})) break;
    }
    return vesko::Ok();
  }
  vesko::Result<std::unique_ptr<segment::DocVisitState>> VisitDocValues(
      std::uint64_t n, std::span<const std::string> fields, korvi::DocValueVisitor visitor,
      std::unique_ptr<segment::DocVisitState> state) override {
    ++dv_visits;
    if (!state) state = std::make_unique<MemDocVisitState>();
    for (const auto& f : fields) {
      // Fields not chosen as doc values and numbers out of range are skipped without an error.
      if (!dv_fields_.contains(f) || n >= docs_.size()) continue;
      auto it = docs_[n].terms.find(f);
      if (it == docs_[n].terms.end()) continue;
      // Each distinct term is passed once, whatever its frequency.
      for (const auto& [t, _] : it->second) visitor(f, t);
    }
    return state;
  }
  vesko::Result<std::vector<std::string>> VisitableDocValueFields() override {
    return std::vector<std::string>(dv_fields_.begin(), dv_fields_.end());
  }

  std::atomic<int> visited{0};
  std::atomic<int> dv_visits{0};
  std::atomic<bool> fail_dictionaries{false};

 private:
  std::vector<MemDoc> docs_;
  std::set<std::string> dv_fields_;
  // Field -> term -> number -> frequency. Dictionaries and postings point into it, so it must not
  // change after construction.
  std::map<std::string, MemTerms> fields_;
  std::atomic<int> refs_{1};
};

}  // namespace brenix::testing

#endif  // KORVI_INDEX_BRENIX_READ_PATH_TEST_SEGMENT_H_
