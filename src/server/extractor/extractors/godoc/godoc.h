// Preview of Go package documentation pages: the documentation container
// of the captured page, cut out of the token stream with its markup, links
// made absolute, sanitised.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_GODOC_GODOC_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_GODOC_GODOC_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "server/extractor/sdk/sdk.h"

namespace boost::urls {
class url_view;
}
namespace vesko::platform::html {
class Tokenizer;
}

namespace vesko::server::extractor::godoc {

// The documentation site's host.
inline constexpr std::string_view kHost = "pkg.go.dev";

class GoDocExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Preview = true}; }
  std::string Description() const override;
  sdk::ExtractResult Extract(document::Document&) const override { return sdk::ExtractFallback(); }
  // "https://pkg.go.dev/" followed by at least one character.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "GoDoc"; }
  // The documentation container sanitised; a page without one, or whose
  // container holds nothing, passes on to the next previewer.
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The content of the first div whose class holds "Documentation-content":
// with `keep_markup`, its markup (the container's own tags included, the
// closing one only when it was reached; tags rewritten by writeTag, all
// else copied as it stood); without it, the decoded text. Empty when there
// is no container.
Result<std::string> extractArticle(std::string_view html, bool keep_markup, const boost::urls::url_view& base);
// Appends one start tag to `out`: attributes in input order, "href" and
// "src" resolved against `base`, every value escaped.
void writeTag(std::string& out, std::string_view name, const platform::html::Tokenizer& tok, bool self_closing,
              const boost::urls::url_view& base);
// Whether one white-space-separated word of `value` is `name`.
bool hasClass(std::string_view value, std::string_view name);

}  // namespace vesko::server::extractor::godoc

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_GODOC_GODOC_H_
