// Per-field term frequencies: what analysis yields and index types consume.
//
// A TokenFrequencies maps each distinct term of an analysed field to its
// TokenFreq (frequency and, with term vectors, its locations). It is built on
// the hottest path of indexing, so it is an open-addressing table over one
// vector of entries, and the locations of a field live in one shared block
// whose records several maps may reference (a composite field shares the
// locations of its member fields).
#ifndef KORVI_INDEX_API_TOKEN_FREQUENCIES_H_
#define KORVI_INDEX_API_TOKEN_FREQUENCIES_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvi {

// A fast hash of a term's bytes for in-memory tables. Terms are mostly a few
// bytes long: the bytes are taken eight at a time (the last up-to-eight with
// two overlapping loads) and each step is mixed by folding a 128-bit product
// with a random odd multiplier, which spreads every input bit over the whole
// result. Tables may use its low bits as an index and its high bits as a
// tag. The value lives in memory only; no file holds it.
inline std::uint64_t HashTerm(std::string_view term) {
  constexpr std::uint64_t kM1 = 0x3901c5b4303478bfULL;
  constexpr std::uint64_t kM2 = 0xcfc7a3e266a40c09ULL;
  constexpr std::uint64_t kM3 = 0xa947e0ac7ec0c7f9ULL;
  auto fold = [](std::uint64_t a, std::uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
  };
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  auto load4 = [](const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return std::uint64_t{v};
  };
  const char* p = term.data();
  std::size_t n = term.size();
  std::uint64_t h = (n + 1) * kM3;
  while (n > 8) {
    h = fold(h ^ load8(p), kM1);
    p += 8;
    n -= 8;
  }
  std::uint64_t tail = 0;
  if (n >= 4) {
    tail = (load4(p) << 32) | load4(p + n - 4);
  } else if (n > 0) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    tail = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[n >> 1]} << 8) | u[n - 1];
  }
  return fold(h ^ tail ^ n, kM2);
}

// Whether the `n` bytes at `a` and `b` are equal. Terms are short, so this
// compares eight bytes at a time inline (the last eight overlapping) rather
// than calling into the library.
inline bool SameTermBytes(const char* a, const char* b, std::size_t n) {
  auto load8 = [](const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
  };
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8) {
      if (load8(a + i) != load8(b + i)) return false;
    }
    return load8(a + n - 8) == load8(b + n - 8);
  }
  if (n >= 4) {
    std::uint32_t x, y, u, v;
    std::memcpy(&x, a, 4);
    std::memcpy(&y, b, 4);
    std::memcpy(&u, a + n - 4, 4);
    std::memcpy(&v, b + n - 4, 4);
    return x == y && u == v;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// One occurrence of a token in analysed text. The field name and the array
// positions are views into the TokenLocationBlock that holds the record; the
// frequencies that reference the record keep that block alive.
struct TokenLocation {
  std::string_view Field;
  // Positions of the value inside nested arrays; empty for a plain value.
  std::span<const std::uint64_t> ArrayPositions;
  std::int64_t Start = 0;  // byte offsets, end exclusive
  std::int64_t End = 0;
  std::int64_t Position = 0;  // from 1

  std::size_t Size() const;
};

// The locations of one analysed field, made in one allocation, with the
// field name and the array positions they all share.
class TokenLocationBlock {
 public:
  // `count` locations, each viewing a private copy of `arrayPositions`.
  // With `refs`, also room for `count` references to them, which the
  // field's location lists can borrow (LocationList::Borrow), so that a
  // field's lists take one allocation together.
  static std::shared_ptr<TokenLocationBlock> Make(std::size_t count, std::span<const std::uint64_t> arrayPositions,
                                                  bool refs = false);
  // As Make, but the records are left for the caller to make, each with
  // Place before anything reads it: an analysis that fills every record as
  // it counts then writes each once rather than twice.
  static std::shared_ptr<TokenLocationBlock> MakeUnplaced(std::size_t count,
                                                          std::span<const std::uint64_t> arrayPositions,
                                                          bool refs = false);
  // Makes record `i` (below the count) with no field label, the block's
  // array positions and the given offsets and position.
  TokenLocation* Place(std::size_t i, std::int64_t start, std::int64_t end, std::int64_t position) {
    return ::new (static_cast<void*>(locations_ + i))
        TokenLocation{{}, std::span<const std::uint64_t>(array_positions_), start, end, position};
  }

  std::span<TokenLocation> locations() { return {locations_, count_}; }
  // The array positions every record of the block views.
  std::span<const std::uint64_t> array_positions() const { return array_positions_; }
  // The room for references; null unless asked for.
  TokenLocation** refs() { return refs_; }
  std::string_view field() const { return field_; }
  // Relabels every location of the block with `field`.
  void SetField(std::string_view field);

 private:
  TokenLocationBlock() = default;
  std::string field_;
  std::vector<std::uint64_t> array_positions_;
  struct FreeStorage {
    void operator()(void* p) const { ::operator delete(p); }
  };
  // The locations and, after them, the references, in one allocation; a
  // location holds nothing that needs destroying.
  std::unique_ptr<void, FreeStorage> storage_;
  TokenLocation* locations_ = nullptr;
  TokenLocation** refs_ = nullptr;
  std::size_t count_ = 0;
};

// A list of location references that holds up to two inline, so the many
// terms that occur once or twice in a field need no allocation of their own.
// A longer list either owns its storage or borrows a run of a block's
// references (TokenLocationBlock::refs), which lives as long as the
// locations it holds. Lists only grow at the end, so a copy of a borrowing
// list borrows the same run, up to its own length; a list that outgrows a
// borrowed run moves to storage of its own.
class LocationList {
 public:
  LocationList() = default;
  LocationList(const LocationList& other) { CopyFrom(other); }
  LocationList& operator=(const LocationList& other) {
    if (this != &other) {
      Free();
      CopyFrom(other);
    }
    return *this;
  }
  LocationList(LocationList&& other) noexcept { Steal(other); }
  LocationList& operator=(LocationList&& other) noexcept {
    if (this != &other) {
      Free();
      Steal(other);
    }
    return *this;
  }
  ~LocationList() { Free(); }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  TokenLocation* operator[](std::size_t i) const { return data()[i]; }
  TokenLocation* const* begin() const { return data(); }
  TokenLocation* const* end() const { return data() + size_; }

  void push_back(TokenLocation* loc) {
    if (size_ == capacity()) Grow(size_ + 1);
    data()[size_++] = loc;
  }
  void append(const LocationList& other) {
    if (size_ + other.size_ > capacity()) Grow(size_ + other.size_);
    for (std::uint32_t i = 0; i < other.size_; ++i) data()[size_ + i] = other[i];
    size_ += other.size_;
  }
  void reserve(std::size_t n) {
    if (n > capacity()) Grow(n);
  }
  // Empties the list; a borrowed run is let go, since others may hold it.
  void clear() {
    if (borrowed()) {
      cap_ = kInline;
    }
    size_ = 0;
  }
  std::size_t capacity() const { return cap_ & ~kBorrowed; }
  // Whether every reference of the list is to a record of one block (a
  // borrowed run), so that the records share their field and array
  // positions.
  bool OfOneBlock() const { return borrowed(); }
  // Makes the list empty, with the `n` references at `run` as its storage;
  // `run` must outlive the list and every copy of it, and hold references to
  // records of one block only (a run of its refs()), which all share their
  // field and array positions. Small lists stay inline.
  void Borrow(TokenLocation** run, std::uint32_t n) {
    Free();
    if (n <= kInline) return;
    heap_ = run;
    cap_ = n | kBorrowed;
  }

 private:
  static constexpr std::uint32_t kInline = 2;
  static constexpr std::uint32_t kBorrowed = std::uint32_t{1} << 31;
  bool borrowed() const { return (cap_ & kBorrowed) != 0; }
  bool heap() const { return capacity() > kInline; }
  TokenLocation** data() { return heap() ? heap_ : inline_; }
  TokenLocation* const* data() const { return heap() ? heap_ : inline_; }
  void Grow(std::size_t need);
  void Free() {
    if (heap() && !borrowed()) delete[] heap_;
    cap_ = kInline;
    size_ = 0;
  }
  void CopyFrom(const LocationList& other) {
    if (other.borrowed() && other.size_ > kInline) {
      heap_ = other.heap_;
      size_ = other.size_;
      cap_ = other.size_ | kBorrowed;
      return;
    }
    append(other);
  }
  void Steal(LocationList& other) {
    size_ = other.size_;
    cap_ = other.cap_;
    if (other.heap()) {
      heap_ = other.heap_;
    } else {
      for (std::uint32_t i = 0; i < size_; ++i) inline_[i] = other.inline_[i];
    }
    other.cap_ = kInline;
    other.size_ = 0;
  }

  union {
    TokenLocation* inline_[kInline];
    TokenLocation** heap_;
  };
  std::uint32_t size_ = 0;
  std::uint32_t cap_ = kInline;  // with kBorrowed set when heap_ is borrowed
};

// One distinct term of an analysed field.
struct TokenFreq {
  TokenFreq() = default;
  // An entry for `term` with frequency 0 and no locations; the term is
  // built in place rather than assigned into an empty string.
  explicit TokenFreq(std::string_view term) : Term(term) {}

  std::string Term;
  // Empty unless term vectors are kept. The records belong to blocks that the
  // owning TokenFrequencies keeps alive.
  LocationList Locations;

  std::int64_t Frequency() const { return frequency_; }
  void SetFrequency(std::int64_t f) { frequency_ = f; }
  // HashTerm(Term), kept since the term was counted.
  std::uint64_t TermHash() const { return hash_; }
  std::size_t Size() const;

 private:
  friend class TokenFrequencies;
  std::int64_t frequency_ = 0;
  std::uint64_t hash_ = 0;
};

class TokenFrequencies {
 public:
  TokenFrequencies() = default;
  // Room for `expected` distinct terms without rehashing.
  explicit TokenFrequencies(std::size_t expected) { Reserve(expected); }
  TokenFrequencies(TokenFrequencies&&) noexcept = default;
  TokenFrequencies& operator=(TokenFrequencies&&) noexcept = default;
  TokenFrequencies(const TokenFrequencies&) = delete;
  TokenFrequencies& operator=(const TokenFrequencies&) = delete;

  void Reserve(std::size_t expected);
  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }

  // The entry of `term`, or null. Pointers stay valid until the next insertion.
  TokenFreq* Find(std::string_view term);
  const TokenFreq* Find(std::string_view term) const;
  // The entry of `term`, added with frequency 0 and no locations when absent;
  // the flag tells whether it was added.
  std::pair<TokenFreq*, bool> Insert(std::string_view term);

  // Entries in insertion order.
  std::vector<TokenFreq>::iterator begin() { return entries_.begin(); }
  std::vector<TokenFreq>::iterator end() { return entries_.end(); }
  std::vector<TokenFreq>::const_iterator begin() const { return entries_.begin(); }
  std::vector<TokenFreq>::const_iterator end() const { return entries_.end(); }

  // Folds the frequencies of field `field` into this (composite) map: every
  // location of `other` is relabelled with `field` (in place: the records are
  // shared, so `other` keeps the new label too), a known term gets the locations appended and its frequency
  // added, a new term gets an entry with the same term, frequency and
  // location references. Not safe against concurrent use of either map.
  void MergeAll(std::string_view field, TokenFrequencies& other);

  // Find and Insert for a caller that has the term's HashTerm at hand.
  TokenFreq* FindHashed(std::string_view term, std::uint64_t hash);
  std::pair<TokenFreq*, bool> InsertHashed(std::string_view term, std::uint64_t hash);

  // Keeps a block of location records alive as long as this map.
  void AdoptLocations(std::shared_ptr<TokenLocationBlock> block) { blocks_.push_back(std::move(block)); }

  // Memory estimate: the map, per entry a text header, a reference and the
  // key, plus every TokenFreq's own estimate.
  std::size_t Size() const;

 private:
  std::size_t FindSlot(std::string_view term, std::uint64_t hash) const;
  void Rehash(std::size_t slot_count);

  std::vector<TokenFreq> entries_;
  // Open-addressing index into entries_: 0 is free, i + 1 is entry i.
  std::vector<std::uint32_t> slots_;
  std::vector<std::shared_ptr<TokenLocationBlock>> blocks_;
};

}  // namespace korvi

#endif  // KORVI_INDEX_API_TOKEN_FREQUENCIES_H_
