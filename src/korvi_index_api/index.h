// The contract between the engine and its index types: the back-end Index,
// its read snapshot IndexReader, and the cursors a snapshot hands out.
//
// Optional capabilities are separate interfaces that an implementation may
// also inherit; callers find them with dynamic_cast and fall back to the
// basic operations when they are absent.
//
// Cursors report their end with an empty result and no error. Records handed
// to a cursor for filling belong to the caller, who resets and reuses one per
// cursor. Every cursor is closed before its snapshot.
#ifndef KORVI_INDEX_API_INDEX_H_
#define KORVI_INDEX_API_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "base/function_ref.h"
#include "korvi_index_api/context.h"
#include "korvi_index_api/document.h"
#include "korvi_index_api/geo.h"
#include "korvi_index_api/internal_id.h"
#include "korvi_index_api/records.h"

namespace korvi {

class Batch;

// Reads location bytes that a postings reader handed out undecoded (see
// TermFieldReader::PendingVectors).
class TermVectorDecoder {
 public:
  virtual ~TermVectorDecoder() = default;
  // `out` resized to the number of locations in `bytes`; its records keep
  // their buffers.
  virtual vesko::Status DecodeVectors(std::string_view bytes, std::vector<TermFieldVector>& out) const = 0;
  // Over the location bytes of two postings of one document, both read by
  // this decoder, walked side by side in position order as plain positions
  // (see TermFieldReader::FillPositions): kFollows at the first location of
  // `second` found at the position right after one of `first` (the lists
  // plain up to there: the rest is never read); kNone when both lists are
  // plain, in one field, and hold no such pair; kUnsure otherwise (empty
  // lists, other fields, locations that are not plain, malformed bytes,
  // which the full decoders report), and from decoders that cannot tell.
  enum class Adjacency { kFollows, kNone, kUnsure };
  virtual Adjacency FindFollowing(std::string_view first, std::string_view second) const {
    (void)first;
    (void)second;
    return Adjacency::kUnsure;
  }
};

// Postings of one term in one field; owned by one searcher.
class TermFieldReader {
 public:
  virtual ~TermFieldReader() = default;
  // The first posting at or after `id`; a target at or before the current
  // position restarts from the beginning. Null at the end.
  virtual vesko::Result<TermFieldDoc*> Advance(IndexInternalID id, TermFieldDoc* record) = 0;
  virtual vesko::Status Close() = 0;
  // Documents holding the term.
  virtual std::uint64_t Count() const = 0;
  // The next posting in ascending id order, written into `record` (reset by
  // the caller), or into a record of the reader's own when `record` is null;
  // valid until the next call. Null at the end.
  virtual vesko::Result<TermFieldDoc*> Next(TermFieldDoc* record) = 0;
  virtual std::size_t Size() const = 0;
  // Term vectors on demand, for walks that look at the vectors of few of
  // the postings they land on. DeferVectors(true) returns whether the reader
  // can: from then on Next and Advance leave Vectors empty, and FillVectors
  // fills them for the posting just returned in `record`.
  virtual bool DeferVectors(bool on) {
    (void)on;
    return false;
  }
  virtual vesko::Status FillVectors(TermFieldDoc* record) {
    (void)record;
    return vesko::Ok();
  }
  // While vectors are deferred, the locations of the posting just returned
  // as plain positions, in place of FillVectors: true when every location
  // lies in one field (its name in `field`, valid until the reader moves),
  // outside arrays, at strictly ascending positions from 1. False when they
  // do not, or the reader cannot tell; FillVectors still works then.
  virtual vesko::Result<bool> FillPositions(std::vector<TermPosition>& out, std::string_view* field) {
    (void)out;
    (void)field;
    return false;
  }
  // While vectors are deferred, the locations of the posting just returned
  // left undecoded, for a caller that decodes them only if it keeps the
  // posting: true with empty Bytes when it has none; false when the reader
  // cannot hand them out (FillVectors still works then).
  virtual bool PendingVectors(PendingTermVectors* out) {
    (void)out;
    return false;
  }
};

// Opaque result of folding several term readers into one.
class Optimized {
 public:
  virtual ~Optimized() = default;
};

class OptimizableContext {
 public:
  virtual ~OptimizableContext() = default;
  // Null when there is nothing to replace the readers with.
  virtual vesko::Result<std::unique_ptr<Optimized>> Finish() = 0;
};

// Capability of a TermFieldReader.
class Optimizable {
 public:
  virtual ~Optimizable() = default;
  // Adds this reader to `context` (creating one of `kind` when null) and
  // returns the context to hand to the next reader, or null.
  virtual vesko::Result<std::shared_ptr<OptimizableContext>> Optimize(
      std::string_view kind, std::shared_ptr<OptimizableContext> context) = 0;
};

// A cursor over internal ids in ascending order.
class DocIDReader {
 public:
  virtual ~DocIDReader() = default;
  // The first id at or after `id` among those not yet returned; empty at the end.
  virtual vesko::Result<IndexInternalID> Advance(IndexInternalID id) = 0;
  virtual vesko::Status Close() = 0;
  // The next id; empty at the end.
  virtual vesko::Result<IndexInternalID> Next() = 0;
  virtual std::size_t Size() const = 0;
};

// A cursor over a field's terms in ascending byte order.
class FieldDict {
 public:
  virtual ~FieldDict() = default;
  virtual std::uint64_t BytesRead() const = 0;
  virtual std::int64_t Cardinality() const = 0;
  virtual vesko::Status Close() = 0;
  // The next entry, owned by the dictionary and overwritten by the next
  // call; null at the end.
  virtual vesko::Result<const DictEntry*> Next() = 0;
};

class FieldDictContains {
 public:
  virtual ~FieldDictContains() = default;
  virtual std::uint64_t BytesRead() const = 0;
  virtual vesko::Result<bool> Contains(std::string_view key) = 0;
};

class RegexAutomaton {
 public:
  virtual ~RegexAutomaton() = default;
  virtual bool MatchesRegex(std::string_view term) const = 0;
};

class FuzzyAutomaton {
 public:
  virtual ~FuzzyAutomaton() = default;
  // Whether the term matches, and its edit distance.
  virtual std::pair<bool, std::uint8_t> MatchAndDistance(std::string_view term) const = 0;
};

// Receives the doc-value terms of a document.
using DocValueVisitor = vesko::FunctionRef<void(std::string_view field, std::string_view term)>;

class DocValueReader {
 public:
  virtual ~DocValueReader() = default;
  virtual std::uint64_t BytesRead() const = 0;
  // Calls `visitor` once per doc-value term of every requested field of the
  // document (numeric and date fields give their prefix-coded terms).
  virtual vesko::Status VisitDocValues(IndexInternalID id, DocValueVisitor visitor) = 0;
};

// Picks the value of one document from its doc-value terms of a field: the
// terms are visited, then Take gives the chosen value and forgets them.
class ValueChooser {
 public:
  virtual ~ValueChooser() = default;
  virtual void Visit(std::string_view term) = 0;
  // The value chosen from the terms visited since the last call; false when
  // there is none.
  virtual bool Take(std::string& out) = 0;
};

// One value per document, chosen from a field's doc-values, read without
// visiting the document's terms again. Used by one search at a time.
class ValueColumn {
 public:
  virtual ~ValueColumn() = default;
  // The value chosen for document `id`; false when it has none. The view
  // stays valid as long as the column.
  virtual bool Value(IndexInternalID id, std::string_view& out) = 0;
};

// Readers that keep value columns with their segments, built once and shared
// by later searches.
class IndexReaderValueColumns {
 public:
  virtual ~IndexReaderValueColumns() = default;
  // The column of `field` as `chooser` picks it; `chooser_key` names the
  // chooser's way of picking (two choosers with one key pick alike). Null
  // when this reader cannot make one for the field (its values are not
  // doc-values in every segment, or were changed in place).
  virtual vesko::Result<std::unique_ptr<korvi::ValueColumn>> Column(std::string_view field,
                                                                    std::string_view chooser_key,
                                                                    ValueChooser& chooser) = 0;
  // Whether Column would only gather what earlier searches made already
  // (and so costs next to nothing), without making anything.
  virtual bool ColumnMade(std::string_view /*field*/, std::string_view /*chooser_key*/) { return false; }
};

class ThesaurusKeys {
 public:
  virtual ~ThesaurusKeys() = default;
  virtual vesko::Status Close() = 0;
  // Null at the end.
  virtual vesko::Result<const ThesaurusEntry*> Next() = 0;
};

class ThesaurusTermReader {
 public:
  virtual ~ThesaurusTermReader() = default;
  virtual vesko::Status Close() = 0;
  // No value at the end.
  virtual vesko::Result<std::optional<std::string>> Next() = 0;
  virtual std::size_t Size() const = 0;
};

// A reader that can ask for what ExternalID reads of several documents at
// once, ahead of the calls, so that the reads of a page of hits overlap. A
// hint: ExternalID works the same without it.
class IndexReaderPrefetch {
 public:
  virtual ~IndexReaderPrefetch() = default;
  virtual void PrefetchExternalIDs(std::span<const IndexInternalID> ids) = 0;
};

// A read snapshot of one index: sees every change applied before it was made
// and none after. Used by one search at a time.
class IndexReader {
 public:
  virtual ~IndexReader() = default;
  virtual vesko::Status Close() = 0;
  // Live documents.
  virtual vesko::Result<std::uint64_t> DocCount() = 0;
  virtual vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderAll() = 0;
  // The internal ids of those listed external ids that exist, ascending.
  virtual vesko::Result<std::unique_ptr<korvi::DocIDReader>> DocIDReaderOnly(std::span<const std::string> ids) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::DocValueReader>> DocValueReader(
      std::span<const std::string> fields) = 0;
  // The document rebuilt from its stored fields; null for an unknown id.
  virtual vesko::Result<std::unique_ptr<korvi::Document>> Document(std::string_view id) = 0;
  // The external id of an internal one; an error for an unknown number.
  virtual vesko::Result<std::string> ExternalID(IndexInternalID id) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDict(std::string_view field) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictPrefix(std::string_view field,
                                                                           std::string_view prefix) = 0;
  // Terms from `start` (inclusive) up to the exclusive bound made from `end`
  // by RangeEndBound; an empty start or end leaves that side open.
  virtual vesko::Result<std::unique_ptr<korvi::FieldDict>> FieldDictRange(std::string_view field,
                                                                          std::string_view start,
                                                                          std::string_view end) = 0;
  virtual vesko::Result<std::vector<std::string>> Fields() = 0;
  // Empty when absent.
  virtual vesko::Result<std::string> GetInternal(std::string_view key) = 0;
  // The empty id when the document does not exist.
  virtual vesko::Result<IndexInternalID> InternalID(std::string_view id) = 0;
  // `context` may be null.
  virtual vesko::Result<std::unique_ptr<korvi::TermFieldReader>> TermFieldReader(
      const SearchContext* context, std::string_view term, std::string_view field, bool includeFreq,
      bool includeNorm, bool includeTermVectors) = 0;
};

// The exclusive upper bound of FieldDictRange: `end` with its last byte
// raised by one, or with a 0 byte appended when that byte is 255. Empty for
// an empty `end` (no bound).
std::string RangeEndBound(std::string_view end);

// Optional capabilities of an IndexReader.
class IndexReaderRegexp {
 public:
  virtual ~IndexReaderRegexp() = default;
  virtual vesko::Result<std::unique_ptr<FieldDict>> FieldDictRegexp(std::string_view field,
                                                                    std::string_view pattern) = 0;
  virtual vesko::Result<std::pair<std::unique_ptr<FieldDict>, std::unique_ptr<RegexAutomaton>>>
  FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern) = 0;
  // The same, ending the pattern's compilation early with the error of
  // `cancel` (when given) once it is done.
  virtual vesko::Result<std::pair<std::unique_ptr<FieldDict>, std::unique_ptr<RegexAutomaton>>>
  FieldDictRegexpAutomaton(std::string_view field, std::string_view pattern, const vesko::CancelToken* /*cancel*/) {
    return FieldDictRegexpAutomaton(field, pattern);
  }
};

class IndexReaderFuzzy {
 public:
  virtual ~IndexReaderFuzzy() = default;
  virtual vesko::Result<std::unique_ptr<FieldDict>> FieldDictFuzzy(std::string_view field, std::string_view term,
                                                                   int fuzziness, std::string_view prefix) = 0;
  virtual vesko::Result<std::pair<std::unique_ptr<FieldDict>, std::unique_ptr<FuzzyAutomaton>>>
  FieldDictFuzzyAutomaton(std::string_view field, std::string_view term, int fuzziness,
                          std::string_view prefix) = 0;
};

// Reads the postings of many terms of one field at once, segment by
// segment, instead of a reader per term opening every segment: a pattern
// expanded to thousands of terms, most of them held by one segment each.
class IndexReaderTermsPostings {
 public:
  virtual ~IndexReaderTermsPostings() = default;
  // Calls `fn(i, doc)` for each posting of `terms[i]`, as its term reader
  // would give it (doc.Term left empty); one term's postings come in
  // ascending id, different terms' in no set order. `counts[i]` (as long as
  // `terms`) is set to the term's document count, as its reader's Count.
  // The first failure of `fn`, or cancellation of `context`, ends the walk.
  virtual vesko::Status VisitTermsPostings(const SearchContext* context, std::span<const std::string> terms,
                                           std::string_view field, bool include_freq, bool include_norm,
                                           bool include_term_vectors, std::span<std::uint64_t> counts,
                                           vesko::FunctionRef<vesko::Status(std::size_t, const TermFieldDoc&)> fn) = 0;
};

class IndexReaderContains {
 public:
  virtual ~IndexReaderContains() = default;
  virtual vesko::Result<std::unique_ptr<korvi::FieldDictContains>> FieldDictContains(std::string_view field) = 0;
};

// A reader whose snapshot keeps what searches derived from its content
// alone (the postings of an expanded pattern), for the later searches of
// the same snapshot: a changed index is a new snapshot with nothing kept.
// A hint: the store is bounded and may drop or refuse any value.
class IndexReaderSnapshotCache {
 public:
  virtual ~IndexReaderSnapshotCache() = default;
  // The value kept under `key`, or null.
  virtual std::shared_ptr<const void> SnapshotCached(std::string_view key) = 0;
  // Keeps `value` (of about `bytes` bytes) under `key`.
  virtual void SnapshotCache(std::string_view key, std::shared_ptr<const void> value, std::size_t bytes) = 0;
};

class BM25Reader {
 public:
  virtual ~BM25Reader() = default;
  virtual vesko::Result<std::int64_t> FieldCardinality(std::string_view field) = 0;
};

class NestedReader {
 public:
  virtual ~NestedReader() = default;
  // The document itself, its parent, ..., the top-level document last.
  // `buffer`'s storage may be reused for the result.
  virtual vesko::Result<std::vector<AncestorID>> Ancestors(IndexInternalID id, std::vector<AncestorID> buffer) = 0;
};

class GeoShapeV2IndexReader {
 public:
  virtual ~GeoShapeV2IndexReader() = default;
  virtual vesko::Result<std::unique_ptr<korvi::GeoShapeV2FieldReader>> GeoShapeV2FieldReader(
      const SearchContext* context, std::string_view field) = 0;
};

class ThesaurusReader {
 public:
  virtual ~ThesaurusReader() = default;
  virtual vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeys(std::string_view name) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysFuzzy(std::string_view name,
                                                                                 std::string_view term,
                                                                                 int fuzziness,
                                                                                 std::string_view prefix) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysPrefix(std::string_view name,
                                                                                  std::string_view prefix) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::ThesaurusKeys>> ThesaurusKeysRegexp(std::string_view name,
                                                                                  std::string_view pattern) = 0;
  virtual vesko::Result<std::unique_ptr<korvi::ThesaurusTermReader>> ThesaurusTermReader(
      const SearchContext* context, std::string_view name, std::string_view term) = 0;
};

class IndexInsightsReader {
 public:
  virtual ~IndexInsightsReader() = default;
  virtual vesko::Result<std::vector<CentroidCardinality>> CentroidCardinalities(std::string_view field, int limit,
                                                                                bool descending) = 0;
  virtual vesko::Result<std::vector<TermFreq>> TermFrequencies(std::string_view field, int limit,
                                                               bool descending) = 0;
};

// A writable byte stream that must be closed.
class WriteCloser {
 public:
  virtual ~WriteCloser() = default;
  virtual vesko::Status Write(std::string_view data) = 0;
  virtual vesko::Status Close() = 0;
};

// The target of an index copy.
class Directory {
 public:
  virtual ~Directory() = default;
  virtual vesko::Result<std::unique_ptr<WriteCloser>> GetWriter(std::string_view path) = 0;
};

class IndexDirectory : public Directory {
 public:
  virtual vesko::Status SetPathInSkorn(std::string_view key, std::string_view value) = 0;
};

class CopyReader {
 public:
  virtual ~CopyReader() = default;
  virtual vesko::Status CloseCopyReader() = 0;
  // Writes a consistent copy of the index.
  virtual vesko::Status CopyTo(Directory& dir) = 0;
};

// One index's back end; used only by the engine core.
class Index {
 public:
  virtual ~Index() = default;
  // Applies a batch as one unit and calls its persisted callback, when set,
  // once with the outcome.
  virtual vesko::Status Batch(korvi::Batch& batch) = 0;
  virtual vesko::Status Close() = 0;
  virtual vesko::Status Delete(std::string_view id) = 0;
  virtual vesko::Status DeleteInternal(std::string_view key) = 0;
  virtual vesko::Status Open() = 0;
  virtual vesko::Result<std::unique_ptr<IndexReader>> Reader() = 0;
  virtual vesko::Status SetInternal(std::string_view key, std::string_view value) = 0;
  // The index type's counters for reporting (a JSON object).
  virtual nlohmann::json StatsMap() = 0;
  virtual vesko::Status Update(std::shared_ptr<korvi::Document> document) = 0;
};

// Optional capabilities of an Index.
class EventIndex {
 public:
  virtual ~EventIndex() = default;
  virtual void FireIndexEvent() = 0;
};

class CopyIndex {
 public:
  virtual ~CopyIndex() = default;
  virtual std::unique_ptr<korvi::CopyReader> CopyReader() = 0;
};

// Copies one file of the index directory into a copy target, for callers
// that copy file by file.
class IndexFileCopyable {
 public:
  virtual ~IndexFileCopyable() = default;
  virtual vesko::Status CopyFile(std::string_view file, IndexDirectory& dir) = 0;
  virtual vesko::Status SetPathInSkorn(std::string_view key, std::string_view value) = 0;
};

// The file-writer identities the index's stored bytes depend on, and their
// retirement: everything written under a retired identity is written again
// under the current writer.
class IndexWithCallbacks {
 public:
  virtual ~IndexWithCallbacks() = default;
  virtual vesko::Status DropFileWriterIDs(const std::set<std::string>& ids) = 0;
  virtual vesko::Result<std::set<std::string>> FileWriterIDsInUse() = 0;
};

class TrainableIndex {
 public:
  virtual ~TrainableIndex() = default;
  virtual vesko::Status Train(korvi::Batch& batch) = 0;
};

class UpdateIndex {
 public:
  virtual ~UpdateIndex() = default;
  virtual vesko::Status OpenMeta() = 0;
  virtual vesko::Status UpdateFields(
      const std::unordered_map<std::string, std::shared_ptr<UpdateFieldInfo>>& changes, std::string_view mapping) = 0;
};

class SpatialIndexPlugin {
 public:
  virtual ~SpatialIndexPlugin() = default;
  virtual vesko::Result<std::shared_ptr<const SpatialAnalyzerPlugin>> GetSpatialAnalyzerPlugin(
      std::string_view type) = 0;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_INDEX_H_
