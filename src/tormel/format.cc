/*
 * Decodes the fixed-size ends of a transducer and words the diagnostics about its nodes. Header
 * and footer are read as little-endian u64 pairs, the footer while a decoder is constructed, so
 * root and key count are known before any node is read. The dump functions expect a node that
 * NodeState::At has already decoded; they go back to the transducer's bytes through data_, so
 * those bytes must still exist.
 */
#include "tormel/format.h"

#include <fmt/format.h>

#include "base/utf8.h"

namespace tormel {
namespace {

Error InvalidAddress(std::uint64_t addr, std::uint64_t len) {
  return Error(fmt::format("invalid address {}/{}", addr, len));
}

Error InvalidNode(std::uint64_t addr, std::uint64_t len) {
  return Error(fmt::format("invalid node at address {}/{}", addr, len));
}

// The input byte as it would stand between single quotes.
std::string EscapeInput(std::uint8_t b) {
  switch (b) {
    case '\a': return "\\a";
    case '\b': return "\\b";
    case '\f': return "\\f";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '\v': return "\\v";
    case '\\': return "\\\\";
    case '\'': return "\\'";
    default: break;
  }
  // Quote and backslash have already returned above, so what is left of printable ASCII stands for
  // itself.
  if (b >= 0x20 && b < 0x7f) return std::string(1, static_cast<char>(b));
  if (b < 0x80) return fmt::format("\\x{:02x}", b);
  if (b >= 0xa1 && b != 0xad) {
    // Latin-1 letter as the code point of the same number, UTF-8 encoded.
    std::string out;
    vesko::AppendUTF8(out, b);
    return out;
  }
  return fmt::format("\\u{:04x}", b);
}

std::string InputAsChar(std::uint8_t b) {
  std::string out;
  vesko::AppendUTF8(out, b);
  return out;
}

}  // namespace

Result<Header> DecodeHeader(Bytes data) {
  // The unchecked loads below depend on this test; exactly 16 bytes pass.
  if (data.size() < kHeaderSize) return vesko::Fail("invalid header < 16 bytes");
  Header h;
  h.version = vesko::LoadLEUnchecked<std::uint64_t>(data.data());
  h.type = vesko::LoadLEUnchecked<std::uint64_t>(data.data() + 8);
  return h;
}

Error NodeState::AtError(std::uint64_t len, std::uint64_t addr) {
  // Repeats the range test of At to tell its two kinds of failure apart. With len 52, address 52
  // is an invalid address, while 40 is in range and so must have failed as a node.
  if (addr < kHeaderSize || addr >= len) return InvalidAddress(addr, len);
  return InvalidNode(addr, len);
}

std::string NodeState::String() const {
  std::string s = fmt::format("State: {} ({:#x})", top_, top_);
  if (final_) {
    s += " final";
    if (final_output_ != 0) s += fmt::format(" ({})", final_output_);
  }
  s += "\nData: ";
  // top_ is 0 for both reserved addresses, which own no bytes; position 0 belongs to the header.
  if (top_ != 0) {
    for (std::uint64_t i = bottom_; i <= top_; ++i) {
      if (i != bottom_) s += ' ';
      s += fmt::format("{:02x}", data_[i]);
    }
  }
  s += '\n';
  for (int i = 0; i < num_trans_; ++i) {
    const std::uint8_t in = TransitionAt(i);
    const Transition t = TransitionByIndex(i);
    s += fmt::format(" - {} ({:#x}) '{}' ---> {} ({:#x})  with output: {}\n", in, in, InputAsChar(in), t.addr,
                     t.addr, t.out);
  }
  if (num_trans_ == 0) s += '\n';
  return s;
}

std::string NodeState::DotString(int num) const {
  std::string s = fmt::format("    {} [label=\"{}\"{}];\n", top_, num, final_ ? ",peripheries=2" : "");
  for (int i = 0; i < num_trans_; ++i) {
    const std::uint8_t in = TransitionAt(i);
    const Transition t = TransitionByIndex(i);
    s += fmt::format("    {} -> {} [label=\"{}{}\"];\n", top_, t.addr, EscapeInput(in),
                     t.out != 0 ? fmt::format("/{}", t.out) : std::string());
  }
  return s;
}

DecoderV1::DecoderV1(Bytes data)
    : data_(reinterpret_cast<const std::uint8_t*>(data.data())), size_(data.size()) {
  // In 52 bytes the key count is at 36 and the root at 44. Input shorter than a footer raises no
  // error here and keeps the defaults, a dead root and zero keys.
  if (size_ >= kFooterSize) {
    len_ = vesko::LoadLEUnchecked<std::uint64_t>(data.data() + size_ - 16);
    root_ = vesko::LoadLEUnchecked<std::uint64_t>(data.data() + size_ - 8);
  }
}

Result<DecoderV1> LoadDecoder(std::uint64_t version, Bytes data) {
  // The registry of decoders: version 1 is the only format there is.
  if (version != static_cast<std::uint64_t>(kVersion)) {
    return vesko::Fail(fmt::format("no decoder for version {} registered", version));
  }
  return DecoderV1(data);
}

}  // namespace tormel
