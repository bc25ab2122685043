#include "cmd/version.h"

#include "vcs_revision.h"

namespace vesko::cmd {

std::string ProgramVersion(std::string_view revision) {
  std::string v(kBaseVersion);
  if (revision.size() > 6) {
    v += " (";
    v += revision.substr(0, 7);
    v += ")";
  }
  return v;
}

const std::string& ProgramVersion() {
  static const std::string version = ProgramVersion(VESKO_VCS_REVISION);
  return version;
}

}  // namespace vesko::cmd
