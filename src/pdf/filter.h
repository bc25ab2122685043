// Stream filters: FlateDecode (optionally with the PNG Up predictor) and
// ASCII85Decode, chained over a stream's raw data.
#ifndef VESKO_PDF_FILTER_H_
#define VESKO_PDF_FILTER_H_

#include <memory>
#include <string_view>

#include "pdf/source.h"
#include "pdf/value.h"

namespace pdf {

// Streams naming more filters than this are refused: each filter holds its
// own decoder state.
inline constexpr int kMaxFilters = 16;
// The widest PNG Up row accepted (Columns).
inline constexpr std::int64_t kMaxColumns = std::int64_t{1} << 20;

// `source` wrapped in the filter `filter`, with its decode parameters
// `params` (possibly null). Raises for unknown filters and bad parameters.
std::unique_ptr<ByteSource> applyFilter(std::unique_ptr<ByteSource> source, std::string_view filter,
                                        const Value& params);

}  // namespace pdf

#endif  // VESKO_PDF_FILTER_H_
