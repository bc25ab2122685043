// The rows of the legacy row index: every kind of row its ordered key/value
// store holds, with the exact bytes of key and value (stores written by
// earlier software stay readable and writable), their parsers, and the merge
// operator that keeps the dictionary counts.
//
// The first key byte names the kind. Field indexes are 16-bit little-endian
// in keys; numbers in values are base-128 varints; the byte 0xFF ends a term
// or a document identifier inside a key where more bytes follow.
//
// Parsed term-frequency rows, internal rows, stored-row values and the terms
// of a back-index walk are views into the parsed bytes; dictionary terms,
// field names and the document identifiers of back-index and stored rows are
// copies.
#ifndef KORVI_INDEX_UMBRANA_ROWS_H_
#define KORVI_INDEX_UMBRANA_ROWS_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "korvi/registry/kvstore.h"

namespace korvi::umbrana {

inline constexpr char kVersionKind = 'v';
inline constexpr char kInternalKind = 'i';
inline constexpr char kFieldKind = 'f';
inline constexpr char kDictionaryKind = 'd';
inline constexpr char kTermFrequencyKind = 't';
inline constexpr char kBackIndexKind = 'b';
inline constexpr char kStoredKind = 's';
inline constexpr char kByteSeparator = '\xff';

extern const vesko::Error ErrEOF;            // "EOF"
extern const vesko::Error ErrUnexpectedEOF;  // "unexpected EOF"

// What every row offers: its key and value as new arrays, or written into a
// caller's buffer of at least KeySize() / ValueSize() bytes.
class IndexRow {
 public:
  virtual ~IndexRow() = default;
  std::string Key() const;
  virtual std::size_t KeySize() const = 0;
  virtual vesko::Result<std::size_t> KeyTo(std::span<char> buf) const = 0;
  vesko::Result<std::string> Value() const;
  virtual std::size_t ValueSize() const = 0;
  virtual vesko::Result<std::size_t> ValueTo(std::span<char> buf) const = 0;
  virtual std::string String() const = 0;
};
using UmbranaIndexRow = IndexRow;

struct VersionRow final : IndexRow {
  std::uint8_t version = 0;

  std::size_t KeySize() const override { return 1; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override { return 1; }
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;
};
vesko::Result<VersionRow> NewVersionRowKV(std::string_view key, std::string_view value);

struct InternalRow final : IndexRow {
  std::string_view key;  // without the kind byte
  std::string_view val;

  std::size_t KeySize() const override { return key.size() + 1; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override { return val.size(); }
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;
};

struct FieldRow final : IndexRow {
  std::uint16_t index = 0;
  std::string name;

  std::size_t KeySize() const override { return 3; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override { return name.size() + 1; }
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;
};
vesko::Result<FieldRow> NewFieldRowKV(std::string_view key, std::string_view value);

struct DictionaryRow final : IndexRow {
  std::string term;
  std::uint64_t count = 0;
  std::uint16_t field = 0;

  std::size_t KeySize() const override { return term.size() + 3; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override { return 10; }
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;
};
vesko::Result<DictionaryRow> NewDictionaryRowKV(std::string_view key, std::string_view value);
// The count of a dictionary value.
vesko::Result<std::uint64_t> DictionaryRowParseV(std::string_view value);

struct TermVector {
  std::uint16_t field = 0;
  std::vector<std::uint64_t> arrayPositions;
  std::uint64_t pos = 0;
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  std::size_t Size() const;
  std::string String() const;
  bool operator==(const TermVector&) const = default;
};

struct TermFrequencyRow final : IndexRow {
  std::string_view term;
  std::string_view doc;
  std::uint64_t freq = 0;
  std::vector<TermVector> vectors;
  float norm = 0;
  std::uint16_t field = 0;

  std::size_t KeySize() const override { return term.size() + doc.size() + 4; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override;
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;

  // The key in `buf` when its capacity holds it, else in a new array.
  std::string_view KeyAppendTo(std::string& buf) const;
  std::string DictionaryRowKey() const;
  std::size_t DictionaryRowKeySize() const { return term.size() + 3; }
  std::size_t DictionaryRowKeyTo(std::span<char> buf) const;
  std::string_view Term() const { return term; }
  std::uint64_t Freq() const { return freq; }
  std::size_t Size() const;

  // Parsing into a reused row.
  vesko::Status ParseK(std::string_view key);
  // Only the document of a key known to begin with the term prefix of `term`.
  vesko::Status ParseKDoc(std::string_view key, std::string_view term);
  vesko::Status ParseV(std::string_view value, bool include_term_vectors);
};
vesko::Result<TermFrequencyRow> NewTermFrequencyRowKV(std::string_view key, std::string_view value);

// Key builders for scans.
std::string TermFrequencyScanPrefixForField(std::uint16_t field);
std::string TermFrequencyScanPrefixForFieldTermPrefix(std::uint16_t field, std::string_view term);
std::string TermFrequencyScanPrefixForFieldTerm(std::uint16_t field, std::string_view term);
std::string StoredScanPrefixForDoc(std::string_view doc);

// The back-index message entries; `field` is required (none: unset).
struct BackIndexTermsEntry {
  std::optional<std::uint32_t> field;
  std::vector<std::string> terms;
  bool operator==(const BackIndexTermsEntry&) const = default;
};
struct BackIndexStoreEntry {
  std::optional<std::uint32_t> field;
  std::vector<std::uint64_t> arrayPositions;
  bool operator==(const BackIndexStoreEntry&) const = default;
};
struct BackIndexRowValue {
  std::vector<BackIndexTermsEntry> termsEntries;
  std::vector<BackIndexStoreEntry> storedEntries;
};

// Encodes and decodes the back-index value (proto2 wire format).
vesko::Result<std::string> EncodeBackIndexRowValue(const BackIndexRowValue& v);
std::size_t BackIndexRowValueSize(const BackIndexRowValue& v);
// The same from the entries, straight into a buffer of at least
// BackIndexValueSize bytes.
std::size_t BackIndexValueSize(std::span<const BackIndexTermsEntry> terms, std::span<const BackIndexStoreEntry> stored);
vesko::Result<std::size_t> BackIndexValueTo(std::span<const BackIndexTermsEntry> terms,
                                            std::span<const BackIndexStoreEntry> stored, std::span<char> buf);
vesko::Result<BackIndexRowValue> DecodeBackIndexRowValue(std::string_view bytes);
// Walks an encoded back-index value in place and calls visit(field, term)
// for every term of every terms entry.
vesko::Status VisitBackIndexRow(std::string_view value,
                                const std::function<void(std::uint32_t field, std::string_view term)>& visit);

struct BackIndexRow final : IndexRow {
  std::string doc;
  std::vector<BackIndexTermsEntry> termsEntries;
  std::vector<BackIndexStoreEntry> storedEntries;

  std::size_t KeySize() const override { return doc.size() + 1; }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override;
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;

  std::vector<std::string> AllTermKeys() const;
  std::vector<std::string> AllStoredKeys() const;
};
vesko::Result<BackIndexRow> NewBackIndexRowKV(std::string_view key, std::string_view value);

struct StoredRow final : IndexRow {
  std::string doc;
  std::uint16_t field = 0;
  std::vector<std::uint64_t> arrayPositions;
  std::uint8_t typ = 0;
  std::string_view value;

  std::size_t KeySize() const override { return doc.size() + 4 + 10 * arrayPositions.size(); }
  vesko::Result<std::size_t> KeyTo(std::span<char> buf) const override;
  std::size_t ValueSize() const override { return value.size() + 1; }
  vesko::Result<std::size_t> ValueTo(std::span<char> buf) const override;
  std::string String() const override;
};
vesko::Result<StoredRow> NewStoredRowK(std::string_view key);
vesko::Result<StoredRow> NewStoredRowKV(std::string_view key, std::string_view value);

// Any row by its kind byte.
vesko::Result<std::unique_ptr<IndexRow>> ParseFromKeyValue(std::string_view key, std::string_view value);

// The merge operator of the dictionary counts: operands are 8-byte
// little-endian signed deltas (more bytes ignored); a count never goes below
// zero and a row whose count reaches zero stays as the value 0x00.
class UmbranaMerge final : public registry::MergeOperator {
 public:
  std::optional<std::string> FullMerge(std::string_view key, std::optional<std::string_view> existing,
                                       std::span<const std::string> operands) const override;
  std::string Name() const override { return "umbranaMerge"; }
  std::optional<std::string> PartialMerge(std::string_view key, std::string_view left,
                                          std::string_view right) const override;
};

// Varint decoding with the row format's outcomes: the number of bytes read;
// 0 when the input ends inside the varint; -10 when the 10th byte ends it
// with a value above 1; -11 when it would need an 11th byte.
int DecodeRowUvarint(std::string_view b, std::uint64_t* value);

}  // namespace korvi::umbrana

#endif  // KORVI_INDEX_UMBRANA_ROWS_H_
