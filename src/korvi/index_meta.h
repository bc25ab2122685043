// The metadata file of an index on disk, "index_meta.json": the index type
// that opens the directory, the key/value store name and the options the
// index was created with. Its bytes may pass through the file hooks of
// korvi/util/file_hooks.h; a hook's writer identity then follows the body as
// a trailer (the id's bytes, then its length as 4 bytes big-endian).
//
// Every write goes through a temporary file that is synced and renamed into
// place, so the file is always whole: either the old or the new content.
#ifndef KORVI_INDEX_META_H_
#define KORVI_INDEX_META_H_

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "korvi/util/file_hooks.h"
#include "korvi_index_api/index.h"

namespace korvi {

inline constexpr std::string_view kIndexMetaFilename = "index_meta.json";
inline constexpr std::string_view kIndexMetaTempSuffix = "_temp";
// The index type assumed for a metadata file that names none.
inline constexpr std::string_view kLegacyIndexType = "umbra_nix";

// The metadata file's path and its temporary file's path for an index path.
std::string IndexMetaPath(std::string_view index_path);
std::string IndexMetaTempPath(std::string_view index_path);

class IndexMeta {
 public:
  // A record for a new index. `config` is shared with the index's back end
  // (keys added later are seen by both); null stands for no options.
  // Makes the file writer and the matching reader through the hooks.
  static vesko::Result<std::unique_ptr<IndexMeta>> New(std::string_view index_type, std::string_view storage,
                                                       std::shared_ptr<nlohmann::json> config,
                                                       std::string_view index_path);
  // Reads the record of an index on disk. A leftover temporary file left by
  // an interrupted rewrite replaces the file when it decodes; otherwise it is
  // removed and the file is kept.
  static vesko::Result<std::unique_ptr<IndexMeta>> Open(std::string_view index_path);

  ~IndexMeta();

  // Writes the file of a new index: creates the directory (0700, parents
  // too), then the file (0600) at once and whole. An existing file gives
  // ErrIndexPathExists and stays untouched.
  vesko::Status Save(std::string_view index_path);
  // Rewrites the file with a fresh writer identity, through the temporary
  // file (removed again on any failure).
  vesko::Status UpdateWriter(std::string_view index_path);
  // Copies the file's bytes unchanged into `dir` as "index_meta.json".
  vesko::Status CopyTo(std::string_view index_path, Directory& dir) const;

  // The compact JSON text: {"storage":..,"index_type":..,"config":{..}},
  // "config" left out when empty.
  vesko::Result<std::string> ToJSON() const;

  const std::string& Storage() const { return storage_; }
  const std::string& IndexType() const { return index_type_; }
  void SetIndexType(std::string t) { index_type_ = std::move(t); }
  // Never null after New or Open.
  const std::shared_ptr<nlohmann::json>& Config() const { return config_; }
  // The writer identity of the file now on disk.
  const std::string& ReaderID() const;
  bool HasWriter() const { return writer_ != nullptr; }

 private:
  IndexMeta() = default;
  // The bytes of the file for `json` written with `writer`.
  static std::string Encode(const util::FileWriter& writer, std::string_view json);

  std::string storage_;
  std::string index_type_;
  std::shared_ptr<nlohmann::json> config_;
  std::unique_ptr<util::FileWriter> writer_;
  std::unique_ptr<util::FileReader> reader_;
};

}  // namespace korvi

#endif  // KORVI_INDEX_META_H_
