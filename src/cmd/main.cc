// The vesko executable. The command tree grows here; for now the root command
// answers its version and help flags.
#include <cstdio>
#include <string_view>

#include "cmd/version.h"

namespace {

constexpr std::string_view kHelp =
    "Vesko, your own search engine\n"
    "\n"
    "Usage:\n"
    "  vesko [flags]\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for vesko\n"
    "  -v, --version   version for vesko\n";

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--version" || arg == "-v") {
      std::printf("vesko version %s\n", vesko::cmd::ProgramVersion().c_str());
      return 0;
    }
    if (arg == "--help" || arg == "-h") {
      std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
      return 0;
    }
    std::fprintf(stderr, "Error: unknown command or flag \"%s\" for \"vesko\"\nRun 'vesko --help' for usage.\n", argv[i]);
    return 1;
  }
  std::fwrite(kHelp.data(), 1, kHelp.size(), stdout);
  return 0;
}
