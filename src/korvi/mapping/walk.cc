// The mapping walk: turns one value into the fields of an engine document.
#include <fmt/format.h>

#include "korvi/analysis/datetime/datetime.h"
#include "korvi/document/geo.h"
#include "korvi/geo/extract.h"
#include "korvi/geo/shape.h"
#include "korvi/mapping/mapping.h"
#include "korvi/mapping/value.h"

namespace korvi::mapping {
namespace {

using Kind = Value::Kind;
using analysis::datetime::Instant;

// Joins {"a", "b"} to "a.b" and an empty path to "". Dots inside an element are not escaped, so a
// single key "a.b" gives the same text as b nested in a.
std::string JoinPath(const std::vector<std::string>& path) {
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (i) out.push_back('.');
    out += path[i];
  }
  return out;
}

// Callers pass Int, Uint or Float only; another kind would read the default 0. Integers beyond
// 2^53 may be rounded, since a double cannot hold them all.
double AsFloat(const Value& v) {
  switch (v.kind()) {
    case Kind::Int: return static_cast<double>(v.int_value());
    case Kind::Uint: return static_cast<double>(v.uint_value());
    default: return v.float_value();
  }
}

// The value found at a dotted path: map entries by key, records by declared
// member name, references followed.
const Value* LookupPropertyPath(const Value& value, std::string_view path) {
  const Value* current = &value;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = path.find('.', start);
    // For "a.b" the first pass takes "a" and moves start to 2; the second finds no dot, and a
    // count of npos makes substr take the rest, "b".
    const std::string_view element = path.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // References are followed before a step down, not after the last one, so the result may itself
    // be a reference.
    while (current->kind() == Kind::Reference) {
      if (current->items().empty() || !current->target_visible()) return nullptr;
      current = &current->items()[0];
    }
    const Value* next = nullptr;
    if (current->kind() == Kind::Map && current->text_keys()) {
      for (std::size_t i = 0; i < current->keys().size(); ++i) {
        // There is no break here, so with repeated keys the last entry wins; for record members
        // below, the first visible match wins.
        if (current->keys()[i] == element) next = &current->items()[i];
      }
    } else if (current->kind() == Kind::Record) {
      for (std::size_t i = 0; i < current->members().size(); ++i) {
        const MemberInfo& m = current->members()[i];
        if (m.visible && m.name == element) {
          next = &current->items()[i];
          break;
        }
      }
    }
    if (!next) return nullptr;
    current = next;
    if (dot == std::string_view::npos) return current;
    start = dot + 1;
  }
}

// Walks one value into one document. WalkDocument takes containers apart and ProcessProperty
// decides what the value at the current path becomes; the two call each other down the tree. Both
// share the caller's path and array positions, so each push must be matched by a pop before the
// next sibling is visited. The names collected in excluded_ are for the composite field that
// MapDocument adds after the walk.
class Walker {
 public:
  Walker(document::Document& doc, const IndexMappingImpl& im, const DocumentMapping& dm, int depth = 0)
      : doc_(doc), im_(im), dm_(dm), excluded_{"_id"}, depth_(depth) {}

  const std::vector<std::string>& excluded() const { return excluded_; }

  void WalkDocument(const Value& v, std::vector<std::string>& path, std::vector<std::uint64_t>& ap) {
    // At the limit the subtree is left out silently and the walk goes on with its siblings. Only
    // this method counts levels, so a reference on the way down uses one up as well.
    if (depth_ >= kMaxMappingDepth) return;
    ++depth_;
    // The switch below returns from many places; the destructor restores the count on every one of
    // them, so siblings start from the same depth.
    struct Leave {
      int& depth;
      ~Leave() { --depth; }
    } leave{depth_};
    switch (v.kind()) {
      case Kind::Null:
        return;
      case Kind::Map:
        if (!v.text_keys()) return;
        for (std::size_t i = 0; i < v.items().size(); ++i) {
          path.push_back(v.keys()[i]);
          ProcessProperty(v.items()[i], path, ap);
          path.pop_back();
        }
        return;
      case Kind::Record: {
        const std::string tag_key = dm_.StructTagKey.empty() ? "json" : dm_.StructTagKey;
        for (std::size_t i = 0; i < v.members().size(); ++i) {
          const MemberInfo& m = v.members()[i];
          const Value& item = v.items()[i];
          // An embedded record starts with no name, which places its members directly at the
          // parent's path unless a tag names it.
          std::string name = m.embedded && item.kind() == Kind::Record ? std::string() : m.name;
          const std::string tag = TagLookup(m.tag, tag_key);
          const std::string cut = tag.substr(0, tag.find(','));
          if (cut == "-") continue;
          // The part before the first comma is the name: "score,omitempty" gives "score". With
          // ",omitempty" that part is empty, so an ordinary member keeps its declared name while
          // an embedded one gets none.
          if (!tag.empty() && (!cut.empty() || m.embedded)) name = cut;
          if (!m.visible) continue;
          // An empty name must not be pushed, or the joined path would gain a stray dot. The pop
          // has to test the same flag because name has been moved from by then.
          const bool pushed = !name.empty();
          if (pushed) path.push_back(std::move(name));
          ProcessProperty(item, path, ap);
          if (pushed) path.pop_back();
        }
        return;
      }
      case Kind::List:
      case Kind::Array:
      case Kind::IP: {
        // The mapping is looked up once for the whole list, because elements add an array position
        // and no path element.
        auto [exact, closest] = dm_.DocumentMappingForPath(JoinPath(path));
        const bool nested = exact && exact->Nested;
        const std::size_t n = v.kind() == Kind::IP ? v.text().size() : v.items().size();
        for (std::size_t i = 0; i < n; ++i) {
          // An address is walked as its 4 or 16 bytes, each wrapped as a Uint. Under a field
          // mapping of type IP these are then ignored, since ProcessFloat accepts only "number".
          Value byte = v.kind() == Kind::IP ? Value::Uint(static_cast<unsigned char>(v.text()[i])) : Value::Null();
          const Value& item = v.kind() == Kind::IP ? byte : v.items()[i];
          ap.push_back(i);
          // Only object-like elements become child documents; scalars in a nested list stay fields
          // of the current document. For document "p", path "items" and i = 1 the child's ID is
          // "p_$items_$1".
          if (nested && IsObjectLike(item)) {
            auto child = std::make_unique<document::Document>(
                fmt::format("{}_${}_${}", doc_.ID(), JoinPath(path), i));
            // The child's walker starts at the current depth, so nesting documents does not reset
            // the limit. It also shares path and ap, which gives child fields their full path and
            // outer positions.
            Walker sub(*child, im_, dm_, depth_);
            sub.ProcessProperty(item, path, ap);
            doc_.AddNestedDocument(std::move(child));
          } else {
            ProcessProperty(item, path, ap);
          }
          ap.pop_back();
        }
        return;
      }
      case Kind::Reference:
        if (!v.items().empty() && v.target_visible()) ProcessProperty(v.items()[0], path, ap);
        return;
      // ProcessProperty finishes these kinds itself and never hands them back, so they arrive here
      // only when the document as a whole is a scalar. The path is then empty.
      case Kind::Text:
      case Kind::Bool:
      case Kind::Int:
      case Kind::Uint:
      case Kind::Float:
        ProcessProperty(v, path, ap);
        return;
      default:
        return;
    }
  }

  void ProcessProperty(const Value& v, std::vector<std::string>& path, std::vector<std::uint64_t>& ap) {
    const std::string path_text = JoinPath(path);
    auto [exact, closest] = dm_.DocumentMappingForPath(path_text);
    // Disabling a mapping cuts off everything below it too, since the value is not walked any
    // further.
    if (exact && !exact->Enabled) return;
    if (v.kind() == Kind::Null) return;
    // Fields are made up for unmapped values only, and only where the closest mapping allows it.
    // An exact mapping, even one without field mappings, turns this off for its own path.
    const bool dynamic = !exact && closest && closest->Dynamic;
    switch (v.kind()) {
      case Kind::Text:
        if (exact) {
          // Each field mapping is applied in turn, so one text can produce several fields.
          for (const FieldMapping& fm : exact->Fields) {
            if (ProcessGeo(fm, v, path_text, path, ap)) continue;
            if (fm.Type == "vector_base64") continue;
            ProcessString(fm, v.text(), path_text, path, ap);
          }
        } else if (dynamic) {
          // Unmapped text is first tried as a date and becomes a text field only if that fails:
          // "2024-03-05T14:07:09Z" makes a datetime field, "hello" a text field. Without the
          // default parser no field is made at all.
          auto parser = im_.DateTimeParserNamed(im_.DefaultDateTimeParser);
          if (!parser) return;
          if (auto parsed = parser->ParseDateTime(v.text())) {
            ProcessTime(Dynamic("datetime"), Instant::FromTimePoint(parsed->time), parsed->layout, path_text, path,
                        ap);
          } else {
            ProcessString(Dynamic("text"), v.text(), path_text, path, ap);
          }
        }
        return;
      case Kind::Int:
      case Kind::Uint:
      case Kind::Float:
        if (exact) {
          for (const FieldMapping& fm : exact->Fields) ProcessFloat(fm, AsFloat(v), path_text, path, ap);
        } else if (dynamic) {
          ProcessFloat(Dynamic("number"), AsFloat(v), path_text, path, ap);
        }
        return;
      case Kind::Bool:
        if (exact) {
          for (const FieldMapping& fm : exact->Fields) ProcessBoolean(fm, v.boolean(), path_text, path, ap);
        } else if (dynamic) {
          ProcessBoolean(Dynamic("boolean"), v.boolean(), path_text, path, ap);
        }
        return;
      case Kind::Time: {
        // A time value has no source text whose layout could be kept, so RFC 3339 is stored with
        // it.
        const std::string layout(analysis::datetime::kLayoutRFC3339);
        if (exact) {
          for (const FieldMapping& fm : exact->Fields) ProcessTime(fm, v.time(), layout, path_text, path, ap);
        } else if (dynamic) {
          ProcessTime(Dynamic("datetime"), v.time(), layout, path_text, path, ap);
        }
        return;
      }
      case Kind::Record:
        // Rendered text feeds the text mappings only, and the geo mappings are tried just for
        // records without a renderer. Either way the members are walked afterwards.
        if (v.render() && exact) {
          if (auto text = v.render()()) {
            for (const FieldMapping& fm : exact->Fields) {
              if (fm.Type == "text") ProcessString(fm, *text, path_text, path, ap);
            }
          }
        } else if (exact) {
          for (const FieldMapping& fm : exact->Fields) ProcessGeo(fm, v, path_text, path, ap);
        }
        WalkDocument(v, path, ap);
        return;
      case Kind::Map:
      case Kind::List:
      case Kind::IP: {
        if (exact && !exact->Fields.empty()) {
          bool all_vector = true;
          for (const FieldMapping& fm : exact->Fields) {
            if (fm.Type != "vector") all_vector = false;
            if (fm.Type == "IP" && v.kind() == Kind::IP) ProcessIP(fm, v.text(), path_text, path, ap);
            ProcessGeo(fm, v, path_text, path, ap);
          }
          // A path mapped purely as vectors stops here, so its numbers are not visited one by one.
          // One field mapping of another type is enough to let the walk continue.
          if (all_vector) return;
        }
        WalkDocument(v, path, ap);
        return;
      }
      case Kind::Reference: {
        if (v.items().empty()) return;
        if (v.render() && exact) {
          auto text = v.render()();
          bool all_text = true;
          for (const FieldMapping& fm : exact->Fields) all_text = all_text && fm.Type == "text";
          // Rendered text replaces the target only when each field mapping is of type text and
          // rendering succeeded; otherwise the reference is followed as usual.
          if (all_text && text) {
            for (const FieldMapping& fm : exact->Fields) ProcessString(fm, *text, path_text, path, ap);
            return;
          }
        }
        WalkDocument(v, path, ap);
        return;
      }
      // Arrays come through here, so unlike lists they are walked without the geo and vector
      // handling above.
      default:
        WalkDocument(v, path, ap);
        return;
    }
  }

 private:
  // Looks through references, so a list of references to records is split into child documents
  // like a list of records. A null reference does not count as an object.
  static bool IsObjectLike(const Value& v) {
    const Value* t = &v;
    while (t->kind() == Kind::Reference && !t->items().empty()) t = &t->items()[0];
    return t->kind() == Kind::Record || t->kind() == Kind::Map;
  }

  // Makes the field mapping for an unmapped value. Name and Analyzer stay empty, so the field is
  // named by its path and falls back to the default analyzers.
  FieldMapping Dynamic(std::string type) const {
    FieldMapping fm;
    fm.Type = std::move(type);
    fm.IncludeTermVectors = fm.Type == "text";
    fm.IncludeInAll = true;
    fm.Store = im_.StoreDynamic;
    fm.Index = im_.IndexDynamic;
    fm.DocValues = im_.DocValuesDynamic;
    return fm;
  }

  // A mapping's own name replaces just the last path element: path {"a", "b"} with Name "renamed"
  // gives "a.renamed". Without one the path itself is the name.
  static std::string FieldName(const std::string& path_text, const std::vector<std::string>& path,
                               const FieldMapping& fm) {
    if (fm.Name.empty()) return path_text;
    std::string out;
    for (std::size_t i = 0; i + 1 < path.size(); ++i) {
      out += path[i];
      out.push_back('.');
    }
    return out + fm.Name;
  }

  // Takes the final field name, since that is what the composite field is given to leave out.
  // Callers therefore run it before they move the name into the field.
  void Exclude(const FieldMapping& fm, const std::string& name) {
    if (!fm.IncludeInAll) excluded_.push_back(name);
  }

  void ProcessString(const FieldMapping& fm, const std::string& text, const std::string& path_text,
                     const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    std::string name = FieldName(path_text, path, fm);
    const FieldIndexingOptions options = fm.Options();
    // Types other than these three make nothing from text; a "number" mapping does not parse it.
    if (fm.Type == "text") {
      auto analyzer = im_.AnalyzerNamed(AnalyzerForField(fm, path_text));
      Exclude(fm, name);
      doc_.AddField(std::make_unique<document::TextField>(std::move(name), ap, text, options, std::move(analyzer)));
    } else if (fm.Type == "datetime") {
      auto parser = im_.DateTimeParserNamed(fm.DateFormat.empty() ? im_.DefaultDateTimeParser : fm.DateFormat);
      if (!parser) return;
      auto parsed = parser->ParseDateTime(text);
      // Text that does not parse leaves the field out without failing the document.
      if (!parsed) return;
      ProcessTime(fm, Instant::FromTimePoint(parsed->time), parsed->layout, path_text, path, ap);
    } else if (fm.Type == "IP") {
      if (auto bytes = ParseIP(text)) ProcessIP(fm, *bytes, path_text, path, ap);
    }
  }

  void ProcessFloat(const FieldMapping& fm, double f, const std::string& path_text,
                    const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    if (fm.Type != "number") return;
    std::string name = FieldName(path_text, path, fm);
    Exclude(fm, name);
    doc_.AddField(std::make_unique<document::NumericField>(std::move(name), ap, fm.Options(), f));
  }

  void ProcessTime(const FieldMapping& fm, Instant t, const std::string& layout, const std::string& path_text,
                   const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    if (fm.Type != "datetime") return;
    std::string name = FieldName(path_text, path, fm);
    // The name is passed without a move because Exclude still needs it below. It is excluded even
    // when no field was made, which changes nothing for the composite.
    auto field = document::DateTimeField::New(name, ap, t, fm.Options(), layout);
    // An unrepresentable time is only noted on the mapping's discarding log.
    if (field) doc_.AddField(std::move(*field));
    Exclude(fm, name);
  }

  void ProcessBoolean(const FieldMapping& fm, bool b, const std::string& path_text,
                      const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    if (fm.Type != "boolean") return;
    std::string name = FieldName(path_text, path, fm);
    Exclude(fm, name);
    doc_.AddField(std::make_unique<document::BooleanField>(std::move(name), ap, b, fm.Options()));
  }

  void ProcessIP(const FieldMapping& fm, std::string_view address, const std::string& path_text,
                 const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    // Unlike its siblings this does not look at fm.Type; both callers have already checked for
    // "IP".
    std::string name = FieldName(path_text, path, fm);
    Exclude(fm, name);
    doc_.AddField(std::make_unique<document::IPField>(std::move(name), ap, address, fm.Options()));
  }

  // The geo field mappings; true when the mapping was one of them, whether
  // or not the value made a field.
  bool ProcessGeo(const FieldMapping& fm, const Value& v, const std::string& path_text,
                  const std::vector<std::string>& path, const std::vector<std::uint64_t>& ap) {
    if (fm.Type == "geopoint") {
      if (auto point = geo::ExtractGeoPoint(v)) {
        std::string name = FieldName(path_text, path, fm);
        Exclude(fm, name);
        doc_.AddField(std::make_unique<document::GeoPointField>(std::move(name), ap, fm.Options(), point->Lon,
                                                                point->Lat));
      }
      return true;
    }
    // False tells the caller to try the other field types. From here on the mapping is taken, so a
    // value that cannot be read still returns true and simply leaves no field.
    if (fm.Type != "geoshape" && fm.Type != "geoshape_v2") return false;
    const bool v2 = fm.Type == "geoshape_v2";
    const geo::ShapeField shape = geo::ParseGeoShapeField(v);
    std::unique_ptr<::korvi::Field> field;
    // The shape's type picks the extractor: a collection and a circle are read from the whole
    // value, other shapes from their coordinates.
    if (shape.type == "geometrycollection") {
      auto records = geo::ExtractGeometryCollection(v);
      if (!records) return true;
      std::string name = FieldName(path_text, path, fm);
      // The v2 field takes no array positions, so two shapes in one list are not told apart by
      // position as the older field's are.
      if (v2) field = document::GeoShapeV2Field::NewCollection(std::move(name), *records, fm.Options());
      else field = document::GeoShapeField::NewCollection(std::move(name), ap, *records, fm.Options());
    } else {
      auto record = shape.type == "circle" ? geo::ExtractCircle(v)
                                           : geo::ExtractGeoShapeCoordinates(shape.coordinates, shape.type);
      if (!record) return true;
      std::string name = FieldName(path_text, path, fm);
      if (v2) field = document::GeoShapeV2Field::New(std::move(name), *record, fm.Options());
      else field = document::GeoShapeField::New(std::move(name), ap, *record, fm.Options());
    }
    if (!field) return true;
    // The name was moved into the field, so it is read back from there.
    Exclude(fm, std::string(field->Name()));
    doc_.AddField(std::move(field));
    return true;
  }

  // The most specific setting wins: the field's own analyzer, then the default for its path, then
  // the index default.
  std::string AnalyzerForField(const FieldMapping& fm, const std::string& path_text) const {
    if (!fm.Analyzer.empty()) return fm.Analyzer;
    if (std::string a = dm_.DefaultAnalyzerForPath(path_text); !a.empty()) return a;
    return im_.DefaultAnalyzer;
  }

  static std::optional<std::string> ParseIP(const std::string& text);

  document::Document& doc_;
  const IndexMappingImpl& im_;
  const DocumentMapping& dm_;
  std::vector<std::string> excluded_;
  int depth_;  // WalkDocument calls in progress, counted across child documents
};

}  // namespace
}  // namespace korvi::mapping

#include <arpa/inet.h>

namespace korvi::mapping {
namespace {

std::optional<std::string> Walker::ParseIP(const std::string& text) {
  unsigned char buf[16];
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, text.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return std::nullopt;
}

// A type set on the value itself wins over one found in its data. The type field counts only if it
// holds text; a number or a reference there falls through to the default.
std::string DetermineType(const IndexMappingImpl& im, const Value& v) {
  if (v.korvi_type()) return *v.korvi_type();
  if (v.type()) return *v.type();
  if (const Value* t = LookupPropertyPath(v, im.TypeField); t && t->kind() == Kind::Text) return t->text();
  return im.DefaultType;
}

}  // namespace

vesko::Status IndexMappingImpl::MapDocument(document::Document& doc, const Value& value) const {
  const std::string type = DetermineType(*this, value);
  auto it = TypeMapping.find(type);
  const DocumentMapping& dm = it != TypeMapping.end() ? it->second : DefaultMapping;
  // A disabled type is a success that leaves the document untouched, without fields and not marked
  // as indexed.
  if (!dm.Enabled) return vesko::Ok();
  Walker walker(doc, *this, dm);
  std::vector<std::string> path;
  std::vector<std::uint64_t> ap;
  walker.WalkDocument(value, path, ap);
  auto [all, closest] = dm.DocumentMappingForPath("_all");
  // The composite field is on unless "_all" is mapped and disabled. It has to be added after the
  // walk, which is what fills the excluded names.
  if (!all || all->Enabled) {
    doc.AddField(std::make_unique<document::CompositeField>("_all", true, std::vector<std::string>{},
                                                            walker.excluded(), 5));
  }
  doc.SetIndexed();
  return vesko::Ok();
}

// Adds one synonym field, named after its source, for each source that belongs to the collection.
// If none does, the document gets no field and the call can still succeed.
vesko::Status IndexMappingImpl::MapSynonymDocument(document::Document& doc, std::string_view collection,
                                                   const std::vector<std::string>& input,
                                                   const std::vector<std::string>& synonyms) const {
  return cache_->VisitSynonymSources(
      [&](std::string_view name, const std::shared_ptr<const analysis::SynonymSource>& source) -> vesko::Status {
        if (source->Collection() != collection) return vesko::Ok();
        const std::string analyzer_name = source->Analyzer();
        auto analyzer = AnalyzerNamed(analyzer_name);
        if (!analyzer) return vesko::Fail(fmt::format("unknown analyzer named: {}", analyzer_name));
        doc.AddField(std::make_unique<document::SynonymField>(std::string(name), std::move(analyzer), 1, input,
                                                              synonyms));
        return vesko::Ok();
      });
}

}  // namespace korvi::mapping
