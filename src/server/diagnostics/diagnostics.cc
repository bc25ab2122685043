#include "server/diagnostics/diagnostics.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>

#include "base/quote.h"
#include "config/value.h"

namespace vesko::server::diagnostics {

namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Looks `name` up as an executable: as given when it has a directory part,
// else in each directory of PATH.
bool FindExecutable(const std::string& name) {
  if (name.empty()) return false;
  if (name.find('/') != std::string::npos) return IsExecutableFile(name);
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (true) {
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    if (IsExecutableFile(dir + "/" + name)) return true;
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<std::unique_ptr<extractor::Registry>> Extractors(const config::Config& cfg) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<extractor::Registry> registry,
                         extractor::NewRegistry(extractor::DefaultExtractors()));
  std::set<std::string, std::less<>> names;
  for (const auto& info : registry->List()) names.insert(config::Lower(info.Name));
  for (const auto& [name, section] : cfg.extractors) {
    if (!names.contains(name)) return Fail("unknown extractor " + Quote(name) + "; use a lower case extractor name");
  }
  VESKO_RETURN_IF_ERROR(registry->Init(extractor::SettingsFrom(cfg.extractors)));
  return registry;
}

std::vector<types::DiagnosticCheck> Dependencies(const extractor::Registry& registry) {
  std::vector<types::DiagnosticCheck> checks;
  for (const auto& info : registry.List()) {
    if (info.Name != "Ytdlp" || !info.Enabled) continue;
    std::string binary;
    if (auto it = info.Options.find("binary"); it != info.Options.end() && it->second.is_string()) {
      binary = it->second.as_string();
    }
    if (FindExecutable(binary)) {
      checks.push_back({"extractor.ytdlp", "ok", "Configured yt-dlp executable is available"});
    } else {
      checks.push_back(
          {"extractor.ytdlp", "error", "Install yt-dlp or set extractors.ytdlp.options.binary to an executable path"});
    }
  }
  if (checks.empty()) checks.push_back({"extractors", "ok", "Enabled extractors require no external executables"});
  return checks;
}

}  // namespace vesko::server::diagnostics
