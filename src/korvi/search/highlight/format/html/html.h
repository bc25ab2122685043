// The "html" fragment formatter: the fragment's text HTML-escaped, with each
// term wrapped in the before and after marks (written as they are).
#ifndef KORVI_SEARCH_HIGHLIGHT_FORMAT_HTML_HTML_H_
#define KORVI_SEARCH_HIGHLIGHT_FORMAT_HTML_HTML_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "korvi/search/highlight/highlight.h"

namespace korvi::search::highlight::format::html {

inline constexpr std::string_view kName = "html";
inline constexpr std::string_view kDefaultBefore = "<mark>";
inline constexpr std::string_view kDefaultAfter = "</mark>";

class FragmentFormatter final : public highlight::FragmentFormatter {
 public:
  FragmentFormatter(std::string before, std::string after) : before_(std::move(before)), after_(std::move(after)) {}

  // Marks, left to right, each location of the fragment's array positions
  // that starts at or after the end of the previous mark and ends within
  // the fragment; stops at the first that ends beyond it.
  std::string Format(const highlight::Fragment& fragment, const TermLocations& locations) const override;

  const std::string& Before() const { return before_; }
  const std::string& After() const { return after_; }

 private:
  std::string before_;
  std::string after_;
};

std::shared_ptr<FragmentFormatter> NewFragmentFormatter(std::string before, std::string after);

// Appends `text` with &, ', <, > and " replaced by their HTML references.
void AppendEscaped(std::string& out, std::string_view text);

// Registers the formatter "html" ("before", "after": texts, defaults
// "<mark>" and "</mark>"). Safe to call more than once.
vesko::Status RegisterHTMLFragmentFormatter();

}  // namespace korvi::search::highlight::format::html

#endif  // KORVI_SEARCH_HIGHLIGHT_FORMAT_HTML_HTML_H_
