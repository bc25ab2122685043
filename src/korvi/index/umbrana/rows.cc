/*
 * Converts the rows of the index to the key and value bytes held in the store, and back. The first
 * byte of a key names the row kind, and ParseFromKeyValue uses it to pick the parser. Field
 * indexes in keys are two bytes with the low byte first, while counts, positions and offsets are
 * varints. Key and Value allocate by the announced size, let KeyTo or ValueTo write, and trim to
 * the length written. Dictionary counts are also changed by a merge operator, which adds
 * eight-byte signed deltas to the stored varint.
 */
#include "korvi/index/umbrana/rows.h"

#include <bit>
#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"

namespace korvi::umbrana {

// Returned by the parsers when nothing is left to read or a required separator is not found;
// ErrUnexpectedEOF is for a field index of which only one byte is there.
const vesko::Error ErrEOF = vesko::Error::Sentinel("EOF");
const vesko::Error ErrUnexpectedEOF = vesko::Error::Sentinel("unexpected EOF");

namespace {

vesko::Error ShortBuffer(std::size_t have, std::size_t need) {
  return vesko::Error(fmt::format("row buffer of {} bytes is shorter than the {} bytes the row needs", have, need));
}

void PutU16(char* p, std::uint16_t v) {
  p[0] = static_cast<char>(v & 0xFF);
  p[1] = static_cast<char>(v >> 8);
}
std::uint16_t GetU16(const char* p) {
  // The casts matter where char is signed: a byte such as 0x80 would otherwise extend its sign
  // into the high bits. The bytes 02 01 give 258.
  return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
// Takes no length and checks none, so callers must have made sure that the encoding fits.
std::size_t PutVarint(char* p, std::uint64_t v) { return vesko::EncodeUvarint(reinterpret_cast<std::uint8_t*>(p), v); }

// Bytes in "% x" form: two lower-case hex digits each, blank-separated.
std::string Hex(std::string_view b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += fmt::format("{:02x}", static_cast<unsigned char>(b[i]));
  }
  return out;
}

// A byte as the character of that code point (UTF-8).
std::string CodePoint(unsigned char c) {
  if (c < 0x80) return std::string(1, static_cast<char>(c));
  std::string out;
  // Two bytes are enough for any value up to 0xFF. 0xE9 becomes C3 A9: the top two bits go into
  // the first byte and the low six into the second.
  out.push_back(static_cast<char>(0xC0 | (c >> 6)));
  out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  return out;
}

std::string U64List(const std::vector<std::uint64_t>& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) out += fmt::format("{}{}", i ? " " : "", v[i]);
  return out + "]";
}

// A varint at the front of `rest`, which moves past it.
bool TakeVarint(std::string_view& rest, std::uint64_t* v) {
  const int n = DecodeRowUvarint(rest, v);
  // Zero means the bytes ran out and a negative result means the number is too large. Either way
  // `rest` stays where it was.
  if (n <= 0) return false;
  rest.remove_prefix(static_cast<std::size_t>(n));
  return true;
}

}  // namespace

// Reads seven bits per byte, lowest group first, until a byte below 0x80. It returns the bytes
// used, 0 if the input ends early, or a negative number on overflow, and writes *value only on
// success. AC 02 is 44 + (2 << 7) = 300 and returns 2.
int DecodeRowUvarint(std::string_view b, std::uint64_t* value) {
  std::uint64_t x = 0;
  unsigned shift = 0;
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Ten bytes hold any 64-bit number, so an eleventh one means overflow.
    if (i == vesko::kMaxVarintLen64) return -11;
    const auto c = static_cast<unsigned char>(b[i]);
    if (c < 0x80) {
      // The tenth byte is shifted by 63, so only its lowest bit still fits into 64 bits.
      if (i == vesko::kMaxVarintLen64 - 1 && c > 1) return -10;
      *value = x | (static_cast<std::uint64_t>(c) << shift);
      return static_cast<int>(i + 1);
    }
    x |= static_cast<std::uint64_t>(c & 0x7F) << shift;
    shift += 7;
  }
  return 0;
}

// There is no way to report an error here, so a failed KeyTo shows as an empty string. The resize
// trims the key to the length really written.
std::string IndexRow::Key() const {
  std::string out(KeySize(), '\0');
  auto n = KeyTo(out);
  out.resize(n ? *n : 0);
  return out;
}

vesko::Result<std::string> IndexRow::Value() const {
  std::string out(ValueSize(), '\0');
  VESKO_ASSIGN_OR_RETURN(const std::size_t n, ValueTo(out));
  // ValueSize may be an upper bound, as it is for term-frequency rows, so the unused tail has to
  // be cut off.
  out.resize(n);
  return out;
}

// ---- version ----

vesko::Result<std::size_t> VersionRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < 1) return vesko::Fail(ShortBuffer(buf.size(), 1));
  buf[0] = kVersionKind;
  return std::size_t{1};
}
vesko::Result<std::size_t> VersionRow::ValueTo(std::span<char> buf) const {
  if (buf.size() < 1) return vesko::Fail(ShortBuffer(buf.size(), 1));
  buf[0] = static_cast<char>(version);
  return std::size_t{1};
}
std::string VersionRow::String() const { return fmt::format("Version: {}", version); }

// The key is ignored, and so is anything in the value after its first byte.
vesko::Result<VersionRow> NewVersionRowKV(std::string_view, std::string_view value) {
  if (value.empty()) return vesko::Fail(ErrEOF);
  VersionRow r;
  r.version = static_cast<std::uint8_t>(value[0]);
  return r;
}

// ---- internal ----

vesko::Result<std::size_t> InternalRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < KeySize()) return vesko::Fail(ShortBuffer(buf.size(), KeySize()));
  buf[0] = kInternalKind;
  if (!key.empty()) std::memcpy(buf.data() + 1, key.data(), key.size());
  return KeySize();
}
vesko::Result<std::size_t> InternalRow::ValueTo(std::span<char> buf) const {
  if (buf.size() < val.size()) return vesko::Fail(ShortBuffer(buf.size(), val.size()));
  if (!val.empty()) std::memcpy(buf.data(), val.data(), val.size());
  return val.size();
}
std::string InternalRow::String() const {
  return fmt::format("InternalStore - Key: {} ({}) Val: {} ({})", key, Hex(key), val, Hex(val));
}

// ---- field ----

vesko::Result<std::size_t> FieldRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < 3) return vesko::Fail(ShortBuffer(buf.size(), 3));
  buf[0] = kFieldKind;
  PutU16(buf.data() + 1, index);
  return std::size_t{3};
}
vesko::Result<std::size_t> FieldRow::ValueTo(std::span<char> buf) const {
  if (buf.size() < ValueSize()) return vesko::Fail(ShortBuffer(buf.size(), ValueSize()));
  if (!name.empty()) std::memcpy(buf.data(), name.data(), name.size());
  // The parser finds the end of the name by this byte, so the name itself must not contain it.
  buf[name.size()] = kByteSeparator;
  return ValueSize();
}
std::string FieldRow::String() const { return fmt::format("Field: {} Name: {}", index, name); }

vesko::Result<FieldRow> NewFieldRowKV(std::string_view key, std::string_view value) {
  if (key.empty()) return vesko::Fail(ErrEOF);
  key.remove_prefix(1);
  if (key.empty()) return vesko::Fail(ErrEOF);
  // One byte is only half of the field index.
  if (key.size() == 1) return vesko::Fail(ErrUnexpectedEOF);
  FieldRow r;
  r.index = GetU16(key.data());
  const std::size_t sep = value.find(kByteSeparator);
  // A value without the separator is rejected, even when it holds a name; bytes after the
  // separator are ignored.
  if (sep == std::string_view::npos) return vesko::Fail(ErrEOF);
  r.name.assign(value.substr(0, sep));
  return r;
}

// ---- dictionary ----

vesko::Result<std::size_t> DictionaryRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < KeySize()) return vesko::Fail(ShortBuffer(buf.size(), KeySize()));
  buf[0] = kDictionaryKind;
  PutU16(buf.data() + 1, field);
  if (!term.empty()) std::memcpy(buf.data() + 3, term.data(), term.size());
  return KeySize();
}
vesko::Result<std::size_t> DictionaryRow::ValueTo(std::span<char> buf) const {
  if (buf.size() < vesko::UvarintSize(count)) return vesko::Fail(ShortBuffer(buf.size(), vesko::UvarintSize(count)));
  return PutVarint(buf.data(), count);
}
std::string DictionaryRow::String() const {
  return fmt::format("Dictionary Term: `{}` Field: {} Count: {} ", term, field, count);
}

// A result of 0, which covers an empty value, and negative results are both errors. Trailing bytes
// are not looked at. The term readers, field dictionaries and the merge operator all decode counts
// through here.
vesko::Result<std::uint64_t> DictionaryRowParseV(std::string_view value) {
  std::uint64_t count = 0;
  const int n = DecodeRowUvarint(value, &count);
  if (n <= 0) return vesko::Fail(fmt::format("DictionaryRow parse Uvarint error, nread: {}", n));
  return count;
}

vesko::Result<DictionaryRow> NewDictionaryRowKV(std::string_view key, std::string_view value) {
  if (key.size() < 3) return vesko::Fail(fmt::format("invalid dictionary key of {} bytes, at least 3 needed", key.size()));
  DictionaryRow r;
  r.field = GetU16(key.data() + 1);
  // The term runs to the end of the key without a separator, so a key of exactly three bytes has
  // an empty term.
  r.term.assign(key.substr(3));
  VESKO_ASSIGN_OR_RETURN(r.count, DictionaryRowParseV(value));
  return r;
}

// ---- term vectors and term frequencies ----

std::size_t TermVector::Size() const { return sizeof(TermVector) + sizeof(void*) + 8 * arrayPositions.size(); }

std::string TermVector::String() const {
  std::string ap = "[]uint64{";
  for (std::size_t i = 0; i < arrayPositions.size(); ++i) ap += fmt::format("{}{:#x}", i ? ", " : "", arrayPositions[i]);
  ap += "}";
  return fmt::format("Field: {} Pos: {} Start: {} End {} ArrayPositions: {}", field, pos, start, end, ap);
}

// Writes kind, field, term, separator and document id. Term "cat" in document "7" takes 1 + 2 + 3
// + 1 + 1 = 8 bytes. Postings of one term thus lie together, ordered by document id, which the
// Advance of the term reader depends on.
vesko::Result<std::size_t> TermFrequencyRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < KeySize()) return vesko::Fail(ShortBuffer(buf.size(), KeySize()));
  char* p = buf.data();
  p[0] = kTermFrequencyKind;
  PutU16(p + 1, field);
  if (!term.empty()) std::memcpy(p + 3, term.data(), term.size());
  p[3 + term.size()] = kByteSeparator;
  if (!doc.empty()) std::memcpy(p + 4 + term.size(), doc.data(), doc.size());
  return KeySize();
}

// An upper bound, not the exact size: ten bytes for each varint, two for frequency and norm, five
// per vector, and one per array position. One vector with two positions gives 20 + 50 + 20 = 90.
std::size_t TermFrequencyRow::ValueSize() const {
  std::size_t n = 20;
  for (const TermVector& v : vectors) n += 50 + 10 * v.arrayPositions.size();
  return n;
}

vesko::Result<std::size_t> TermFrequencyRow::ValueTo(std::span<char> buf) const {
  // Tested against the upper bound once, so the varints below need no checks of their own. A
  // buffer that would just fit the real bytes can be refused.
  if (buf.size() < ValueSize()) return vesko::Fail(ShortBuffer(buf.size(), ValueSize()));
  char* p = buf.data();
  std::size_t n = PutVarint(p, freq);
  // The norm is stored as the bits of the float, so it comes back exactly. 1.0 has the bits
  // 0x3F800000 and takes five bytes as a varint.
  n += PutVarint(p + n, std::bit_cast<std::uint32_t>(norm));
  // The number of vectors is not written: ParseV reads vectors until the value ends, so nothing
  // else may follow them.
  for (const TermVector& v : vectors) {
    n += PutVarint(p + n, v.field);
    n += PutVarint(p + n, v.pos);
    n += PutVarint(p + n, v.start);
    n += PutVarint(p + n, v.end);
    n += PutVarint(p + n, v.arrayPositions.size());
    for (std::uint64_t a : v.arrayPositions) n += PutVarint(p + n, a);
  }
  return n;
}

std::string TermFrequencyRow::String() const {
  std::string vs = "[";
  for (std::size_t i = 0; i < vectors.size(); ++i) vs += (i ? " " : "") + vectors[i].String();
  vs += "]";
  return fmt::format("Term: `{}` Field: {} DocId: `{}` Frequency: {} Norm: {:f} Vectors: {}", term, field, doc, freq,
                     norm, vs);
}

// Writes from the start of `buf` and replaces what was there. The returned view points into `buf`
// and holds until that string is changed.
std::string_view TermFrequencyRow::KeyAppendTo(std::string& buf) const {
  const std::size_t size = KeySize();
  if (buf.capacity() < size) {
    // A fresh string avoids copying old content that is about to be overwritten, which growing by
    // resize would do.
    buf = std::string(size, '\0');
  } else {
    buf.resize(size);
  }
  (void)KeyTo(buf);
  return std::string_view(buf).substr(0, size);
}

std::string TermFrequencyRow::DictionaryRowKey() const {
  std::string out(DictionaryRowKeySize(), '\0');
  DictionaryRowKeyTo(out);
  return out;
}

// Builds the key of the dictionary row that counts this term, in the same layout as
// DictionaryRow::KeyTo. A buffer that is too short gives 0 and is left unwritten.
std::size_t TermFrequencyRow::DictionaryRowKeyTo(std::span<char> buf) const {
  if (buf.size() < DictionaryRowKeySize()) return 0;
  buf[0] = kDictionaryKind;
  PutU16(buf.data() + 1, field);
  if (!term.empty()) std::memcpy(buf.data() + 3, term.data(), term.size());
  return DictionaryRowKeySize();
}

std::size_t TermFrequencyRow::Size() const {
  std::size_t n = sizeof(TermFrequencyRow) + term.size() + doc.size();
  for (const TermVector& v : vectors) n += v.Size();
  return n;
}

vesko::Status TermFrequencyRow::ParseK(std::string_view key) {
  if (key.size() < 3) return vesko::Fail("invalid term frequency key, no valid field");
  field = GetU16(key.data() + 1);
  // The search starts after the field bytes, since one of them may have the same value as the
  // separator. The first match ends the term, and all that follows is the document id.
  const std::size_t sep = key.find(kByteSeparator, 3);
  if (sep == std::string_view::npos) {
    return vesko::Fail("invalid term frequency key, no byte separator terminating term");
  }
  term = key.substr(3, sep - 3);
  doc = key.substr(sep + 1);
  if (doc.empty()) return vesko::Fail("invalid term frequency key, empty docid");
  return vesko::Ok();
}

// For callers that already know the term, as a scan over one term does. It skips three bytes, the
// term and the separator without comparing them, and leaves `field` and `term` unset. For "cat"
// the document id begins at offset 7.
vesko::Status TermFrequencyRow::ParseKDoc(std::string_view key, std::string_view t) {
  const std::size_t at = 3 + t.size() + 1;
  if (key.size() <= at) return vesko::Fail("invalid term frequency key, empty docid");
  doc = key.substr(at);
  return vesko::Ok();
}

vesko::Status TermFrequencyRow::ParseV(std::string_view value, bool include_term_vectors) {
  std::string_view rest = value;
  if (!TakeVarint(rest, &freq)) return vesko::Fail("invalid term frequency value, invalid frequency");
  std::uint64_t bits = 0;
  if (!TakeVarint(rest, &bits)) return vesko::Fail("invalid term frequency value, no norm");
  norm = std::bit_cast<float>(static_cast<std::uint32_t>(bits));
  // Rows are reused from posting to posting, so vectors of the previous value must go, even when
  // none are wanted now.
  vectors.clear();
  // Leaves before the vectors are decoded, which saves the work and also means that damage in that
  // part goes unnoticed.
  if (!include_term_vectors) return vesko::Ok();
  while (!rest.empty()) {
    TermVector tv;
    std::uint64_t f = 0;
    if (!TakeVarint(rest, &f)) return vesko::Fail("invalid term frequency value, vector field invalid");
    tv.field = static_cast<std::uint16_t>(f);
    if (!TakeVarint(rest, &tv.pos)) return vesko::Fail("invalid term frequency value, vector contains no position");
    if (!TakeVarint(rest, &tv.start)) return vesko::Fail("invalid term frequency value, vector contains no start");
    if (!TakeVarint(rest, &tv.end)) return vesko::Fail("invalid term frequency value, vector contains no end");
    std::uint64_t n = 0;
    if (!TakeVarint(rest, &n)) {
      return vesko::Fail("invalid term frequency value, vector contains no arrayPositionLen");
    }
    // Read one at a time: a damaged count never reserves room for itself.
    for (std::uint64_t i = 0; i < n; ++i) {
      std::uint64_t a = 0;
      if (!TakeVarint(rest, &a)) {
        return vesko::Fail(
            fmt::format("invalid term frequency value, vector contains no arrayPosition of index {}", i));
      }
      tv.arrayPositions.push_back(a);
    }
    vectors.push_back(std::move(tv));
  }
  return vesko::Ok();
}

vesko::Result<TermFrequencyRow> NewTermFrequencyRowKV(std::string_view key, std::string_view value) {
  TermFrequencyRow r;
  VESKO_RETURN_IF_ERROR(r.ParseK(key));
  VESKO_RETURN_IF_ERROR(r.ParseV(value, true));
  return r;
}

// Matches the postings of a whole field.
std::string TermFrequencyScanPrefixForField(std::uint16_t field) {
  std::string out(3, '\0');
  out[0] = kTermFrequencyKind;
  PutU16(out.data() + 1, field);
  return out;
}
// Has no separator at the end, so "ca" also covers "cat" and "car".
std::string TermFrequencyScanPrefixForFieldTermPrefix(std::uint16_t field, std::string_view term) {
  std::string out = TermFrequencyScanPrefixForField(field);
  out.append(term);
  return out;
}
std::string TermFrequencyScanPrefixForFieldTerm(std::uint16_t field, std::string_view term) {
  std::string out = TermFrequencyScanPrefixForFieldTermPrefix(field, term);
  // The closing separator limits the scan to exactly this term.
  out.push_back(kByteSeparator);
  return out;
}
std::string StoredScanPrefixForDoc(std::string_view doc) {
  std::string out(1, kStoredKind);
  out.append(doc);
  // Keeps document "1" from matching the stored rows of document "10".
  out.push_back(kByteSeparator);
  return out;
}

// ---- back index ----

vesko::Result<std::size_t> BackIndexRow::KeyTo(std::span<char> buf) const {
  if (buf.size() < KeySize()) return vesko::Fail(ShortBuffer(buf.size(), KeySize()));
  buf[0] = kBackIndexKind;
  if (!doc.empty()) std::memcpy(buf.data() + 1, doc.data(), doc.size());
  return KeySize();
}

std::size_t BackIndexRow::ValueSize() const { return BackIndexValueSize(termsEntries, storedEntries); }

vesko::Result<std::size_t> BackIndexRow::ValueTo(std::span<char> buf) const {
  return BackIndexValueTo(termsEntries, storedEntries, buf);
}

namespace {
std::string QuoteProtoText(std::string_view s) {
  std::string out = "\"";
  // Reading as unsigned char puts bytes from 0x80 upward into the octal branch. A newline becomes
  // \012; the fixed three digits keep a digit that follows from being read as part of the escape.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c >= 0x7F) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}
}  // namespace

std::string BackIndexRow::String() const {
  std::string terms = "[";
  for (std::size_t i = 0; i < termsEntries.size(); ++i) {
    const auto& e = termsEntries[i];
    if (i) terms += " ";
    terms += e.field ? fmt::format("field:{}", *e.field) : std::string();
    for (const auto& t : e.terms) terms += " terms:" + QuoteProtoText(t);
  }
  terms += "]";
  std::string stored = "[";
  for (std::size_t i = 0; i < storedEntries.size(); ++i) {
    const auto& e = storedEntries[i];
    if (i) stored += " ";
    stored += e.field ? fmt::format("field:{}", *e.field) : std::string();
    for (auto a : e.arrayPositions) stored += fmt::format(" arrayPositions:{}", a);
  }
  stored += "]";
  return fmt::format("Backindex DocId: `{}` Terms Entries: {}, Stored Entries: {}", doc, terms, stored);
}

// Rebuilds the posting keys of the document, one per field and term, through TermFrequencyRow so
// that they equal the keys that row writes. They come in entry order, not sorted. An entry without
// a field counts as field 0.
std::vector<std::string> BackIndexRow::AllTermKeys() const {
  std::vector<std::string> out;
  for (const auto& e : termsEntries) {
    for (const auto& t : e.terms) {
      TermFrequencyRow r;
      r.field = static_cast<std::uint16_t>(e.field.value_or(0));
      r.term = t;
      r.doc = doc;
      out.push_back(r.Key());
    }
  }
  return out;
}

std::vector<std::string> BackIndexRow::AllStoredKeys() const {
  std::vector<std::string> out;
  for (const auto& e : storedEntries) {
    StoredRow r;
    r.doc = doc;
    r.field = static_cast<std::uint16_t>(e.field.value_or(0));
    // Array positions are part of a stored key, so each stored value of a repeated field has its
    // own row and must be rebuilt with them.
    r.arrayPositions = e.arrayPositions;
    out.push_back(r.Key());
  }
  return out;
}

vesko::Result<BackIndexRow> NewBackIndexRowKV(std::string_view key, std::string_view value) {
  if (key.empty()) return vesko::Fail(ErrEOF);
  std::string_view rest = key.substr(1);
  // KeyTo writes no separator after the document id, so none is required here: with no match,
  // substr takes all the rest. Only a key with nothing after the kind byte is refused.
  const std::size_t sep = rest.find(kByteSeparator);
  if (sep == std::string_view::npos && rest.empty()) {
    return vesko::Fail(fmt::format("invalid doc length 0 - {}", Hex(key)));
  }
  BackIndexRow r;
  r.doc.assign(rest.substr(0, sep));
  VESKO_ASSIGN_OR_RETURN(BackIndexRowValue v, DecodeBackIndexRowValue(value));
  r.termsEntries = std::move(v.termsEntries);
  r.storedEntries = std::move(v.storedEntries);
  return r;
}

// ---- stored ----

vesko::Result<std::size_t> StoredRow::KeyTo(std::span<char> buf) const {
  // Four bytes cover the kind, the separator and the field index. The size is exact: document "7"
  // with the one array position 300 needs 1 + 4 + 2 = 7 bytes.
  std::size_t need = doc.size() + 4;
  for (auto a : arrayPositions) need += vesko::UvarintSize(a);
  if (buf.size() < need) return vesko::Fail(ShortBuffer(buf.size(), need));
  char* p = buf.data();
  p[0] = kStoredKind;
  if (!doc.empty()) std::memcpy(p + 1, doc.data(), doc.size());
  p[1 + doc.size()] = kByteSeparator;
  PutU16(p + 2 + doc.size(), field);
  std::size_t n = doc.size() + 4;
  for (auto a : arrayPositions) n += PutVarint(p + n, a);
  return n;
}

vesko::Result<std::size_t> StoredRow::ValueTo(std::span<char> buf) const {
  if (buf.size() < ValueSize()) return vesko::Fail(ShortBuffer(buf.size(), ValueSize()));
  // The type byte comes first, and the reader picks the field class to rebuild from it.
  buf[0] = static_cast<char>(typ);
  if (!value.empty()) std::memcpy(buf.data() + 1, value.data(), value.size());
  return ValueSize();
}

std::string StoredRow::String() const {
  return fmt::format("Document: {} Field {}, Array Positions: {}, Type: {} Value: {}", doc, field,
                     U64List(arrayPositions), CodePoint(typ), value);
}

vesko::Result<StoredRow> NewStoredRowK(std::string_view key) {
  if (key.empty()) return vesko::Fail(ErrEOF);
  std::string_view rest = key.substr(1);
  const std::size_t sep = rest.find(kByteSeparator);
  if (sep == std::string_view::npos) return vesko::Fail(ErrEOF);
  // An empty document id is refused, while a missing separator has already been reported as the
  // end of input.
  if (sep == 0) return vesko::Fail("invalid doc length 0");
  StoredRow r;
  r.doc.assign(rest.substr(0, sep));
  rest.remove_prefix(sep + 1);
  if (rest.empty()) return vesko::Fail(ErrEOF);
  if (rest.size() == 1) return vesko::Fail(ErrUnexpectedEOF);
  r.field = GetU16(rest.data());
  rest.remove_prefix(2);
  // Whatever follows the field index is read as array positions. A varint that cannot be decoded
  // ends the list without an error, and those read before it are kept.
  std::uint64_t a = 0;
  while (!rest.empty() && TakeVarint(rest, &a)) r.arrayPositions.push_back(a);
  return r;
}

vesko::Result<StoredRow> NewStoredRowKV(std::string_view key, std::string_view value) {
  VESKO_ASSIGN_OR_RETURN(StoredRow r, NewStoredRowK(key));
  // Only the type byte is required; a value that is empty after it is accepted.
  if (value.empty()) return vesko::Fail("invalid stored value, the type byte is missing");
  r.typ = static_cast<std::uint8_t>(value[0]);
  r.value = value.substr(1);
  return r;
}

// ---- any row ----

vesko::Result<std::unique_ptr<IndexRow>> ParseFromKeyValue(std::string_view key, std::string_view value) {
  if (key.empty()) return vesko::Fail("Invalid empty key");
  // Moves a successfully parsed row to the heap under its own type and returns it as an IndexRow,
  // so each case below needs only its parser. Errors pass through unchanged.
  auto boxed = [](auto r) -> vesko::Result<std::unique_ptr<IndexRow>> {
    if (!r) return vesko::Fail(std::move(r).error());
    return std::unique_ptr<IndexRow>(new std::decay_t<decltype(*r)>(std::move(*r)));
  };
  switch (key[0]) {
    case kVersionKind:
      return boxed(NewVersionRowKV(key, value));
    // Built in place because no content can be malformed: the key is what follows the kind byte,
    // and the value is taken as it is.
    case kInternalKind: {
      auto r = std::make_unique<InternalRow>();
      r->key = key.substr(1);
      r->val = value;
      return std::unique_ptr<IndexRow>(std::move(r));
    }
    case kFieldKind:
      return boxed(NewFieldRowKV(key, value));
    case kDictionaryKind:
      return boxed(NewDictionaryRowKV(key, value));
    case kTermFrequencyKind:
      return boxed(NewTermFrequencyRowKV(key, value));
    case kBackIndexKind:
      return boxed(NewBackIndexRowKV(key, value));
    case kStoredKind:
      return boxed(NewStoredRowKV(key, value));
    default:
      return vesko::Fail(fmt::format("Unknown field type '{}'", CodePoint(static_cast<unsigned char>(key[0]))));
  }
}

// ---- merge operator ----

namespace {
// Reads eight bytes, lowest first, as a signed two's complement number; eight bytes of FF give -1.
// The loop runs from the last byte down, so callers must have checked the length.
std::int64_t Delta(std::string_view operand) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(operand[static_cast<std::size_t>(i)]);
  return static_cast<std::int64_t>(v);
}
}  // namespace

// Applies the deltas in order to the stored count, or to 0 when there is no value or an empty one,
// and returns the new count as a varint. An empty optional reports a key, count or delta that
// cannot be used.
std::optional<std::string> UmbranaMerge::FullMerge(std::string_view key, std::optional<std::string_view> existing,
                                                   std::span<const std::string> operands) const {
  if (key.size() < 3) return std::nullopt;
  std::uint64_t count = 0;
  if (existing && !existing->empty()) {
    auto parsed = DictionaryRowParseV(*existing);
    if (!parsed) return std::nullopt;
    count = *parsed;
  }
  for (const std::string& op : operands) {
    if (op.size() < 8) return std::nullopt;
    const std::int64_t d = Delta(op);
    if (d >= 0) {
      count += static_cast<std::uint64_t>(d);
    } else {
      // Negated as an unsigned number, because the smallest int64 has no positive counterpart. For
      // -3 this gives 3.
      const std::uint64_t magnitude = ~static_cast<std::uint64_t>(d) + 1;
      // The count stops at zero instead of wrapping round to a huge number: 2 with a delta of -5
      // gives 0, and a following +1 gives 1.
      count = magnitude > count ? 0 : count - magnitude;
    }
  }
  std::string out;
  out.reserve(vesko::kMaxVarintLen64);
  vesko::AppendUvarint(out, count);
  return out;
}

// Joins two deltas without knowing the count. The result is again eight bytes, lowest first, so
// FullMerge or another partial merge can take it as an operand.
std::optional<std::string> UmbranaMerge::PartialMerge(std::string_view, std::string_view left,
                                                      std::string_view right) const {
  if (left.size() < 8 || right.size() < 8) return std::nullopt;
  // Added as unsigned numbers, where overflow wraps instead of being undefined. +5 and -2 give 3,
  // and a negative sum is kept as it is, since only FullMerge has a count to hold at zero.
  const std::uint64_t sum = static_cast<std::uint64_t>(Delta(left)) + static_cast<std::uint64_t>(Delta(right));
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((sum >> (8 * i)) & 0xFF);
  return out;
}

}  // namespace korvi::umbrana
