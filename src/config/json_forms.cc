/*
 * Writes a ValueSource or a Directory as a JSON object. Each ToJSON makes one ObjectWriter, whose
 * calls fix the order of the keys, and closes it with Done. Strings and keys go through
 * AppendJSONString, so they share its escaping.
 */
#include "config/config.h"
#include "config/json_text.h"

namespace vesko::config {
namespace {

class ObjectWriter {
 public:
  ObjectWriter() { out_ = "{"; }
  void Str(std::string_view key, std::string_view value, bool omit_empty = false) {
    if (omit_empty && value.empty()) return;
    Key(key);
    AppendJSONString(out_, value);
  }
  void Bool(std::string_view key, bool value) {
    Key(key);
    out_ += value ? "true" : "false";
  }
  void List(std::string_view key, const std::vector<std::string>& list, bool omit_empty) {
    if (omit_empty && list.empty()) return;
    Key(key);
    out_ += '[';
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (i) out_ += ',';
      AppendJSONString(out_, list[i]);
    }
    out_ += ']';
  }
  std::string Done() { return out_ + "}"; }

 private:
  void Key(std::string_view key) {
    // A size of 1 means that only the opening brace is there, so the first key gets no comma, even
    // when omitted members came before it.
    if (out_.size() > 1) out_ += ',';
    AppendJSONString(out_, key);
    out_ += ':';
  }
  std::string out_;
};

}  // namespace

std::string ToJSON(const ValueSource& s) {
  ObjectWriter w;
  w.Str("kind", s.kind);
  w.Str("name", s.name, true);
  w.Bool("locked", s.locked);
  w.Str("reason", s.reason, true);
  w.Str("derived_from", s.derived_from, true);
  w.Bool("web_selected", s.web_selected);
  return w.Done();
}

std::string ToJSON(const Directory& d) {
  ObjectWriter w;
  w.Str("path", d.path);
  // An empty label is still written, while an empty list below is left out, so a reader must take
  // a missing list as empty.
  w.Str("label", d.label);
  w.List("filetypes", d.filetypes, true);
  w.List("patterns", d.patterns, true);
  w.List("excludes", d.excludes, true);
  w.Bool("include_hidden", d.include_hidden);
  w.Bool("delete_on_remove", d.delete_on_remove);
  w.Str("user", d.user);
  return w.Done();
}

}  // namespace vesko::config
