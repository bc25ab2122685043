// The PDF lexer and object parser.
//
// A buffer is a forward-only window over a sequential byte source that turns
// PDF syntax into tokens and tokens into objects. Malformed input raises a
// pdf::Failure; nothing is repaired or skipped.
#ifndef VESKO_PDF_LEX_H_
#define VESKO_PDF_LEX_H_

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "pdf/object.h"
#include "pdf/source.h"

namespace pdf {

inline bool isSpace(unsigned char c) {
  return c == 0 || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}
inline bool isDelim(unsigned char c) {
  return c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == '{' ||
         c == '}' || c == '/' || c == '%';
}
inline int unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

class buffer {
 public:
  static constexpr std::size_t kWindow = 4096;
  // Arrays and dictionaries nested deeper than this are refused, so that a
  // hostile file cannot exhaust the stack.
  static constexpr int kMaxNesting = 200;

  // A buffer over `src`, whose first byte is at source position `start`.
  buffer(std::unique_ptr<ByteSource> src, std::int64_t start);
  buffer(const buffer&) = delete;
  buffer& operator=(const buffer&) = delete;

  // Flags and decryption state; callers set them right after creation.
  bool eofAllowed = false;
  bool refsAllowed = true;
  bool streamsAllowed = true;
  std::string key;  // empty: no decryption
  bool useAES = false;
  objptr curObj;

  bool atEOF() const { return atEOF_; }

  unsigned char readByte() {
    if (pos_ >= window_.size()) {
      reload();
      if (pos_ >= window_.size()) return '\n';
    }
    return static_cast<unsigned char>(window_[pos_++]);
  }
  void unreadByte() {
    if (pos_ > 0) --pos_;
  }
  std::int64_t readOffset() const {
    return srcOffset_ - static_cast<std::int64_t>(window_.size()) + static_cast<std::int64_t>(pos_);
  }
  void seekForward(std::int64_t target);

  Object readToken();
  void unreadToken(Object tok) { pushback_.push_back(std::move(tok)); }
  Object readObject();

 private:
  bool reload();
  Object readHexString();
  Object readLiteralString();
  Object readName();
  Object readKeyword();
  Object readArray();
  Object readDict();

  std::unique_ptr<ByteSource> src_;
  std::array<char, kWindow> storage_;
  std::span<char> window_;
  std::size_t pos_ = 0;
  std::int64_t srcOffset_;
  std::string scratch_;
  std::vector<Object> pushback_;
  bool atEOF_ = false;
  int depth_ = 0;
};

}  // namespace pdf

#endif  // VESKO_PDF_LEX_H_
