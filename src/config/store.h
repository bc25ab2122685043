// Internal to loading: the layered store and strict decoding.
#ifndef VESKO_CONFIG_STORE_H_
#define VESKO_CONFIG_STORE_H_

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/value.h"

namespace vesko::config {

// Settings by dotted, lower-cased key. Mappings merge entry by entry; a
// plain value set at a key hides everything below it.
class Store {
 public:
  // Merges a nested mapping over what is held.
  void MergeLayer(const Value::Map& layer);
  // Sets the value at a dotted key, above everything set before.
  void Set(std::string_view key, const Value& value);
  // The value at a dotted key, or nullptr when absent.
  const Value* Get(std::string_view key) const;
  // Every key that ends at a non-mapping value.
  std::vector<std::string> LeafKeys() const;
  const Value::Map& All() const { return root_.as_map(); }
  const Value& AllAsValue() const { return root_; }

 private:
  Value::Map& map() { return root_.as_map(); }
  Value root_{Value::Map{}};
};

std::vector<std::string_view> SplitKey(std::string_view key);

// Decodes every setting of `settings` over `out`. `unknown` receives the
// dotted keys that matched no field. On a value that does not fit, returns
// "invalid configuration value at <key>".
Status DecodeSettings(const Value& settings, Config& out, std::vector<std::string>& unknown);

// The inputs of one load: the layered store, the recorded sources, the web
// selections and the defaults record. Reload and the web-managed layer
// compose records through these same steps.
struct ConfigInputs {
  Store values;
  std::map<std::string, ValueSource> sources;
  std::map<std::string, Value> managed;
  std::shared_ptr<Config> defaults;
  std::array<std::uint8_t, 32> managed_digest{};

  // Records `source` for every setting that `value` at `key` reaches.
  void record(std::string_view key, const Value& value, const ValueSource& source);
  // Applies overrides in order ("configuration layer must be a mapping"
  // for a whole-layer override that is not a mapping).
  Status apply(const std::vector<Override>& overrides);
  // Decodes every setting over a copy of the defaults record.
  Result<Config> decode(bool strict);
};

// The file layer alone; empty bytes give an empty layer.
Result<ConfigInputs> fileInputs(std::string_view bytes, const std::string& path);
// Composes a record from the file at `path` (none when empty), the
// environment and `overrides`, without validation or initialisation.
Result<Config> loadSelected(const std::string& path, bool strict, const std::vector<Override>& overrides);

// The web-managed layer (config.web.yml): reads the file in `data_dir`,
// records its digest and lays its selections under the authoritative ones.
Status loadManaged(ConfigInputs& in, const std::string& data_dir);
// Lays `selections` over `in` as the web layer, marking each path as
// web-selected whether applied or shadowed.
Status applyManaged(ConfigInputs& in, const std::map<std::string, Value>& selections, const std::string& path);
// Empties the list and table members of a defaults copy that the web layer
// sets, so that a web selection replaces them whole.
void clearWebDefaults(Config& c, const std::map<std::string, ValueSource>& sources);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_STORE_H_
