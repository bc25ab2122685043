/*
 * Turns one fragment and its term locations into marked HTML in a single left-to-right pass.
 * Format keeps curr as the end of the source text already written; text between and inside the
 * marks goes through AppendEscaped, while the marks themselves go out raw. The registered factory
 * builds the formatter from a JSON config.
 */
#include "korvi/search/highlight/format/html/html.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "korvi/registry/registry.h"

namespace korvi::search::highlight::format::html {

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string_view ref;
    switch (text[i]) {
      case '&':
        ref = "&amp;";
        break;
      case '\'':
        ref = "&#39;";
        break;
      case '<':
        ref = "&lt;";
        break;
      case '>':
        ref = "&gt;";
        break;
      case '"':
        ref = "&#34;";
        break;
      default:
        continue;
    }
    // Flushes the plain run before the special character in one append: for "a<b" this adds "a",
    // then the reference, and from becomes 2 so that the tail adds "b".
    out.append(text.substr(from, i - from));
    out.append(ref);
    from = i + 1;
  }
  out.append(text.substr(from));
}

std::string FragmentFormatter::Format(const highlight::Fragment& fragment, const TermLocations& locations) const {
  std::string out;
  const std::string_view orig = fragment.Orig;
  if (!ValidLocation(fragment.Start, fragment.End, orig.size())) return out;
  std::size_t curr = fragment.Start;
  for (const TermLocation& loc : locations) {
    if (loc.Removed) continue;
    if (!SameArrayPositions(loc.ArrayPositions, fragment.ArrayPositions)) continue;
    // After a mark over 10 to 15, a location at 12 would make loc.Start - curr wrap around, so it
    // is skipped.
    if (loc.Start < curr) continue;
    if (loc.End > fragment.End) break;
    // With start 4 and end 2 the unsigned length would wrap, and curr would move back to 2 and
    // repeat text.
    if (loc.Start > loc.End) continue;  // a bad location from the index
    AppendEscaped(out, orig.substr(curr, loc.Start - curr));
    out.append(before_);
    AppendEscaped(out, orig.substr(loc.Start, loc.End - loc.Start));
    out.append(after_);
    curr = loc.End;
  }
  AppendEscaped(out, orig.substr(curr, fragment.End - curr));
  return out;
}

std::shared_ptr<FragmentFormatter> NewFragmentFormatter(std::string before, std::string after) {
  return std::make_shared<FragmentFormatter>(std::move(before), std::move(after));
}

vesko::Status RegisterHTMLFragmentFormatter() {
  return registry::RegisterOnce([] { return registry::RegisterFragmentFormatter(
        kName, [](const registry::Config& config, registry::Cache&)
                   -> vesko::Result<std::shared_ptr<const highlight::FragmentFormatter>> {
          std::string before(kDefaultBefore), after(kDefaultAfter);
          if (config.is_object()) {
            // A value of another type is ignored and the default mark stays.
            if (auto it = config.find("before"); it != config.end() && it->is_string()) before = it->get<std::string>();
            if (auto it = config.find("after"); it != config.end() && it->is_string()) after = it->get<std::string>();
          }
          return std::shared_ptr<const highlight::FragmentFormatter>(
              NewFragmentFormatter(std::move(before), std::move(after)));
        }); });
}

}  // namespace korvi::search::highlight::format::html
