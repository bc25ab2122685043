// Text blocks by column and row, and the document outline.
#ifndef VESKO_PDF_BLOCKS_H_
#define VESKO_PDF_BLOCKS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pdf/content.h"
#include "pdf/encoding.h"

namespace pdf {

// Records ordered top of the page first, then left to right.
using TextVertical = std::vector<Text>;
// Records ordered left to right, then top first.
using TextHorizontal = std::vector<Text>;

bool LessVertical(const Text& a, const Text& b);
bool LessHorizontal(const Text& a, const Text& b);

struct Column {
  std::int64_t Position = 0;
  TextVertical Content;
};
using Columns = std::vector<Column>;

struct Row {
  std::int64_t Position = 0;
  TextHorizontal Content;
};
using Rows = std::vector<Row>;

struct Outline {
  std::string Title;
  std::vector<Outline> Child;
};

// Called for each shown string with the current encoder, the position last
// set by Tm, and the string's bytes.
using TextBlockWalker = std::function<void(const TextEncoding& enc, double x, double y, std::string_view raw)>;

// The outline of an outline item and its descendants.
pdf::Outline buildOutline(const Value& item);

}  // namespace pdf

#endif  // VESKO_PDF_BLOCKS_H_
