// Builds small PDF files for the reader's tests, with correct offsets.
#ifndef VESKO_PDF_TEST_BUILDER_H_
#define VESKO_PDF_TEST_BUILDER_H_

#include <zlib.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "pdf/failure.h"
#include "pdf/reader.h"

namespace pdf::testing {

class PdfBuilder {
 public:
  // The comment after the header keeps even tiny files above 100 bytes.
  explicit PdfBuilder(std::string header = "%PDF-1.7\n")
      : out_(std::move(header) + "%" + std::string(100, 'x') + "\n") {}

  // "id gen obj body endobj"; returns its offset.
  std::int64_t Obj(std::uint32_t id, std::string_view body, int gen = 0) {
    std::int64_t off = Here();
    offsets_[id] = off;
    out_ += fmt::format("{} {} obj\n{}\nendobj\n", id, gen, body);
    return off;
  }
  // A stream object whose dictionary holds `entries` and the right Length.
  std::int64_t Stream(std::uint32_t id, std::string_view entries, std::string_view data) {
    return Obj(id, fmt::format("<<{} /Length {}>>\nstream\n{}\nendstream", entries, data.size(), data));
  }
  void Raw(std::string_view s) { out_ += s; }
  std::int64_t Here() const { return static_cast<std::int64_t>(out_.size()); }
  std::int64_t Offset(std::uint32_t id) const { return offsets_.at(id); }

  // "xref" with one subsection [first, first+count) from the recorded
  // offsets (ids not recorded are free), then "trailer" and `trailer`.
  std::int64_t Table(std::uint32_t first, std::uint32_t count, std::string_view trailer) {
    std::int64_t off = Here();
    out_ += fmt::format("xref\n{} {}\n", first, count);
    for (std::uint32_t i = first; i < first + count; ++i) {
      auto it = offsets_.find(i);
      if (it == offsets_.end()) {
        out_ += "0000000000 65535 f\r\n";
      } else {
        out_ += fmt::format("{:010} 00000 n\r\n", it->second);
      }
    }
    out_ += fmt::format("trailer\n{}\n", trailer);
    return off;
  }

  struct Row {
    int type;
    std::uint64_t f2;
    std::uint64_t f3;
  };
  // A cross-reference stream object `id` with W [1 4 2] and the given rows.
  std::int64_t XrefStream(std::uint32_t id, const std::vector<Row>& rows, std::string_view entries) {
    std::string data;
    for (const Row& r : rows) {
      data.push_back(static_cast<char>(r.type));
      for (int s = 24; s >= 0; s -= 8) data.push_back(static_cast<char>(r.f2 >> s));
      data.push_back(static_cast<char>(r.f3 >> 8));
      data.push_back(static_cast<char>(r.f3));
    }
    return Stream(id, fmt::format("/Type /XRef /W [1 4 2] {}", entries), data);
  }

  std::string Finish(std::int64_t startxref) const {
    return out_ + fmt::format("startxref\n{}\n%%EOF\n", startxref);
  }

 private:
  std::string out_;
  std::map<std::uint32_t, std::int64_t> offsets_;
};

// One object of BuildDoc: a plain body, or a stream's dictionary entries
// and data.
struct O {
  O(std::uint32_t i, std::string b) : id(i), body(std::move(b)) {}
  O(std::uint32_t i, std::string b, std::string d) : id(i), body(std::move(b)), data(std::move(d)) {}
  std::uint32_t id;
  std::string body;
  std::optional<std::string> data;
};

// A file holding `objs` with a cross-reference table and the trailer
// entries "/Root 1 0 R".
inline std::string BuildDoc(const std::vector<O>& objs) {
  PdfBuilder b;
  std::uint32_t max = 0;
  for (const O& o : objs) {
    if (o.data) {
      b.Stream(o.id, o.body, *o.data);
    } else {
      b.Obj(o.id, o.body);
    }
    max = std::max(max, o.id);
  }
  std::int64_t x = b.Table(0, max + 1, fmt::format("<</Size {} /Root 1 0 R>>", max + 1));
  return b.Finish(x);
}

inline std::string Deflate(std::string_view in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
           static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

inline vesko::Result<std::unique_ptr<Reader>> OpenBytes(std::string bytes, PasswordFunc pw = nullptr) {
  auto f = std::make_shared<MemoryReaderAt>(std::move(bytes));
  std::int64_t size = f->size();
  return Reader::NewReaderEncrypted(std::move(f), size, std::move(pw));
}

// The message of the failure `fn` raises, or "no failure".
inline std::string Raised(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const Failure& f) {
    return f.what();
  }
  return "no failure";
}

}  // namespace pdf::testing

#endif  // VESKO_PDF_TEST_BUILDER_H_
