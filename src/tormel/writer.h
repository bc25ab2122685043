// Output streams for transducers and the buffered, counting writer that the
// encoder writes through.
#ifndef TORMEL_WRITER_H_
#define TORMEL_WRITER_H_

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"

namespace tormel {

// A destination of bytes. Write takes what it can and returns the count; a
// count below the length without an error is a short write.
class Output {
 public:
  virtual ~Output() = default;
  virtual vesko::Result<std::size_t> Write(vesko::Bytes data) = 0;
};

// Appends to a byte vector owned by the caller.
class VectorOutput final : public Output {
 public:
  explicit VectorOutput(std::vector<std::byte>* out) : out_(out) {}
  vesko::Result<std::size_t> Write(vesko::Bytes data) override {
    out_->insert(out_->end(), data.begin(), data.end());
    return data.size();
  }

 private:
  std::vector<std::byte>* out_;
};

// Appends to a string owned by the caller.
class StringOutput final : public Output {
 public:
  explicit StringOutput(std::string* out) : out_(out) {}
  vesko::Result<std::size_t> Write(vesko::Bytes data) override {
    out_->append(reinterpret_cast<const char*>(data.data()), data.size());
    return data.size();
  }

 private:
  std::string* out_;
};

// Buffers output in 4096-byte blocks and counts every byte written, so that
// Counter() is always the position of the next byte. Once the output has
// failed, every later write returns the same error.
class Writer {
 public:
  static constexpr std::size_t kBufferSize = 4096;

  explicit Writer(Output* out = nullptr) : out_(out) {}

  // Re-targets the writer at another stream and sets the counter to 0.
  void Reset(Output* out) {
    out_ = out;
    used_ = 0;
    counter_ = 0;
    err_.reset();
  }

  std::int64_t Counter() const { return counter_; }

  vesko::Status WriteByte(std::uint8_t b) {
    if (err_) return vesko::Fail(*err_);
    if (used_ == kBufferSize) {
      if (auto st = FlushBuffer(); !st) return st;
    }
    buf_[used_++] = b;
    ++counter_;
    return vesko::Ok();
  }

  // Writes the `n` low bytes of `v`, least significant first.
  vesko::Status WritePackedUintIn(std::uint64_t v, int n) {
    if (kBufferSize - used_ >= 8 && !err_) {
      std::uint64_t le = v;
      if constexpr (std::endian::native == std::endian::big) le = __builtin_bswap64(le);
      std::memcpy(buf_ + used_, &le, 8);
      used_ += static_cast<std::size_t>(n);
      counter_ += n;
      return vesko::Ok();
    }
    for (int i = 0; i < n; ++i) {
      if (auto st = WriteByte(static_cast<std::uint8_t>(v >> (8 * i))); !st) return st;
    }
    return vesko::Ok();
  }

  // Room for `n` bytes written in place at the position, or null when the
  // writer has failed or its buffer has less left: then write through the
  // checked calls, which make room.
  std::uint8_t* Room(std::size_t n) {
    if (err_ || kBufferSize - used_ < n) return nullptr;
    return buf_ + used_;
  }
  // Takes the `n` bytes written at Room.
  void Commit(std::size_t n) {
    used_ += n;
    counter_ += static_cast<std::int64_t>(n);
  }

  // Writes all of `data`; returns the number of bytes taken.
  vesko::Result<std::size_t> Write(vesko::Bytes data);

  // Hands everything buffered to the stream.
  vesko::Status Flush() { return FlushBuffer(); }

 private:
  vesko::Status FlushBuffer();

  Output* out_;
  std::uint8_t buf_[kBufferSize];
  std::size_t used_ = 0;
  std::int64_t counter_ = 0;
  std::optional<vesko::Error> err_;
};

}  // namespace tormel

#endif  // TORMEL_WRITER_H_
