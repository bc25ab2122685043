/*
 * Carries a FieldError through the general Error chain and recovers it later. AsError nests text,
 * code and path as causes ending in a sentinel, and ValidationError puts its own text in front.
 * FindFieldError walks the chain until that exact layout follows a link, so both sides must keep
 * the same order of links.
 */
#include "config/field_error.h"

#include "config/json_text.h"

namespace vesko::config {
namespace {

// Marks the end of an encoded FieldError: text "path: message" -> code ->
// path -> marker.
const Error& Marker() {
  static const Error m = Error::Sentinel("field error");
  return m;
}

}  // namespace

Error FieldError::AsError() const {
  return Error::WithCause(Text(), Error::WithCause(code, Error::WithCause(path, Marker())));
}

Error ValidationError(const FieldError& field, std::string detail) {
  return Error::WithCause(std::move(detail), field.AsError());
}

std::optional<FieldError> FindFieldError(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const Error* code = e->cause();
    const Error* path = code ? code->cause() : nullptr;
    const Error* marker = path ? path->cause() : nullptr;
    if (marker == nullptr || marker->cause() != nullptr || !marker->Is(Marker())) continue;
    const std::string& text = e->text();
    const std::string& p = path->text();
    // The message starts after the path and ": ". With path "app.title" (9 characters) it starts
    // at offset 11; with an empty path, at 2.
    if (text.size() < p.size() + 2 || text.compare(0, p.size(), p) != 0) continue;
    return FieldError{p, code->text(), text.substr(p.size() + 2)};
  }
  return std::nullopt;
}

std::string ToJSON(const FieldError& e) {
  std::string out = "{\"path\":";
  AppendJSONString(out, e.path);
  out += ",\"code\":";
  AppendJSONString(out, e.code);
  out += ",\"message\":";
  AppendJSONString(out, e.message);
  out += "}";
  return out;
}

}  // namespace vesko::config
