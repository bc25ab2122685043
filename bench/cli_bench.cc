// The command line's start: building the command tree, and parsing one
// command line through it up to the handler.
#include <benchmark/benchmark.h>

#include <sstream>

#include "cmd/root.h"

namespace {

namespace cli = vesko::platform::cli;

void BM_BuildTree(benchmark::State& state) {
  for (auto _ : state) {
    auto root = vesko::cmd::NewRootCommand(vesko::cmd::TreeOptions{"benchhost"});
    benchmark::DoNotOptimize(root.get());
  }
}
BENCHMARK(BM_BuildTree);

void BM_ParseCommandLine(benchmark::State& state) {
  auto root = vesko::cmd::NewRootCommand(vesko::cmd::TreeOptions{"benchhost"});
  std::ostringstream sink;
  root->SetOutput(&sink, &sink);
  // No start-up and no real handler: only selection, flags and the rules.
  root->set_persistent_pre_run([](cli::Command&, cli::Args) -> vesko::Status { return vesko::Ok(); });
  root->Child("index")->set_run([](cli::Command&, cli::Args) -> vesko::Status { return vesko::Ok(); });
  const std::vector<std::string> args = {"--log-level", "debug",     "index",        "--recursive",
                                         "--max-depth", "3",         "--allowed-domain", "example.com",
                                         "--header",    "Accept-Language=en", "-f",   "json",
                                         "https://example.com/"};
  for (auto _ : state) {
    const vesko::Status st = cli::Execute(*root, args);
    if (!st) state.SkipWithError(st.error().text().c_str());
  }
}
BENCHMARK(BM_ParseCommandLine);

}  // namespace
