// Pages and fonts: page lookup through the page tree, inherited resources,
// font dictionaries and their widths, and plain-text extraction.
#ifndef VESKO_PDF_PAGE_H_
#define VESKO_PDF_PAGE_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "pdf/blocks.h"
#include "pdf/content.h"
#include "pdf/encoding.h"
#include "pdf/value.h"

namespace pdf {

// A font dictionary and, optionally, an encoder already built for it.
struct Font {
  Value V;
  std::shared_ptr<const TextEncoding> enc;

  std::string BaseFont() const;
  std::int64_t FirstChar() const;
  std::int64_t LastChar() const;
  std::vector<double> Widths() const;
  // The width of code c's glyph in thousandths of a unit of text space.
  double Width(std::int64_t c) const;

  // `enc` when set, otherwise the encoder chosen from the dictionary.
  std::shared_ptr<const TextEncoding> Encoder() const;
  std::shared_ptr<const TextEncoding> getEncoder() const;
  std::shared_ptr<const TextEncoding> baseEncoder() const;
  std::shared_ptr<const TextEncoding> charmapEncoding() const;
};

using FontTable = std::map<std::string, Font, std::less<>>;

// One page; a page that does not exist has a null V and empty views.
struct Page {
  Value V;

  // The first non-null value of `key` on the page or an ancestor.
  Value findInherited(std::string_view key) const;
  Value Resources() const;
  std::vector<std::string> Fonts() const;
  pdf::Font Font(std::string_view name) const;

  // The page's text. `fonts` may be null: the table is then built from the
  // page's resources. Every failure raised while the page is read becomes
  // the returned error.
  vesko::Result<std::string> GetPlainText(const FontTable* fonts) const;

  // The page's characters with their positions, and its rectangles. Raises
  // failures met while the page is read.
  pdf::Content Content() const;

  // Runs the page's content and calls `walker` for its strings. Raises
  // failures met while the page is read.
  void walkTextBlocks(const TextBlockWalker& walker) const;
  // The page's strings grouped by the x (columns) or y (rows) last set by
  // Tm; failures become the returned error.
  vesko::Result<Columns> GetTextByColumn() const;
  vesko::Result<Rows> GetTextByRow() const;
};

}  // namespace pdf

#endif  // VESKO_PDF_PAGE_H_
