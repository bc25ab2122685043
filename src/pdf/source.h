// Byte sources of the PDF reader: random-access files and sequential
// streams (file sections and decoding chains).
#ifndef VESKO_PDF_SOURCE_H_
#define VESKO_PDF_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pdf {

// The outcome of one read: the count of bytes delivered and how the read
// ended. A read may deliver bytes and report the end or an error at once.
struct ReadResult {
  enum Status : std::uint8_t { kOk, kEof, kError };
  std::size_t n = 0;
  Status status = kOk;
  std::string error;  // the failure text when status is kError

  bool ok() const { return status == kOk; }
  // "EOF" at the end of data, the failure text otherwise.
  std::string_view text() const { return status == kEof ? std::string_view("EOF") : error; }

  static ReadResult Ok(std::size_t n) { return {n, kOk, {}}; }
  static ReadResult Eof(std::size_t n) { return {n, kEof, {}}; }
  static ReadResult Err(std::size_t n, std::string text) { return {n, kError, std::move(text)}; }
};

// A sequential byte source. Read fills at most dst.size() bytes; a result of
// zero bytes with status kOk is allowed but sources here avoid it.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual ReadResult Read(std::span<char> dst) = 0;
};

// Reads exactly dst.size() bytes: at the end before any byte, status kEof;
// at the end after some bytes, the error "unexpected EOF".
ReadResult ReadFull(ByteSource& src, std::span<char> dst);

// Reads everything up to `limit` bytes; fails with the source's error text,
// or with "stream exceeds limit" when more than `limit` bytes arrive.
vesko::Result<std::string> ReadAll(ByteSource& src, std::size_t limit);

// A source whose every read fails with `text`.
class ErrorSource : public ByteSource {
 public:
  explicit ErrorSource(std::string text) : text_(std::move(text)) {}
  ReadResult Read(std::span<char>) override { return ReadResult::Err(0, text_); }

 private:
  std::string text_;
};

// Bytes held in memory, read sequentially.
class StringSource : public ByteSource {
 public:
  explicit StringSource(std::string s) : s_(std::move(s)) {}
  ReadResult Read(std::span<char> dst) override;

 private:
  std::string s_;
  std::size_t pos_ = 0;
};

// A random-access byte source. ReadAt fills dst from `off`; fewer bytes than
// asked come with kEof (end of file) or kError.
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual ReadResult ReadAt(std::span<char> dst, std::int64_t off) const = 0;
};

// Bytes held in memory.
class MemoryReaderAt : public ReaderAt {
 public:
  explicit MemoryReaderAt(std::string data) : data_(std::move(data)) {}
  ReadResult ReadAt(std::span<char> dst, std::int64_t off) const override;
  std::int64_t size() const { return static_cast<std::int64_t>(data_.size()); }

 private:
  std::string data_;
};

// An open file read by offset (pread); safe for concurrent readers.
class FileReaderAt : public ReaderAt {
 public:
  static vesko::Result<std::shared_ptr<FileReaderAt>> Open(const std::string& path);
  ~FileReaderAt() override;
  FileReaderAt(const FileReaderAt&) = delete;
  FileReaderAt& operator=(const FileReaderAt&) = delete;

  ReadResult ReadAt(std::span<char> dst, std::int64_t off) const override;
  std::int64_t size() const { return size_; }

 private:
  FileReaderAt(int fd, std::int64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::int64_t size_;
};

// The section [off, off + n) of a ReaderAt, read sequentially.
class SectionSource : public ByteSource {
 public:
  SectionSource(const ReaderAt& f, std::int64_t off, std::int64_t n)
      : f_(f), pos_(off), limit_(n < 0 ? off : n > INT64_MAX - off ? INT64_MAX : off + n) {}
  ReadResult Read(std::span<char> dst) override;

 private:
  const ReaderAt& f_;
  std::int64_t pos_;
  std::int64_t limit_;
};

}  // namespace pdf

#endif  // VESKO_PDF_SOURCE_H_
