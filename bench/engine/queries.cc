/*
 * Draws a repeatable set of benchmark queries from a corpus and gives them names and printable
 * text. A first pass cuts each page into clean words and counts the pages holding each word; those
 * counts then choose the single terms and the AND words, while phrases come straight from
 * neighbouring words of a page. The draws share one seeded generator and run in a fixed order, so
 * changing one class also shifts the queries drawn after it. A class ends up short when the corpus
 * offers too little.
 */
#include "queries.h"

#include <algorithm>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace engine_bench {

std::string_view QueryClassName(QueryClass c) {
  switch (c) {
    case QueryClass::kCommon:
      return "term-common";
    case QueryClass::kRare:
      return "term-rare";
    case QueryClass::kAnd2:
      return "and-2";
    case QueryClass::kAnd3:
      return "and-3";
    case QueryClass::kPhrase2:
      return "phrase-2";
  }
  // Reached only by a value outside the listed classes; with no default label, compilers that
  // check enum switches can flag a class added without a name.
  return "?";
}

std::string Query::Text() const {
  std::string out;
  // Two words a and b give "a b" in quotes for a phrase and a AND b otherwise; a single term comes
  // out bare, since the separator is added only once `out` holds something.
  const char* sep = cls == QueryClass::kPhrase2 ? " " : " AND ";
  for (const auto& w : words) {
    if (!out.empty()) out += sep;
    out += w;
  }
  return cls == QueryClass::kPhrase2 ? "\"" + out + "\"" : out;
}

namespace {

// English stop words: the union of the lists the compared analyzers drop,
// so that no engine silently loses a query word.
const std::unordered_set<std::string_view>& StopWords() {
  // Entries must be lower case, because CleanWords looks words up after folding them. The views
  // point at string literals, so they never dangle.
  static const std::unordered_set<std::string_view> kWords = {
      "a",       "about",   "above",    "after",   "again",    "against",    "all",     "am",     "an",
      "and",     "any",     "are",      "as",      "at",       "be",         "because", "been",   "before",
      "being",   "below",   "between",  "both",    "but",      "by",         "can",     "could",  "did",
      "do",      "does",    "doing",    "down",    "during",   "each",       "few",     "for",    "from",
      "further", "had",     "has",      "have",    "having",   "he",         "her",     "here",   "hers",
      "herself", "him",     "himself",  "his",     "how",      "i",          "if",      "in",     "into",
      "is",      "it",      "its",      "itself",  "just",     "me",         "more",    "most",   "my",
      "myself",  "no",      "nor",      "not",     "now",      "of",         "off",     "on",     "once",
      "only",    "or",      "other",    "ought",   "our",      "ours",       "ourselves", "out",  "over",
      "own",     "same",    "she",      "should",  "so",       "some",       "such",    "than",   "that",
      "the",     "their",   "theirs",   "them",    "themselves", "then",     "there",   "these",  "they",
      "this",    "those",   "through",  "to",      "too",      "under",      "until",   "up",     "very",
      "was",     "we",      "were",     "what",    "when",     "where",      "which",   "while",  "who",
      "whom",    "why",     "will",     "with",    "would",    "you",        "your",    "yours",  "yourself",
      "yourselves", "s",    "t",        "don",     "let",      "ll",         "re",      "ve",     "isn",
      "aren",    "wasn",    "weren",    "hasn",    "haven",    "hadn",       "doesn",   "didn",   "won",
      "wouldn",  "shan",    "shouldn",  "cannot",  "couldn",   "mustn",      "d",       "m",      "o",
      "y",       "ain",     "ma",       "mightn",  "needn",    "also",       "may",     "might",  "must",
      "shall",   "upon",    "via",      "etc"};
  return kWords;
}

// Tells whether a word may start at `i` (`after` false, looks at the byte before) or end at `i`
// (`after` true, looks at the byte there). Both ends of the text count as boundaries, and testing
// them first keeps the index in range. Unlisted bytes reject the word: in UTF-8 "café" the run
// "caf" is followed by a non-ASCII byte and is dropped.
bool Boundary(std::string_view text, std::size_t i, bool after) {
  if (after ? i >= text.size() : i == 0) return true;
  const char c = text[after ? i : i - 1];
  switch (c) {
    case ' ':
    case ',':
    case ';':
    case ':':
    case '(':
    case ')':
    case '"':
    case '!':
    case '?':
      return true;
    case '.':
      // A full stop ends a word; a dot inside a name joins it.
      return !after || i + 1 >= text.size() || text[i + 1] == ' ';
    default:
      return false;
  }
}

// `text` views the caller's lower-case buffer and is valid only until the next CleanWords call on
// that buffer. `start` and `end` (exclusive) are offsets that fit the original text too, as
// folding keeps the length.
struct Word {
  std::string_view text;
  std::size_t start = 0;
  std::size_t end = 0;
};

// The clean words of `text`, in order.
void CleanWords(std::string_view text, std::vector<Word>& out, std::string& lower) {
  out.clear();
  lower.assign(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::size_t i = 0;
  while (i < text.size()) {
    auto letter = [&](std::size_t k) { return lower[k] >= 'a' && lower[k] <= 'z'; };
    if (!letter(i)) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && letter(j)) ++j;
    const std::size_t len = j - i;
    if (len >= 3 && len <= 20 && Boundary(text, i, false) && Boundary(text, j, true)) {
      std::string_view w(lower.data() + i, len);
      if (!StopWords().contains(w)) out.push_back({w, i, j});
    }
    // Resumes after the whole run even if it was rejected, so a 25-letter run never yields a
    // shorter piece of itself.
    i = j;
  }
}

}  // namespace

std::vector<Query> MakeQueries(const std::vector<Page>& pages, const QueryOptions& options) {
  std::vector<Query> queries;
  if (pages.empty()) return queries;
  // Document frequency of every clean word of the body texts.
  std::unordered_map<std::string, std::uint32_t> df;
  std::vector<Word> words;
  std::string lower;
  std::unordered_set<std::string_view> seen;
  for (const Page& p : pages) {
    CleanWords(p.text, words, lower);
    seen.clear();
    for (const Word& w : words) {
      // Counts a word once per page however often it occurs there, which makes `df` a page count.
      if (seen.insert(w.text).second) ++df[std::string(w.text)];
    }
  }
  const std::size_t n = pages.size();
  std::vector<std::pair<std::string, std::uint32_t>> sorted(df.begin(), df.end());
  std::sort(sorted.begin(), sorted.end());  // fixed order whatever the hash map did
  std::mt19937_64 rng(options.seed);
  // `bound` must not be zero, so callers rule out empty pools first. The standard fixes the output
  // of mt19937_64, so a plain modulo gives the same picks with every standard library.
  auto pick = [&](std::size_t bound) { return static_cast<std::size_t>(rng() % bound); };

  // Draws without replacement among words held by `lo` to `hi` pages, both inclusive, so no term
  // repeats within a class.
  auto take_terms = [&](QueryClass cls, std::uint32_t lo, std::uint32_t hi) {
    std::vector<std::string> cands;
    for (const auto& [w, f] : sorted) {
      if (f >= lo && f <= hi) cands.push_back(w);
    }
    for (std::size_t k = 0; k < options.per_class && !cands.empty(); ++k) {
      const std::size_t i = pick(cands.size());
      queries.push_back({cls, {cands[i]}});
      cands.erase(cands.begin() + static_cast<std::ptrdiff_t>(i));
    }
  };
  // With 1000 pages, common terms are those found on 100 to 600 of them.
  take_terms(QueryClass::kCommon, static_cast<std::uint32_t>(n / 10), static_cast<std::uint32_t>(n * 6 / 10));
  take_terms(QueryClass::kRare, 2, 5);

  // AND queries: words of one page, each held by at least 0.5% of the pages,
  // so that every query has hits and does real intersection work.
  const std::uint32_t min_df = std::max<std::uint32_t>(2, static_cast<std::uint32_t>(n / 200));
  auto take_and = [&](QueryClass cls, std::size_t arity) {
    std::size_t made = 0;
    // The attempt cap ends the loop on a corpus whose pages rarely have enough usable words; 60
    // queries allow 6000 tries.
    for (std::size_t attempt = 0; made < options.per_class && attempt < options.per_class * 100; ++attempt) {
      CleanWords(pages[pick(n)].text, words, lower);
      std::vector<std::string> pool;
      for (const Word& w : words) {
        std::string s(w.text);
        // The first pass counted these same words, so `df[s]` finds an existing entry. Dropping
        // repeats from the pool keeps the words of one query distinct.
        if (df[s] >= min_df && std::find(pool.begin(), pool.end(), s) == pool.end()) pool.push_back(std::move(s));
      }
      if (pool.size() < arity) continue;
      Query q{cls, {}};
      for (std::size_t k = 0; k < arity; ++k) {
        const std::size_t i = pick(pool.size());
        q.words.push_back(pool[i]);
        pool.erase(pool.begin() + static_cast<std::ptrdiff_t>(i));
      }
      queries.push_back(std::move(q));
      ++made;
    }
  };
  take_and(QueryClass::kAnd2, 2);
  take_and(QueryClass::kAnd3, 3);

  // Phrases: two clean words separated by exactly one space.
  std::size_t made = 0;
  for (std::size_t attempt = 0; made < options.per_class && attempt < options.per_class * 100; ++attempt) {
    const Page& p = pages[pick(n)];
    CleanWords(p.text, words, lower);
    std::vector<std::size_t> pairs;
    for (std::size_t k = 0; k + 1 < words.size(); ++k) {
      // Dropped words leave a gap: in "theory of sets", "theory" ends at 6 and "sets" starts at
      // 10, so they form no pair. The space test also turns down "red,blue".
      if (words[k].end + 1 == words[k + 1].start && p.text[words[k].end] == ' ') pairs.push_back(k);
    }
    if (pairs.empty()) continue;
    const std::size_t k = pairs[pick(pairs.size())];
    queries.push_back({QueryClass::kPhrase2, {std::string(words[k].text), std::string(words[k + 1].text)}});
    ++made;
  }
  return queries;
}

}  // namespace engine_bench
