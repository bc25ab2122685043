/*
 * Presents a changeable list of indexes as one index. Writes, document reads and term cursors go
 * to the sole member and fail unless there is exactly one; counts, term statistics and searches
 * combine whatever members there are. Calls that use the members hold the alias lock for reading
 * until the members have answered, while Close, mapping and membership changes hold it for writing
 * and so wait for running searches. With several members, a search may first gather statistics
 * from them, then run the query on all of them with that data, and undo its temporary changes to
 * the request at the end.
 */
#include "korvi/alias/alias.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <map>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "korvi/alias/multi_search.h"
#include "korvi/alias/presearch.h"
#include "korvi/alias/search_pool.h"
#include "korvi/batch.h"
#include "korvi/errors.h"
#include "korvi/fusion/rescorer.h"
#include "korvi/index_stats.h"
#include "korvi/search/query/extract/extract.h"

namespace korvi {
namespace {

// A writer-side hold of the alias lock for a scope.
class WriteLock {
 public:
  // Waits for the exclusive side of the lock; the destructor gives it back on early returns too,
  // such as the closed check in SetIndexMapping.
  explicit WriteLock(RWLock& lock) : lock_(lock) { lock_.lock(); }
  ~WriteLock() { lock_.unlock(); }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  RWLock& lock_;
};

// The optional capabilities of a member: what a single index and an alias
// answer beyond the handle.
IndexImpl* AsIndex(IndexHandle* h) { return dynamic_cast<IndexImpl*>(h); }

// `supported` tells a member that has no such capability from one that answered with nothing: both
// give an empty, successful list.
vesko::Result<std::vector<TermFreq>> MemberTermFrequencies(IndexHandle* h, std::string_view field, int limit,
                                                           bool descending, bool* supported) {
  *supported = true;
  if (auto* i = AsIndex(h)) return i->TermFrequencies(field, limit, descending);
  if (auto* a = dynamic_cast<InsightsIndexHandle*>(h)) return a->TermFrequencies(field, limit, descending);
  *supported = false;
  return std::vector<TermFreq>{};
}

vesko::Result<std::vector<CentroidCardinality>> MemberCentroidCardinalities(IndexHandle* h, std::string_view field,
                                                                            int limit, bool descending,
                                                                            bool* supported) {
  *supported = true;
  if (auto* i = AsIndex(h)) return i->CentroidCardinalities(field, limit, descending);
  if (auto* a = dynamic_cast<InsightsIndexHandle*>(h)) return a->CentroidCardinalities(field, limit, descending);
  *supported = false;
  return std::vector<CentroidCardinality>{};
}

// Asks every member at once through the shared pool and waits for all the
// answers; a member that fails contributes an empty list.
template <class T, class Ask>
std::vector<std::vector<T>> GatherFromMembers(const std::vector<IndexHandlePtr>& members, const Ask& ask) {
  // Sized before the fan-out, so the answer of member i lands in slot i whatever order the answers
  // come in, and the vector never reallocates under the tasks.
  std::vector<std::vector<T>> lists(members.size());
  std::mutex done_mu;
  std::condition_variable done_cv;
  std::size_t done = 0;
  FanOut(members.size(), [&](std::size_t i) {
    // Asked outside the mutex, so the members work in parallel; only storing the answer is
    // serialized.
    auto got = ask(members[i].get());
    std::lock_guard l(done_mu);
    if (got) lists[i] = std::move(*got);
    // Counted for failed answers too; otherwise the wait below would never end after one failure.
    ++done;
    // Notified with the mutex still held: the waiter cannot return, and destroy the condition
    // variable on its stack, while the notification is under way.
    done_cv.notify_all();
  });
  std::unique_lock l(done_mu);
  // The tasks refer to locals of this frame, so it may not return before the last one is counted.
  // With no members, 0 == 0 holds at once.
  done_cv.wait(l, [&] { return done == members.size(); });
  return lists;
}

}  // namespace

IndexAliasImpl::IndexAliasImpl(std::vector<IndexHandlePtr> indexes) : name_("alias"), indexes_(std::move(indexes)) {}

std::shared_ptr<IndexAliasImpl> NewIndexAlias(std::vector<IndexHandlePtr> indexes) {
  return std::make_shared<IndexAliasImpl>(std::move(indexes));
}

// The caller must hold the alias lock and keep it while using the pointer, which is borrowed from
// the member list. Closed is tested first, so a closed alias without members reports
// ErrIndexClosed, not ErrAliasEmpty.
vesko::Result<IndexHandle*> IndexAliasImpl::Single() const {
  if (!open_) return vesko::Fail(ErrIndexClosed);
  if (indexes_.empty()) return vesko::Fail(ErrAliasEmpty);
  if (indexes_.size() > 1) return vesko::Fail(ErrAliasMulti);
  return indexes_.front().get();
}

bool IndexAliasImpl::IsOpen() const {
  ReadLock lock(mutex_);
  return open_;
}

// --- single-member pass-through ---

vesko::Result<korvi::Index*> IndexAliasImpl::Advanced() {
  // The lock covers only the lookup; the caller uses the returned pointer after it has been
  // released.
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Advanced();
}

// A write to the member needs only the read side, since the lock protects the alias's own state,
// not the member's data. Several threads can therefore write through one alias at the same time.
vesko::Status IndexAliasImpl::Batch(WriteBatch& batch) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Batch(batch);
}

vesko::Status IndexAliasImpl::Delete(std::string_view id) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Delete(id);
}

vesko::Status IndexAliasImpl::DeleteInternal(std::string_view key) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->DeleteInternal(key);
}

vesko::Result<std::unique_ptr<korvi::Document>> IndexAliasImpl::Document(std::string_view id) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Document(id);
}

vesko::Result<std::vector<std::string>> IndexAliasImpl::Fields() {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Fields();
}

vesko::Result<std::string> IndexAliasImpl::GetInternal(std::string_view key) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->GetInternal(key);
}

vesko::Status IndexAliasImpl::SetInternal(std::string_view key, std::string_view value) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->SetInternal(key, value);
}

vesko::Status IndexAliasImpl::Index(std::string_view id, const mapping::Value& data) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return member->Index(id, data);
}

vesko::Status IndexAliasImpl::IndexSynonym(std::string_view id, std::string_view collection,
                                           const SynonymDefinition& definition) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  // A plain index is tried first, then a handle that offers the capability, such as a nested
  // alias; a member that is neither gives an error here, unlike the empty lists of the term
  // statistics.
  if (auto* i = AsIndex(member)) return i->IndexSynonym(id, collection, definition);
  if (auto* a = dynamic_cast<SynonymIndexHandle*>(member)) return a->IndexSynonym(id, collection, definition);
  return vesko::Fail(ErrSynonymSearchNotSupported);
}

vesko::Status IndexAliasImpl::Train(WriteBatch& batch) {
  ReadLock lock(mutex_);
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  if (auto* i = AsIndex(member)) return i->Train(batch);
  if (auto* a = dynamic_cast<TrainableIndexHandle*>(member)) return a->Train(batch);
  return vesko::Fail(ErrTrainingNotSupported);
}

// The cursor is the member's own; the alias lock is released as soon as the
// member has handed it out, so an open cursor never blocks membership
// changes (the member keeps itself open while its cursor is).
template <class Open>
vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexAliasImpl::OpenFieldDict(Open&& open) {
  // Opened under the lock, so that no cursor is opened through an alias
  // after its Close returned.
  ReadLock lock(mutex_);
  // Held in a named variable because a failure here must return before `open` runs; `open` itself
  // is called while the lock is still held.
  VESKO_ASSIGN_OR_RETURN(IndexHandle * member, Single());
  return open(*member);
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexAliasImpl::FieldDict(std::string_view field) {
  // Capturing by reference is enough: the lambda runs before this call returns, while the caller's
  // string views are still alive.
  return OpenFieldDict([&](IndexHandle& m) { return m.FieldDict(field); });
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexAliasImpl::FieldDictPrefix(std::string_view field,
                                                                                 std::string_view prefix) {
  return OpenFieldDict([&](IndexHandle& m) { return m.FieldDictPrefix(field, prefix); });
}

vesko::Result<std::unique_ptr<korvi::FieldDict>> IndexAliasImpl::FieldDictRange(std::string_view field,
                                                                                std::string_view start,
                                                                                std::string_view end) {
  return OpenFieldDict([&](IndexHandle& m) { return m.FieldDictRange(field, start, end); });
}

// --- answers of none, one or several members ---

IndexStat* IndexAliasImpl::Stats() {
  // There is no way to return an error here, so a closed alias, an empty one and one with several
  // members all answer null. StatsMap (a null JSON value) and NewBatch do the same.
  ReadLock lock(mutex_);
  auto member = Single();
  return member ? (*member)->Stats() : nullptr;
}

nlohmann::json IndexAliasImpl::StatsMap() {
  ReadLock lock(mutex_);
  auto member = Single();
  return member ? (*member)->StatsMap() : nlohmann::json();
}

std::unique_ptr<WriteBatch> IndexAliasImpl::NewBatch() {
  ReadLock lock(mutex_);
  auto member = Single();
  return member ? (*member)->NewBatch() : nullptr;
}

std::shared_ptr<const mapping::IndexMappingImpl> IndexAliasImpl::Mapping() const {
  ReadLock lock(mutex_);
  if (!open_) return nullptr;
  // A mapping set on the alias wins over the member's. Without one, a sole member's mapping is
  // used, and none or several members give null, as there is no single answer.
  if (mapping_) return mapping_;
  if (indexes_.size() == 1) return indexes_.front()->Mapping();
  return nullptr;
}

vesko::Result<std::uint64_t> IndexAliasImpl::DocCount() {
  ReadLock lock(mutex_);
  if (!open_) return vesko::Fail(ErrIndexClosed);
  std::uint64_t total = 0;
  for (const auto& member : indexes_) {
    // A member that fails is left out of the sum without an error: counts of 10, a failure and 5
    // give 15. An open alias without members gives 0, not ErrAliasEmpty.
    if (auto n = member->DocCount()) total += *n;
  }
  return total;
}

vesko::Result<std::vector<TermFreq>> IndexAliasImpl::TermFrequencies(std::string_view field, int limit,
                                                                     bool descending) {
  ReadLock lock(mutex_);
  if (!open_) return vesko::Fail(ErrIndexClosed);
  if (indexes_.empty()) return vesko::Fail(ErrAliasEmpty);
  if (indexes_.size() == 1) {
    // The flag is not looked at: a sole member without the capability yields an empty list.
    // `limit` is passed on as given, without the clamping done below.
    bool supported = false;
    auto out = MemberTermFrequencies(indexes_.front().get(), field, limit, descending, &supported);
    return out;
  }
  const int wanted = std::max(0, limit);
  auto lists = GatherFromMembers<TermFreq>(indexes_, [&](IndexHandle* member) {
    bool supported = false;
    // Members are asked for five times the limit because a term can lead in the sum without
    // leading in any member. With limit 1, x=10, y=9 in one member and z=10, y=9 in another,
    // asking for one term each would lose y, whose sum of 18 comes first.
    return MemberTermFrequencies(member, field, wanted * 5, descending, &supported);
  });
  std::map<std::string, std::uint64_t, std::less<>> summed;
  for (auto& list : lists) {
    for (auto& tf : list) summed[tf.Term] += tf.Frequency;
  }
  std::vector<TermFreq> out;
  out.reserve(summed.size());
  for (auto& [term, freq] : summed) out.push_back(TermFreq{term, freq});
  // Equal frequencies are ordered by term in both directions, so the cut at the limit below picks
  // the same terms each time.
  std::stable_sort(out.begin(), out.end(), [descending](const TermFreq& a, const TermFreq& b) {
    if (a.Frequency != b.Frequency) return descending ? a.Frequency > b.Frequency : a.Frequency < b.Frequency;
    return a.Term < b.Term;
  });
  if (out.size() > static_cast<std::size_t>(wanted)) out.resize(static_cast<std::size_t>(wanted));
  return out;
}

vesko::Result<std::vector<CentroidCardinality>> IndexAliasImpl::CentroidCardinalities(std::string_view field,
                                                                                      int limit, bool descending) {
  ReadLock lock(mutex_);
  if (!open_) return vesko::Fail(ErrIndexClosed);
  if (indexes_.empty()) return vesko::Fail(ErrAliasEmpty);
  if (indexes_.size() == 1) {
    bool supported = false;
    return MemberCentroidCardinalities(indexes_.front().get(), field, limit, descending, &supported);
  }
  const int wanted = std::max(0, limit);
  auto lists = GatherFromMembers<CentroidCardinality>(indexes_, [&](IndexHandle* member) {
    bool supported = false;
    // The plain limit is enough here, because entries are not summed across members: one outside
    // its own member's first `wanted` cannot be among the first `wanted` overall. With limit 2,
    // lists 9, 7 and 8, 6 give 9, 8.
    return MemberCentroidCardinalities(member, field, wanted, descending, &supported);
  });
  std::vector<CentroidCardinality> out;
  for (auto& list : lists) {
    for (auto& c : list) out.push_back(std::move(c));
  }
  std::sort(out.begin(), out.end(), [descending](const CentroidCardinality& a, const CentroidCardinality& b) {
    return descending ? a.Cardinality > b.Cardinality : a.Cardinality < b.Cardinality;
  });
  if (out.size() > static_cast<std::size_t>(wanted)) out.resize(static_cast<std::size_t>(wanted));
  return out;
}

// --- membership and lifecycle ---

vesko::Status IndexAliasImpl::Close() {
  // Taking the write side waits for calls already running under the read side. Only the flag
  // changes: the members are neither closed nor dropped from the list.
  WriteLock lock(mutex_);
  open_ = false;
  return vesko::Ok();
}

vesko::Status IndexAliasImpl::SetIndexMapping(std::shared_ptr<const mapping::IndexMappingImpl> mapping) {
  WriteLock lock(mutex_);
  if (!open_) return vesko::Fail(ErrIndexClosed);
  mapping_ = std::move(mapping);
  return vesko::Ok();
}

void IndexAliasImpl::Add(const std::vector<IndexHandlePtr>& indexes) {
  WriteLock lock(mutex_);
  // Duplicates are kept: a handle added twice is counted twice by DocCount and takes two removals
  // to disappear. Unlike SetIndexMapping, this does not check whether the alias is open.
  indexes_.insert(indexes_.end(), indexes.begin(), indexes.end());
}

// The caller must hold the write side. Each entry erases at most one occurrence, the first, and a
// handle that is not a member is ignored.
void IndexAliasImpl::RemoveLocked(const std::vector<IndexHandlePtr>& indexes) {
  for (const auto& gone : indexes) {
    auto it = std::find(indexes_.begin(), indexes_.end(), gone);
    if (it != indexes_.end()) indexes_.erase(it);
  }
}

void IndexAliasImpl::Remove(const std::vector<IndexHandlePtr>& indexes) {
  WriteLock lock(mutex_);
  RemoveLocked(indexes);
}

void IndexAliasImpl::Swap(const std::vector<IndexHandlePtr>& in, const std::vector<IndexHandlePtr>& out) {
  WriteLock lock(mutex_);
  // Both steps happen under one hold, so no search sees the list between them. Members A, B with C
  // in and A out become B, C.
  indexes_.insert(indexes_.end(), in.begin(), in.end());
  RemoveLocked(out);
}

std::string IndexAliasImpl::Name() const {
  // The name has its own mutex, so reading it does not wait for a membership change or a search
  // holding the alias lock.
  std::lock_guard lock(name_mu_);
  return name_;
}

void IndexAliasImpl::SetName(std::string name) {
  std::lock_guard lock(name_mu_);
  name_ = std::move(name);
}

void IndexAliasImpl::VisitIndexes(const std::function<void(const IndexHandlePtr&)>& visitor) {
  ReadLock lock(mutex_);
  // The visitor runs under the read lock and must not call Add, Remove, Swap, SetIndexMapping or
  // Close on this alias, which would wait for the lock held here.
  for (const auto& member : indexes_) visitor(member);
}

// --- search ---

vesko::Result<SearchResult> IndexAliasImpl::Search(SearchRequest& request) {
  // Takes no lock itself; SearchInContext does, so the read side is acquired just once.
  return SearchInContext(korvi::SearchContext{}, request);
}

vesko::Result<SearchResult> IndexAliasImpl::SearchInContext(const korvi::SearchContext& context,
                                                            SearchRequest& req) {
  ReadLock lock(mutex_);
  if (!open_) return vesko::Fail(ErrIndexClosed);
  if (indexes_.empty()) return vesko::Fail(ErrAliasEmpty);
  // A view of the member list, valid only while the read lock is held, which is until this
  // function returns.
  const std::span<const IndexHandlePtr> members(indexes_);
  // The members search the one query tree on their own threads, and a
  // member's extraction expands query strings inside compound queries in
  // place: expanded here first, the shared tree is only read from now on.
  VESKO_RETURN_IF_ERROR(search::query::ExpandInPlace(mapping_.get(), req.Query));

  // An outer alias asks this one for its statistics.
  if (context.presearch) {
    // The flags come from this alias's own mapping and the request, and the branch returns before
    // any fusion or redistribution: an alias asked this way only gathers.
    PreSearchFlags flags;
    flags.synonyms = !IsMatchNoneQuery(req.Query);
    flags.bm25 = IsBM25Enabled(mapping_.get());
    return PreSearchDataSearch(context, req, flags, members);
  }

  std::optional<PerIndexPreSearchData> redistributed;
  // Data already in the request comes from an outer search; it is split by member name, so that
  // each member gets its own share.
  if (!req.PreSearchData.empty()) redistributed = RedistributePreSearchData(req, members);

  if (members.size() == 1) {
    if (redistributed) {
      auto it = redistributed->find(members.front()->Name());
      // A member without a share gets an empty map, so it does not search with data meant for
      // others.
      req.PreSearchData = it != redistributed->end() ? std::move(it->second) : search::query::PreSearchDataMap{};
    }
    // A sole member gets the caller's context unchanged, so any score fusion is left to it and no
    // statistics round is needed.
    return members.front()->SearchInContext(context, req);
  }

  korvi::SearchContext ctx = context;
  std::optional<Rescorer> rescorer;  // restores the request on every way out
  // Only the outermost alias with several members fuses scores. The flag set in its copy of the
  // context keeps the aliases below from doing it again.
  if (!context.fusion_rescoring && req.IsScoreFusionRequested()) {
    ctx.fusion_rescoring = true;
    rescorer.emplace(req);
    rescorer->PrepareSearchRequest();
  }

  // Decided after the rescorer has prepared the request, so the answer fits the request the
  // members will really get. No value means that no statistics round is needed.
  VESKO_ASSIGN_OR_RETURN(std::optional<PreSearchFlags> flags, PreSearchRequired(ctx, req, mapping_.get()));

  MultiSearchParams params;
  params.rescorer = rescorer ? &*rescorer : nullptr;
  // Declared in this scope because `params` only points to it; it must live until MultiSearch has
  // returned. The same goes for `rescorer` and `redistributed`.
  PerIndexPreSearchData gathered;
  std::chrono::nanoseconds pre_search_took{0};
  if (req.PreSearchData.empty() && flags) {
    const auto start = std::chrono::steady_clock::now();
    SearchResult pre = PreSearch(ctx, req, *flags, members);
    // One failed member ends the search, since statistics from only some members would skew the
    // scores. The failure travels in the result's status, not as an error of this call.
    if (pre.Status.Failed > 0 || !pre.Status.Errors.empty()) return pre;
    VESKO_ASSIGN_OR_RETURN(auto built,
                           ConstructPreSearchDataAndFusionKnnHits(req, &*flags, &pre, params.rescorer, members));
    gathered = std::move(built.first);
    params.fusionKnnHits = std::move(built.second);
    params.preSearchData = &gathered;
    pre_search_took = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  } else if (redistributed) {
    params.preSearchData = &*redistributed;
  }

  SearchResult result = MultiSearch(ctx, req, params, members);
  // Adds the statistics round to the reported time: 3 ms of gathering and 10 ms of searching give
  // 13 ms. It is zero when that round was skipped.
  result.Took += pre_search_took;
  return result;
}

}  // namespace korvi
