// Helpers shared by the files of this package; not part of its interface.
#ifndef VESKO_SERVER_EXTRACTOR_INTERNAL_H_
#define VESKO_SERVER_EXTRACTOR_INTERNAL_H_

#include <string>
#include <string_view>

#include "config/setting.h"
#include "config/value.h"

namespace vesko::server::extractor::internal {

// The dynamic configuration value of a normalised setting value.
config::Value ToValue(const config::SettingValue& v);
// ASCII lower case.
std::string LowerASCII(std::string_view s);

}  // namespace vesko::server::extractor::internal

#endif  // VESKO_SERVER_EXTRACTOR_INTERNAL_H_
