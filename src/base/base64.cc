/*
 * Converts between bytes and Base64 text by shifting bits through one 32-bit integer. Both
 * encoders share a helper and differ only in the alphabet and padding they pass to it. The decoder
 * gathers six bits per character and writes three bytes after each fourth one, while padding
 * closes a shorter last group. Nothing is kept between calls.
 */
#include "base/base64.h"

#include <cstdint>

namespace vesko {

namespace {

// Knows the standard alphabet only: "-", "_" and "=" give -1 like any other foreign character.
int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURLAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes reserve 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  // Read as unsigned, so that a byte such as 0xFF does not sign-extend over the higher bits of
  // `v`.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  // One byte left gives two characters, two give three, with the missing low bits zero. "f" is
  // 0x66, which splits into 25 and 32, so "Zg", then "==" if padded.
  if (const std::size_t rest = bytes.size() - i; rest > 0) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    if (rest == 2) v |= std::uint32_t{p[i + 1]} << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(3 - rest, '=');
  }
  return out;
}

Error base64Illegal(std::size_t at) { return Error("illegal base64 data at input byte " + std::to_string(at)); }

}  // namespace

Result<std::string> DecodeBase64(std::string_view in, Base64LineBreaks breaks) {
  const bool skip = breaks == Base64LineBreaks::kSkip;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  std::uint32_t acc = 0;
  int have = 0;
  int pad = 0;
  std::size_t pos = 0;  // characters seen, line breaks not counted
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (skip && (c == '\r' || c == '\n')) continue;
    if (c == '=') {
      // A single character holds six bits, less than a byte, so padding needs at least two before
      // it.
      if (have < 2) return std::unexpected(base64Illegal(pos));
      ++pad;
      ++pos;
      if (have + pad == 4) {
        if (have == 2) out.push_back(static_cast<char>(acc >> 4));
        // Three characters hold 18 bits, of which the last two are filler: for "aGk=", 106916 >>
        // 10 is 104 ("h") and the next eight bits are 105 ("i").
        if (have == 3) {
          out.push_back(static_cast<char>(acc >> 10));
          out.push_back(static_cast<char>((acc >> 2) & 0xFF));
        }
        // The padding ends the input (but for skipped line breaks).
        for (std::size_t j = i + 1; j < in.size(); ++j) {
          if (!skip || (in[j] != '\r' && in[j] != '\n')) return std::unexpected(base64Illegal(pos));
        }
        return out;
      }
      continue;
    }
    const int v = base64Value(c);
    // The second condition catches data after padding inside a group, as in "aA=A".
    if (v < 0 || pad > 0) return std::unexpected(base64Illegal(pos));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    ++pos;
    if (++have == 4) {
      out.push_back(static_cast<char>((acc >> 16) & 0xFF));
      out.push_back(static_cast<char>((acc >> 8) & 0xFF));
      out.push_back(static_cast<char>(acc & 0xFF));
      acc = 0;
      have = 0;
    }
  }
  // Input that stops inside a group fails here, with `pos` at its end: 3 for "aGk".
  if (have != 0 || pad != 0) return std::unexpected(base64Illegal(pos));
  return out;
}

std::string EncodeBase64(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }

std::string EncodeBase64URL(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }

}  // namespace vesko
