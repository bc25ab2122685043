/*
 * Checks the table built into the program, the inflating step and the finished "pl" analyzer. The
 * stem tests use Stem, which looks a word up in one shared trie and applies the command directly,
 * without tokenizer, lower-casing or stop words. The analyzer test then runs a sentence through
 * the whole chain. The program under test must carry the table.
 */
#include "korvi/analysis/lang/pl/polish.h"

#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/stop/stop_lists.h"
#include "korvi/analysis/runes.h"
#include "korvi/analysis/token/filters.h"
#include "korvi/analysis/tokenizer/tokenizer.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::pl {
namespace {

const Trie& BuiltIn() {
  // Inflated and parsed once, at the first call, then shared by the later ones.
  static const std::unique_ptr<Trie> trie = [] {
    auto t = LoadTrie();
    // ASSERT_TRUE returns without a value, which this lambda cannot do, so the check is a
    // non-fatal one.
    EXPECT_TRUE(t.has_value()) << t.error().text();
    return t ? *std::move(t) : nullptr;
  }();
  return *trie;
}

std::string Stem(std::string_view word) {
  const std::u32string w = DecodeRunes(word);
  return BuildTermFromRunes(Diff(w, BuiltIn().GetLastOnPath(w)));
}

TEST(BuiltInTableTest, IsCarriedAndLoads) {
  ASSERT_FALSE(EmbeddedTable().empty());
  auto t = LoadTrie();
  ASSERT_TRUE(t.has_value()) << t.error().text();
  // The cast succeeds only for a single trie, so it also shows that the table's header did not
  // select a multiTrie.
  const auto* one = dynamic_cast<const trie*>(t->get());
  ASSERT_NE(one, nullptr);
  EXPECT_FALSE(one->forward);
  // Lower bounds only: a table that parses but holds next to nothing fails here.
  EXPECT_GT(one->rows.size(), 1000u);
  EXPECT_GT(one->cmds.size(), 100u);
}

TEST(BuiltInTableTest, Stems) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"pisałem", "pisać"},   {"zrobiłbym", "zrobić"},       {"domach", "dom"},
      {"dziewczynki", "dziewczynka"}, {"książkami", "książka"}, {"plikami", "plik"},
      {"mieście", "miasto"},  {"nieładnego", "nieładny"},    // the negating prefix stays
      {"użytkowników", "użytkownik"}, {"", ""},               {"a", "a"},
  };
  // The empty word stays empty because GetLastOnPath has no command for it and Diff returns an
  // empty word as it is.
  for (const auto& [word, want] : cases) EXPECT_EQ(Stem(word), want) << word;
}

TEST(BuiltInTableTest, FormsOfOneWordShareOneStemAndWordsStayApart) {
  const std::vector<std::vector<std::string>> words = {
      {"kobieta", "kobiety", "kobiecie", "kobietę", "kobietą", "kobiet", "kobietami"},
      {"ręka", "ręce", "rękami", "rąk"},
      {"dom", "domu", "domem", "domy", "domów", "domach"},
      {"plik", "pliku", "plikiem", "pliki", "plików", "plikach"},
      {"pisać", "piszę", "piszesz", "pisze", "piszemy", "pisał", "pisała"},
      {"zrobić", "zrobił", "zrobiła", "zrobimy", "zrobiłbym"},
      {"ładny", "ładna", "ładne", "ładnego", "ładnej", "ładnym"},
      {"miasto", "miasta", "mieście", "miastach"},
      {"system", "systemu", "systemem", "systemy", "systemów"},
      {"użytkownik", "użytkownika", "użytkownicy", "użytkowników"},
      {"katalog", "katalogu", "katalogi", "katalogów"},
      {"komputer", "komputera", "komputerze", "komputery"},
  };
  std::set<std::string> stems;
  for (const auto& forms : words) {
    // The first form sets the stem that the other forms must share.
    const std::string stem = Stem(forms.front());
    for (const auto& f : forms) EXPECT_EQ(Stem(f), stem) << f << " (of " << forms.front() << ")";
    // `second` is false when an earlier word already gave this stem, so two words merged into one
    // are caught even if each group agrees in itself.
    EXPECT_TRUE(stems.insert(stem).second) << forms.front() << " shares its stem " << stem;
  }
}

TEST(InflateTableTest, DamagedOrOversizedDataIsAnError) {
  const std::string_view gz = EmbeddedTable();
  auto whole = InflateTable(gz);
  ASSERT_TRUE(whole.has_value()) << whole.error().text();
  EXPECT_GT(whole->size(), gz.size());

  struct Case {
    std::string input;
    std::size_t limit;
    std::string error;
  };
  // At most the first 4096 bytes, with four bits of byte 100 turned over, so the data is both
  // altered and cut short.
  std::string flipped(gz.substr(0, 4096));
  flipped[100] = static_cast<char>(flipped[100] ^ 0x55);
  const std::vector<Case> cases = {
      {"", 1 << 20, "truncated data"},
      {"not compressed at all", 1 << 20, "incorrect header check"},
      {std::string(gz.substr(0, gz.size() / 2)), std::size_t{64} << 20, "truncated data"},
      {std::string(gz), 1000, "more than 1000 bytes"},
      {flipped, std::size_t{64} << 20, ""},
  };
  for (const auto& c : cases) {
    // With the limit of 1000 the buffer starts at 1000 bytes; when it is full and the stream has
    // not ended, the call fails instead of growing it.
    auto got = InflateTable(c.input, c.limit);
    ASSERT_FALSE(got.has_value()) << c.input.size();
    EXPECT_TRUE(got.error().text().starts_with("inflate the Polish stemming table: ")) << got.error().text();
    EXPECT_NE(got.error().text().find(c.error), std::string::npos) << got.error().text();
  }
}

TEST(PolishAnalyzerTest, ChainAndStemsWithTheBuiltInTable) {
  ASSERT_TRUE(RegisterTokenizers().has_value());
  ASSERT_TRUE(RegisterTokenFilters().has_value());
  ASSERT_TRUE(RegisterStopWordLists().has_value());
  // Registers "stemmer_pl" as well, so no other stemmer registration is needed; the calls before
  // it supply the rest of the chain.
  ASSERT_TRUE(RegisterPolish().has_value());
  registry::Cache cache;
  auto a = cache.AnalyzerNamed("pl");
  ASSERT_TRUE(a.has_value()) << a.error().text();
  const auto* d = dynamic_cast<const DefaultAnalyzer*>(a->get());
  ASSERT_NE(d, nullptr);
  EXPECT_TRUE(d->CharFilters.empty());
  EXPECT_EQ(d->Tokenizer, *cache.TokenizerNamed("unicode"));
  ASSERT_EQ(d->TokenFilters.size(), std::size(kChain));
  for (std::size_t i = 0; i < std::size(kChain); ++i) {
    EXPECT_EQ(d->TokenFilters[i], *cache.TokenFilterNamed(kChain[i])) << kChain[i];
  }
  const TokenStream got = (*a)->Analyze("Kobiety i domy w Plikach");
  std::vector<std::pair<std::string, std::int64_t>> terms;
  for (const Token& t : got) terms.emplace_back(t.Term, t.Position);
  // Positions count the removed words too: "i" was 2 and "w" was 4, so the remaining terms stand
  // at 1, 3 and 5.
  const std::vector<std::pair<std::string, std::int64_t>> want = {{"kobieta", 1}, {"dom", 3}, {"plik", 5}};
  EXPECT_EQ(terms, want);
}

}  // namespace
}  // namespace korvi::analysis::pl
