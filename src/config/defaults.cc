// The record's defaults.
#include <cstdlib>
#include <filesystem>

#include "config/config.h"

namespace vesko::config {
namespace {

// The outside search destination when nothing matches: a public web search
// engine whose search page takes the query in the "q" parameter.
constexpr char kDefaultSearchURL[] = "https://www.google.com/search?q={query}";

// An embeddings service on the local machine (the usual port of a local
// model server, with the OpenAI-compatible path).
constexpr char kDefaultEmbeddingEndpoint[] = "http://localhost:11434/v1/embeddings";

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

Result<std::string> UserHomeDir() {
  std::string home = Getenv("HOME");
  if (home.empty()) return Fail("$HOME is not defined");
  return home;
}

std::vector<std::string> dataDirectoryRoots() {
  std::vector<std::string> roots;
  for (const char* name : {"LOCALAPPDATA", "APPDATA"}) {
    if (std::string v = Getenv(name); !v.empty()) roots.push_back(std::move(v));
  }
  if (roots.empty()) {
    auto home = UserHomeDir();
    roots.push_back(home ? *home : std::string());
  }
  return roots;
}

std::string getDefaultDataDir() {
  const auto roots = dataDirectoryRoots();
  return (std::filesystem::path(roots.front()) / "vesko").string();
}

std::vector<std::string> getConfigSearchPaths(const std::string& home) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const char* word : {"vesko", "marvik"}) {
    for (const char* var : {"LOCALAPPDATA", "XDG_CONFIG_HOME", "APPDATA"}) {
      if (std::string dir = Getenv(var); !dir.empty()) paths.push_back((fs::path(dir) / word / "config.yml").string());
    }
    if (std::string_view(word) == "marvik") paths.push_back((fs::path(home) / ".marvikrc").string());
    paths.push_back((fs::path(home) / ".config" / word / "config.yml").string());
  }
  return paths;
}

Config CreateDefaultConfig() {
  Config c;
  c.app.directory = getDefaultDataDir();
  c.app.search_url = kDefaultSearchURL;
  c.semantic_search.embedding_endpoint = kDefaultEmbeddingEndpoint;
  c.hotkeys.web = {
      {"alt+j", "select_next_result"},
      {"alt+k", "select_previous_result"},
      {"/", "focus_search_input"},
      {"enter", "open_result"},
      {"alt+enter", "open_result_in_new_tab"},
      {"alt+o", "open_query_in_search_engine"},
      {"alt+v", "view_result_popup"},
      {"tab", "autocomplete"},
      {"?", "show_hotkeys"},
      {"alt+d", "delete_result"},
  };
  c.sensitive_content_patterns = {
      // Cloud access-key identifiers stand alone between blanks or quotes.
      {"aws_access_key", R"re((?:^|[\s"'])AKIA[0-9A-Z]{16}(?:[\s"']|$))re"},
      {"aws_secret_key", R"re((?i)aws.{0,20}?(?:secret)?.{0,20}?['"][0-9a-zA-Z/+]{40}['"])re"},
      {"generic_private_key", R"re(-----BEGIN (?:RSA |EC |DSA )?PRIVATE KEY-----)re"},
      {"github_token", R"re((?:ghp|gho|ghu|ghs|ghr)_[A-Za-z0-9]{36})re"},
      {"ssh_private_key", R"re(-----BEGIN OPENSSH PRIVATE KEY-----)re"},
      {"pgp_private_key", R"re(-----BEGIN PGP PRIVATE KEY BLOCK-----)re"},
  };
  return c;
}

}  // namespace vesko::config
