// Transducer byte format, version 1: constants, packed integers, the common
// input codes and the in-place node decoder.
//
// A transducer is one byte string: a 16-byte header (version, type; u64 LE
// each), the nodes, and a 16-byte footer (key count, root address). A node's
// address is the position of its flag byte, its highest byte; it is read
// downwards from there. Children are written before parents, so every
// transition points at a lower address.
#ifndef TORMEL_FORMAT_H_
#define TORMEL_FORMAT_H_

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/bytes.h"
#include "base/error.h"

namespace tormel {

using vesko::Bytes;
using vesko::Error;
using vesko::Result;
using vesko::Status;

inline constexpr int kVersion = 1;
inline constexpr std::size_t kHeaderSize = 16;
inline constexpr std::size_t kFooterSize = 16;

// A final state without transitions and final output 0; never written.
inline constexpr std::uint64_t kFinalLeafAddress = 0;
// A non-final state without transitions; what a missing transition leads to.
inline constexpr std::uint64_t kDeadAddress = 1;
// What a damaged transition decodes to: never a valid address.
inline constexpr std::uint64_t kInvalidAddress = ~std::uint64_t{0};

// Bytes needed for `v` as a packed little-endian integer (0 takes 1 byte).
inline int PackedSize(std::uint64_t v) {
  if (v < (std::uint64_t{1} << 8)) return 1;
  if (v < (std::uint64_t{1} << 16)) return 2;
  if (v < (std::uint64_t{1} << 24)) return 3;
  if (v < (std::uint64_t{1} << 32)) return 4;
  if (v < (std::uint64_t{1} << 40)) return 5;
  if (v < (std::uint64_t{1} << 48)) return 6;
  if (v < (std::uint64_t{1} << 56)) return 7;
  return 8;
}

inline std::uint8_t EncodePackSize(int trans_size, int out_size) {
  return static_cast<std::uint8_t>((trans_size << 4) | out_size);
}

// The 63 frequent input bytes that fit into a one-transition node's flag
// byte as codes 1..63; code 0 means "stored explicitly".
struct CommonInputs {
  std::array<std::uint8_t, 256> code_of{};
  std::array<std::uint8_t, 64> byte_of{};
};
inline constexpr char kCommonInputBytes[] = "te/oasripcnw.hlm-du012g=:bf3y5&_4v9678k%?xCDASFIBEjPTzRNM+LOqHG";
static_assert(sizeof(kCommonInputBytes) - 1 == 63);
inline constexpr CommonInputs kCommonInputs = [] {
  CommonInputs t;
  for (int i = 0; i < 63; ++i) {
    const auto b = static_cast<std::uint8_t>(kCommonInputBytes[i]);
    t.code_of[b] = static_cast<std::uint8_t>(i + 1);
    t.byte_of[static_cast<std::size_t>(i + 1)] = b;
  }
  return t;
}();
inline std::uint8_t EncodeCommon(std::uint8_t in) { return kCommonInputs.code_of[in]; }
inline std::uint8_t DecodeCommon(std::uint8_t code) { return kCommonInputs.byte_of[code]; }

// "invalid header < 16 bytes" when the bytes cannot hold a header.
struct Header {
  std::uint64_t version = 0;
  std::uint64_t type = 0;
};
Result<Header> DecodeHeader(Bytes data);

// Reads `n` (0..8) little-endian bytes at `p`. `wide` says that 8 bytes at
// `p` are readable, which allows one unaligned load.
inline std::uint64_t ReadPacked(const std::uint8_t* p, int n, bool wide) {
  if (wide) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
    return n >= 8 ? v : (v & ((std::uint64_t{1} << (8 * n)) - 1));
  }
  std::uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return v;
}

// One decoded node of a version-1 transducer, read in place. One object is
// reused for node after node; it holds no memory of its own.
class NodeState {
 public:
  struct Transition {
    int pos = -1;                       // index of the transition, -1 for none
    std::uint64_t addr = kDeadAddress;  // target address
    std::uint64_t out = 0;              // output
  };

  // The node's address (0 for both reserved addresses).
  std::uint64_t Address() const { return top_; }
  bool Final() const { return final_; }
  std::uint64_t FinalOutput() const { return final_output_; }
  int NumTransitions() const { return num_trans_; }

  // Input byte of transition i (ascending input order); i < NumTransitions().
  std::uint8_t TransitionAt(int i) const {
    if (single_) return single_char_;
    return data_[inputs_lo_ + static_cast<std::uint64_t>(num_trans_ - 1 - i)];
  }
  // Target and output of transition i; i < NumTransitions().
  Transition TransitionByIndex(int i) const {
    if (single_) return {0, single_addr_, single_out_};
    const std::uint64_t j = static_cast<std::uint64_t>(num_trans_ - 1 - i);
    return {i, TargetOf(ReadPacked(data_ + deltas_lo_ + j * trans_size_, trans_size_, wide_)),
            out_size_ ? ReadPacked(data_ + outs_lo_ + j * out_size_, out_size_, wide_) : 0};
  }
  // The transition on `in`, or {-1, kDeadAddress, 0} when there is none.
  Transition TransitionFor(std::uint8_t in) const {
    if (single_) {
      if (num_trans_ == 1 && single_char_ == in) return {0, single_addr_, single_out_};
      return {};
    }
    if (num_trans_ == 0) return {};
    const std::uint8_t* inputs = data_ + inputs_lo_;
    const auto n = static_cast<std::size_t>(num_trans_);
    std::size_t j = 0;
    if (n <= 16) {
      // Most nodes have a handful of transitions: a plain scan beats a call.
      while (j < n && inputs[j] != in) ++j;
      if (j == n) return {};
    } else {
      const void* hit = std::memchr(inputs, in, n);
      if (hit == nullptr) return {};
      j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - inputs);
    }
    return TransitionByIndex(num_trans_ - 1 - static_cast<int>(j));
  }

  // Human-readable dump of the node, and a Graphviz fragment.
  std::string String() const;
  std::string DotString(int num) const;

 private:
  friend class DecoderV1;

  // Reads the node at `addr` of `data` (the whole transducer). `root` is
  // the transducer's root address: only the root may be a non-final node
  // without transitions. False for an address or node that cannot be read;
  // AtError then tells why.
  inline bool At(const std::uint8_t* data, std::uint64_t len, std::uint64_t root, std::uint64_t addr);
  static Error AtError(std::uint64_t len, std::uint64_t addr);

  std::uint64_t TargetOf(std::uint64_t delta) const {
    if (delta == 0) return kFinalLeafAddress;
    if (delta > bottom_) return kInvalidAddress;
    return bottom_ - delta;
  }

  const std::uint8_t* data_ = nullptr;
  std::uint64_t top_ = 0;
  std::uint64_t bottom_ = 0;
  int num_trans_ = 0;
  bool final_ = false;
  bool single_ = false;
  bool wide_ = false;  // 8-byte loads inside the node stay in bounds
  std::uint8_t single_char_ = 0;
  std::uint8_t trans_size_ = 0;
  std::uint8_t out_size_ = 0;
  std::uint64_t single_addr_ = 0;
  std::uint64_t single_out_ = 0;
  std::uint64_t final_output_ = 0;
  std::uint64_t inputs_lo_ = 0;  // lowest input byte (transition n-1)
  std::uint64_t deltas_lo_ = 0;  // lowest delta entry
  std::uint64_t outs_lo_ = 0;    // lowest output entry
};

// Reads version-1 nodes in place from the transducer bytes.
class DecoderV1 {
 public:
  DecoderV1() = default;
  explicit DecoderV1(Bytes data);

  // Footer root address (kDeadAddress for bytes shorter than 16) and key
  // count (0 then).
  std::uint64_t Root() const { return root_; }
  std::uint64_t Len() const { return len_; }

  // Reads the node at `addr` into `state`; "invalid address %d/%d" for an
  // address outside the node area.
  Status StateAt(std::uint64_t addr, NodeState* state) const {
    if (state->At(data_, size_, root_, addr)) [[likely]] return vesko::Ok();
    return vesko::Fail(NodeState::AtError(size_, addr));
  }
  // The same without building an error: false when the node cannot be
  // read (StateError then gives the error).
  bool ReadState(std::uint64_t addr, NodeState* state) const { return state->At(data_, size_, root_, addr); }
  Error StateError(std::uint64_t addr) const { return NodeState::AtError(size_, addr); }

  const std::uint8_t* data() const { return data_; }
  std::uint64_t size() const { return size_; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::uint64_t size_ = 0;
  std::uint64_t root_ = kDeadAddress;
  std::uint64_t len_ = 0;
};

inline bool NodeState::At(const std::uint8_t* data, std::uint64_t len, std::uint64_t root, std::uint64_t addr) {
  data_ = data;
  if (addr <= kDeadAddress) {
    top_ = 0;
    bottom_ = 0;
    inputs_lo_ = deltas_lo_ = outs_lo_ = 0;
    num_trans_ = 0;
    single_ = false;
    wide_ = false;
    final_output_ = 0;
    final_ = addr == kFinalLeafAddress;
    return true;
  }
  if (addr < kHeaderSize || addr >= len) [[unlikely]] return false;
  top_ = addr;
  wide_ = addr + 8 <= len;
  const std::uint8_t flag = data[addr];
  std::uint64_t b = addr;
  if (flag & 0x80) {
    single_ = true;
    final_ = false;
    final_output_ = 0;
    num_trans_ = 1;
    const std::uint8_t code = flag & 0x3f;
    if (code != 0) {
      single_char_ = DecodeCommon(code);
    } else {
      if (b <= kHeaderSize) [[unlikely]] return false;
      --b;
      single_char_ = data[b];
    }
    if (flag & 0x40) {
      bottom_ = b;
      single_out_ = 0;
      single_addr_ = b - 1;  // the node that ends right below this one
      return true;
    }
    if (b <= kHeaderSize) [[unlikely]] return false;
    --b;
    const std::uint8_t sizes = data[b];
    const int t = sizes >> 4;
    const int o = sizes & 0x0f;
    if (t > 8 || o > 8 || b < kHeaderSize + static_cast<std::uint64_t>(t + o)) [[unlikely]] return false;
    trans_size_ = static_cast<std::uint8_t>(t);
    out_size_ = static_cast<std::uint8_t>(o);
    b -= static_cast<std::uint64_t>(t);
    const std::uint64_t delta = ReadPacked(data + b, t, wide_);
    single_out_ = 0;
    if (o > 0) {
      b -= static_cast<std::uint64_t>(o);
      single_out_ = ReadPacked(data + b, o, wide_);
    }
    bottom_ = b;
    single_addr_ = TargetOf(delta);
    return true;
  }

  single_ = false;
  final_ = (flag & 0x40) != 0;
  int n = flag & 0x3f;
  if (n == 0) {
    if (b <= kHeaderSize) [[unlikely]] return false;
    --b;
    n = data[b] == 1 ? 256 : data[b];
  }
  if (b <= kHeaderSize) [[unlikely]] return false;
  --b;
  const std::uint8_t sizes = data[b];
  const int t = sizes >> 4;
  const int o = sizes & 0x0f;
  if (t > 8 || o > 8) [[unlikely]] return false;
  const auto un = static_cast<std::uint64_t>(n);
  const std::uint64_t need =
      un * (1 + static_cast<std::uint64_t>(t + o)) + (final_ && o > 0 ? static_cast<std::uint64_t>(o) : 0);
  if (b < kHeaderSize + need) [[unlikely]] return false;
  // Only the root of a transducer without keys is a non-final node without
  // transitions; anywhere else it would be a dead end that no builder writes.
  if (n == 0 && !final_ && addr != root) [[unlikely]] return false;
  num_trans_ = n;
  trans_size_ = static_cast<std::uint8_t>(t);
  out_size_ = static_cast<std::uint8_t>(o);
  inputs_lo_ = b - un;
  deltas_lo_ = inputs_lo_ - un * static_cast<std::uint64_t>(t);
  outs_lo_ = deltas_lo_ - (o > 0 ? un * static_cast<std::uint64_t>(o) : 0);
  bottom_ = outs_lo_;
  final_output_ = 0;
  if (final_ && o > 0) {
    bottom_ = outs_lo_ - static_cast<std::uint64_t>(o);
    final_output_ = ReadPacked(data + bottom_, o, wide_);
  }
  return true;
}

// The decoder of a registered format version; "no decoder for version %d
// registered" for any other.
Result<DecoderV1> LoadDecoder(std::uint64_t version, Bytes data);

}  // namespace tormel

#endif  // TORMEL_FORMAT_H_
