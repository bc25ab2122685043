/*
 * Tests the registries together with the Cache and the NestedFieldCache. A typical case registers
 * a small constructor, looks up or defines a component through a local Cache, and checks the
 * instance's address, the number of builds or the exact error text. Registries keep their entries
 * for the whole process while each Cache is new, so the first lookup in a fresh cache goes back to
 * the registered constructor.
 */
#include "korvi/registry/registry.h"

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace korvi::registry {
namespace {

// Yields no tokens; the tests care about which instance they get, not about its output.
class NullAnalyzer : public analysis::Analyzer {
 public:
  analysis::TokenStream Analyze(std::string_view) const override { return {}; }
};
class NullTokenizer : public analysis::Tokenizer {
 public:
  analysis::TokenStream Tokenize(std::string_view) const override { return {}; }
};
class NullFilter : public analysis::TokenFilter {
 public:
  analysis::TokenStream Filter(analysis::TokenStream in) const override { return in; }
};

// Registrations are process-wide and outlive a test (tests may repeat), so
// each test uses names of its own, registers them once and counts globally.
std::atomic<int> g_en_builds{0};
std::atomic<int> g_slow_builds{0};
// Also steers the "flaky" constructor, which fails on its first call and succeeds afterwards.
std::atomic<int> g_flaky_calls{0};

// Registers only when the name is free, so a repeated run keeps the constructor of the first one;
// constructors passed in must therefore not capture a test's locals. The check and the insert are
// separate calls, so threads must not race through here. A failed ASSERT leaves this helper, not
// the calling test.
template <class Registry, class Ctor>
void RegisterOnce(Registry& registry, std::string_view name, Ctor ctor) {
  if (!registry.Contains(name)) {
    ASSERT_TRUE(registry.Register(name, std::move(ctor)).has_value());
  }
}

TEST(RegistryTest, AnalyzerNamedBuildsOncePerCache) {
  g_en_builds = 0;
  // The is_object test has to come first: a null Config is also empty(), and value() throws on
  // anything but an object. With no "stop" key, value() returns the default 7.
  RegisterOnce(Analyzers(), "en", [](const Config& config, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
                // Looked up by name: an empty configuration map.
                if (!config.is_object() || !config.empty() || config.value("stop", 7) != 7) {
                  return vesko::Fail("unexpected configuration");
                }
                ++g_en_builds;
                return std::make_shared<NullAnalyzer>();
              });
  Cache cache;
  auto first = cache.AnalyzerNamed("en");
  auto second = cache.AnalyzerNamed("en");
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(g_en_builds.load(), 1);

  // Another cache builds its own.
  Cache other;
  // `first` still holds the earlier analyzer, so its address cannot be reused and a different
  // address proves a separate build.
  EXPECT_NE(other.AnalyzerNamed("en")->get(), first->get());
  EXPECT_EQ(g_en_builds.load(), 2);
}

TEST(RegistryTest, ConcurrentLookupsBuildOneInstance) {
  g_slow_builds = 0;
  RegisterOnce(Analyzers(), "slow", [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
    ++g_slow_builds;
    // Keeps the first build running long enough for other threads to ask for the same name
    // meanwhile.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::make_shared<NullAnalyzer>();
  });
  Cache cache;
  // Sized before the threads start, so each writes its own element and the vector never
  // reallocates under them.
  std::vector<const analysis::Analyzer*> got(16);
  {
    // The jthread destructors join at the end of this scope, so the checks below run after all
    // writes.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      // `i` is copied because the loop goes on changing it. The raw pointer stays usable since the
      // cache holds the analyzer.
      threads.emplace_back([&, i] { got[i] = cache.AnalyzerNamed("slow").value().get(); });
    }
  }
  EXPECT_EQ(g_slow_builds.load(), 1);
  for (auto* a : got) EXPECT_EQ(a, got[0]);
}

// A constructor calls back into the cache that is building it. This would hang if an analyzer
// build held a lock that a tokenizer lookup needs.
TEST(RegistryTest, ConstructorsMayUseTheSameCache) {
  RegisterOnce(Tokenizers(), "inner", [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Tokenizer>> {
    return std::make_shared<NullTokenizer>();
  });
  RegisterOnce(Analyzers(), "outer", [](const Config&, Cache& cache)
                                            -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
                VESKO_ASSIGN_OR_RETURN(auto tok, cache.TokenizerNamed("inner"));
                return std::make_shared<analysis::DefaultAnalyzer>(
                    std::vector<std::shared_ptr<const analysis::CharFilter>>{}, tok,
                    std::vector<std::shared_ptr<const analysis::TokenFilter>>{});
              });
  Cache cache;
  ASSERT_TRUE(cache.AnalyzerNamed("outer").has_value());
  EXPECT_EQ(cache.TokenizerNamed("inner")->get(), cache.TokenizerNamed("inner")->get());
}

TEST(RegistryTest, DuplicateRegistrationKeepsFirst) {
  auto first = [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
    return std::make_shared<NullAnalyzer>();
  };
  // Fails whenever it runs, so the successful lookup further down proves that the first
  // constructor is still the registered one.
  auto second = [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
    return vesko::Fail("second constructor");
  };
  RegisterOnce(Analyzers(), "standard", first);
  auto s = RegisterAnalyzer("standard", second);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().text(), "attempted to register duplicate analyzer named 'standard'");
  Cache cache;
  EXPECT_TRUE(cache.AnalyzerNamed("standard").has_value());

  struct Case {
    vesko::Status status;
    const char* want;
  };
  auto tf = [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::TokenFilter>> {
    return std::make_shared<NullFilter>();
  };
  RegisterOnce(TokenFilters(), "dup_tf", tf);
  // This constructor and the two after it are registered but never run here, so failing bodies
  // will do.
  auto ss = [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::SynonymSource>> {
    return vesko::Fail("x");
  };
  RegisterOnce(SynonymSources(), "dup_ss", ss);
  auto it = [](std::string_view, const Config&, AnalysisQueue&) -> vesko::Result<std::unique_ptr<Index>> {
    return vesko::Fail("x");
  };
  // The index type and store registries have no Contains, which the helper needs, so an empty
  // function marks a free name instead.
  if (!IndexTypeConstructorByName("dup_it")) {
    ASSERT_TRUE(RegisterIndexType("dup_it", it).has_value());
  }
  auto kv = [](std::shared_ptr<MergeOperator>, const Config&) -> vesko::Result<std::unique_ptr<KVStore>> {
    return vesko::Fail("x");
  };
  if (!KVStoreConstructorByName("dup_kv")) {
    ASSERT_TRUE(RegisterKVStore("dup_kv", kv).has_value());
  }
  const Case cases[] = {
      {RegisterTokenFilter("dup_tf", tf), "attempted to register duplicate token filter named 'dup_tf'"},
      {RegisterSynonymSource("dup_ss", ss), "attempted to register duplicate synonym source with type 'dup_ss'"},
      {RegisterIndexType("dup_it", it), "attempted to register duplicate index encoding named 'dup_it'"},
      {RegisterKVStore("dup_kv", kv), "attempted to register duplicate store named 'dup_kv'"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.want;
    EXPECT_EQ(c.status.error().text(), c.want);
  }
  EXPECT_TRUE(static_cast<bool>(IndexTypeConstructorByName("dup_it")));
  EXPECT_FALSE(static_cast<bool>(IndexTypeConstructorByName("absent")));
  EXPECT_TRUE(static_cast<bool>(KVStoreConstructorByName("dup_kv")));
  EXPECT_FALSE(static_cast<bool>(KVStoreConstructorByName("absent")));
}

TEST(RegistryTest, UnknownNamesFailAndStoreNothing) {
  Cache cache;
  struct Case {
    vesko::Status status;
    const char* want;
  };
  // Discards the value so that results of different component types fit one array of statuses.
  auto drop = [](auto r) -> vesko::Status {
    if (!r) return vesko::Fail(r.error());
    return vesko::Ok();
  };
  const Case cases[] = {
      {drop(cache.TokenFilterNamed("nope")), "no token filter with name or type 'nope' registered"},
      {drop(cache.AnalyzerNamed("nope")), "no analyzer with name or type 'nope' registered"},
      {drop(cache.CharFilterNamed("nope")), "no char filter with name or type 'nope' registered"},
      {drop(cache.DateTimeParserNamed("nope")), "no date time parser with name or type 'nope' registered"},
      {drop(cache.SynonymSourceNamed("nope")), "no synonym source with name 'nope' registered"},
      {drop(cache.HighlighterNamed("nope")), "no highlighter with name or type 'nope' registered"},
      {drop(cache.FragmenterNamed("nope")), "no fragmenter with name or type 'nope' registered"},
      {drop(cache.FragmentFormatterNamed("nope")), "no fragment formatter with name or type 'nope' registered"},
      {drop(cache.TokenMapNamed("nope")), "no token map with name or type 'nope' registered"},
      {drop(cache.TokenizerNamed("nope")), "no tokenizer with name or type 'nope' registered"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.status.has_value()) << c.want;
    EXPECT_EQ(c.status.error().text(), c.want);
  }
  EXPECT_EQ(cache.TokenFilters.items().Lookup("nope"), nullptr);

  // A failing build stores nothing, so a later lookup tries again.
  g_flaky_calls = 0;
  RegisterOnce(TokenFilters(), "flaky", [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::TokenFilter>> {
    // Call 1 fails and call 2 succeeds. The reset above makes a repeated run see the same
    // sequence, although its constructor is the one registered by the first run.
    if (++g_flaky_calls == 1) return vesko::Fail("must specify tokenizer");
    return std::make_shared<NullFilter>();
  });
  auto failed = cache.TokenFilterNamed("flaky");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "error building token filter: must specify tokenizer");
  EXPECT_TRUE(cache.TokenFilterNamed("flaky").has_value());
  EXPECT_EQ(g_flaky_calls.load(), 2);
}

// A definition involves two names: its own, under which the cache stores it, and the "type" that
// picks the registered constructor.
TEST(RegistryTest, Definitions) {
  RegisterOnce(Analyzers(), "custom", [](const Config& config, Cache&) -> vesko::Result<std::shared_ptr<const analysis::Analyzer>> {
    // Checks only that the key is there; the value "unicode" is never looked up.
    if (!config.contains("tokenizer")) return vesko::Fail("must specify tokenizer");
    return std::make_shared<NullAnalyzer>();
  });
  Cache cache;
  const Config ok = {{"type", "custom"}, {"tokenizer", "unicode"}};
  auto first = cache.DefineAnalyzer("x", ok);
  ASSERT_TRUE(first.has_value());
  // A taken name fails even when the configuration is identical.
  auto again = cache.DefineAnalyzer("x", ok);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), "analyzer named 'x' already defined");
  // No test registers "x" as a type, so this instance comes from the cache, and the refused
  // definition has not replaced it.
  EXPECT_EQ(cache.AnalyzerNamed("x")->get(), first->get());

  auto bad = cache.DefineAnalyzer("y", Config{{"type", "custom"}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "error building analyzer: must specify tokenizer");
  EXPECT_EQ(cache.Analyzers.items().Lookup("y"), nullptr);

  // The message names the type "missing", not the component "z".
  auto unknown = cache.DefineAnalyzer("z", Config{{"type", "missing"}});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().text(), "no analyzer with name or type 'missing' registered");
  EXPECT_EQ(cache.Analyzers.items().Lookup("z"), nullptr);
}

// Nothing is registered first, because these failures come from reading "type", before a
// constructor is needed.
TEST(RegistryTest, TypeFromConfigErrors) {
  Cache cache;
  const Config no_type = {{"stop_token_map", "x"}};
  auto f = cache.DefineTokenFilter("f", no_type);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "'type' property is not defined");
  // Tokenizers put the component's name in front of the message that the token filter gives bare.
  auto t = cache.DefineTokenizer("tok", no_type);
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "cannot resolve 'tok' tokenizer type: 'type' property is not defined");
  auto n = cache.DefineCharFilter("c", Config{{"type", 5}});
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().text(), "'type' property must be a string, not number");
  // A default Config is JSON null, which counts as having no "type".
  EXPECT_EQ(cache.DefineHighlighter("h", Config()).error().text(), "'type' property is not defined");
}

TEST(RegistryTest, SynonymSourcesAlwaysSynonymType) {
  class Source : public analysis::SynonymSource {
   public:
    std::string Analyzer() const override { return "en"; }
    std::string Collection() const override { return "c"; }
  };
  // Registered as "synonym", the type both definitions below end up using: "a" asks for "ignored",
  // which no test registers, and "b" gives no type at all, yet both succeed.
  RegisterOnce(SynonymSources(), "synonym", [](const Config&, Cache&) -> vesko::Result<std::shared_ptr<const analysis::SynonymSource>> {
    return std::make_shared<Source>();
  });
  Cache cache;
  ASSERT_TRUE(cache.DefineSynonymSource("a", Config{{"type", "ignored"}}).has_value());
  ASSERT_TRUE(cache.DefineSynonymSource("b", Config()).has_value());
  EXPECT_EQ(cache.DefineSynonymSource("a", Config()).error().text(), "synonym source named 'a' already defined");
  std::set<std::string> seen;
  ASSERT_TRUE(cache.VisitSynonymSources([&](std::string_view name, const auto&) {
                     seen.emplace(name);
                     return vesko::Ok();
                   }).has_value());
  EXPECT_EQ(seen, (std::set<std::string>{"a", "b"}));
  // An error from the visitor comes back as the result of the visit.
  auto stopped = cache.VisitSynonymSources([](std::string_view, const auto&) -> vesko::Status {
    return vesko::Fail("stop");
  });
  EXPECT_EQ(stopped.error().text(), "stop");
}

// Gives the lambdas below a return type, since one cannot be deduced from a bare braced list in a
// return statement.
NestedFieldCache::PrefixDepth Table(std::initializer_list<std::pair<const std::string, int>> t) { return t; }

TEST(NestedFieldCacheTest, NestedDepth) {
  NestedFieldCache c;
  c.InitOnce([] { return Table({{"a", 1}, {"a.b", 2}}); });
  c.InitOnce([] { return Table({{"z", 9}}); });  // later calls do nothing
  using Fields = std::set<std::string>;
  // The pair is the depth shared by all fields, then the deepest reached by any. "a.b.c" matches
  // "a" and "a.b" for depth 2, while "a.x" matches only "a" for depth 1, which gives (1, 2).
  EXPECT_EQ(c.NestedDepth(Fields{"a.b.c", "a.x"}), std::make_pair(1, 2));
  EXPECT_EQ(c.NestedDepth(Fields{"a.b.c"}), std::make_pair(2, 2));
  // The second table would give "z" depth 9, so (0, 0) shows that the first one stayed.
  EXPECT_EQ(c.NestedDepth(Fields{"z"}), std::make_pair(0, 0));
  EXPECT_EQ(c.NestedDepth(Fields{}), std::make_pair(0, 0));
  EXPECT_EQ(c.CountNested(), 2);

  NestedFieldCache plain;
  plain.InitOnce([] { return Table({{"a", 1}}); });
  // Matching goes by leading characters, not whole path parts: "ab" begins with "a" and so gets
  // depth 1.
  EXPECT_EQ(plain.NestedDepth(Fields{"ab"}), std::make_pair(1, 1));

  NestedFieldCache ab;
  ab.InitOnce([] { return Table({{"a.b", 2}}); });
  // One matching field is enough: "x" does not begin with "a.b", but "a.b.c" does.
  EXPECT_TRUE(ab.IntersectsPrefix(Fields{"x", "a.b.c"}));
  EXPECT_FALSE(ab.IntersectsPrefix(Fields{"x"}));
  EXPECT_FALSE(ab.IntersectsPrefix(Fields{}));

  NestedFieldCache none;
  // An empty table is a valid result of initialisation; the queries then answer zero or false.
  none.InitOnce([] { return NestedFieldCache::PrefixDepth(); });
  EXPECT_EQ(none.CountNested(), 0);
  EXPECT_EQ(none.NestedDepth(Fields{"a"}), std::make_pair(0, 0));
  EXPECT_FALSE(none.IntersectsPrefix(Fields{"a"}));
}

}  // namespace
}  // namespace korvi::registry
