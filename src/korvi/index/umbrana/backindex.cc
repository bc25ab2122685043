// The back-index value: a proto2 message written and read by hand (terms are
// raw bytes, never checked as text), and the in-place walk over its terms.

#include <cstring>

#include <fmt/format.h>

#include "base/bytes.h"
#include "korvi/index/umbrana/rows.h"

namespace korvi::umbrana {

namespace {

// Turns a back-index row into bytes and back, and can also walk its terms without building the
// row. Encoding first computes the exact size and then writes into a buffer of at least that size,
// so the size functions and the writer must change together. Reading goes through one top-level
// walk that hands each entry's bytes to a callback; decoding collects them into a row, while
// visiting passes the terms straight on. WireReader does the low-level parsing for both, and the
// first error ends the walk.
constexpr int kMaxGroupDepth = 64;

const vesko::Error& MissingField() {
  static const vesko::Error e("missing required `Field`");
  return e;
}

// Size of a tag, a length and the payload. The tag takes one byte because the field numbers used
// here are 1 and 2; a payload of 200 bytes needs a two-byte length, so 1 + 2 + 200 = 203.
std::size_t LenField(std::size_t len) { return 1 + vesko::UvarintSize(len) + len; }

// Must match what BackIndexValueTo writes, since the result is also the entry's length prefix.
// Field 3 with the terms "ab" and "" gives 2 + 4 + 2 = 8. A missing field counts as 0 here; the
// writer refuses it.
std::size_t TermsEntrySize(const BackIndexTermsEntry& e) {
  std::size_t n = 1 + vesko::UvarintSize(e.field.value_or(0));
  for (const auto& t : e.terms) n += LenField(t.size());
  return n;
}

// Each position has its own tag, the unpacked form: field 1 with positions 0 and 300 takes 2 + 2 +
// 3 = 7 bytes.
std::size_t StoreEntrySize(const BackIndexStoreEntry& e) {
  std::size_t n = 1 + vesko::UvarintSize(e.field.value_or(0));
  for (auto a : e.arrayPositions) n += 1 + vesko::UvarintSize(a);
  return n;
}

// Reads the wire format from the front of its bytes.
struct WireReader {
  // The bytes not yet read. It is a view that shrinks from the front, so the caller's bytes must
  // outlive the reader and whatever views it hands out.
  std::string_view b;

  // Takes seven bits per byte, lowest first, until a byte below 0x80: AC 02 gives 0x2C + (2 << 7)
  // = 300. On failure neither `b` nor `*v` has changed.
  vesko::Status Varint(std::uint64_t* v) {
    std::uint64_t x = 0;
    for (std::size_t i = 0;; ++i) {
      if (i == b.size()) return vesko::Fail(ErrUnexpectedEOF);
      if (i == vesko::kMaxVarintLen64) return vesko::Fail("proto: integer overflow");
      const auto c = static_cast<unsigned char>(b[i]);
      x |= static_cast<std::uint64_t>(c & 0x7F) << (7 * i);
      if (c < 0x80) {
        b.remove_prefix(i + 1);
        *v = x;
        return vesko::Ok();
      }
    }
  }

  // A length-delimited payload, taken off the front.
  vesko::Status Bytes(std::string_view* out) {
    std::uint64_t len = 0;
    VESKO_RETURN_IF_ERROR(Varint(&len));
    // A length with its top bit set gets its own error, ahead of the check for too few bytes.
    if (static_cast<std::int64_t>(len) < 0) return vesko::Fail("proto: negative length found during unmarshaling");
    // Compared at 64 bits before the casts below, so a huge length cannot be cut down to one that
    // seems to fit.
    if (len > b.size()) return vesko::Fail(ErrUnexpectedEOF);
    *out = b.substr(0, static_cast<std::size_t>(len));
    b.remove_prefix(static_cast<std::size_t>(len));
    return vesko::Ok();
  }

  // Passes over the payload of a field whose tag was already read. `field` matters only for
  // groups, whose end tag must carry the same number.
  vesko::Status Skip(std::uint64_t field, unsigned wire, int depth) {
    switch (wire) {
      case 0: {
        std::uint64_t v;
        return Varint(&v);
      }
      case 1:
        if (b.size() < 8) return vesko::Fail(ErrUnexpectedEOF);
        b.remove_prefix(8);
        return vesko::Ok();
      case 2: {
        std::string_view v;
        return Bytes(&v);
      }
      case 3: {
        // Bounds the recursion on nested input: counting from depth 0, 64 nested groups pass and
        // the 65th fails.
        if (depth >= kMaxGroupDepth) return vesko::Fail("proto: groups nested too deeply");
        for (;;) {
          std::uint64_t tag = 0;
          VESKO_RETURN_IF_ERROR(Varint(&tag));
          const auto w = static_cast<unsigned>(tag & 7);
          // The end tag is taken here and not by the nested call, as only this level knows which
          // number it must match. Input that stops before it fails in Varint.
          if (w == 4) {
            if ((tag >> 3) != field) return vesko::Fail("proto: mismatched end group");
            return vesko::Ok();
          }
          VESKO_RETURN_IF_ERROR(Skip(tag >> 3, w, depth + 1));
        }
      }
      case 4:
        return vesko::Ok();
      case 5:
        if (b.size() < 4) return vesko::Fail(ErrUnexpectedEOF);
        b.remove_prefix(4);
        return vesko::Ok();
      default:
        return vesko::Fail(fmt::format("proto: illegal wireType {}", wire));
    }
  }
};

vesko::Error WrongWire(unsigned wire, std::string_view field) {
  return vesko::Error(fmt::format("proto: wrong wireType = {} for field {}", wire, field));
}

// Walks one terms entry; `visit` hears each term with the field read so far.
vesko::Status WalkTermsEntry(std::string_view entry, std::optional<std::uint32_t>* field,
                             const std::function<void(std::uint32_t, std::string_view)>& visit) {
  WireReader r{entry};
  // Terms that come before the field number are visited with 0, since the walk does not look
  // ahead.
  std::uint32_t current = 0;
  while (!r.b.empty()) {
    std::uint64_t tag = 0;
    VESKO_RETURN_IF_ERROR(r.Varint(&tag));
    const std::uint64_t num = tag >> 3;
    const auto wire = static_cast<unsigned>(tag & 7);
    if (num == 1) {
      if (wire != 0) return vesko::Fail(WrongWire(wire, "Field"));
      std::uint64_t v = 0;
      VESKO_RETURN_IF_ERROR(r.Varint(&v));
      current = static_cast<std::uint32_t>(v);
      // Null when the caller only visits. Decoding passes a pointer, which lets it tell a missing
      // field from a field of 0.
      if (field) *field = current;
    } else if (num == 2) {
      if (wire != 2) return vesko::Fail(WrongWire(wire, "Terms"));
      std::string_view term;
      VESKO_RETURN_IF_ERROR(r.Bytes(&term));
      // The term is a view into the row's bytes; a visitor that keeps it longer than those bytes
      // must copy it.
      visit(current, term);
    } else {
      // Unknown fields are passed over, not refused.
      VESKO_RETURN_IF_ERROR(r.Skip(num, wire, 0));
    }
  }
  return vesko::Ok();
}

// Fields may come in any order and a repeated field number replaces the earlier one, while
// positions add up in the order read, whichever form they use.
vesko::Result<BackIndexStoreEntry> DecodeStoreEntry(std::string_view entry) {
  WireReader r{entry};
  BackIndexStoreEntry e;
  while (!r.b.empty()) {
    std::uint64_t tag = 0;
    VESKO_RETURN_IF_ERROR(r.Varint(&tag));
    const std::uint64_t num = tag >> 3;
    const auto wire = static_cast<unsigned>(tag & 7);
    if (num == 1) {
      if (wire != 0) return vesko::Fail(WrongWire(wire, "Field"));
      std::uint64_t v = 0;
      VESKO_RETURN_IF_ERROR(r.Varint(&v));
      e.field = static_cast<std::uint32_t>(v);
    } else if (num == 2 && wire == 0) {
      std::uint64_t v = 0;
      VESKO_RETURN_IF_ERROR(r.Varint(&v));
      e.arrayPositions.push_back(v);
    } else if (num == 2 && wire == 2) {
      // The packed form a proto2 reader also accepts.
      std::string_view packed;
      VESKO_RETURN_IF_ERROR(r.Bytes(&packed));
      // A second reader confined to the payload keeps a cut-off varint from running into the next
      // field. The bytes 12 03 05 AC 02 add the positions 5 and 300.
      WireReader p{packed};
      while (!p.b.empty()) {
        std::uint64_t v = 0;
        VESKO_RETURN_IF_ERROR(p.Varint(&v));
        e.arrayPositions.push_back(v);
      }
    } else if (num == 2) {
      return vesko::Fail(WrongWire(wire, "ArrayPositions"));
    } else {
      VESKO_RETURN_IF_ERROR(r.Skip(num, wire, 0));
    }
  }
  // Can be checked only at the end, because the field number may follow the positions.
  if (!e.field) return vesko::Fail(MissingField());
  return e;
}

// Walks the top level: terms entries go to `on_terms`, store entries to
// `on_stored` (skipped when it is empty).
vesko::Status WalkTop(std::string_view value, const std::function<vesko::Status(std::string_view)>& on_terms,
                      const std::function<vesko::Status(std::string_view)>& on_stored) {
  WireReader r{value};
  while (!r.b.empty()) {
    std::uint64_t tag = 0;
    VESKO_RETURN_IF_ERROR(r.Varint(&tag));
    const std::uint64_t num = tag >> 3;
    const auto wire = static_cast<unsigned>(tag & 7);
    if (num == 1) {
      if (wire != 2) return vesko::Fail(WrongWire(wire, "TermsEntries"));
      std::string_view entry;
      VESKO_RETURN_IF_ERROR(r.Bytes(&entry));
      VESKO_RETURN_IF_ERROR(on_terms(entry));
    } else if (num == 2) {
      if (wire != 2) return vesko::Fail(WrongWire(wire, "StoredEntries"));
      std::string_view entry;
      VESKO_RETURN_IF_ERROR(r.Bytes(&entry));
      // The entry was already taken off above, so without a callback its contents go unchecked.
      if (on_stored) VESKO_RETURN_IF_ERROR(on_stored(entry));
    } else {
      VESKO_RETURN_IF_ERROR(r.Skip(num, wire, 0));
    }
  }
  return vesko::Ok();
}


}  // namespace

std::size_t BackIndexValueSize(std::span<const BackIndexTermsEntry> terms,
                               std::span<const BackIndexStoreEntry> stored) {
  std::size_t n = 0;
  for (const auto& e : terms) n += LenField(TermsEntrySize(e));
  for (const auto& e : stored) n += LenField(StoreEntrySize(e));
  return n;
}

// Returns the number of bytes written. Field 3 with the term "ab" becomes 0A 06 08 03 12 02 61 62.
// If a later entry lacks its field, the call fails with earlier entries already in `buf`.
vesko::Result<std::size_t> BackIndexValueTo(std::span<const BackIndexTermsEntry> terms,
                                            std::span<const BackIndexStoreEntry> stored, std::span<char> buf) {
  const std::size_t need = BackIndexValueSize(terms, stored);
  // The writes below do not check for space themselves; this test covers them all.
  if (buf.size() < need) {
    return vesko::Fail(fmt::format("row buffer of {} bytes is shorter than the {} bytes the row needs", buf.size(), need));
  }
  auto* p = reinterpret_cast<std::uint8_t*>(buf.data());
  std::size_t n = 0;
  auto varint = [&](std::uint64_t v) { n += vesko::EncodeUvarint(p + n, v); };
  for (const auto& e : terms) {
    if (!e.field) return vesko::Fail(MissingField());
    varint((1 << 3) | 2);
    varint(TermsEntrySize(e));
    varint((1 << 3) | 0);
    varint(*e.field);
    for (const auto& t : e.terms) {
      varint((2 << 3) | 2);
      varint(t.size());
      // An empty term may have a null data pointer, which memcpy must not be given even for zero
      // bytes.
      if (!t.empty()) std::memcpy(p + n, t.data(), t.size());
      n += t.size();
    }
  }
  for (const auto& e : stored) {
    if (!e.field) return vesko::Fail(MissingField());
    varint((2 << 3) | 2);
    varint(StoreEntrySize(e));
    varint((1 << 3) | 0);
    varint(*e.field);
    for (auto a : e.arrayPositions) {
      // Wire type 0 with a tag for each position, as StoreEntrySize counts them; the packed form
      // is read but not written.
      varint((2 << 3) | 0);
      varint(a);
    }
  }
  return n;
}

std::size_t BackIndexRowValueSize(const BackIndexRowValue& v) {
  return BackIndexValueSize(v.termsEntries, v.storedEntries);
}

vesko::Result<std::string> EncodeBackIndexRowValue(const BackIndexRowValue& v) {
  std::string out(BackIndexRowValueSize(v), '\0');
  VESKO_ASSIGN_OR_RETURN(const std::size_t n, BackIndexValueTo(v.termsEntries, v.storedEntries, out));
  out.resize(n);
  return out;
}

// Copies the terms, so the result does not depend on `bytes` afterwards. Any error discards the
// whole row, and an empty value decodes to a row without entries.
vesko::Result<BackIndexRowValue> DecodeBackIndexRowValue(std::string_view bytes) {
  BackIndexRowValue v;
  VESKO_RETURN_IF_ERROR(WalkTop(
      bytes,
      [&](std::string_view entry) -> vesko::Status {
        BackIndexTermsEntry e;
        VESKO_RETURN_IF_ERROR(WalkTermsEntry(entry, &e.field,
                                             [&](std::uint32_t, std::string_view term) { e.terms.emplace_back(term); }));
        // Also catches an entry of zero length, which the walk itself accepts.
        if (!e.field) return vesko::Fail(MissingField());
        v.termsEntries.push_back(std::move(e));
        return vesko::Ok();
      },
      [&](std::string_view entry) -> vesko::Status {
        VESKO_ASSIGN_OR_RETURN(auto e, DecodeStoreEntry(entry));
        v.storedEntries.push_back(std::move(e));
        return vesko::Ok();
      }));
  return v;
}

// Terms reach `visit` as they are read, so some may have been visited before an error is returned.
// Unlike decoding, it does not report an entry without a field number.
vesko::Status VisitBackIndexRow(std::string_view value,
                                const std::function<void(std::uint32_t field, std::string_view term)>& visit) {
  return WalkTop(
      value, [&](std::string_view entry) { return WalkTermsEntry(entry, nullptr, visit); }, {});
}

}  // namespace korvi::umbrana
