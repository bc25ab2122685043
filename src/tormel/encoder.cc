#include "tormel/encoder.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "tormel/format.h"

namespace tormel {

#define TORMEL_TRY(expr)                                             \
  do {                                                               \
    if (auto tormel_st_ = (expr); !tormel_st_) return vesko::Fail(std::move(tormel_st_).error()); \
  } while (0)

vesko::Status EncoderV1::Start() {
  std::uint8_t header[kHeaderSize] = {};
  header[0] = static_cast<std::uint8_t>(kVersion);  // version 1, type 0, both u64 LE
  auto n = w_.Write(vesko::Bytes(reinterpret_cast<const std::byte*>(header), sizeof header));
  if (!n) return vesko::Fail(n.error());
  if (*n < kHeaderSize) return vesko::Fail(fmt::format("short write of header {}/{}", *n, kHeaderSize));
  return vesko::Ok();
}

vesko::Status EncoderV1::Finish(std::uint64_t len, std::uint64_t root) {
  std::uint8_t footer[kFooterSize];
  for (int i = 0; i < 8; ++i) {
    footer[i] = static_cast<std::uint8_t>(len >> (8 * i));
    footer[8 + i] = static_cast<std::uint8_t>(root >> (8 * i));
  }
  auto n = w_.Write(vesko::Bytes(reinterpret_cast<const std::byte*>(footer), sizeof footer));
  if (!n) return vesko::Fail(n.error());
  if (*n < kFooterSize) return vesko::Fail(fmt::format("short write of footer {}/{}", *n, kFooterSize));
  return w_.Flush();
}

namespace {

// Where a node's bytes go: straight into room the writer made for all of
// them, or through its checked calls.
struct InPlace {
  std::uint8_t* p;
  vesko::Status Byte(std::uint8_t b) {
    *p++ = b;
    return vesko::Ok();
  }
  // The `n` low bytes of `v`, least significant first; the room holds 8.
  vesko::Status Packed(std::uint64_t v, int n) {
    std::uint64_t le = v;
    if constexpr (std::endian::native == std::endian::big) le = __builtin_bswap64(le);
    std::memcpy(p, &le, 8);
    p += n;
    return vesko::Ok();
  }
};

struct Checked {
  Writer& w;
  vesko::Status Byte(std::uint8_t b) { return w.WriteByte(b); }
  vesko::Status Packed(std::uint64_t v, int n) { return w.WritePackedUintIn(v, n); }
};

// Writes a node through `emit`, given an InPlace where the writer has
// `room` bytes for it, else a Checked.
template <class Emit>
vesko::Status WriteNode(Writer& w, std::size_t room, const Emit& emit) {
  if (std::uint8_t* const at = w.Room(room)) {
    InPlace o{at};
    (void)emit(o);
    w.Commit(static_cast<std::size_t>(o.p - at));
    return vesko::Ok();
  }
  Checked o{w};
  return emit(o);
}

// A one-transition node whose target is not the node written last.
template <class Out>
vesko::Status EmitOne(Out& o, const BuilderTransition& t, std::uint8_t code, std::uint64_t delta, int tsize) {
  int osize = 0;
  if (t.out != 0) {
    osize = PackedSize(t.out);
    TORMEL_TRY(o.Packed(t.out, osize));
  }
  TORMEL_TRY(o.Packed(delta, tsize));
  TORMEL_TRY(o.Byte(EncodePackSize(tsize, osize)));
  if (code == 0) TORMEL_TRY(o.Byte(t.in));
  return o.Byte(static_cast<std::uint8_t>(0x80 | code));
}

template <class Out>
vesko::Status EmitMany(Out& o, const BuilderNode& node, const std::vector<std::uint64_t>& deltas, int tsize,
                       int osize) {
  const std::size_t n = node.trans.size();
  if (node.final && osize > 0) TORMEL_TRY(o.Packed(node.final_output, osize));
  if (osize > 0) {
    for (std::size_t i = n; i-- > 0;) TORMEL_TRY(o.Packed(node.trans[i].out, osize));
  }
  for (std::size_t i = n; i-- > 0;) TORMEL_TRY(o.Packed(deltas[i], tsize));
  for (std::size_t i = n; i-- > 0;) TORMEL_TRY(o.Byte(node.trans[i].in));
  TORMEL_TRY(o.Byte(EncodePackSize(tsize, osize)));
  std::uint8_t flag = node.final ? 0x40 : 0x00;
  if (n >= 1 && n < 64) {
    flag |= static_cast<std::uint8_t>(n);
  } else {
    // Count byte: 0 for none, the count for 64..255, 1 for all 256.
    TORMEL_TRY(o.Byte(n == 256 ? 1 : static_cast<std::uint8_t>(n)));
  }
  return o.Byte(flag);
}

}  // namespace

vesko::Result<std::uint64_t> EncoderV1::EncodeState(const BuilderNode& node, std::uint64_t last_addr) {
  if (node.trans.empty() && node.final && node.final_output == 0) return kFinalLeafAddress;
  if (node.trans.size() == 1 && !node.final) return EncodeOne(node, last_addr);
  return EncodeMany(node);
}

vesko::Result<std::uint64_t> EncoderV1::EncodeOne(const BuilderNode& node, std::uint64_t last_addr) {
  const BuilderTransition& t = node.trans[0];
  const std::uint8_t code = EncodeCommon(t.in);
  if (t.out == 0 && t.addr == last_addr) {
    // The target ends right below: input (if not common) and flag only.
    const auto flag = static_cast<std::uint8_t>(0xC0 | code);
    if (std::uint8_t* const at = w_.Room(2)) {
      at[0] = t.in;
      at[code == 0 ? 1 : 0] = flag;
      w_.Commit(code == 0 ? 2 : 1);
      return static_cast<std::uint64_t>(w_.Counter() - 1);
    }
    if (code == 0) TORMEL_TRY(w_.WriteByte(t.in));
    TORMEL_TRY(w_.WriteByte(flag));
    return static_cast<std::uint64_t>(w_.Counter() - 1);
  }
  const auto p = static_cast<std::uint64_t>(w_.Counter());
  const std::uint64_t delta = t.addr == kFinalLeafAddress ? 0 : p - t.addr;
  const int tsize = PackedSize(delta);
  // Output and target take 8 bytes of room each, the rest three.
  TORMEL_TRY(WriteNode(w_, 8 + 8 + 3, [&](auto& o) { return EmitOne(o, t, code, delta, tsize); }));
  return static_cast<std::uint64_t>(w_.Counter() - 1);
}

vesko::Result<std::uint64_t> EncoderV1::EncodeMany(const BuilderNode& node) {
  const auto p = static_cast<std::uint64_t>(w_.Counter());
  const std::size_t n = node.trans.size();
  deltas_.resize(n);
  int tsize = 0;
  bool any_out = node.final && node.final_output != 0;
  int osize = node.final ? PackedSize(node.final_output) : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const BuilderTransition& t = node.trans[i];
    const std::uint64_t d = t.addr == kFinalLeafAddress ? 0 : p - t.addr;
    deltas_[i] = d;
    tsize = std::max(tsize, PackedSize(d));
    if (t.out != 0) {
      any_out = true;
      osize = std::max(osize, PackedSize(t.out));
    }
  }
  if (!any_out) osize = 0;

  // Each output and target takes 8 bytes of room, each input one, and the
  // sizes, count and flag three.
  TORMEL_TRY(WriteNode(w_, 8 * (2 * n + 1) + n + 3, [&](auto& o) { return EmitMany(o, node, deltas_, tsize, osize); }));
  return static_cast<std::uint64_t>(w_.Counter() - 1);
}

vesko::Result<std::unique_ptr<EncoderV1>> LoadEncoder(int version, Output* out) {
  // The registry of encoders: version 1 is the only format there is.
  if (version != kVersion) return vesko::Fail(fmt::format("no encoder for version {} registered", version));
  return std::make_unique<EncoderV1>(out);
}

}  // namespace tormel
