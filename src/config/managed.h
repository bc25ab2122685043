// The web-managed settings file, config.web.yml: what the web settings
// editor saved, read strictly as the lowest explicit configuration layer,
// and replaced through staged, durable writes.
#ifndef VESKO_CONFIG_MANAGED_H_
#define VESKO_CONFIG_MANAGED_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/composition.h"
#include "config/config.h"
#include "config/value.h"

namespace vesko::config {

inline constexpr std::string_view kManagedFileName = "config.web.yml";

// Selections by lower-case dotted setting path.
using ManagedSelections = std::map<std::string, Value>;

// The target changed since the configuration was read from it.
inline const Error ErrSourcesChanged =
    Error::Sentinel("configuration sources changed; reload and read settings again");
// A failed commit could not be undone; the recovery copy was kept.
inline const Error ErrManagedRecoveryFailed =
    Error::Sentinel("managed configuration recovery failed; inspect config.web.yml before restarting");

// The strict check of the file's text: one YAML document whose root is a
// mapping of supported settings (empty text selects nothing).
Status validateManagedYAML(std::string_view bytes);
// Checks the text strictly and turns it into selections.
Result<ManagedSelections> decodeManagedSelections(std::string_view bytes, const std::string& path);

// The file form: block style, four spaces of indentation, keys in
// ascending order; no selections give "{}\n".
std::string EncodeManagedSelections(const ManagedSelections& selections);

// A candidate built as loading would build it if config.web.yml held
// exactly `selections`; no file is read.
Result<Config> composeDraft(const Config& current, const ManagedSelections& selections);
// Whether both records were loaded and hold deeply equal selections (the
// integer 1 and the number 1.0 differ).
bool ManagedSelectionsEqual(const Config& a, const Config& b);

// One staged replacement of config.web.yml, owned by the caller from
// StageManaged until Close.
class ManagedWrite {
 public:
  ManagedWrite(const ManagedWrite&) = delete;
  ManagedWrite& operator=(const ManagedWrite&) = delete;
  ~ManagedWrite();

  // Moves the staged file over the target and makes the change durable,
  // restoring the previous file when that fails. At most once.
  Status Commit();
  // Removes what temporary files are left and closes the directory.
  Status Close();

  const std::string& staged_path() const { return staged_; }
  const std::string& recovery_path() const { return previous_; }

  // Replaces the directory sync (tests simulate a failing sync with it).
  void set_sync_directory(std::function<Status()> sync) { sync_directory_ = std::move(sync); }
  // Replaces the atomic move (tests simulate a failing move with it).
  void set_replace_file(std::function<Status(const std::string&, const std::string&)> replace) {
    replace_file_ = std::move(replace);
  }

 private:
  friend Result<std::unique_ptr<ManagedWrite>> StageManaged(Config& candidate);
  ManagedWrite() = default;

  Config* candidate_ = nullptr;
  ManagedSelections managed_;
  std::string target_;
  std::string staged_;
  std::string previous_;
  int directory_fd_ = -1;
  Digest digest_{};
  std::function<Status()> sync_directory_;
  std::function<Status(const std::string&, const std::string&)> replace_file_;
  bool keep_recovery_ = false;
  bool closed_ = false;
};

// Stages the candidate's selections beside config.web.yml after checking
// that the file is still the one the candidate was composed against.
Result<std::unique_ptr<ManagedWrite>> StageManaged(Config& candidate);

// Removes staged files an interrupted run left in the data directory
// (".config.web-" and digits); recovery copies stay.
Status DiscardManagedStaging(const Config& config);

}  // namespace vesko::config

#endif  // VESKO_CONFIG_MANAGED_H_
