/*
 * Turns the stored bytes of a PDF stream into its decoded data through a chain of pull-style
 * sources. Value::Reader cuts the section out of the file, puts decryption on top when the
 * document has a key, then lets applyFilter wrap one decoder per named filter. Each source owns
 * the one below and pulls from it only as its own Read needs input. Problems found while the chain
 * is built are raised as Failure, whereas those met in the data during Read come back as an error
 * result.
 */
#include "pdf/filter.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pdf/crypt.h"
#include "pdf/failure.h"
#include "pdf/reader.h"

namespace pdf {

namespace {

// Inflates a zlib stream. The two header bytes are checked when the source
// is created; data after the end of the deflate stream is ignored.
class FlateSource : public ByteSource {
 public:
  explicit FlateSource(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {
    char hdr[2];
    ReadResult r = ReadFull(*src_, hdr);
    if (r.status == ReadResult::kEof) Raise("flate: missing zlib header");
    if (!r.ok()) Raisef("flate: reading zlib header: {}", r.text());
    auto cmf = static_cast<unsigned char>(hdr[0]);
    auto flg = static_cast<unsigned char>(hdr[1]);
    // The low four bits must name method 8 (deflate), the high four a window size code of at most
    // 7, and both bytes read as one big-endian number must divide by 31. For 78 9C that is 30876 =
    // 31 * 996.
    if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0) Raise("flate: invalid zlib header");
    if (flg & 0x20) Raise("flate: preset dictionary not supported");
    std::memset(&zs_, 0, sizeof zs_);
    if (inflateInit(&zs_) != Z_OK) Raise("flate: cannot initialise decompressor");
    open_ = true;
    // inflate parses the header itself, so the two bytes already taken from the source are handed
    // back as its first input.
    in_[0] = hdr[0];
    in_[1] = hdr[1];
    zs_.next_in = reinterpret_cast<Bytef*>(in_);
    zs_.avail_in = 2;
  }
  ~FlateSource() override {
    if (open_) inflateEnd(&zs_);
  }

  ReadResult Read(std::span<char> dst) override {
    // Once the stream has ended or failed, every later call repeats that result without touching
    // zlib again.
    if (!end_.ok()) return end_;
    // With no room for output inflate could make no progress, and the loop below would not end.
    if (dst.empty()) return ReadResult::Ok(0);
    zs_.next_out = reinterpret_cast<Bytef*>(dst.data());
    zs_.avail_out = static_cast<uInt>(std::min<std::size_t>(dst.size(), 1u << 30));
    for (;;) {
      if (zs_.avail_in == 0 && !srcDone_) {
        ReadResult r = src_->Read(in_);
        zs_.next_in = reinterpret_cast<Bytef*>(in_);
        zs_.avail_in = static_cast<uInt>(r.n);
        if (r.status == ReadResult::kEof) srcDone_ = true;
        if (r.status == ReadResult::kError) {
          // A source error is kept back until inflate has used the bytes it already holds, so data
          // ahead of the fault still reaches the caller.
          srcDone_ = true;
          srcErr_ = std::move(r.error);
        }
      }
      int rc = inflate(&zs_, Z_NO_FLUSH);
      std::size_t produced = dst.size() - zs_.avail_out;
      if (rc == Z_STREAM_END) {
        // The last bytes are returned as a normal read, possibly of length 0, and the end is
        // reported by the next call.
        end_ = ReadResult::Eof(0);
        return ReadResult::Ok(produced);
      }
      if (rc == Z_NEED_DICT || rc == Z_DATA_ERROR || rc == Z_MEM_ERROR || rc == Z_STREAM_ERROR) {
        end_ = ReadResult::Err(0, std::string("flate: ") + (zs_.msg ? zs_.msg : "corrupt data"));
        // Output made before the corruption is delivered first; end_ then reports the error on the
        // next call.
        return produced > 0 ? ReadResult::Ok(produced) : end_;
      }
      if (produced > 0) return ReadResult::Ok(produced);
      // Neither output nor input is left and deflate has not seen its end marker, so the data is
      // cut short. The source's own error text is preferred when there is one.
      if (zs_.avail_in == 0 && srcDone_) {
        end_ = srcErr_.empty() ? ReadResult::Err(0, "unexpected EOF") : ReadResult::Err(0, srcErr_);
        return end_;
      }
    }
  }

 private:
  std::unique_ptr<ByteSource> src_;
  // next_in points into in_ of this same object, so the two must stay together.
  z_stream zs_;
  bool open_ = false;
  char in_[4096];
  bool srcDone_ = false;
  std::string srcErr_;
  ReadResult end_;
};

// Undoes the PNG Up predictor: rows of Columns + 1 bytes, each starting with
// the filter byte 2, each data byte added to the byte above it.
class PngUpSource : public ByteSource {
 public:
  // The extra byte holds the filter type. The history starts as zeros because the first row has no
  // row above it.
  PngUpSource(std::unique_ptr<ByteSource> src, std::size_t columns)
      : src_(std::move(src)), hist_(columns + 1, 0), tmp_(columns + 1, 0) {}

  ReadResult Read(std::span<char> dst) override {
    std::size_t n = 0;
    while (n < dst.size()) {
      // hist_ doubles as the output buffer, so a row must be handed out in full before the next
      // one is added over it.
      if (pendPos_ < pendEnd_) {
        std::size_t k = std::min(dst.size() - n, pendEnd_ - pendPos_);
        std::memcpy(dst.data() + n, hist_.data() + pendPos_, k);
        pendPos_ += k;
        n += k;
        continue;
      }
      ReadResult r = ReadFull(*src_, std::span<char>(reinterpret_cast<char*>(tmp_.data()), tmp_.size()));
      if (!r.ok()) {
        // The count is replaced by the bytes already copied to the caller, since r.n counted bytes
        // read into tmp_.
        r.n = n;
        return r;
      }
      if (tmp_[0] != 2) return ReadResult::Err(n, "malformed PNG-Up encoding");
      // Sums wrap at 256: a byte of 10 below one of 250 gives 4. With Columns 2, the rows 2 10 20
      // and 2 1 1 decode to 10 20 and 11 21.
      for (std::size_t i = 0; i < tmp_.size(); ++i) hist_[i] = static_cast<unsigned char>(hist_[i] + tmp_[i]);
      // Position 0 is the filter type and is never passed on.
      pendPos_ = 1;
      pendEnd_ = hist_.size();
    }
    return ReadResult::Ok(n);
  }

 private:
  std::unique_ptr<ByteSource> src_;
  std::vector<unsigned char> hist_, tmp_;
  std::size_t pendPos_ = 0, pendEnd_ = 0;
};

// Cleans base-85 text in place: bytes outside the alphabet become NUL, and
// a greater-than sign after a tilde in the same read ends the data.
class AlphaSource : public ByteSource {
 public:
  explicit AlphaSource(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}
  ReadResult Read(std::span<char> dst) override {
    ReadResult r = src_->Read(dst);
    if (!r.ok()) return r;
    bool tilde = false;
    for (std::size_t i = 0; i < r.n; ++i) {
      auto c = static_cast<unsigned char>(dst[i]);
      if (tilde && c == '>') {
        std::memset(dst.data() + i, 0, r.n - i);
        break;
      }
      if (c == '~') tilde = true;
      // Bytes are blanked and not removed, so the length stays the same and the byte positions
      // reported by Ascii85Source still match the source text.
      if (!((c >= '!' && c <= 'u') || c == 'z')) dst[i] = 0;
    }
    return r;
  }

 private:
  std::unique_ptr<ByteSource> src_;
};

// Decodes ASCII base-85: groups of five characters give four bytes, z gives
// four zero bytes at a group boundary, a final group of k characters gives
// k - 1 bytes. NUL and white space are skipped.
class Ascii85Source : public ByteSource {
 public:
  explicit Ascii85Source(std::unique_ptr<ByteSource> src) : src_(std::move(src)) {}

  ReadResult Read(std::span<char> dst) override {
    for (;;) {
      // Decoded bytes go out before end_ is looked at, so everything ahead of an error or the end
      // is delivered first.
      if (outPos_ < out_.size()) {
        std::size_t k = std::min(dst.size(), out_.size() - outPos_);
        std::memcpy(dst.data(), out_.data() + outPos_, k);
        outPos_ += k;
        return ReadResult::Ok(k);
      }
      if (!end_.ok()) return end_;
      out_.clear();
      outPos_ = 0;
      ReadResult r = src_.Read(in_);
      // Decoding comes before the status check, so that flush sees the last characters when the
      // end arrives.
      decode(r.n);
      if (r.status == ReadResult::kEof) {
        flush();
        if (end_.ok()) end_ = ReadResult::Eof(0);
      } else if (r.status == ReadResult::kError) {
        end_ = ReadResult::Err(0, std::move(r.error));
      }
    }
  }

 private:
  void decode(std::size_t n) {
    for (std::size_t i = 0; i < n && end_.ok(); ++i) {
      auto c = static_cast<unsigned char>(in_[i]);
      consumed_++;
      if (c == 0 || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') continue;
      // Inside a group z is not a shorthand; it falls through to the range check and is rejected.
      if (c == 'z' && nb_ == 0) {
        out_.append(4, '\0');
        continue;
      }
      if (c < '!' || c > 'u') {
        end_ = ReadResult::Err(0, fmt::format("illegal ascii85 data at input byte {}", consumed_ - 1));
        return;
      }
      // Builds the group as a base-85 number, first character most significant. "87cUR" has the
      // digits 23 22 66 52 49 and gives 0x48656C6C, the bytes of "Hell".
      v_ = v_ * 85 + (c - '!');
      if (++nb_ == 5) {
        emit(4);
        nb_ = 0;
        v_ = 0;
      }
    }
  }
  void flush() {
    if (nb_ == 0 || !end_.ok()) return;
    int k = nb_;
    // Missing digits count as the highest one, 84, so that the bytes kept are not rounded down.
    // "5l" pads to 1090685999, whose top byte is 0x41; padding with zeros would give 0x40.
    for (int i = nb_; i < 5; ++i) v_ = v_ * 85 + 84;
    // A lone character carries less than a byte and yields nothing.
    if (k > 1) emit(static_cast<std::size_t>(k - 1));
    nb_ = 0;
    v_ = 0;
  }
  void emit(std::size_t k) {
    // Most significant byte first, so a short final group keeps the leading bytes.
    const char b[4] = {static_cast<char>(v_ >> 24), static_cast<char>(v_ >> 16), static_cast<char>(v_ >> 8),
                       static_cast<char>(v_)};
    out_.append(b, k);
  }

  AlphaSource src_;
  char in_[4096];
  std::string out_;
  std::size_t outPos_ = 0;
  std::uint32_t v_ = 0;
  int nb_ = 0;
  std::uint64_t consumed_ = 0;
  ReadResult end_;
};

}  // namespace

// Takes over the source and returns the decoder reading from it. Names must match exactly, and an
// unknown one raises. FlateDecode reads its header on construction, so a bad header is raised from
// here and not from the first Read.
std::unique_ptr<ByteSource> applyFilter(std::unique_ptr<ByteSource> source, std::string_view filter,
                                        const Value& params) {
  if (filter == "FlateDecode") {
    auto flate = std::make_unique<FlateSource>(std::move(source));
    Value pred = params.Key("Predictor");
    if (pred.IsNull()) return flate;
    // An explicit "no prediction" is the same as none.
    if (pred.Kind() == KindInteger && pred.Int64() == 1) return flate;
    // Prediction was applied before compression, so it is undone on the inflated bytes. Any other
    // predictor value raises instead of passing on undecoded rows.
    if (pred.Kind() == KindInteger && pred.Int64() == 12) {
      std::int64_t columns = params.Key("Columns").Int64();
      if (columns < 0 || columns > kMaxColumns) Raisef("malformed PDF: PNG-Up Columns {} out of range", columns);
      return std::make_unique<PngUpSource>(std::move(flate), static_cast<std::size_t>(columns));
    }
    Raise("pred");
  }
  if (filter == "ASCII85Decode") {
    if (params.Kind() == KindDict) Raise("not expected DecodeParms for ascii85");
    return std::make_unique<Ascii85Source>(std::move(source));
  }
  Raise("unknown filter " + std::string(filter));
}

std::unique_ptr<ByteSource> Value::Reader() const {
  const stream* s = data_.asStream();
  // A value that is no stream yields a source carrying the error, so this case does not raise
  // here.
  if (s == nullptr || r_ == nullptr) return std::make_unique<ErrorSource>("stream not present");
  std::int64_t length = Key("Length").Int64();
  // The data cannot run past the end of the file, whatever Length says.
  length = std::clamp<std::int64_t>(length, 0, std::max<std::int64_t>(0, r_->size() - s->offset));
  std::unique_ptr<ByteSource> rd = std::make_unique<SectionSource>(r_->file(), s->offset, length);
  // Encryption covers the bytes as stored, after filtering, so it has to come off before any
  // filter runs.
  if (!r_->key().empty()) rd = decryptStream(r_->key(), r_->useAES(), s->ptr, std::move(rd));
  Value filter = Key("Filter");
  Value params = Key("DecodeParms");
  switch (filter.Kind()) {
    case KindNull:
      break;
    case KindName:
      rd = applyFilter(std::move(rd), filter.Name(), params);
      break;
    case KindArray: {
      // Each filter adds another nested source, so the count is bounded before the first is built.
      if (filter.Len() > kMaxFilters) Raisef("malformed PDF: {} filters on one stream", filter.Len());
      for (std::int64_t i = 0; i < filter.Len(); ++i) {
        // Filters apply in array order: for ASCII85Decode then FlateDecode the text is decoded
        // first and its bytes are inflated. Entry i of DecodeParms belongs to filter i.
        rd = applyFilter(std::move(rd), filter.Index(i).Name(), params.Index(i));
      }
      break;
    }
    default:
      Raisef("unsupported filter {}", filter.String());
  }
  return rd;
}

}  // namespace pdf
