/*
 * Builds, reads and prints the tagged PDF object value. Compound kinds go into shared immutable
 * blocks on construction, and the accessors hand back borrowed pointers into them, null when the
 * object holds another kind. Text output starts in objfmt, which passes one string through a
 * recursive formatter so that nested objects append to the same buffer.
 */
#include "pdf/object.h"

#include <fmt/format.h>

#include "base/quote.h"
#include "pdf/text.h"

namespace pdf {

// The argument is moved into a new shared block; later copies of the Object share that block
// instead of duplicating the contents.
Object::Object(dict d) : v_(std::make_shared<const dict>(std::move(d))) {}
Object::Object(array a) : v_(std::make_shared<const array>(std::move(a))) {}
Object::Object(stream s) : v_(std::make_shared<const stream>(std::move(s))) {}
Object::Object(objdef d) : v_(std::make_shared<const objdef>(std::move(d))) {}

const dict* Object::asDict() const {
  auto* p = std::get_if<std::shared_ptr<const dict>>(&v_);
  return p ? p->get() : nullptr;
}
const array* Object::asArray() const {
  auto* p = std::get_if<std::shared_ptr<const array>>(&v_);
  return p ? p->get() : nullptr;
}
const stream* Object::asStream() const {
  auto* p = std::get_if<std::shared_ptr<const stream>>(&v_);
  return p ? p->get() : nullptr;
}
const objdef* Object::asDef() const {
  auto* p = std::get_if<std::shared_ptr<const objdef>>(&v_);
  return p ? p->get() : nullptr;
}
const dict* Object::asDictOrStreamHeader() const {
  if (const dict* d = asDict()) return d;
  if (const stream* s = asStream()) return &s->hdr;
  return nullptr;
}

// The reference points into the shared dict, or to the static null object, so it must not outlive
// the last Object holding that dict.
const Object& Object::get(std::string_view key) const {
  const dict* d = asDict();
  if (d == nullptr) return nullObject();
  auto it = d->find(key);
  return it == d->end() ? nullObject() : it->second;
}

const Object& nullObject() {
  // Allocated once and never deleted, so references to it stay valid even while other statics are
  // destroyed at exit.
  static const Object* const kNull = new Object();
  return *kNull;
}

namespace {

// Each case dereferences its accessor unchecked, which holds because kind() is the index of the
// alternative stored.
void format(std::string& out, const Object& o) {
  switch (o.kind()) {
    case ObjKind::kNull:
      out += "<nil>";
      return;
    case ObjKind::kBool:
      out += *o.asBool() ? "true" : "false";
      return;
    case ObjKind::kInteger:
      fmt::format_to(std::back_inserter(out), "{}", *o.asInt());
      return;
    case ObjKind::kReal:
      fmt::format_to(std::back_inserter(out), "{}", *o.asReal());
      return;
    case ObjKind::kString: {
      const std::string& s = *o.asString();
      // The order of the tests matters: UTF-16 is tried only on strings that fail the first test,
      // and bytes that fail both are quoted undecoded.
      if (isPDFDocEncoded(s)) {
        out += vesko::Quote(pdfDocDecode(s));
      } else if (isUTF16(s)) {
        out += vesko::Quote(utf16Decode(std::string_view(s).substr(2)));
      } else {
        out += vesko::Quote(s);
      }
      return;
    }
    case ObjKind::kName:
      out += '/';
      out += o.asName()->s;
      return;
    case ObjKind::kDict: {
      out += "<<";
      bool first = true;
      // The map iterates in key order, not file order: B 1 then A 2 prints as <</A 2 /B 1>>.
      for (const auto& [k, v] : *o.asDict()) {
        if (!first) out += ' ';
        first = false;
        out += '/';
        out += k;
        out += ' ';
        format(out, v);
      }
      out += ">>";
      return;
    }
    case ObjKind::kArray: {
      out += '[';
      bool first = true;
      for (const Object& v : *o.asArray()) {
        if (!first) out += ' ';
        first = false;
        format(out, v);
      }
      out += ']';
      return;
    }
    case ObjKind::kStream: {
      const stream* s = o.asStream();
      // Wrapping a copy of the header reuses the dict case; only the offset follows, not the data,
      // as in <</Length 5>>@120.
      format(out, Object(s->hdr));
      fmt::format_to(std::back_inserter(out), "@{}", s->offset);
      return;
    }
    case ObjKind::kObjptr:
      fmt::format_to(std::back_inserter(out), "{} {} R", o.asPtr()->id, o.asPtr()->gen);
      return;
    case ObjKind::kObjdef: {
      const objdef* d = o.asDef();
      // Doubled braces print as single ones, so object 7 0 holding 12 gives {7 0 obj}12.
      fmt::format_to(std::back_inserter(out), "{{{} {} obj}}", d->ptr.id, d->ptr.gen);
      format(out, d->obj);
      return;
    }
    case ObjKind::kKeyword:
      out += o.asKeyword()->s;
      return;
    case ObjKind::kEndOfData:
      out += "EOF";
      return;
  }
}

}  // namespace

std::string objfmt(const Object& o) {
  std::string out;
  format(out, o);
  return out;
}

std::string_view kindName(const Object& o) {
  switch (o.kind()) {
    case ObjKind::kNull: return "null";
    case ObjKind::kBool: return "bool";
    case ObjKind::kInteger: return "integer";
    case ObjKind::kReal: return "real";
    case ObjKind::kString: return "string";
    case ObjKind::kName: return "name";
    case ObjKind::kDict: return "dict";
    case ObjKind::kArray: return "array";
    case ObjKind::kStream: return "stream";
    case ObjKind::kObjptr: return "objptr";
    case ObjKind::kObjdef: return "objdef";
    case ObjKind::kKeyword: return "keyword";
    case ObjKind::kEndOfData: return "end of data";
  }
  return "unknown";
}

std::string ptrBraces(objptr p) { return fmt::format("{{{} {}}}", p.id, p.gen); }

}  // namespace pdf
