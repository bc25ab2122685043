/*
 * Gathers term occurrences and stored values into a hit, then turns the occurrences into lists
 * sorted per field and term. During scoring, occurrences arrive decoded in FieldTermLocations or
 * as raw bytes in pending_, where each raw entry remembers its place among the decoded ones.
 * Complete decodes the raw entries, copies everything into location_storage_ and fills Locations
 * with pointers into it, so code that grows this storage must also repair the pointers. Reset
 * empties the hit but keeps the location records allocated. The append and merge functions carry
 * occurrences from hit to hit and have to run before Complete empties the gathered list.
 */
#include "korvi/search/document_match.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <fmt/format.h>

#include "base/size.h"
#include "korvi_index_api/index.h"

namespace korvi::search {

bool ArrayPositionsEqual(const ArrayPositions& a, const ArrayPositions& b) { return a == b; }

// The common prefix is compared first, so length matters only when that is equal: [1, 5] sorts
// before [2], and [1] before [1, 0].
int CompareArrayPositions(const ArrayPositions& a, const ArrayPositions& b) {
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::size_t Location::Size() const {
  // Array positions are counted by the vector's size, not its capacity: two of them add 2 *
  // SizeOfUint64 to the fixed part.
  return sizeof(Location) + vesko::size::SizeOfPtr + ArrayPositions.size() * vesko::size::SizeOfUint64;
}

namespace {

// Start and End take no part in the order, so two locations can rank as equivalent here while
// LocationSame still tells them apart.
bool LocationLess(const Location* a, const Location* b) {
  const int c = CompareArrayPositions(a->ArrayPositions, b->ArrayPositions);
  if (c != 0) return c < 0;
  return a->Pos < b->Pos;
}

bool LocationSame(const Location* a, const Location* b) {
  return a->Pos == b->Pos && a->Start == b->Start && a->End == b->End &&
         ArrayPositionsEqual(a->ArrayPositions, b->ArrayPositions);
}

}  // namespace

void SortLocations(Locations& locations) { std::sort(locations.begin(), locations.end(), LocationLess); }

void DedupeLocations(Locations& locations) {
  if (locations.size() < 2) return;
  SortLocations(locations);
  // Entries before `out` are kept. `out` never passes `i`, so storing a kept pointer cannot
  // overwrite one that is still to be read. Dropped records stay in the storage; only their
  // pointers go.
  std::size_t out = 1;
  // Equal locations sort next to each other only when they are equal in the
  // sort keys; Start and End may still differ within a run of equal keys, so
  // every member of the run is checked against the kept ones of that run.
  std::size_t run_start = 0;
  for (std::size_t i = 1; i < locations.size(); ++i) {
    Location* cur = locations[i];
    // Neither one less than the other means equal sort keys. The last kept entry can stand for its
    // whole run, since all entries kept in a run share those keys.
    const bool same_keys = !LocationLess(locations[out - 1], cur) && !LocationLess(cur, locations[out - 1]);
    if (!same_keys) {
      run_start = out;
      locations[out++] = cur;
      continue;
    }
    bool dup = false;
    // Comparing with the last kept entry alone is not enough: with equal keys and End values 9, 7,
    // 9 the third entry matches the first, not the second.
    for (std::size_t k = run_start; k < out; ++k) {
      if (LocationSame(locations[k], cur)) {
        dup = true;
        break;
      }
    }
    if (!dup) locations[out++] = cur;
  }
  locations.resize(out);
}

void TermLocationMap::AddLocation(std::string_view term, Location* location) {
  // The map's transparent comparison takes the string_view as it is, so a std::string is built
  // only for a new term.
  auto it = find(term);
  if (it == end()) it = emplace(std::string(term), korvi::search::Locations{}).first;
  it->second.push_back(location);
}

void DocumentMatch::AddFieldValue(std::string_view name, FieldValue value) {
  // Stored fields mostly come in name order: a name after every other one
  // goes last without a walk of the tree.
  if (Fields.empty() || Fields.rbegin()->first < name) {
    Fields.emplace_hint(Fields.end(), std::string(name), std::move(value));
    return;
  }
  // One walk of the tree: the place found is where a new name goes.
  auto it = Fields.lower_bound(name);
  if (it == Fields.end() || it->first != name) {
    Fields.emplace_hint(it, std::string(name), std::move(value));
    return;
  }
  // A value that is itself a list goes in as one element: adding [2, 3] to [1] gives [1, [2, 3]].
  if (it->second.IsList()) {
    it->second.AsList().push_back(std::move(value));
    return;
  }
  // The old value has to be moved into the list before the entry is overwritten. With 3 stored and
  // 5 added the entry becomes [3, 5].
  FieldValue::List list;
  list.reserve(2);
  list.push_back(std::move(it->second));
  list.push_back(std::move(value));
  it->second = FieldValue(std::move(list));
}

namespace {

// Makes the value of a name after every other one last, in its place.
template <class V>
bool AddLast(FieldValueMap& fields, std::string_view name, const V& v) {
  // A name equal to the last one must fail this test: emplace_hint does nothing for a key that
  // exists, so the new value would be lost. The callers then fall back to AddFieldValue, which
  // joins the values.
  if (!fields.empty() && !(fields.rbegin()->first < name)) return false;
  fields.emplace_hint(fields.end(), std::piecewise_construct, std::forward_as_tuple(name), std::forward_as_tuple(v));
  return true;
}

}  // namespace

void DocumentMatch::AddFieldText(std::string_view name, std::string_view text) {
  if (!AddLast(Fields, name, text)) AddFieldValue(name, FieldValue(text));
}

void DocumentMatch::AddFieldNumber(std::string_view name, double number) {
  if (!AddLast(Fields, name, number)) AddFieldValue(name, FieldValue(number));
}

void DocumentMatch::AddFragments(std::string_view field, const std::vector<std::string>& fragments) {
  auto it = Fragments.find(field);
  if (it == Fragments.end()) it = Fragments.emplace(std::string(field), std::vector<std::string>{}).first;
  auto& list = it->second;
  for (const auto& f : fragments) {
    // The scan also sees fragments added earlier in this call, so a fragment given twice is stored
    // once.
    if (std::find(list.begin(), list.end(), f) == list.end()) list.push_back(f);
  }
}

DocumentMatch& DocumentMatch::Reset() {
  // Every hit of a search passes through here, and most members are
  // already empty: the tests keep an emptied hit at a few loads.
  auto clear = [](auto& c) {
    if (!c.empty()) c.clear();
  };
  clear(Index);
  clear(ID);
  IndexInternalID.Reset();
  Score = 0;
  if (Expl) Expl.reset();
  clear(Locations);
  clear(Fragments);
  clear(Sort);
  clear(DecodedSort);
  clear(Fields);
  HitNumber = 0;
  BelowFloor = false;
  clear(FieldTermLocations);
  clear(ScoreBreakdown);
  clear(IndexNames);
  clear(Descendants);
  if (FieldsPending) FieldsPending.reset();
  // Only the count goes back to 0. Locations was cleared above, so its lists no longer point at
  // the old records and the next Complete can overwrite them from index 0.
  locations_used_ = 0;
  clear(pending_);
  clear(pending_bytes_);
  if (!location_status_) location_status_ = vesko::Ok();
  return *this;
}

void DocumentMatch::AddPendingLocations(const korvi::PendingTermVectors& pending, std::string_view term) {
  if (pending.Bytes.empty()) return;
  PendingLocations& p = pending_.emplace_back();
  p.Decoder = pending.Decoder;
  p.Size = pending.Bytes.size();
  if (pending.Stable) {
    p.Data = pending.Bytes.data();
  } else {
    // The reader's buffer is overwritten when it moves on.
    p.Offset = pending_bytes_.size();
    // The offset is taken before the append and so marks the start of these bytes. It stays right
    // when the string reallocates, which a pointer would not.
    pending_bytes_.append(pending.Bytes);
  }
  // This is a view, so the term's characters must stay alive until decoding copies them into the
  // FieldTermLocation entries.
  p.Term = term;
  // Only decoded entries are counted. After 3 of them At is 3, and a second posting recorded
  // straight afterwards also gets 3; their order in pending_ keeps the two apart.
  p.At = FieldTermLocations.size();
}

// Rebuilds FieldTermLocations in one forward pass over the old entries, which relies on At never
// decreasing along pending_. The pending entries are dropped on failure too, so a second call
// returns Ok and the caller has to keep the first status.
vesko::Status DocumentMatch::DecodePendingLocations() {
  if (pending_.empty()) return vesko::Ok();
  std::vector<FieldTermLocation> decoded;
  decoded.swap(FieldTermLocations);
  std::vector<FieldTermLocation>& out = FieldTermLocations;
  std::vector<korvi::TermFieldVector> vectors;
  vesko::Status st = vesko::Ok();
  std::size_t next = 0;
  for (const PendingLocations& p : pending_) {
    // With decoded entries a, b, c and a posting at At 1, the result is a, the posting's
    // locations, then b, c.
    for (; next < p.At && next < decoded.size(); ++next) out.push_back(std::move(decoded[next]));
    const std::string_view bytes = p.Data != nullptr ? std::string_view(p.Data, p.Size)
                                                     : std::string_view(pending_bytes_).substr(p.Offset, p.Size);
    if (p.Decoder == nullptr) {
      st = vesko::Fail("undecoded term locations without a decoder");
      break;
    }
    if (auto d = p.Decoder->DecodeVectors(bytes, vectors); !d) {
      st = std::move(d);
      break;
    }
    if (out.capacity() < out.size() + vectors.size()) out.reserve(out.size() + vectors.size() + decoded.size());
    for (korvi::TermFieldVector& v : vectors) {
      FieldTermLocation& ftl = out.emplace_back();
      ftl.Field = v.Field;
      ftl.Term = p.Term;
      ftl.Location.Pos = v.Pos;
      ftl.Location.Start = v.Start;
      ftl.Location.End = v.End;
      ftl.Location.ArrayPositions = std::move(v.ArrayPositions);
    }
  }
  // This also runs after a failed posting, so a decoding error does not lose entries that were
  // gathered decoded.
  for (; next < decoded.size(); ++next) out.push_back(std::move(decoded[next]));
  pending_.clear();
  pending_bytes_.clear();
  return st;
}

void DocumentMatch::AppendLocationsOf(const DocumentMatch& other) {
  // Appending a hit to itself would grow pending_ while the loop below walks it, which invalidates
  // the iterators.
  if (&other == this) return;
  // Read before the insert below, because the places in `other` are relative to its own list: with
  // 4 entries here, a place of 2 there becomes 6.
  const std::size_t base = FieldTermLocations.size();
  for (const PendingLocations& p : other.pending_) {
    PendingLocations& q = pending_.emplace_back(p);
    q.At = base + p.At;
    // Copied bytes live in the other hit's buffer, so they are copied again and given a new
    // offset. Stable bytes are shared through the pointer.
    if (p.Data == nullptr) {
      q.Offset = pending_bytes_.size();
      pending_bytes_.append(other.pending_bytes_, p.Offset, p.Size);
    }
  }
  if (!other.FieldTermLocations.empty()) {
    FieldTermLocations.insert(FieldTermLocations.end(), other.FieldTermLocations.begin(),
                              other.FieldTermLocations.end());
  }
  // The first error wins; one from `other` never replaces an error this hit already has.
  if (!other.location_status_ && location_status_) location_status_ = other.location_status_;
}

void DocumentMatch::Complete() {
  if (!pending_.empty()) {
    if (auto st = DecodePendingLocations(); !st && location_status_) location_status_ = std::move(st);
  }
  const std::size_t n = FieldTermLocations.size();
  if (n == 0) return;
  // A repeated call adds after the records in use: with 5 used and 3 new occurrences, need is 8
  // and the new records take indices 5 to 7.
  const std::size_t base = locations_used_;
  const std::size_t need = base + n;
  if (location_storage_.size() < need) {
    // With enough capacity a resize leaves the records where they are, and with base 0 there are
    // no earlier references to repair. Only the remaining case has to save them.
    if (base > 0 && location_storage_.capacity() < need) {
      // Growing moves the records: remember where the existing references
      // pointed and point them at the new records afterwards.
      Location* old = location_storage_.data();
      std::vector<std::vector<std::size_t>> idx;
      for (auto& [field, terms] : Locations) {
        for (auto& [term, list] : terms) {
          std::vector<std::size_t> v;
          v.reserve(list.size());
          // Indices must be taken before the resize, while the old pointers are still valid.
          // Sorting and deduplication may have changed a list, so its pointers need not be
          // consecutive.
          for (Location* l : list) v.push_back(static_cast<std::size_t>(l - old));
          idx.push_back(std::move(v));
        }
      }
      location_storage_.resize(need);
      Location* now = location_storage_.data();
      std::size_t k = 0;
      for (auto& [field, terms] : Locations) {
        for (auto& [term, list] : terms) {
          // Both walks visit the same unchanged maps in the same order, so k pairs each list with
          // its saved indices.
          for (std::size_t i = 0; i < list.size(); ++i) list[i] = now + idx[k][i];
          ++k;
        }
      }
    } else {
      location_storage_.resize(need);
    }
  }

  bool dups = false;
  TermLocationMap* tlm = nullptr;
  const std::string* last_field = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    FieldTermLocation& ftl = FieldTermLocations[i];
    // A run of occurrences of one field needs a single lookup. The cached tlm survives later
    // insertions because std::map nodes do not move, and last_field points into a vector that is
    // not changed until the loop is over.
    if (last_field == nullptr || *last_field != ftl.Field) {
      auto it = Locations.find(ftl.Field);
      if (it == Locations.end()) it = Locations.emplace(ftl.Field, TermLocationMap{}).first;
      tlm = &it->second;
      last_field = &ftl.Field;
    }
    Location& rec = location_storage_[base + i];
    rec.Pos = ftl.Location.Pos;
    rec.Start = ftl.Location.Start;
    rec.End = ftl.Location.End;
    // Copying with assign reuses the buffer that a record may have kept from an earlier round.
    rec.ArrayPositions.assign(ftl.Location.ArrayPositions.begin(), ftl.Location.ArrayPositions.end());

    auto tit = tlm->find(ftl.Term);
    if (tit == tlm->end()) tit = tlm->emplace(ftl.Term, korvi::search::Locations{}).first;
    auto& list = tit->second;
    if (!dups && !list.empty()) {
      const Location* prev = list.back();
      const int c = CompareArrayPositions(rec.ArrayPositions, prev->ArrayPositions);
      // Strictly rising keys prove a list sorted and free of duplicates. With equal array
      // positions, Pos 3 then 5 passes, while 5 then 5 or 5 then 3 sets the flag, and then all
      // lists are sorted and deduplicated below.
      if (c < 0 || (c == 0 && rec.Pos <= prev->Pos)) dups = true;
    }
    list.push_back(&rec);
  }
  locations_used_ = need;
  FieldTermLocations.clear();
  if (dups) {
    for (auto& [field, terms] : Locations) {
      for (auto& [term, list] : terms) DedupeLocations(list);
    }
  }
}

// ID "a" with score 1.5 gives "[a-1.500000]".
std::string DocumentMatch::String() const { return fmt::format("[{}-{:f}]", ID, Score); }

std::size_t DocumentMatch::Size() const {
  std::size_t n = sizeof(DocumentMatch) + vesko::size::SizeOfPtr + Index.size() + ID.size();
  if (!IndexInternalID.empty()) n += 8;
  if (Expl) n += Expl->Size();
  for (const auto& [field, terms] : Locations) {
    n += vesko::size::SizeOfString + field.size();
    for (const auto& [term, list] : terms) {
      n += vesko::size::SizeOfString + term.size() + vesko::size::SizeOfSlice;
      for (const Location* l : list) {
        if (l) n += l->Size();
      }
    }
  }
  for (const auto& [field, frags] : Fragments) {
    n += vesko::size::SizeOfString + field.size() + vesko::size::SizeOfSlice;
    for (const auto& f : frags) n += vesko::size::SizeOfString + f.size();
  }
  for (const auto& s : Sort) n += vesko::size::SizeOfString + s.size();
  for (const auto& s : DecodedSort) n += vesko::size::SizeOfString + s.size();
  // A stored value counts as one pointer whatever it holds, so the total is an estimate.
  for (const auto& [k, v] : Fields) n += vesko::size::SizeOfString + k.size() + vesko::size::SizeOfPtr;
  return n;
}

FieldValue NestedDocumentMatch::ToFieldValue() const {
  FieldValue::Object obj;
  if (!Fields.empty()) {
    FieldValue::Object f;
    for (const auto& [k, v] : Fields) f.emplace_back(k, v);
    obj.emplace_back("fields", FieldValue(std::move(f)));
  }
  if (!Fragments.empty()) {
    FieldValue::Object f;
    for (const auto& [k, list] : Fragments) {
      FieldValue::List l;
      for (const auto& s : list) l.emplace_back(s);
      f.emplace_back(k, FieldValue(std::move(l)));
    }
    obj.emplace_back("fragments", FieldValue(std::move(f)));
  }
  return FieldValue(std::move(obj));
}

NestedDocumentMatch NewNestedDocumentMatch(FieldValueMap fields, FieldFragmentMap fragments) {
  return NestedDocumentMatch{std::move(fields), std::move(fragments)};
}

void MergeFieldTermLocations(std::vector<FieldTermLocation>& dest, std::span<DocumentMatch* const> hits) {
  for (DocumentMatch* h : hits) {
    if (h == nullptr || !h->HasPendingLocations()) continue;
    // The status is stored only if the hit has no earlier error.
    if (auto st = h->DecodePendingLocations(); !st && h->location_status_) h->location_status_ = std::move(st);
  }
  // Counted after the decoding above, which makes the lists longer.
  std::size_t total = dest.size();
  for (const DocumentMatch* h : hits) {
    if (h) total += h->FieldTermLocations.size();
  }
  if (total == dest.size()) return;
  dest.reserve(total);
  for (const DocumentMatch* h : hits) {
    if (!h) continue;
    // Index-based: `dest` may be the list of one of the hits.
    const std::size_t m = h->FieldTermLocations.size();
    for (std::size_t i = 0; i < m; ++i) dest.push_back(h->FieldTermLocations[i]);
  }
}

void MergeFieldTermLocationsFromMatch(std::vector<FieldTermLocation>& dest, const DocumentMatch* hit) {
  if (!hit) return;
  // The cast is needed because merging decodes pending locations inside the hit, so the hit can
  // change although it is passed as const.
  DocumentMatch* const one[] = {const_cast<DocumentMatch*>(hit)};
  MergeFieldTermLocations(dest, one);
}

}  // namespace korvi::search
