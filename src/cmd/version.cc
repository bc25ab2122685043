/*
 * Builds the version text from the revision compiled into the build, and returns two addresses
 * fixed at build time.
 */
#include "cmd/version.h"

#include "vcs_revision.h"

#ifndef VESKO_PROJECT_URL
#define VESKO_PROJECT_URL "https://vesko.example.org"
#endif
#ifndef VESKO_RELEASE_ENDPOINT
#define VESKO_RELEASE_ENDPOINT "https://vesko.example.org/api/releases/latest"
#endif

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
  // A function-local static is built on the first call, thread-safely, so later calls return a
  // reference to the same string.
  static const std::string version = ProgramVersion(VESKO_VCS_REVISION);
  return version;
}

std::string_view ProjectURL() { return VESKO_PROJECT_URL; }
std::string_view ReleaseEndpoint() { return VESKO_RELEASE_ENDPOINT; }

}  // namespace vesko::cmd
