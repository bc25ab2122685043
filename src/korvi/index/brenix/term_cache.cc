/*
 * Caches, for one segment, what is costly to derive from its index: the terms of each document by
 * field, value columns, term tables and document ids. The field entries are created under the
 * cache's lock but filled outside it, and readers wait until an entry is ready. Columns, term
 * tables and ids share a second lock, and what they add to the cache's size is counted as they are
 * stored.
 */
#include "korvi/index/brenix/term_cache.h"

#include <algorithm>

#include <vector>

#include "korvi/index/brenix/term_table.h"
#include "korvi/index/brenix/value_column.h"

namespace brenix {

// Turns the field's postings around, from term -> documents to document -> terms. Terms are
// visited one after another, so a document found under "a" and then "b" ends up with "a",
// separator, "b", separator.
void CachedFieldDocs::Prepare(segment::Segment& seg, std::string_view field) {
  std::lock_guard lock(m_);
  auto run = [&]() -> vesko::Status {
    VESKO_ASSIGN_OR_RETURN(auto dict, seg.Dictionary(field));
    auto it = dict->AutomatonIterator(nullptr, nullptr, nullptr);
    std::unique_ptr<segment::PostingsList> list;
    std::unique_ptr<segment::PostingsIterator> postings;
    for (;;) {
      VESKO_ASSIGN_OR_RETURN(const korvi::DictEntry* entry, it->Next());
      if (entry == nullptr) return vesko::Ok();
      VESKO_ASSIGN_OR_RETURN(list, dict->PostingsList(entry->Term, nullptr, std::move(list)));
      postings = list->Iterator(false, false, false, std::move(postings));
      for (;;) {
        VESKO_ASSIGN_OR_RETURN(segment::Posting* p, postings->Next());
        if (p == nullptr) break;
        std::string& terms = docs_[p->Number()];
        terms.append(entry->Term);
        terms.push_back(kTermSeparator);
      }
    }
  };
  // Readiness is announced after a failure too, with the error stored first; otherwise waiters
  // would block forever.
  if (auto s = run(); !s) err_ = std::move(s).error();
  {
    std::lock_guard r(ready_mu_);
    ready_ = true;
  }
  ready_cv_.notify_all();
}

void CachedFieldDocs::WaitReady() {
  std::unique_lock lock(ready_mu_);
  ready_cv_.wait(lock, [&] { return ready_; });
}

// Takes no lock, so call it only after WaitReady(), when the map is no longer being filled. The
// pointer refers into the map; null means that the document has no terms in this field.
const std::string* CachedFieldDocs::Doc(std::uint64_t local) const {
  auto it = docs_.find(local);
  return it == docs_.end() ? nullptr : &it->second;
}

// Shares its lock with Prepare(), so it waits for a running fill to finish.
std::uint64_t CachedFieldDocs::Size() {
  std::lock_guard lock(m_);
  std::uint64_t n = 0;
  for (const auto& [_, terms] : docs_) n += 8 + terms.size();
  return n;
}

vesko::Status CachedDocs::PrepareFields(std::span<const std::string> fields, segment::Segment& seg) {
  std::vector<std::shared_ptr<CachedFieldDocs>> mine;
  std::vector<std::string_view> mine_names;
  std::vector<std::shared_ptr<CachedFieldDocs>> wanted;
  {
    std::unique_lock lock(m_);
    for (const auto& f : fields) {
      // Whoever inserts the entry has to fill it; later callers find it and only wait.
      auto [it, added] = cache_.try_emplace(f);
      if (added) {
        it->second = std::make_shared<CachedFieldDocs>();
        mine.push_back(it->second);
        mine_names.push_back(f);
      }
      wanted.push_back(it->second);
    }
  }
  // All of this call's own entries are filled before it waits for anyone else's. Two calls with
  // overlapping fields therefore cannot wait for each other.
  for (std::size_t i = 0; i < mine.size(); ++i) mine[i]->Prepare(seg, mine_names[i]);
  for (const auto& entry : wanted) {
    entry->WaitReady();
    if (entry->Err()) return vesko::Fail(*entry->Err());
  }
  std::unique_lock lock(m_);
  UpdateSizeLocked();
  return vesko::Ok();
}

// True means that the entries exist; they may still be filling.
bool CachedDocs::HasFields(std::span<const std::string> fields) {
  std::shared_lock lock(m_);
  for (const auto& f : fields) {
    if (!cache_.contains(f)) return false;
  }
  return true;
}

void CachedDocs::VisitDoc(std::uint64_t local, std::span<const std::string> fields,
                          vesko::FunctionRef<void(std::string_view field, std::string_view term)> visitor) {
  for (const auto& f : fields) {
    std::shared_ptr<CachedFieldDocs> entry;
    {
      std::shared_lock lock(m_);
      auto it = cache_.find(f);
      if (it == cache_.end()) continue;
      entry = it->second;
    }
    entry->WaitReady();
    const std::string* terms = entry->Doc(local);
    if (terms == nullptr) continue;
    std::string_view rest(*terms);
    // Each term ends with a separator, the last one included, so nothing is left over when the
    // search finds no more.
    for (std::size_t sep; (sep = rest.find(kTermSeparator)) != std::string_view::npos;) {
      visitor(f, rest.substr(0, sep));
      rest.remove_prefix(sep + 1);
    }
  }
}

// Needs `m_` held by the caller. The total is recomputed from all entries, not adjusted.
void CachedDocs::UpdateSizeLocked() {
  std::uint64_t n = 0;
  for (const auto& [name, entry] : cache_) n += name.size() + entry->Size();
  size_.store(n, std::memory_order_relaxed);
}

vesko::Result<CachedDocs::ColumnPtr> CachedDocs::Column(const std::string& key,
                                                        vesko::FunctionRef<vesko::Result<ColumnPtr>()> build) {
  // Held during the build, so a key is built once while other callers wait. A null column is
  // stored as well and not built again; an error is not stored.
  std::lock_guard lock(columns_mu_);
  if (auto it = columns_.find(key); it != columns_.end()) return it->second;
  VESKO_ASSIGN_OR_RETURN(ColumnPtr column, build());
  if (column) columns_size_.fetch_add(key.size() + column->Bytes(), std::memory_order_relaxed);
  columns_.emplace(key, column);
  return column;
}

// Never waits: false can also mean that the lock was busy.
bool CachedDocs::HasColumn(const std::string& key) {
  std::unique_lock lock(columns_mu_, std::try_to_lock);
  return lock.owns_lock() && columns_.contains(key);
}

CachedDocs::TermTablePtr CachedDocs::FindTermTable(const std::string& field) {
  // Skips the lock while no table exists. Null may also mean a busy lock, so the caller must be
  // able to do without the table.
  if (!has_term_tables_.load(std::memory_order_acquire)) return nullptr;
  std::unique_lock lock(columns_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return nullptr;
  auto it = term_tables_.find(field);
  return it == term_tables_.end() ? nullptr : it->second;
}

vesko::Result<CachedDocs::TermTablePtr> CachedDocs::TermTable(
    const std::string& field, vesko::FunctionRef<vesko::Result<TermTablePtr>()> build) {
  std::lock_guard lock(columns_mu_);
  if (auto it = term_tables_.find(field); it != term_tables_.end()) return it->second;
  VESKO_ASSIGN_OR_RETURN(TermTablePtr table, build());
  // The table is used unchecked, so a successful `build` must not return null.
  columns_size_.fetch_add(field.size() + table->Bytes(), std::memory_order_relaxed);
  term_tables_.emplace(field, table);
  has_term_tables_.store(true, std::memory_order_release);
  return table;
}

bool CachedDocs::CountIDRead(std::uint64_t docs) {
  // Making them reads every id once: worth it after about half as many
  // reads one by one.
  const std::uint64_t reads = id_reads_.fetch_add(1, std::memory_order_relaxed) + 1;
  // With 1000 documents the 500th read qualifies; with 100 it is the 256th, because of the lower
  // bound.
  if (reads < std::max<std::uint64_t>(256, docs / 2)) return false;
  // The exchange lets exactly one caller see true, so the ids are not made twice.
  return !ids_claimed_.exchange(true, std::memory_order_acq_rel);
}

void CachedDocs::SetIDs(std::unique_ptr<SegmentIDs> ids) {
  std::lock_guard lock(columns_mu_);
  // The first set wins and is not replaced here, so pointers already handed out through `ids_`
  // stay valid.
  if (ids_owner_ != nullptr || ids == nullptr) return;
  columns_size_.fetch_add(ids->Bytes(), std::memory_order_relaxed);
  ids_owner_ = std::move(ids);
  // Published last, with release order, so a reader that acquires the pointer sees the finished
  // ids.
  ids_.store(ids_owner_.get(), std::memory_order_release);
}

}  // namespace brenix
