#include "pdf/reader.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "pdf/crypt.h"
#include "pdf/failure.h"

namespace pdf {

namespace {

using vesko::Error;
using vesko::Fail;

// findLastLine: the last occurrence of `s` in `buf` that stands on a line of
// its own start (preceded and followed by a line end), or -1.
std::int64_t findLastLine(std::string_view buf, std::string_view s) {
  std::size_t max = buf.size();
  for (;;) {
    std::size_t i = buf.substr(0, max).rfind(s);
    if (i == std::string_view::npos || i == 0 || i + s.size() >= buf.size()) return -1;
    char before = buf[i - 1];
    char after = buf[i + s.size()];
    if ((before == '\n' || before == '\r') && (after == '\n' || after == '\r')) {
      return static_cast<std::int64_t>(i);
    }
    max = i;
  }
}

// Depth of nested resolutions on this thread: an object stream whose Length,
// N or First refers into itself would otherwise recurse without end.
thread_local int resolveDepth = 0;

struct ResolveGuard {
  ResolveGuard() {
    if (++resolveDepth > Reader::kMaxResolveDepth) {
      --resolveDepth;
      Raise("malformed PDF: object references nested too deeply");
    }
  }
  ~ResolveGuard() { --resolveDepth; }
};

// Bytes of a decoded object stream, read in place; `keep` holds the
// stream's data alive while the source reads it.
class ViewSource : public ByteSource {
 public:
  ViewSource(std::string_view s, std::shared_ptr<const void> keep) : s_(s), keep_(std::move(keep)) {}
  ReadResult Read(std::span<char> dst) override {
    if (s_.empty()) return ReadResult::Eof(0);
    std::size_t n = std::min(dst.size(), s_.size());
    std::memcpy(dst.data(), s_.data(), n);
    s_.remove_prefix(n);
    return ReadResult::Ok(n);
  }

 private:
  std::string_view s_;
  std::shared_ptr<const void> keep_;
};

std::uint64_t decodeInt(const unsigned char* p, std::int64_t n) {
  std::uint64_t v = 0;
  for (std::int64_t i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

}  // namespace

std::unique_ptr<buffer> Reader::newBufferAt(std::int64_t offset) const {
  if (offset < 0) Raisef("malformed PDF: negative offset {}", offset);
  return std::make_unique<buffer>(std::make_unique<SectionSource>(*f_, offset, end_ - offset), offset);
}

std::int64_t Reader::maxEntries() const { return std::min(kMaxEntries, end_ + 1024); }

vesko::Result<std::unique_ptr<Reader>> Reader::NewReader(std::shared_ptr<const ReaderAt> f, std::int64_t size) {
  return NewReaderEncrypted(std::move(f), size, nullptr);
}

vesko::Result<std::unique_ptr<Reader>> Reader::NewReaderEncrypted(std::shared_ptr<const ReaderAt> f,
                                                                  std::int64_t size, PasswordFunc pw) {
  // "%PDF-" and a version of the standard (1.0 to 1.7, or 2.0), then white
  // space up to the line end; some writers put spaces before it.
  char head[32] = {};
  (void)f->ReadAt(head, 0);
  std::string_view h(head, sizeof head);
  bool headerOk = h.starts_with("%PDF-") && h[6] == '.' &&
                  ((h[5] == '1' && h[7] >= '0' && h[7] <= '7') || (h[5] == '2' && h[7] == '0'));
  if (headerOk) {
    std::size_t k = 8;
    while (k < h.size() && (h[k] == ' ' || h[k] == '\t' || h[k] == '\0')) ++k;
    headerOk = k < h.size() && (h[k] == '\r' || h[k] == '\n');
  }
  if (!headerOk) return Fail("not a PDF file: invalid header");

  // The end-of-file marker may be followed by padding: it is looked for in
  // the last 1024 bytes, and startxref on a line before it.
  constexpr std::int64_t kTail = 1024;
  const std::int64_t tailLen = std::min(size, kTail);
  std::string tail(static_cast<std::size_t>(std::max<std::int64_t>(tailLen, 0)), '\0');
  if (tailLen > 0) (void)f->ReadAt(tail, size - tailLen);
  std::size_t eof = std::string_view(tail).rfind("%%EOF");
  if (eof == std::string_view::npos) return Fail("not a PDF file: missing %%EOF");
  std::string_view t = std::string_view(tail).substr(0, eof + 5);

  std::int64_t i = findLastLine(t, "startxref");
  if (i < 0) return Fail("malformed PDF file: missing final startxref");

  std::unique_ptr<Reader> r(new Reader(std::move(f), size));
  std::int64_t pos = size - tailLen + i;
  auto b = r->newBufferAt(pos);
  if (!b->readToken().isKeyword("startxref")) return Fail("malformed PDF file: missing startxref");
  Object off = b->readToken();
  if (off.asInt() == nullptr) return Fail("malformed PDF file: startxref not followed by integer");
  if (*off.asInt() < 0) return Fail(fmt::format("malformed PDF file: negative startxref {}", *off.asInt()));

  auto xb = r->newBufferAt(*off.asInt());
  VESKO_ASSIGN_OR_RETURN(XrefResult x, r->readXref(*xb));
  r->xref_ = std::move(x.table);
  r->trailerptr_ = x.trailerptr;
  r->trailer_ = std::move(x.trailer);
  if (const objptr* e = r->trailer_.get("Encrypt").asPtr()) r->encryptPtr_ = *e;

  if (r->trailer_.get("Encrypt").isNull()) return r;
  Value enc = r->Trailer().Key("Encrypt");
  auto first = initEncrypt(enc.data(), r->trailer_, "");
  if (first) {
    r->key_ = std::move(first->key);
    r->useAES_ = first->useAES;
    return r;
  }
  if (first.error().Is(errBadPassword) && pw) {
    for (;;) {
      std::string next = pw();
      if (next.empty()) break;
      auto k = initEncrypt(enc.data(), r->trailer_, next);
      if (k) {
        r->key_ = std::move(k->key);
        r->useAES_ = k->useAES;
        return r;
      }
    }
  }
  return Fail(std::move(first).error());
}

Value Reader::Trailer() const { return Value(this, trailerptr_, trailer_); }

vesko::Result<Reader::XrefResult> Reader::readXref(buffer& b) const {
  Object tok = b.readToken();
  if (tok.isKeyword("xref")) return readXrefTable(b);
  if (tok.asInt() != nullptr) {
    b.unreadToken(std::move(tok));
    return readXrefStream(b);
  }
  return Fail(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(tok)));
}

vesko::Result<Reader::XrefResult> Reader::readXrefTable(buffer& b) const {
  XrefResult res;
  VESKO_RETURN_IF_ERROR_WRAP(readXrefTableData(b, res.table), "malformed PDF");
  res.trailer = b.readObject();
  if (res.trailer.asDict() == nullptr) return Fail("malformed PDF: xref table not followed by trailer dictionary");

  std::set<std::int64_t> seen;
  Object trailer = res.trailer;
  for (int hops = 0;; ++hops) {
    const Object& prev = trailer.get("Prev");
    if (prev.isNull()) break;
    const std::int64_t* off = prev.asInt();
    if (off == nullptr) return Fail(fmt::format("malformed PDF: xref Prev is not integer: {}", objfmt(prev)));
    if (*off < 0) return Fail(fmt::format("malformed PDF: negative xref Prev {}", *off));
    if (hops >= kMaxPrevChain || !seen.insert(*off).second) return Fail("malformed PDF: xref Prev chain loops or is too long");
    auto pb = newBufferAt(*off);
    if (!pb->readToken().isKeyword("xref")) return Fail("malformed PDF: xref Prev does not point to xref");
    VESKO_RETURN_IF_ERROR_WRAP(readXrefTableData(*pb, res.table), "malformed PDF");
    trailer = pb->readObject();
    if (trailer.asDict() == nullptr) {
      return Fail("malformed PDF: xref Prev table not followed by trailer dictionary");
    }
  }

  const std::int64_t* size = res.trailer.get("Size").asInt();
  if (size == nullptr) return Fail("malformed PDF: trailer missing /Size entry");
  if (*size < 0) return Fail(fmt::format("malformed PDF: negative trailer /Size {}", *size));
  if (*size < static_cast<std::int64_t>(res.table.size())) res.table.resize(static_cast<std::size_t>(*size));
  return res;
}

vesko::Status Reader::readXrefTableData(buffer& b, std::vector<xref>& table) const {
  const std::int64_t limit = maxEntries();
  for (;;) {
    Object tok = b.readToken();
    if (tok.isKeyword("trailer")) return vesko::Ok();
    Object ntok = b.readToken();
    const std::int64_t* start = tok.asInt();
    const std::int64_t* n = ntok.asInt();
    if (start == nullptr || n == nullptr || *start < 0 || *n < 0) return Fail("malformed xref table");
    if (*start > limit || *n > limit - *start) return Fail("xref table too large for the file");
    for (std::int64_t i = 0; i < *n; ++i) {
      Object otok = b.readToken();
      Object gtok = b.readToken();
      Object atok = b.readToken();
      const std::int64_t* off = otok.asInt();
      const std::int64_t* gen = gtok.asInt();
      bool isN = atok.isKeyword("n");
      if (off == nullptr || gen == nullptr || (!isN && !atok.isKeyword("f")) || *off < 0) {
        return Fail("malformed xref table");
      }
      std::size_t x = static_cast<std::size_t>(*start + i);
      if (table.size() <= x) table.resize(x + 1);
      if (isN && table[x].offset == 0) {
        table[x] = xref{objptr{static_cast<std::uint32_t>(x), static_cast<std::uint16_t>(*gen)}, false, {}, *off};
      }
    }
  }
}

vesko::Result<Reader::XrefResult> Reader::readXrefStream(buffer& b) const {
  Object obj = b.readObject();
  const objdef* def = obj.asDef();
  if (def == nullptr || def->obj.asStream() == nullptr) {
    return Fail(fmt::format("malformed PDF: cross-reference table not found: {}", objfmt(obj)));
  }
  const stream& strm = *def->obj.asStream();
  Object hdr(strm.hdr);
  const name* type = hdr.get("Type").asName();
  if (type == nullptr || type->s != "XRef") return Fail("malformed PDF: xref stream does not have type XRef");
  const std::int64_t* size = hdr.get("Size").asInt();
  if (size == nullptr) return Fail("malformed PDF: xref stream missing Size");
  if (*size < 0 || *size > maxEntries()) {
    return Fail(fmt::format("malformed PDF: xref stream Size {} out of range", *size));
  }

  XrefResult res;
  res.table.resize(static_cast<std::size_t>(*size));
  VESKO_RETURN_IF_ERROR_WRAP(readXrefStreamData(strm, res.table, *size), "malformed PDF");

  std::set<std::int64_t> seen;
  Object cur = hdr;
  for (int hops = 0;; ++hops) {
    const Object& prev = cur.get("Prev");
    if (prev.isNull()) break;
    const std::int64_t* off = prev.asInt();
    if (off == nullptr) return Fail(fmt::format("malformed PDF: xref Prev is not integer: {}", objfmt(prev)));
    if (*off < 0) return Fail(fmt::format("malformed PDF: negative xref Prev {}", *off));
    if (hops >= kMaxPrevChain || !seen.insert(*off).second) return Fail("malformed PDF: xref Prev chain loops or is too long");
    auto pb = newBufferAt(*off);
    Object pobj = pb->readObject();
    const objdef* pdef = pobj.asDef();
    if (pdef == nullptr || pdef->obj.asStream() == nullptr) {
      return Fail(fmt::format("malformed PDF: xref prev stream not found: {}", objfmt(pobj)));
    }
    Value pv(this, objptr{}, pdef->obj);
    if (pv.Key("Type").Kind() != KindName || pv.Key("Type").Name() != "XRef") {
      return Fail("malformed PDF: xref prev stream does not have type XRef");
    }
    std::int64_t psize = pv.Key("Size").Int64();
    if (psize > *size) return Fail("malformed PDF: xref prev stream larger than last stream");
    VESKO_RETURN_IF_ERROR_WRAP(readXrefStreamData(*pdef->obj.asStream(), res.table, psize),
                               "malformed PDF: reading xref prev stream");
    cur = Object(pdef->obj.asStream()->hdr);
  }
  res.trailerptr = def->ptr;
  res.trailer = hdr;
  return res;
}

vesko::Status Reader::readXrefStreamData(const stream& strm, std::vector<xref>& table, std::int64_t size) const {
  Object hdr(strm.hdr);
  Object index = hdr.get("Index");
  if (index.asArray() == nullptr) index = Object(array{Object(std::int64_t{0}), Object(size)});
  if (index.asArray()->size() % 2 != 0) return Fail(fmt::format("invalid Index array {}", objfmt(index)));

  const array* w = hdr.get("W").asArray();
  if (w == nullptr) return Fail("xref stream missing W array");
  std::int64_t rowWidth = 0;
  std::vector<std::int64_t> widths;
  for (const Object& e : *w) {
    const std::int64_t* v = e.asInt();
    // Widths beyond 8 bytes cannot hold a number; the row is capped so a
    // hostile file cannot ask for a huge row buffer.
    if (v == nullptr || *v < 0 || *v > 255 || rowWidth + *v > 1024) {
      widths.clear();
      break;
    }
    widths.push_back(*v);
    rowWidth += *v;
  }
  if (widths.size() < 3) return Fail(fmt::format("invalid W array {}", objfmt(hdr.get("W"))));

  std::unique_ptr<ByteSource> data = Value(this, objptr{}, Object(strm)).Reader();
  std::vector<unsigned char> row(static_cast<std::size_t>(rowWidth));
  const std::int64_t limit = maxEntries();
  const array& idx = *index.asArray();
  for (std::size_t k = 0; k < idx.size(); k += 2) {
    const std::int64_t* start = idx[k].asInt();
    const std::int64_t* n = idx[k + 1].asInt();
    if (start == nullptr || n == nullptr) {
      return Fail(fmt::format("malformed Index pair {} {} {} {}", objfmt(idx[k]), objfmt(idx[k + 1]),
                              kindName(idx[k]), kindName(idx[k + 1])));
    }
    if (*start < 0 || *n < 0 || *start > limit || *n > limit - *start) {
      return Fail(fmt::format("invalid Index pair {} {}", *start, *n));
    }
    for (std::int64_t i = 0; i < *n; ++i) {
      ReadResult rr = ReadFull(*data, std::span<char>(reinterpret_cast<char*>(row.data()), row.size()));
      if (!rr.ok()) return Fail(fmt::format("error reading xref stream: {}", rr.text()));
      std::uint64_t v1 = decodeInt(row.data(), widths[0]);
      std::uint64_t v2 = decodeInt(row.data() + widths[0], widths[1]);
      std::uint64_t v3 = decodeInt(row.data() + widths[0] + widths[1], widths[2]);
      if (widths[0] == 0) v1 = 1;
      std::size_t x = static_cast<std::size_t>(*start + i);
      if (table.size() <= x) table.resize(x + 1);
      if (table[x].ptr != objptr{}) continue;
      switch (v1) {
        case 0:
          table[x] = xref{objptr{0, 65535}, false, {}, 0};
          break;
        case 1:
          table[x] = xref{objptr{static_cast<std::uint32_t>(x), static_cast<std::uint16_t>(v3)}, false, {},
                          static_cast<std::int64_t>(v2)};
          break;
        case 2:
          table[x] = xref{objptr{static_cast<std::uint32_t>(x), 0}, true,
                          objptr{static_cast<std::uint32_t>(v2), 0}, static_cast<std::int64_t>(v3)};
          break;
        default:
          break;
      }
    }
  }
  return vesko::Ok();
}

std::shared_ptr<const Reader::ObjectStream> Reader::objectStream(objptr ref, const Value& strm) const {
  std::int64_t first = strm.Key("First").Int64();
  if (first == 0) Raise("missing First");
  auto src = strm.Reader();
  auto data = ReadAll(*src, kMaxObjectStreamCache);
  // A stream too large to keep, or one whose data breaks off, is read the
  // slow way, which still finds the objects before the break.
  if (!data) return nullptr;
  auto os = std::make_shared<ObjectStream>();
  os->data = std::move(*data);
  os->first = first;
  const std::int64_t n = strm.Key("N").Int64();
  {
    buffer b(std::make_unique<ViewSource>(os->data, nullptr), 0);
    b.eofAllowed = true;
    for (std::int64_t i = 0; i < n; ++i) {
      Object t1 = b.readToken();
      Object t2 = b.readToken();
      if (t1.kind() == ObjKind::kEndOfData || t2.kind() == ObjKind::kEndOfData) break;
      os->index.emplace_back(t1.asInt() ? *t1.asInt() : 0, t2.asInt() ? *t2.asInt() : 0);
    }
  }
  std::lock_guard<std::mutex> lock(objStmMu_);
  // A file with more object-stream data than the bound starts the cache
  // anew rather than growing without end.
  if (objStmBytes_ + os->data.size() > kMaxObjectStreamCache) {
    objStm_.clear();
    objStmBytes_ = 0;
  }
  auto [it, added] = objStm_.emplace(std::make_pair(ref.id, ref.gen), os);
  if (added) objStmBytes_ += os->data.size();
  return it->second;
}

bool Reader::readFromStream(const Value& strm, std::uint32_t id, Object& out) const {
  std::int64_t n = strm.Key("N").Int64();
  std::int64_t first = strm.Key("First").Int64();
  if (first == 0) Raise("missing First");
  buffer b(strm.Reader(), 0);
  b.eofAllowed = true;
  for (std::int64_t i = 0; i < n; ++i) {
    Object t1 = b.readToken();
    Object t2 = b.readToken();
    if (t1.kind() == ObjKind::kEndOfData || t2.kind() == ObjKind::kEndOfData) break;
    std::int64_t oid = t1.asInt() ? *t1.asInt() : 0;
    std::int64_t off = t2.asInt() ? *t2.asInt() : 0;
    if (static_cast<std::uint32_t>(oid) != id) continue;
    if (first < 0 || off < 0 || off > INT64_MAX - first) {
      Raisef("malformed PDF: invalid object stream offset {} {}", first, off);
    }
    b.seekForward(first + off);
    out = b.readObject();
    return true;
  }
  return false;
}

Value Reader::resolve(objptr parent, const Object& x0) const {
  ResolveGuard guard;
  Object x = x0;
  if (const objptr* pp = x0.asPtr()) {
    const objptr ptr = *pp;
    if (ptr.id >= xref_.size()) return Value();
    const xref& e = xref_[ptr.id];
    if (e.ptr != ptr || (!e.inStream && e.offset == 0)) return Value();
    if (!e.inStream) {
      auto b = newBufferAt(e.offset);
      // The strings of the encryption dictionary are never encrypted.
      if (ptr != encryptPtr_) b->key = key_;
      b->useAES = useAES_;
      Object obj = b->readObject();
      const objdef* def = obj.asDef();
      if (def == nullptr) Raisef("loading {}: found {} instead of objdef", ptrBraces(ptr), kindName(obj));
      if (def->ptr != ptr) Raisef("loading {}: found {}", ptrBraces(ptr), ptrBraces(def->ptr));
      x = def->obj;
    } else {
      std::shared_ptr<const ObjectStream> os;
      {
        std::lock_guard<std::mutex> lock(objStmMu_);
        auto it = objStm_.find({e.stream.id, e.stream.gen});
        if (it != objStm_.end()) os = it->second;
      }
      bool found = false;
      Value strm;
      objptr sref = e.stream;
      for (int hops = 0; !found; ++hops) {
        if (hops > kMaxExtendsChain) Raise("malformed PDF: object stream Extends chain too long");
        if (os == nullptr) {
          if (hops == 0) strm = resolve(parent, Object(e.stream));
          if (strm.Kind() != KindStream) Raise("not a stream");
          Value type = strm.Key("Type");
          if (type.Kind() != KindName || type.Name() != "ObjStm") Raise("not an object stream");
          os = objectStream(sref, strm);
        }
        if (os != nullptr) {
          for (const auto& [id, off] : os->index) {
            if (static_cast<std::uint32_t>(id) != ptr.id) continue;
            if (os->first < 0 || off < 0 || off > INT64_MAX - os->first) {
              Raisef("malformed PDF: invalid object stream offset {} {}", os->first, off);
            }
            const std::int64_t at = os->first + off;
            std::string_view rest;
            if (at < static_cast<std::int64_t>(os->data.size())) rest = std::string_view(os->data).substr(static_cast<std::size_t>(at));
            buffer b(std::make_unique<ViewSource>(rest, os), at);
            b.eofAllowed = true;
            x = b.readObject();
            found = true;
            break;
          }
        } else {
          found = readFromStream(strm, ptr.id, x);
        }
        if (!found) {
          if (strm.Kind() != KindStream) strm = resolve(parent, Object(e.stream));
          strm = strm.Key("Extends");
          if (strm.Kind() != KindStream) Raise("cannot find object in stream");
          sref = strm.data().asStream()->ptr;
          os = nullptr;
        }
      }
    }
    parent = ptr;
  }
  switch (x.kind()) {
    case ObjKind::kNull:
    case ObjKind::kBool:
    case ObjKind::kInteger:
    case ObjKind::kReal:
    case ObjKind::kString:
    case ObjKind::kName:
    case ObjKind::kDict:
    case ObjKind::kArray:
    case ObjKind::kStream:
      return Value(this, parent, std::move(x));
    default:
      Raisef("unexpected value type {} in resolve", kindName(x));
  }
}

}  // namespace pdf
