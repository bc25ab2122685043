// The hit record that searchers, scorers and collectors exchange during one
// search, with its term locations.
//
// Ownership: hits live in a DocumentMatchPool (pool.h) and are handed around
// as raw pointers. A searcher takes a hit with Get and returns it, or puts it
// back with Put when it drops it; the collector keeps the hits of its result
// and must keep the pool alive as long as it hands them out.
#ifndef KORVI_SEARCH_DOCUMENT_MATCH_H_
#define KORVI_SEARCH_DOCUMENT_MATCH_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/search/explanation.h"
#include "korvi/search/field_value.h"
#include "korvi_index_api/internal_id.h"

namespace korvi {
class TermVectorDecoder;
struct PendingTermVectors;
}  // namespace korvi

namespace korvi::search {

// Which element of (nested) array-valued fields a text came from.
using ArrayPositions = std::vector<std::uint64_t>;

// Same length, same elements.
bool ArrayPositionsEqual(const ArrayPositions& a, const ArrayPositions& b);
// -1, 0 or 1: the first differing element decides; a list that ends first
// sorts first.
int CompareArrayPositions(const ArrayPositions& a, const ArrayPositions& b);

// One occurrence of a term.
struct Location {
  std::uint64_t Pos = 0;    // position of the token in the field, from 1
  std::uint64_t Start = 0;  // byte offsets in the field text, end exclusive
  std::uint64_t End = 0;
  korvi::search::ArrayPositions ArrayPositions;

  std::size_t Size() const;
};

// References into location records owned by the hit (see Complete).
using Locations = std::vector<Location*>;

// Sorts by array positions, then by position.
void SortLocations(Locations& locations);
// Sorts the list in place and keeps the first of every run of locations equal
// in Pos, Start, End and ArrayPositions. Lists of fewer than two entries are
// left alone.
void DedupeLocations(Locations& locations);

// term -> locations. Ordered maps give a stable JSON output.
struct TermLocationMap : std::map<std::string, Locations, std::less<>> {
  void AddLocation(std::string_view term, Location* location);
};
// field -> term -> locations.
using FieldTermLocationMap = std::map<std::string, TermLocationMap, std::less<>>;

// A term occurrence gathered by a scorer while the hit is scored.
struct FieldTermLocation {
  std::string Field;
  std::string Term;
  korvi::search::Location Location;
};

// The locations of one posting left undecoded while the hit is scored: most
// hits of a search are dropped by the collector and never need them.
struct PendingLocations {
  const korvi::TermVectorDecoder* Decoder = nullptr;
  // The bytes: in the index's data, or (Data null) in the hit's own copy
  // at Offset.
  const char* Data = nullptr;
  std::size_t Offset = 0;
  std::size_t Size = 0;
  // The term searcher's term; searchers outlive the hits they score until
  // the collector keeps or drops them.
  std::string_view Term;
  // Where the decoded locations go among FieldTermLocations.
  std::size_t At = 0;
};

// field -> highlighted fragments.
using FieldFragmentMap = std::map<std::string, std::vector<std::string>, std::less<>>;

// field -> stored value(s).
using FieldValueMap = std::map<std::string, FieldValue, std::less<>>;

class DocumentMatchPool;
class DocumentMatch;

// How the stored values and highlights of a hit are loaded once a fan-out
// search knows it keeps the hit: each member leaves them to the merged page
// instead of loading its own page, most of which the merge drops. Holds the
// member's reader open until the last hit that refers to it is gone.
class PendingHitFields {
 public:
  virtual ~PendingHitFields() = default;
  // Loads them into `hit`; returns the stored-value bytes read.
  virtual vesko::Result<std::uint64_t> Load(DocumentMatch& hit) = 0;
};

class DocumentMatch {
 public:
  DocumentMatch() = default;
  // Locations refer into the hit's own storage, so a hit is never copied;
  // moving keeps those references valid.
  DocumentMatch(const DocumentMatch&) = delete;
  DocumentMatch& operator=(const DocumentMatch&) = delete;
  DocumentMatch(DocumentMatch&&) = default;
  DocumentMatch& operator=(DocumentMatch&&) = default;

  std::string Index;  // set when several indexes are searched together
  std::string ID;     // external document id
  korvi::IndexInternalID IndexInternalID;
  double Score = 0;
  ExplanationPtr Expl;  // null unless explanations were asked for
  FieldTermLocationMap Locations;  // filled by Complete
  FieldFragmentMap Fragments;
  std::vector<std::string> Sort;         // encoded sort values
  std::vector<std::string> DecodedSort;  // readable sort values
  FieldValueMap Fields;                  // stored fields loaded for the result
  std::uint64_t HitNumber = 0;           // order of arrival at the collector, from 1
  // A hit known to score below the searcher's floor, handed out unscored
  // (see Searcher::SetFloor): it counts as a match and nothing else.
  bool BelowFloor = false;
  std::vector<FieldTermLocation> FieldTermLocations;  // gathered while scoring
  std::map<int, double> ScoreBreakdown;               // clause -> score
  std::vector<std::string> IndexNames;
  std::vector<korvi::IndexInternalID> Descendants;  // nested children folded in
  // Set while the hit's stored values and highlights are still to be loaded.
  std::shared_ptr<PendingHitFields> FieldsPending;

  // A first value is stored as it is; a second one turns the entry into a
  // list [first, second]; further values are appended. An entry that already
  // holds a list is appended to.
  void AddFieldValue(std::string_view name, FieldValue value);
  // The same for a text or a number, built once in its place: a page of
  // hits adds a dozen stored values each.
  void AddFieldText(std::string_view name, std::string_view text);
  void AddFieldNumber(std::string_view name, double number);
  // Appends each fragment to the field's list unless an equal one is there.
  void AddFragments(std::string_view field, const std::vector<std::string>& fragments);

  // Clears the hit for reuse, keeping the storage of its lists and buffers.
  DocumentMatch& Reset();

  // Records the undecoded locations of a posting of `term` after those
  // gathered so far; their bytes are copied unless they are stable. Empty
  // bytes record nothing.
  void AddPendingLocations(const korvi::PendingTermVectors& pending, std::string_view term);
  bool HasPendingLocations() const { return !pending_.empty(); }
  // Decodes the pending locations into FieldTermLocations, each at its place
  // among the others, as if they had been gathered decoded.
  vesko::Status DecodePendingLocations();
  // Appends the gathered locations of `other`, decoded and pending, after
  // this hit's own.
  void AppendLocationsOf(const DocumentMatch& other);
  // Ok, or why Complete could not decode the pending locations (the hit then
  // has none of them).
  const vesko::Status& LocationStatus() const { return location_status_; }

  // Turns FieldTermLocations into Locations. The location records live in
  // storage the hit owns (kept across Reset), so the references in Locations
  // stay valid for the life of the hit or until its next Reset/Complete.
  // Pending locations are decoded first (see LocationStatus). With no
  // gathered locations nothing changes. FieldTermLocations ends empty.
  void Complete();

  // "[<id>-<score with six decimals>]".
  std::string String() const;
  std::size_t Size() const;

 private:
  friend class DocumentMatchPool;
  friend void MergeFieldTermLocations(std::vector<FieldTermLocation>& dest, std::span<DocumentMatch* const> hits);
  // Records that Locations refer to; the first locations_used_ are in use,
  // the rest keep their buffers for the next Complete.
  std::vector<Location> location_storage_;
  std::size_t locations_used_ = 0;
  std::vector<PendingLocations> pending_;
  std::string pending_bytes_;  // copies of bytes that were not stable
  vesko::Status location_status_;
  DocumentMatch* next_free_ = nullptr;
  bool free_ = false;
};

// The result list of a collector. Sorting with ScoreGreater puts the higher
// score first (no tie-break).
using DocumentMatchCollection = std::vector<DocumentMatch*>;
inline bool ScoreGreater(const DocumentMatch* a, const DocumentMatch* b) { return a->Score > b->Score; }

// The stored fields and fragments of one nested child document.
struct NestedDocumentMatch {
  FieldValueMap Fields;
  FieldFragmentMap Fragments;
  // As a value for the root hit's Fields: an object with "fields" and
  // "fragments", each left out when empty.
  FieldValue ToFieldValue() const;
};

NestedDocumentMatch NewNestedDocumentMatch(FieldValueMap fields, FieldFragmentMap fragments);

// Appends copies of the gathered locations of every present hit to `dest`;
// pending ones are decoded in the hit first (an error is kept in its
// LocationStatus). Searchers that hold the receiving hit use
// DocumentMatch::AppendLocationsOf, which keeps them pending.
void MergeFieldTermLocations(std::vector<FieldTermLocation>& dest, std::span<DocumentMatch* const> hits);
void MergeFieldTermLocationsFromMatch(std::vector<FieldTermLocation>& dest, const DocumentMatch* hit);

}  // namespace korvi::search

#endif  // KORVI_SEARCH_DOCUMENT_MATCH_H_
