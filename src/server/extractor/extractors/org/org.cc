/*
 * Claims Org documents by their URL alone and previews the HTML stored with them, while extraction
 * stays with the inline fallback in the class.
 */
#include "server/extractor/extractors/org/org.h"

#include <string_view>

#include "base/ascii.h"
#include "platform/sanitizer/sanitizer.h"

namespace vesko::server::extractor::org {

namespace {

// The size test has to run first: without it the subtraction would wrap for a string shorter than
// the suffix.
bool EndsWithFold(std::string_view s, std::string_view lower_suffix) {
  return s.size() >= lower_suffix.size() && EqualFoldASCII(s.substr(s.size() - lower_suffix.size()), lower_suffix);
}

}  // namespace

std::string OrgModeExtractor::Description() const {
  return "Renders locally indexed Org files (.org) as HTML for preview.";
}

bool OrgModeExtractor::Match(const document::Document& doc) const {
  const std::string_view url = doc.URL;
  if (url.size() < 7 || !url.starts_with("file://")) return false;
  return EndsWithFold(url, ".org");
}

sdk::PreviewResult OrgModeExtractor::Preview(const document::Document& doc) const {
  if (doc.HTML.empty()) return sdk::PreviewFallback();
  return sdk::Previewed(platform::sanitizer::SanitizeHTML(doc.HTML), "");
}

}  // namespace vesko::server::extractor::org
