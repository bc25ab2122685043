// Test support only: a small segment format over in-memory lists of ids,
// with reference counts that tests can inspect.
#ifndef KORVI_INDEX_BRENIX_TEST_SEGMENT_H_
#define KORVI_INDEX_BRENIX_TEST_SEGMENT_H_

#include <atomic>
#include <functional>
#include <utility>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "brenix_segment_api/segment.h"
#include "korvi/index/brenix/plugin.h"

namespace brenix::testing {

// How many times each segment (by its first id, or a label) was released.
struct ReleaseLog {
  std::mutex mu;
  // Keyed by the segment's address; DecRef adds one when the last reference goes. Guarded by mu.
  std::map<const void*, int> releases;
  // Atomic because the segment constructor raises it without taking mu.
  std::atomic<int> live{0};

  // A segment that was not released yet has no entry and counts as 0.
  int Count(const void* seg) {
    std::lock_guard lock(mu);
    auto it = releases.find(seg);
    return it == releases.end() ? 0 : it->second;
  }
  int Total() {
    std::lock_guard lock(mu);
    int n = 0;
    for (const auto& [_, c] : releases) n += c;
    return n;
  }
};

// The position of an id in the list is its local document number. The log may be null, and then
// releases are not recorded.
class TestSegment : public segment::Segment {
 public:
  TestSegment(std::vector<std::string> ids, std::shared_ptr<ReleaseLog> log) : ids_(std::move(ids)), log_(std::move(log)) {
    // The matching decrement is in DecRef, not in a destructor, so a segment destroyed with
    // references left still counts as live.
    if (log_) ++log_->live;
    // An id may occur more than once: the list a, b, a maps "a" to 0 and 2. The loop reads ids_
    // because the parameter has been moved from.
    for (std::uint32_t i = 0; i < ids_.size(); ++i) by_id_[ids_[i]].push_back(i);
  }

  void AddRef() override { refs_.fetch_add(1); }
  vesko::Status DecRef() override {
    // The count before this call decides: 1 is the last release and is logged, while 0 or less is
    // one release too many and fails. Reaching zero does not destroy the object; it only updates
    // the log.
    const int before = refs_.fetch_sub(1);
    if (before <= 0) return vesko::Fail("segment released too often");
    if (before == 1 && log_) {
      std::lock_guard lock(log_->mu);
      ++log_->releases[this];
      --log_->live;
    }
    return vesko::Ok();
  }
  // Closing gives up one reference, so a Close and a DecRef together need two references.
  vesko::Status Close() override { return DecRef(); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 7; }
  std::uint64_t Count() const override { return ids_.size(); }
  vesko::Result<std::unique_ptr<segment::TermDictionary>> Dictionary(std::string_view) override {
    return vesko::Fail("no dictionaries in the test segment");
  }
  vesko::Result<std::string_view> DocID(std::uint64_t n) override {
    // A number out of range succeeds with an empty view. Other views point into ids_ and hold only
    // while the segment lives.
    if (n >= ids_.size()) return std::string_view();
    return std::string_view(ids_[n]);
  }
  vesko::Result<segment::Bitmap> DocNumbers(std::span<const std::string> ids) override {
    // Checked before the hook is taken, so a failing call leaves the hook in place for the next
    // one.
    if (fail_doc_numbers) return vesko::Fail("lookup failed");
    // TakeHook has released its lock by the time the hook runs, so the hook can itself call
    // SetDocNumbersHook without a deadlock.
    if (auto hook = TakeHook()) hook();
    segment::Bitmap b;
    for (const auto& id : ids) {
      // Unknown ids are skipped without an error, and a repeated id contributes all its numbers.
      if (auto it = by_id_.find(id); it != by_id_.end()) {
        for (std::uint32_t n : it->second) b.add(n);
      }
    }
    return b;
  }
  std::vector<std::string> Fields() const override { return {"_id", "body"}; }
  void ResetBytesRead(std::uint64_t) override {}
  // Grows with the number of ids, so tests can predict it: three ids give 130.
  std::size_t Size() const override { return 100 + ids_.size() * 10; }
  vesko::Status VisitStoredFields(std::uint64_t, const segment::StoredFieldValueVisitor&) override {
    return vesko::Ok();
  }

  int Refs() const { return refs_.load(); }
  std::atomic<bool> fail_doc_numbers{false};
  // Runs once, at the next DocNumbers call.
  void SetDocNumbersHook(std::function<void()> hook) {
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }

 private:
  std::function<void()> TakeHook() {
    std::lock_guard lock(hook_mu_);
    // Taking the hook also clears it under the lock, so of two concurrent lookups only one runs
    // it.
    return std::exchange(hook_, nullptr);
  }

  std::mutex hook_mu_;
  std::function<void()> hook_;
  std::vector<std::string> ids_;
  std::unordered_map<std::string, std::vector<std::uint32_t>> by_id_;
  std::shared_ptr<ReleaseLog> log_;
  // Starts at 1 for the creator, so a single DecRef without any AddRef is already the last
  // release.
  std::atomic<int> refs_{1};
};

// A segment that claims to live in a file.
class TestFileSegment final : public TestSegment, public segment::PersistedSegment {
 public:
  TestFileSegment(std::vector<std::string> ids, std::shared_ptr<ReleaseLog> log, std::string path)
      : TestSegment(std::move(ids), std::move(log)), path_(std::move(path)) {}
  // The path is only reported back; no file is opened for it.
  std::string Path() const override { return path_; }
  vesko::Status Verify() const override { return vesko::Ok(); }  // no bytes to check
  std::uint32_t StoredChecksum() const override { return 0; }
  std::uint64_t FileSize() const override { return 0; }

 private:
  std::string path_;
};


// Field -> term -> local numbers holding it.
using TestPostings = std::map<std::string, std::map<std::string, std::vector<std::uint32_t>>>;

// A posting in which only the document number varies; frequency and norm are fixed at 1, and there
// are no locations.
class TestPosting final : public segment::Posting {
 public:
  std::uint64_t Frequency() const override { return 1; }
  std::span<segment::Location* const> Locations() const override { return {}; }
  double Norm() const override { return 1; }
  std::uint64_t Number() const override { return n; }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t n = 0;
};

class TestPostingsIterator final : public segment::PostingsIterator {
 public:
  // The list is borrowed and must outlive the iterator. Advance relies on its numbers being in
  // ascending order.
  explicit TestPostingsIterator(const std::vector<std::uint32_t>* docs) : docs_(docs) {}
  // Moves forward only and consumes what it returns. On the list 1, 4, 6, Advance(3) gives 4, and
  // Advance(2) after that gives 6.
  vesko::Result<segment::Posting*> Advance(std::uint64_t local) override {
    while (i_ < docs_->size() && (*docs_)[i_] < local) ++i_;
    return Next();
  }
  vesko::Result<segment::Posting*> Next() override {
    if (i_ >= docs_->size()) return nullptr;
    // The same posting object is refilled on each step, so a caller must read the number before
    // moving on.
    p_.n = (*docs_)[i_++];
    return &p_;
  }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}

 private:
  const std::vector<std::uint32_t>* docs_;
  std::size_t i_ = 0;
  TestPosting p_;
};

class TestPostingsList final : public segment::PostingsList {
 public:
  explicit TestPostingsList(const std::vector<std::uint32_t>* docs) : docs_(docs) {}
  std::uint64_t Count() const override { return docs_->size(); }
  // The flags and the iterator offered for reuse are ignored; each call starts a new iterator at
  // the first document.
  std::unique_ptr<segment::PostingsIterator> Iterator(bool, bool, bool,
                                                      std::unique_ptr<segment::PostingsIterator>) override {
    return std::make_unique<TestPostingsIterator>(docs_);
  }
  std::size_t Size() const override { return sizeof(*this); }
  std::uint64_t BytesRead() const override { return 0; }
  std::uint64_t BytesWritten() const override { return 0; }
  void ResetBytesRead(std::uint64_t) override {}

 private:
  const std::vector<std::uint32_t>* docs_;
};

// Walks the terms in the ascending order of the map, which it borrows, and can be told to fail
// partway.
class TestDictionaryIterator final : public segment::DictionaryIterator {
 public:
  TestDictionaryIterator(const std::map<std::string, std::vector<std::uint32_t>>* terms, int fail_after)
      : terms_(terms), it_(terms->begin()), fail_after_(fail_after) {}
  vesko::Result<const korvi::DictEntry*> Next() override {
    // A negative limit means no failure, and 0 fails on the first call. The check precedes the end
    // test, so a limit of 2 on a dictionary of two terms yields both and then fails instead of
    // ending.
    if (fail_after_ >= 0 && served_ >= fail_after_) return vesko::Fail("dictionary damaged");
    if (it_ == terms_->end()) return nullptr;
    // The entry is reused, so its term and count are replaced by the next successful call.
    entry_.Term = it_->first;
    entry_.Count = it_->second.size();
    ++it_;
    ++served_;
    return &entry_;
  }

 private:
  const std::map<std::string, std::vector<std::uint32_t>>* terms_;
  std::map<std::string, std::vector<std::uint32_t>>::const_iterator it_;
  korvi::DictEntry entry_;
  int fail_after_;
  int served_ = 0;
};

class TestDictionary final : public segment::TermDictionary {
 public:
  TestDictionary(const std::map<std::string, std::vector<std::uint32_t>>* terms, int fail_after)
      : terms_(terms), fail_after_(fail_after) {}
  // The automaton and both bounds are ignored, so every walk covers all terms of the field.
  std::unique_ptr<segment::DictionaryIterator> AutomatonIterator(const segment::Automaton*, const std::string*,
                                                                 const std::string*) override {
    return std::make_unique<TestDictionaryIterator>(terms_, fail_after_);
  }
  int Cardinality() const override { return static_cast<int>(terms_->size()); }
  vesko::Result<bool> Contains(std::string_view term) override { return terms_->contains(std::string(term)); }
  vesko::Result<std::unique_ptr<segment::PostingsList>> PostingsList(std::string_view term, const segment::Bitmap*,
                                                                     std::unique_ptr<segment::PostingsList>) override {
    // Static because the list keeps a pointer to it after this call returns. An unknown term gives
    // an empty list, not an error.
    static const std::vector<std::uint32_t> kNone;
    auto it = terms_->find(std::string(term));
    return std::unique_ptr<segment::PostingsList>(
        std::make_unique<TestPostingsList>(it == terms_->end() ? &kNone : &it->second));
  }

 private:
  const std::map<std::string, std::vector<std::uint32_t>>* terms_;
  int fail_after_;
};

// A test segment with term dictionaries; a field listed in `failing` fails
// after that many terms.
class TestDictSegment final : public TestSegment {
 public:
  // Passes a null log to the base, so releases of these segments are not recorded.
  TestDictSegment(std::vector<std::string> ids, TestPostings postings, std::map<std::string, int> failing = {})
      : TestSegment(std::move(ids), nullptr), postings_(std::move(postings)), failing_(std::move(failing)) {}
  vesko::Result<std::unique_ptr<segment::TermDictionary>> Dictionary(std::string_view field) override {
    // Counts every call, including those for fields without postings, so tests can see how often a
    // dictionary was asked for.
    ++dictionaries_opened;
    // Static for the same reason as kNone: the dictionary keeps the pointer. A field without
    // postings gets an empty dictionary.
    static const std::map<std::string, std::vector<std::uint32_t>> kEmpty;
    auto it = postings_.find(std::string(field));
    auto f = failing_.find(std::string(field));
    // The dictionary points into postings_, so it must not outlive the segment. A field not listed
    // in failing_ gets -1, which turns the failure off.
    return std::unique_ptr<segment::TermDictionary>(std::make_unique<TestDictionary>(
        it == postings_.end() ? &kEmpty : &it->second, f == failing_.end() ? -1 : f->second));
  }
  std::atomic<int> dictionaries_opened{0};

 private:
  TestPostings postings_;
  std::map<std::string, int> failing_;
};

// Builds segments in memory only, since merging and opening files return errors. All segments it
// builds share the plugin's log.
class TestPlugin final : public SegmentPlugin {
 public:
  TestPlugin(std::string type, std::uint32_t version, std::shared_ptr<ReleaseLog> log = nullptr)
      : type_(std::move(type)), version_(version), log_(std::move(log)) {}

  vesko::Result<MergeResult> MergeUsing(std::span<const SegmentPtr>, std::span<const segment::Bitmap* const>,
                                        const std::string&, vesko::CancelToken, segment::StatsReporter*,
                                        const SegmentConfig&) override {
    return vesko::Fail("the test format does not merge");
  }
  vesko::Result<NewSegment> NewUsing(std::span<korvi::Document* const> documents, const SegmentConfig& config) override {
    // Both failures return before built is raised, so that counter holds only successful builds.
    if (fail_new) return vesko::Fail("segment build failed");
    if (!config.stats) return vesko::Fail("segment counters missing from the configuration");
    std::vector<std::string> ids;
    ids.reserve(documents.size());
    for (auto* d : documents) ids.emplace_back(d->ID());
    ++built;
    auto seg = std::make_shared<TestSegment>(std::move(ids), log_);
    // Read before the return, because the pointer is moved into the result ahead of the size.
    const std::uint64_t size = seg->Size();
    return NewSegment{std::move(seg), size};
  }
  vesko::Result<SegmentPtr> OpenUsing(const std::string&, const SegmentConfig&) override {
    return vesko::Fail("the test format opens no files");
  }
  std::string_view Type() const override { return type_; }
  std::uint32_t Version() const override { return version_; }

  std::atomic<bool> fail_new{false};
  std::atomic<int> built{0};

 private:
  std::string type_;
  std::uint32_t version_;
  std::shared_ptr<ReleaseLog> log_;
};

}  // namespace brenix::testing

#endif  // KORVI_INDEX_BRENIX_TEST_SEGMENT_H_
