// The snippet highlighters: one engine highlighter per snippet style, cutting
// fragments of the configured length and marking the query terms with HTML
// marks or terminal graphic-rendition sequences, or not at all (plain text).
#include <mutex>
#include <string>
#include <utility>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "korvi/config.h"
#include "korvi/registry/registry.h"
#include "korvi/search/highlight/format/html/html.h"
#include "korvi/search/highlight/fragmenter/simple/simple.h"
#include "korvi/search/highlight/highlight.h"
#include "korvi/search/highlight/highlighter/simple/simple.h"
#include "server/indexer/search.h"

namespace vesko::server::indexer {
namespace {

namespace hl = korvi::search::highlight;

// Code 0 clears every graphic attribute, so the same ending closes both styles below.
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kReverse = "\x1b[7m";            // "text": reverse video
constexpr std::string_view kBoldPink = "\x1b[1;38;5;205m";  // "tui": bold, colour 205

// Appends `text` without C0 and C1 control characters (tab and line feed
// kept), so that page text cannot drive the user's terminal.
void appendTerminalSafe(std::string& out, std::string_view text) {
  // Works on bytes. An escape sequence loses its ESC byte and the rest stays as visible text:
  // "\x1b[31m" becomes "[31m".
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20) {
      if (c == '\t' || c == '\n') out.push_back(static_cast<char>(c));
      continue;
    }
    // C1 controls are U+0080..U+009F, encoded C2 80..C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
}

// Marks terms with one terminal text style; an empty style leaves them
// unmarked, giving plain text.
class terminalFormatter final : public hl::FragmentFormatter {
 public:
  explicit terminalFormatter(std::string_view style) : style_(style) {}

  std::string Format(const hl::Fragment& fragment, const hl::TermLocations& locations) const override {
    std::string out;
    const std::string_view orig = fragment.Orig;
    // Clamping End to the text and then Start to End keeps `end - cur` from wrapping below zero
    // and keeps substr within range.
    const std::size_t end = std::min(fragment.End, orig.size());
    std::size_t cur = std::min(fragment.Start, end);
    out.reserve(end - cur + 16);
    // `cur` is the first byte not yet copied. Text before a match, the match and the tail each go
    // through the control filter, while the style sequences are appended directly, since the
    // filter would strip their ESC byte.
    for (const auto& loc : locations) {
      if (style_.empty()) break;
      if (loc.Removed || loc.Term.empty()) continue;
      // In a field with several values, offsets count within one value, so a match from another
      // array element would mark the wrong bytes here.
      if (!hl::SameArrayPositions(loc.ArrayPositions, fragment.ArrayPositions)) continue;
      // Skips matches that begin before `cur` or run past the fragment. With matches at 0-4 and
      // 2-6, the second is skipped and bytes 4-6 come out unmarked. Locations therefore need to
      // arrive in ascending order to be marked.
      if (loc.Start < cur || loc.End > end || loc.Start > loc.End) continue;
      appendTerminalSafe(out, orig.substr(cur, loc.Start - cur));
      out.append(style_);
      appendTerminalSafe(out, orig.substr(loc.Start, loc.End - loc.Start));
      out.append(kReset);
      cur = loc.End;
    }
    appendTerminalSafe(out, orig.substr(cur, end - cur));
    return out;
  }

 private:
  // Only a view is held, so the characters must outlive the formatter; the style constants have
  // static storage.
  std::string_view style_;
};

// Builds a highlighter from the "size" and "style" entries that snippetStyles puts into the
// definition.
Result<std::shared_ptr<const hl::Highlighter>> newSnippetHighlighter(const korvi::registry::Config& config,
                                                                     korvi::registry::Cache&) {
  // The upper limit matters because the size is narrowed to int for the fragmenter below.
  const auto size = config.find("size");
  if (size == config.end() || !size->is_number_integer() || size->get<std::int64_t>() <= 0 ||
      size->get<std::int64_t>() > INT32_MAX) {
    return Fail("snippet highlighter requires a positive size");
  }
  std::shared_ptr<const hl::FragmentFormatter> formatter;
  const auto style = config.find("style");
  // A missing or non-string style becomes the empty name, which matches no branch and ends in the
  // error. The message shows what was given: "<nil>" for a missing style, the JSON text for a
  // number.
  const std::string name = style != config.end() && style->is_string() ? style->get<std::string>() : "";
  if (name == "HTML") {
    formatter = hl::format::html::NewFragmentFormatter("<mark>", "</mark>");
  } else if (name == "text") {
    formatter = std::make_shared<terminalFormatter>(kReverse);
  } else if (name == "tui") {
    formatter = std::make_shared<terminalFormatter>(kBoldPink);
  } else if (name == "plain") {
    formatter = std::make_shared<terminalFormatter>(std::string_view());
  } else {
    return Fail(fmt::format("unknown snippet highlight style {}",
                            style == config.end() ? std::string("<nil>")
                            : style->is_string()  ? style->get<std::string>()
                                                  : style->dump()));
  }
  return std::shared_ptr<const hl::Highlighter>(hl::highlighter::simple::NewHighlighter(
      hl::fragmenter::simple::NewFragmenter(static_cast<int>(size->get<std::int64_t>())), std::move(formatter),
      std::string(hl::highlighter::simple::kDefaultSeparator)));
}

}  // namespace

Status RegisterSnippetHighlighter() {
  static std::once_flag once;
  static Status result;
  // Registration runs once per process; later callers get the stored result, including a stored
  // failure.
  std::call_once(once, [] {
    result = korvi::registry::RegisterHighlighter(kSnippetHighlighterType, newSnippetHighlighter);
  });
  return result;
}

Result<std::map<std::string, std::string, std::less<>>> snippetStyles(std::int64_t length) {
  if (length <= 0) return Fail("app.snippet_length must be a positive integer");
  auto& cache = *korvi::Config().Cache;
  std::map<std::string, std::string, std::less<>> styles;
  for (std::string_view style : {"HTML", "text", "tui", "plain"}) {
    // The length is part of the name, so indexers with different snippet lengths can share the
    // process-wide cache. A length of 200 gives four names, one for each style, ending in
    // "_HTML_200", "_text_200" and so on.
    std::string name = fmt::format("{}_{}_{}", kSnippetHighlighterType, style, length);
    korvi::registry::Config config = {{"type", kSnippetHighlighterType}, {"style", style}, {"size", length}};
    // A refused definition is accepted if the name already resolves, because the same name implies
    // the same style and length. Otherwise the original error is returned.
    if (auto defined = cache.DefineHighlighter(name, config); !defined) {
      // Defined earlier in this process (another indexer, same length).
      if (!cache.HighlighterNamed(name)) return Fail(defined.error());
    }
    styles.emplace(std::string(style), std::move(name));
  }
  return styles;
}

}  // namespace vesko::server::indexer
