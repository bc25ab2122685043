/*
 * Stems Polish words with a compressed table linked into the program, and registers the filter and
 * the analyzer that use it. Loading runs from EmbeddedTable through InflateTable to
 * buildTrieFromReader, and an error on the way becomes the error of the filter's constructor. Once
 * built, the filter only reads its trie: each term is decoded, looked up and edited by the command
 * found.
 */
#include "korvi/analysis/lang/pl/polish.h"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <zlib.h>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/analysis/runes.h"
#include "korvi/registry/registry.h"

// The bounds of data/stem_table.bin.gz, assembled into the program.
extern "C" const unsigned char vesko_pl_stem_table_begin[];
extern "C" const unsigned char vesko_pl_stem_table_end[];

namespace korvi::analysis::pl {

TokenStream PolishStemmerFilter::Filter(TokenStream input) const {
  // Only the term changes, so the number of tokens and their order stay. With the command "Dc",
  // "domach" loses three characters and becomes "dom".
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
  // The size is the distance between the two symbols; the view points into the program's own data
  // and owns nothing.
  return {reinterpret_cast<const char*>(vesko_pl_stem_table_begin),
          static_cast<std::size_t>(vesko_pl_stem_table_end - vesko_pl_stem_table_begin)};
}

vesko::Result<std::string> InflateTable(std::string_view compressed, std::size_t limit) {
  // zlib counts input in a uInt, so a larger size would be cut by the cast to avail_in below.
  if (compressed.size() > std::numeric_limits<uInt>::max()) {
    return vesko::Fail("inflate the Polish stemming table: input too large");
  }
  z_stream zs{};
  // 16 + 15: a gzip wrapper around a window of up to 32 KiB.
  if (inflateInit2(&zs, 16 + 15) != Z_OK) return vesko::Fail("inflate the Polish stemming table: out of memory");
  std::string out;
  // Starts at eight times the input or 4096 bytes, whichever is more, but not above the limit.
  out.resize(std::min<std::size_t>(limit, std::max<std::size_t>(compressed.size() * 8, 4096)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  zs.avail_in = static_cast<uInt>(compressed.size());
  std::size_t produced = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        inflateEnd(&zs);
        return vesko::Fail(fmt::format("inflate the Polish stemming table: more than {} bytes", limit));
      }
      out.resize(std::min(limit, out.size() * 2));
    }
    // A resize may move the buffer, so the output position is set again from `produced` in each
    // round.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Input used up with room left means the stream broke off. With a full buffer zlib may still
    // hold output, so the loop grows the buffer and tries again.
    if (rc != Z_OK || (zs.avail_in == 0 && produced < out.size())) {
      const std::string why = rc == Z_OK || rc == Z_BUF_ERROR ? "truncated data" : (zs.msg ? zs.msg : "damaged data");
      inflateEnd(&zs);
      return vesko::Fail(fmt::format("inflate the Polish stemming table: {}", why));
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

vesko::Result<std::unique_ptr<Trie>> LoadTrie() {
  const std::string_view compressed = EmbeddedTable();
  // Checked first because InflateTable would report an empty input as truncated data.
  if (compressed.empty()) return vesko::Fail("no Polish stemming table is built into this program");
  VESKO_ASSIGN_OR_RETURN(std::string table, InflateTable(compressed));
  return buildTrieFromReader(table);
}

vesko::Result<std::shared_ptr<const TokenFilter>> PolishStemmerFilterConstructor(const registry::Config&,
                                                                                registry::Cache&) {
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<Trie> trie, LoadTrie());
  return std::make_shared<const PolishStemmerFilter>(std::shared_ptr<const Trie>(std::move(trie)));
}

vesko::Status RegisterPolish() {
  return registry::RegisterOnce([]() -> vesko::Status {
    // The filter goes first: if its registration fails, the analyzer that names it is not
    // registered.
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_pl", PolishStemmerFilterConstructor));
    return registry::RegisterAnalyzer("pl", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::pl
