/*
 * Reads typed data out of a held PDF object and walks down into dictionaries, stream headers and
 * arrays. Key and Index pass what they find to resolveIn, which lets the Reader resolve it or,
 * without a Reader, wraps direct objects only. The results carry the reader and object pointer
 * that the next step down needs.
 */
#include "pdf/value.h"

#include "pdf/reader.h"
#include "pdf/text.h"

namespace pdf {

namespace {

// An entry or element met below `v`, resolved through v's Reader.
Value resolveIn(const Value& v, const Object& x) {
  if (v.reader() != nullptr) return v.reader()->resolve(v.ptr(), x);
  // Without a Reader a reference cannot be followed, so it becomes a null Value.
  if (x.asPtr() != nullptr || x.kind() >= ObjKind::kObjptr) return Value();
  // A direct child has no number of its own and keeps the pointer of the object around it.
  return Value(nullptr, v.ptr(), x);
}

}  // namespace

ValueKind Value::Kind() const {
  switch (data_.kind()) {
    case ObjKind::kBool: return KindBool;
    case ObjKind::kInteger: return KindInteger;
    case ObjKind::kReal: return KindReal;
    case ObjKind::kString: return KindString;
    case ObjKind::kName: return KindName;
    case ObjKind::kDict: return KindDict;
    case ObjKind::kArray: return KindArray;
    case ObjKind::kStream: return KindStream;
    default: return KindNull;
  }
}

bool Value::Bool() const {
  const bool* b = data_.asBool();
  return b != nullptr && *b;
}

std::int64_t Value::Int64() const {
  const std::int64_t* i = data_.asInt();
  return i ? *i : 0;
}

double Value::Float64() const {
  if (const double* d = data_.asReal()) return *d;
  if (const std::int64_t* i = data_.asInt()) return static_cast<double>(*i);
  return 0;
}

std::string Value::RawString() const {
  const std::string* s = data_.asString();
  return s ? *s : std::string();
}

std::string Value::Text() const {
  const std::string* s = data_.asString();
  if (s == nullptr) return {};
  // The test strips the two-byte mark FE FF before decoding. FE FF 41 has an odd length, so it is
  // read as PDFDocEncoding instead.
  if (isUTF16(*s)) return utf16Decode(std::string_view(*s).substr(2));
  if (isPDFDocEncoded(*s)) return pdfDocDecode(*s);
  return *s;
}

std::string Value::TextFromUTF16() const {
  const std::string* s = data_.asString();
  // utf16Decode throws on odd lengths, so they are screened out here.
  if (s == nullptr || s->empty() || s->size() % 2 != 0) return {};
  return utf16Decode(*s);
}

std::string Value::Name() const {
  const name* n = data_.asName();
  return n ? n->s : std::string();
}

Value Value::Key(std::string_view key) const {
  const dict* d = data_.asDictOrStreamHeader();
  if (d == nullptr) return Value();
  auto it = d->find(key);
  // An absent key gives a null that still carries the reader and pointer, unlike the bare Value
  // for a non-dictionary.
  if (it == d->end()) return Value(r_, ptr_, Object());
  return resolveIn(*this, it->second);
}

std::vector<std::string> Value::Keys() const {
  std::vector<std::string> keys;
  const dict* d = data_.asDictOrStreamHeader();
  if (d == nullptr) return keys;
  keys.reserve(d->size());
  for (const auto& [k, v] : *d) keys.push_back(k);
  return keys;
}

Value Value::Index(std::int64_t i) const {
  const array* a = data_.asArray();
  if (a == nullptr || i < 0 || i >= static_cast<std::int64_t>(a->size())) return Value();
  return resolveIn(*this, (*a)[static_cast<std::size_t>(i)]);
}

std::int64_t Value::Len() const {
  const array* a = data_.asArray();
  return a ? static_cast<std::int64_t>(a->size()) : 0;
}

}  // namespace pdf
