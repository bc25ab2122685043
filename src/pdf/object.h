// The parsed PDF object model shared by the lexer, the file structure and
// Value.
//
// Compound objects (dictionaries, arrays, streams, indirect definitions) are
// held through shared pointers to immutable data, so copying an Object or a
// Value is cheap whatever its size.
#ifndef VESKO_PDF_OBJECT_H_
#define VESKO_PDF_OBJECT_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pdf {

class Object;

// A reference to an indirect object: object number and generation.
struct objptr {
  std::uint32_t id = 0;
  std::uint16_t gen = 0;
  bool operator==(const objptr&) const = default;
};

// A name object; `s` is the text after the slash with escapes resolved.
struct name {
  std::string s;
  bool operator==(const name&) const = default;
};

// A bare word that is no number or boolean, or one of the delimiters
// << >> [ ] { }.
struct keyword {
  std::string s;
  bool operator==(const keyword&) const = default;
};

// The end-of-data marker of a source whose end is allowed.
struct endOfData {
  bool operator==(const endOfData&) const = default;
};

// Keys in ascending byte order (std::string compares as unsigned bytes).
using dict = std::map<std::string, Object, std::less<>>;
using array = std::vector<Object>;

struct stream;
struct objdef;

// Which alternative an Object holds; the order matches Object::Storage.
enum class ObjKind : std::uint8_t {
  kNull,
  kBool,
  kInteger,
  kReal,
  kString,
  kName,
  kDict,
  kArray,
  kStream,
  kObjptr,
  kObjdef,
  kKeyword,
  kEndOfData,
};

class Object {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, name,
                               std::shared_ptr<const dict>, std::shared_ptr<const array>,
                               std::shared_ptr<const stream>, objptr,
                               std::shared_ptr<const objdef>, keyword, endOfData>;

  Object() = default;
  Object(bool b) : v_(b) {}  // NOLINT: implicit by design
  Object(const char*) = delete;  // would silently become a bool
  Object(std::int64_t i) : v_(i) {}
  Object(double d) : v_(d) {}
  Object(std::string s) : v_(std::move(s)) {}
  Object(name n) : v_(std::move(n)) {}
  Object(keyword k) : v_(std::move(k)) {}
  Object(objptr p) : v_(p) {}
  Object(endOfData e) : v_(e) {}
  Object(dict d);
  Object(array a);
  Object(stream s);
  Object(objdef d);

  ObjKind kind() const { return static_cast<ObjKind>(v_.index()); }
  bool isNull() const { return v_.index() == 0; }
  bool isKeyword(std::string_view k) const {
    const keyword* p = std::get_if<keyword>(&v_);
    return p != nullptr && p->s == k;
  }

  const bool* asBool() const { return std::get_if<bool>(&v_); }
  const std::int64_t* asInt() const { return std::get_if<std::int64_t>(&v_); }
  const double* asReal() const { return std::get_if<double>(&v_); }
  const std::string* asString() const { return std::get_if<std::string>(&v_); }
  const name* asName() const { return std::get_if<name>(&v_); }
  const keyword* asKeyword() const { return std::get_if<keyword>(&v_); }
  const objptr* asPtr() const { return std::get_if<objptr>(&v_); }
  const dict* asDict() const;
  const array* asArray() const;
  const stream* asStream() const;
  const objdef* asDef() const;

  // The dictionary of a dict, or the header of a stream.
  const dict* asDictOrStreamHeader() const;

  // The entry under `key` of a dict taken as stored (references not
  // followed); null when absent or not a dict.
  const Object& get(std::string_view key) const;

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct stream {
  dict hdr;
  objptr ptr;           // the indirect object that contains the stream
  std::int64_t offset;  // source position of the first data byte
};

struct objdef {
  objptr ptr;
  Object obj;
};

// The shared null object, for accessors that return references.
const Object& nullObject();

// The text form of an object, used by Value::String and in messages.
std::string objfmt(const Object& o);

// The word naming an object's kind in messages ("%T").
std::string_view kindName(const Object& o);

// "{id gen}", the way references print in loader messages.
std::string ptrBraces(objptr p);

}  // namespace pdf

#endif  // VESKO_PDF_OBJECT_H_
