// The inputs a record was composed from, kept in Config::composition and
// compared whole when the server considers a reload.
#ifndef VESKO_CONFIG_COMPOSITION_H_
#define VESKO_CONFIG_COMPOSITION_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "config/config.h"
#include "config/value.h"

namespace vesko::config {

using Digest = std::array<std::uint8_t, 32>;

struct LoadComposition {
  // The defaults record, its app.directory set to the chosen data directory.
  std::shared_ptr<const Config> defaults;
  // Every setting of the layered store before the web layer.
  Value::Map authoritative;
  // The recorded sources before the web layer.
  std::map<std::string, ValueSource> sources;
  // The selections of config.web.yml, by setting path.
  std::map<std::string, Value> managed;
  Digest main_digest{};     // SHA-256 of the configuration file
  Digest managed_digest{};  // SHA-256 of config.web.yml (zero when absent)
};

}  // namespace vesko::config

#endif  // VESKO_CONFIG_COMPOSITION_H_
