#include "korvi/analysis/lang/pl/polish.h"

#include <mutex>
#include <vector>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::pl {

TokenStream PolishStemmerFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    const Runes word = DecodeRunes(t.Term);
    const Command cmd = trie_->GetLastOnPath(word);
    if (cmd.empty()) {
      t.Term = BuildTermFromRunes(word);
      continue;
    }
    t.Term = BuildTermFromRunes(Diff(word, cmd));
  }
  return input;
}

std::string_view EmbeddedTable() {
  // No table is built in yet; a trained table is embedded here when the
  // build provides one.
  return {};
}

vesko::Result<std::unique_ptr<Trie>> LoadTrie() {
  const std::string_view table = EmbeddedTable();
  if (table.empty()) return vesko::Fail("no Polish stemming table is built into this program");
  return buildTrieFromReader(table);
}

vesko::Result<std::shared_ptr<const TokenFilter>> PolishStemmerFilterConstructor(const registry::Config&,
                                                                                registry::Cache&) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Trie> trie, LoadTrie());
  return std::make_shared<const PolishStemmerFilter>(std::shared_ptr<const Trie>(std::move(trie)));
}

vesko::Status RegisterPolish() {
  static std::once_flag once;
  static vesko::Status status;
  std::call_once(once, [] {
    status = []() -> vesko::Status {
      VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_pl", PolishStemmerFilterConstructor));
      return registry::RegisterAnalyzer("pl", [](const registry::Config&, registry::Cache& cache) {
        return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
      });
    }();
  });
  return status;
}

}  // namespace korvi::analysis::pl
