// Recognising raster images by their first bytes, as browsers sniff them.
#ifndef VESKO_PLATFORM_MIME_SNIFF_H_
#define VESKO_PLATFORM_MIME_SNIFF_H_

#include <string_view>

namespace vesko::platform::mime {

// The media type of the first image row of the content-sniffing table that
// `bytes` match ("image/png", "image/x-icon", ...), or empty for none.
std::string_view SniffImageType(std::string_view bytes);

}  // namespace vesko::platform::mime

#endif  // VESKO_PLATFORM_MIME_SNIFF_H_
