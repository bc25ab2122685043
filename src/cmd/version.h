// Process-wide identity of the program.
#ifndef VESKO_CMD_VERSION_H_
#define VESKO_CMD_VERSION_H_

#include <string>
#include <string_view>

namespace vesko::cmd {

inline constexpr std::string_view kBaseVersion = "v0.22.0";

// "v0.22.0", or "v0.22.0 (abcdef1)" when the build recorded a source revision
// longer than six characters.
std::string ProgramVersion(std::string_view revision);
// The version of this build.
const std::string& ProgramVersion();

// Build options (VESKO_PROJECT_URL, VESKO_RELEASE_ENDPOINT): the project's web
// address, shown in the User-Agent of the program's own requests, and the
// endpoint `check-update` asks for the latest release.
std::string_view ProjectURL();
std::string_view ReleaseEndpoint();

}  // namespace vesko::cmd

#endif  // VESKO_CMD_VERSION_H_
