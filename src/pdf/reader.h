// Reader: an open PDF file. Opening checks the header and the end-of-file
// marker, reads the cross-reference data (tables and streams with their
// chains of earlier sections) and sets up decryption; afterwards every
// indirect object is loaded on demand, from the file or an object stream.
//
// Opening returns ordinary errors for its own checks; malformed syntax met
// while reading (also during opening) raises pdf::Failure, which the caller
// catches.
#ifndef VESKO_PDF_READER_H_
#define VESKO_PDF_READER_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "pdf/lex.h"
#include "pdf/object.h"
#include "pdf/source.h"
#include "pdf/value.h"

namespace pdf {

// One entry of the cross-reference table.
struct xref {
  objptr ptr;             // 0 0: empty; 0 65535: free
  bool inStream = false;  // stored in an object stream
  objptr stream;          // the object stream holding it
  std::int64_t offset = 0;  // file offset, or index within the stream
};

// Asked for further passwords after the empty one failed; an empty answer
// stops.
using PasswordFunc = std::function<std::string()>;

struct Page;
struct Text;
struct Outline;

class Reader {
 public:
  // Bounds that keep hostile files from costing unbounded time or memory.
  static constexpr int kMaxPrevChain = 512;
  static constexpr int kMaxExtendsChain = 64;
  static constexpr int kMaxResolveDepth = 32;
  static constexpr std::int64_t kMaxEntries = std::int64_t{1} << 23;
  // Decoded object streams are kept for the objects they hold, up to this
  // many bytes in all; a larger one is read anew for each object.
  static constexpr std::size_t kMaxObjectStreamCache = std::size_t{64} << 20;

  static vesko::Result<std::unique_ptr<Reader>> NewReaderEncrypted(std::shared_ptr<const ReaderAt> f,
                                                                   std::int64_t size, PasswordFunc pw);
  static vesko::Result<std::unique_ptr<Reader>> NewReader(std::shared_ptr<const ReaderAt> f, std::int64_t size);

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Value Trailer() const;

  // Page `num`, counted from 1, found by walking the page tree; a null page
  // when there is none.
  pdf::Page Page(std::int64_t num) const;
  // The /Count of the root page-tree node; 0 when absent.
  std::int64_t NumPage() const;
  // The text of every page, joined; the first page error ends the walk.
  vesko::Result<std::unique_ptr<ByteSource>> GetPlainText() const;
  // Runs of text of one font, size and line, page by page. Raises failures
  // met while a page is read.
  vesko::Result<std::vector<Text>> GetStyledTexts() const;
  // The document outline (bookmarks) as a tree of titles.
  pdf::Outline Outline() const;
  // The Value of an object met inside the indirect object `parent`: a
  // reference is loaded (null when absent), a direct object is wrapped.
  Value resolve(objptr parent, const Object& x) const;

  const std::vector<xref>& xrefTable() const { return xref_; }
  const std::string& key() const { return key_; }
  bool useAES() const { return useAES_; }
  std::int64_t size() const { return end_; }
  const ReaderAt& file() const { return *f_; }

  // A buffer over the file from `offset` to its end; raises on a negative
  // offset.
  std::unique_ptr<buffer> newBufferAt(std::int64_t offset) const;

 private:
  Reader(std::shared_ptr<const ReaderAt> f, std::int64_t end) : f_(std::move(f)), end_(end) {}

  struct XrefResult {
    std::vector<xref> table;
    objptr trailerptr;
    Object trailer;
  };
  vesko::Result<XrefResult> readXref(buffer& b) const;
  vesko::Result<XrefResult> readXrefTable(buffer& b) const;
  vesko::Status readXrefTableData(buffer& b, std::vector<xref>& table) const;
  vesko::Result<XrefResult> readXrefStream(buffer& b) const;
  vesko::Status readXrefStreamData(const stream& strm, std::vector<xref>& table, std::int64_t size) const;
  std::int64_t maxEntries() const;

  // An object stream decoded once: its data and where each object starts.
  struct ObjectStream {
    std::string data;
    std::int64_t first = 0;
    std::vector<std::pair<std::int64_t, std::int64_t>> index;  // object number, offset
  };
  // The decoded object stream `strm` (reference `ref`), from the cache or
  // decoded now; null when it is too large to keep.
  std::shared_ptr<const ObjectStream> objectStream(objptr ref, const Value& strm) const;
  // Object `id` read from the object stream `strm` the slow way, decoding
  // its data up to the object; false when the stream does not hold it.
  bool readFromStream(const Value& strm, std::uint32_t id, Object& out) const;

  std::shared_ptr<const ReaderAt> f_;
  std::int64_t end_;
  std::vector<xref> xref_;
  Object trailer_;
  objptr trailerptr_;
  std::string key_;
  bool useAES_ = false;
  objptr encryptPtr_;  // the trailer's Encrypt reference, when it is one

  mutable std::mutex objStmMu_;
  mutable std::map<std::pair<std::uint32_t, std::uint16_t>, std::shared_ptr<const ObjectStream>> objStm_;
  mutable std::size_t objStmBytes_ = 0;
};

}  // namespace pdf

#endif  // VESKO_PDF_READER_H_
