// The regular expressions of the rules on the search path: the priority
// list wrapped around each search's query, and a signed-in caller's own
// rules read on each request. Both are compiled once per list and reused;
// the "Compile*" cases compile on every call for comparison.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <re2/re2.h>

#include "config/rules.h"
#include "korvi/search/query/match_all_query.h"
#include "server/indexer/search.h"
#include "server/model/user_rules.h"

namespace {

std::vector<std::string> rulesBenchPatterns(int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format(R"(^https?://(www\.)?site{}\.example/(docs|wiki)/)", i));
  return out;
}

// A rules text with `n` expressions in each of the four lists.
std::string rulesBenchJSON(int n) {
  std::string quoted;
  for (const auto& p : rulesBenchPatterns(n)) {
    if (!quoted.empty()) quoted += ", ";
    quoted += '"';
    for (char c : p) {
      if (c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  return fmt::format(R"({{"allow": [{0}], "skip": [{0}], "priority": [{0}], "versioning": [{0}], )"
                     R"("aliases": {{"!w": "site:wiki.example"}}}})",
                     quoted);
}

// What a search paid before: every priority pattern compiled per search.
void BM_CompilePriorityEachSearch(benchmark::State& state) {
  const auto patterns = rulesBenchPatterns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::vector<std::unique_ptr<re2::RE2>> compiled;
    for (const auto& p : patterns) compiled.push_back(std::make_unique<re2::RE2>(p, re2::RE2::Quiet));
    benchmark::DoNotOptimize(compiled.data());
  }
}

void BM_BoostPriorityURLs(benchmark::State& state) {
  const auto patterns = rulesBenchPatterns(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto q = vesko::server::indexer::boostPriorityURLs(korvi::search::query::NewMatchAllQuery(), patterns);
    if (!q) state.SkipWithError("boost failed");
    benchmark::DoNotOptimize(q);
  }
}

// What a signed-in request paid before: its caller's rules decoded and
// compiled.
void BM_CompileUserRulesEachRequest(benchmark::State& state) {
  const std::string text = rulesBenchJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto parsed = vesko::config::ParseRulesJSON(text);
    if (!parsed || !*parsed) state.SkipWithError("parse failed");
    (*parsed)->Complete();
    if (!(*parsed)->Compile()) state.SkipWithError("compile failed");
    benchmark::DoNotOptimize(parsed);
  }
}

void BM_ParseUserRules(benchmark::State& state) {
  vesko::server::model::User user;
  user.common.id = 7;
  user.rules_json = rulesBenchJSON(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto rules = vesko::server::model::ParseRules(user);
    if (!rules) state.SkipWithError(rules.error().text().c_str());
    benchmark::DoNotOptimize(rules);
  }
}

}  // namespace

BENCHMARK(BM_CompilePriorityEachSearch)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BoostPriorityURLs)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CompileUserRulesEachRequest)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseUserRules)->Arg(5)->Arg(50)->Unit(benchmark::kMicrosecond);
