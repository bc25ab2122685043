// Loading a realistic config.yml, as every command does at start: the file,
// the environment, validation and, for Load, the data directory's files.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "config/config.h"

namespace {

// A raw string, so the quotes and braces of the YAML stand as written. Two values are replaced on
// loading: the title by the environment in Fixture, and the log level by the flag in BM_Load.
constexpr char kConfig[] = R"(app:
  title: My search
  subtitle: Everything I read
  color_scheme: dark
  snippet_length: 400
  search_url: https://duckduckgo.com/?q={query}
  user_handling: true
  public: false
  log_level: info
  log_format: text
  open_results_on_new_tab: true
  show_suggestions: true
server:
  address: 127.0.0.1:8080
  base_url: https://search.example.org/vesko/
  database: db.sqlite3
  max_batch_body_size: 80
  oauth:
    github:
      client_id: abc123
      client_secret: s3cr3t
      scopes: [read:user, user:email]
    oidc:
      configuration_url: https://id.example.org/.well-known/openid-configuration
      client_id: vesko
      client_secret: other
      admin_groups: [admins]
      groups_claim: groups
indexer:
  detect_languages: true
  languages: [en, de, fr, hu]
  language_detection_accuracy: high
  max_file_size_mb: 20
  directories:
    - path: /home/me/Documents
      label: docs
      filetypes: [pdf, md, org, txt, docx]
      excludes: [node_modules, .git]
    - path: /home/me/Notes
      label: notes
      patterns: ["*.md"]
      delete_on_remove: true
  pdf_parser:
    command: pdftotext
    args: ["-layout", "-", "-"]
    timeout: 60
crawler:
  timeout: 10
  delay: 1
  backend: http
  user_agent: Mozilla/5.0 (X11; Linux x86_64) VeskoBot
  headers:
    Accept-Language: en-US,en;q=0.8
  cookies:
    - {name: session, value: xyz, domain: example.org, path: /}
semantic_search:
  enable: true
  embedding_endpoint: http://127.0.0.1:11434/v1/embeddings
  embedding_model: nomic-embed-text
  dimensions: 768
  similarity_threshold: 0.3
  semantic_weight: 0.5
  headers:
    X-Team: search
hotkeys:
  web:
    alt+n: select_next_result
    alt+p: select_previous_result
sensitive_content_patterns:
  internal_token: "itok_[a-z0-9]{32}"
extractors:
  wikipedia:
    enable: true
    options:
      languages: [en, de]
  youtube:
    enable: false
)";

// Gives each benchmark its own directory and points the data directory into it, so a run does not
// touch the user's data. The variables belong to the whole process and stay set after the
// directory is gone; the next Fixture overwrites them.
struct Fixture {
  std::filesystem::path dir;
  std::string config_path;
  Fixture() {
    // Must be a writable array, because mkdtemp replaces the six X characters in place.
    char tmpl[] = "/tmp/vesko-config-bench-XXXXXX";
    dir = ::mkdtemp(tmpl);
    config_path = (dir / "config.yml").string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // anything loads it.
    std::ofstream(config_path) << kConfig;
    ::setenv("VESKO_DATA_DIR", (dir / "data").c_str(), 1);
    ::setenv("VESKO__APP__TITLE", "From the environment", 1);
  }
  ~Fixture() {
    std::error_code ec;
    // The overload with an error code does not throw for file system errors, which matters in a
    // destructor.
    std::filesystem::remove_all(dir, ec);
  }
};

void BM_ComposeAndValidate(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    // The file is read and parsed again in each iteration, so the time includes the disk access,
    // usually served from the page cache.
    auto r = vesko::config::LoadForInspection(f.config_path, true, {});
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      break;
    }
    // Validation is a separate call on the composed result; without it only the composing would be
    // measured.
    auto st = r->config.Validate();
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(r->config.server.base_url);
  }
}
BENCHMARK(BM_ComposeAndValidate)->Unit(benchmark::kMicrosecond);

void BM_Load(benchmark::State& state) {
  Fixture f;
  // Built once outside the loop; the override carries its source along with the value.
  std::vector<vesko::config::Override> flags = {
      {"app.log_level", vesko::config::Value("warn"), vesko::config::ValueSource::Of("flag", "--log-level")}};
  for (auto _ : state) {
    // A fresh object for each iteration, so no value of the previous load carries over. The data
    // directory is shared by the iterations, so only the first can find it without files.
    vesko::config::Config c;
    auto st = vesko::config::Load(f.config_path, flags, c);
    if (!st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
    benchmark::DoNotOptimize(c.secret_key);
  }
}
BENCHMARK(BM_Load)->Unit(benchmark::kMicrosecond);

}  // namespace
