// Trains the Polish stemming table from word forms grouped by lemma.
//
// Input (standard input, UTF-8): groups of lines separated by a line "@@";
// the first line of a group is the lemma, the others its inflected forms (the
// shape that `unmunch` gives for a dictionary with a marker entry before
// every word). Output: a table in the stemming-table format that
// korvi/analysis/lang/pl reads: one backward trie whose cells hold, for the
// end of a word, the edit command that turns the word into its lemma.
//
// Usage: polish_stem_train --out TABLE [--counts FILE] [--min-gain N] [--stem lemma|common] [--header TEXT] < forms.txt
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/uchar.h>

#include "korvi/analysis/lang/pl/stem_table.h"

namespace {

using Word = std::u16string;

// Decodes UTF-8 into 16-bit code units, lowercased with the simple mapping
// (as the analyzer's "to_lower" does before stemming). False for text that is
// not valid UTF-8 or holds characters beyond 16 bits.
bool DecodeLower(std::string_view s, Word& out) {
  out.clear();
  for (std::size_t i = 0; i < s.size();) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    char32_t c;
    std::size_t n;
    if (b0 < 0x80) {
      c = b0;
      n = 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      c = b0 & 0x1F;
      n = 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      c = b0 & 0x0F;
      n = 3;
    } else {
      return false;
    }
    if (i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) return false;
      c = (c << 6) | (b & 0x3F);
    }
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    c = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    if (c > 0xFFFF) return false;
    out.push_back(static_cast<char16_t>(c));
    i += n;
  }
  return !out.empty();
}

std::size_t CommonPrefix(std::u16string_view x, std::u16string_view y) {
  std::size_t n = 0;
  while (n < x.size() && n < y.size() && x[n] == y[n]) ++n;
  return n;
}

// Whether `form` is `lemma` with the negating prefix "nie" added; forms such
// as "niego" (of "on") only look negated.
bool Negated(std::u16string_view form, std::u16string_view lemma) {
  constexpr std::u16string_view nie = u"nie";
  if (!form.starts_with(nie) || lemma.starts_with(nie)) return false;
  const std::size_t plain = CommonPrefix(form, lemma);
  const std::size_t negated = CommonPrefix(form.substr(nie.size()), lemma);
  return negated > plain && negated >= std::min<std::size_t>(2, lemma.size());
}

char16_t Count(std::size_t n) { return static_cast<char16_t>(u'a' + n - 1); }

// The command that turns `word` into `stem`, working from the end of the word:
// the part after their common beginning is rewritten by replacements, with
// deletions for a longer word and insertions for a longer stem. A word equal
// to its stem gets a one-character skip, a command that changes nothing but
// still overrides a shorter ending's command.
Word MakeCommand(const Word& word, const Word& stem) {
  std::size_t common = 0;
  while (common < word.size() && common < stem.size() && word[common] == stem[common]) ++common;
  const std::size_t a = word.size() - common;  // characters of the word to rewrite
  const std::size_t b = stem.size() - common;  // characters of the stem to produce
  if (a == 0 && b == 0) return u"-a";
  Word cmd;
  std::size_t replaced = std::min(a, b);
  if (a > b) {
    cmd += u'D';
    cmd += Count(a - b);
  }
  // Replace from the right: the last replaced position takes the stem's last
  // character of the rewritten part. Equal characters are skipped.
  std::size_t skip = 0;
  for (std::size_t k = 0; k < replaced; ++k) {
    const char16_t want = stem[common + replaced - 1 - k + (b - replaced)];
    const char16_t have = word[common + replaced - 1 - k];
    if (want == have) {
      ++skip;
      continue;
    }
    if (skip > 0) {
      cmd += u'-';
      cmd += Count(skip);
      skip = 0;
    }
    cmd += u'R';
    cmd += want;
  }
  if (b > a) {
    if (skip > 0) {
      cmd += u'-';
      cmd += Count(skip);
    }
    // Each insertion goes after the common beginning, so the stem's new
    // characters are inserted from the right-most one to the left-most one.
    for (std::size_t k = b - a; k-- > 0;) {
      cmd += u'I';
      cmd += stem[common + k];
    }
  }
  if (cmd.empty()) return u"-a";
  return cmd;
}

// One training pair: the reversed word (the trie reads words from their end)
// and the index of its command.
struct Entry {
  Word key;
  std::int32_t cmd;
  std::uint64_t weight;  // how much stemming this word right is worth
};

struct Cell {
  std::int32_t cmd = -1;
  std::int32_t ref = -1;
};

using Row = std::vector<std::pair<char16_t, Cell>>;

class TrieBuilder {
 public:
  // A subtree is kept only when the words it stems right that its most
  // frequent command alone would not weigh at least `min_gain`.
  TrieBuilder(std::vector<Entry>& entries, std::uint64_t min_gain) : entries_(entries), min_gain_(min_gain) {
    std::sort(entries_.begin(), entries_.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
    rows_.emplace_back();  // the root row is row 0
  }

  // Builds the rows; returns the weight of the training words that the
  // table stems wrongly.
  std::uint64_t Build() {
    std::uint64_t errors = 0;
    rows_[0] = MakeRow(0, entries_.size(), 0, errors);
    DropUnreachable();
    return errors;
  }

  const std::vector<Row>& rows() const { return rows_; }

 private:
  // The most frequent command of entries [lo, hi) by weight, the weight of
  // the entries it would stem wrongly, and whether it is the only one.
  std::tuple<std::int32_t, std::uint64_t, bool> Majority(std::size_t lo, std::size_t hi) {
    counts_.clear();
    std::uint64_t total = 0;
    for (std::size_t i = lo; i < hi; ++i) {
      counts_[entries_[i].cmd] += entries_[i].weight;
      total += entries_[i].weight;
    }
    std::int32_t best = -1;
    std::uint64_t best_n = 0;
    for (const auto& [cmd, n] : counts_) {
      if (n > best_n || (n == best_n && cmd < best)) {
        best = cmd;
        best_n = n;
      }
    }
    return {best, total - best_n, counts_.size() == 1};
  }

  // The row for entries [lo, hi), all longer than `depth` and sharing their
  // first `depth` characters; adds the weight of the words it stems wrongly
  // to `errors`.
  Row MakeRow(std::size_t lo, std::size_t hi, std::size_t depth, std::uint64_t& errors) {
    Row row;
    std::size_t i = lo;
    while (i < hi) {
      const char16_t ch = entries_[i].key[depth];
      std::size_t j = i;
      while (j < hi && entries_[j].key[depth] == ch) ++j;
      Cell cell;
      auto [major, collapsed_errors, only] = Majority(i, j);
      cell.cmd = major;  // also the command of words not seen in training
      if (!only) {
        // Sorted keys put the word that ends here first.
        std::size_t longer = i;
        if (entries_[i].key.size() == depth + 1) ++longer;
        std::uint64_t below = 0;
        Row child;
        if (longer < j) child = MakeRow(longer, j, depth + 1, below);
        if (collapsed_errors >= below + min_gain_) {
          if (longer > i) cell.cmd = entries_[i].cmd;
          if (!child.empty()) cell.ref = Intern(std::move(child));
          errors += below;
        } else {
          errors += collapsed_errors;
        }
      }
      row.emplace_back(ch, cell);
      i = j;
    }
    return row;
  }

  // Identical rows are stored once; cells share them by index.
  std::int32_t Intern(Row row) {
    std::u16string sig;
    for (const auto& [ch, c] : row) {
      sig += ch;
      sig += static_cast<char16_t>(c.cmd & 0xFFFF);
      sig += static_cast<char16_t>(static_cast<std::uint32_t>(c.cmd) >> 16);
      sig += static_cast<char16_t>(c.ref & 0xFFFF);
      sig += static_cast<char16_t>(static_cast<std::uint32_t>(c.ref) >> 16);
    }
    auto [it, added] = interned_.try_emplace(std::move(sig), static_cast<std::int32_t>(rows_.size()));
    if (added) rows_.push_back(std::move(row));
    return it->second;
  }

  // Rows of subtrees that pruning dropped are left out and the rest renumbered.
  void DropUnreachable() {
    std::vector<std::int32_t> renum(rows_.size(), -1);
    std::vector<std::int32_t> order = {0};
    renum[0] = 0;
    for (std::size_t k = 0; k < order.size(); ++k) {
      for (const auto& [ch, c] : rows_[static_cast<std::size_t>(order[k])]) {
        if (c.ref >= 0 && renum[static_cast<std::size_t>(c.ref)] < 0) {
          renum[static_cast<std::size_t>(c.ref)] = static_cast<std::int32_t>(order.size());
          order.push_back(c.ref);
        }
      }
    }
    std::vector<Row> kept;
    kept.reserve(order.size());
    for (std::int32_t r : order) {
      Row row = std::move(rows_[static_cast<std::size_t>(r)]);
      for (auto& [ch, c] : row) {
        if (c.ref >= 0) c.ref = renum[static_cast<std::size_t>(c.ref)];
      }
      kept.push_back(std::move(row));
    }
    rows_ = std::move(kept);
  }

  std::vector<Entry>& entries_;
  std::uint64_t min_gain_;
  std::vector<Row> rows_;
  std::unordered_map<std::u16string, std::int32_t> interned_;
  std::unordered_map<std::int32_t, std::uint64_t> counts_;
};

class Writer {
 public:
  void Byte(int v) { out_.push_back(static_cast<char>(v)); }
  void I32(std::int32_t v) {
    for (int s = 24; s >= 0; s -= 8) Byte(static_cast<int>((static_cast<std::uint32_t>(v) >> s) & 0xFF));
  }
  void U16(std::uint32_t v) {
    Byte(static_cast<int>((v >> 8) & 0xFF));
    Byte(static_cast<int>(v & 0xFF));
  }
  // A 16-bit byte count, then modified UTF-8 of the code units.
  bool Text(std::u16string_view s) {
    std::string enc;
    for (char16_t c : s) {
      if (c >= 1 && c < 0x80) {
        enc.push_back(static_cast<char>(c));
      } else if (c < 0x800) {
        enc.push_back(static_cast<char>(0xC0 | (c >> 6)));
        enc.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      } else {
        enc.push_back(static_cast<char>(0xE0 | (c >> 12)));
        enc.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        enc.push_back(static_cast<char>(0x80 | (c & 0x3F)));
      }
    }
    if (enc.size() > 0xFFFF) return false;
    U16(static_cast<std::uint32_t>(enc.size()));
    out_ += enc;
    return true;
  }
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

std::string Utf8(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

int Usage() {
  std::cerr << "usage: polish_stem_train --out TABLE [--counts FILE] [--min-gain N] [--stem lemma|common] [--header TEXT] < forms.txt\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string out_path;
  std::string header = "vesko-pl-E1";  // without "M": a single trie
  std::uint64_t min_gain = 1;
  std::string target = "lemma";
  std::string counts_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      out_path = argv[++i];
    } else if (arg == "--min-gain" && i + 1 < argc) {
      min_gain = std::max<std::uint64_t>(1, std::stoull(argv[++i]));
    } else if (arg == "--counts" && i + 1 < argc) {
      counts_path = argv[++i];
    } else if (arg == "--stem" && i + 1 < argc) {
      target = argv[++i];
    } else if (arg == "--header" && i + 1 < argc) {
      header = argv[++i];
    } else {
      return Usage();
    }
  }
  if (target != "lemma" && target != "common") return Usage();
  if (out_path.empty() || header.find('M') != std::string::npos) return Usage();

  // Read the groups: the lemma first, then its forms.
  std::vector<std::vector<Word>> groups;
  std::string line;
  Word form;
  bool in_group = false;
  std::size_t forms = 0, skipped = 0;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "@@") {
      in_group = true;
      groups.emplace_back();
      continue;
    }
    if (!in_group) continue;
    if (!DecodeLower(line, form)) {
      ++skipped;
      continue;
    }
    ++forms;
    groups.back().push_back(form);
  }
  std::erase_if(groups, [](const auto& g) { return g.empty(); });
  if (groups.empty()) {
    std::cerr << "polish_stem_train: no word forms on standard input\n";
    return 1;
  }

  // How often each word occurs in real text, when counts are given.
  std::unordered_map<Word, std::uint64_t> seen;
  if (!counts_path.empty()) {
    std::ifstream in(counts_path);
    if (!in) {
      std::cerr << "polish_stem_train: cannot read " << counts_path << "\n";
      return 1;
    }
    std::uint64_t n;
    std::string word;
    while (in >> n >> word) {
      if (DecodeLower(word, form)) seen[form] += n;
    }
  }
  auto count = [&](const Word& w) -> std::uint64_t {
    auto it = seen.find(w);
    return it == seen.end() ? 0 : it->second;
  };

  // A form listed under several lemmas takes the likeliest: the lemma whose
  // forms of its own occur most often in real text, then a lemma with
  // inflected forms over a lone entry, then the form itself when it is a
  // lemma, then the first listed.
  std::unordered_map<Word, std::uint32_t> lemmas_of;
  for (const auto& group : groups) {
    for (const Word& f : group) ++lemmas_of[f];
  }
  struct Choice {
    Word stem;
    std::uint64_t score;
    bool inflected;
    bool is_lemma;
  };
  auto better = [](const Choice& x, const Choice& y) {
    if (x.score != y.score) return x.score > y.score;
    if (x.inflected != y.inflected) return x.inflected;
    return x.is_lemma && !y.is_lemma;
  };
  const Word nie = u"nie";
  std::unordered_map<Word, Choice> stem_of;
  std::vector<Word> order;
  for (const auto& group : groups) {
    const Word& lemma = group.front();
    std::uint64_t score = 0;
    for (const Word& f : group) {
      if (lemmas_of[f] == 1) score += count(f);
    }
    Word base = lemma;
    if (target == "common") {
      // The longest beginning that all forms without the negating prefix share.
      bool first = true;
      for (const Word& f : group) {
        if (Negated(f, lemma)) continue;
        if (first) base = f;
        else base.resize(CommonPrefix(base, f));
        first = false;
      }
      if (base.empty()) base = lemma;
    }
    for (const Word& f : group) {
      // The negating prefix is the only prefix the dictionary adds: a
      // negated form keeps it in its stem ("nieładnego" -> "nieładny").
      Choice c{Negated(f, lemma) ? nie + base : base, score, group.size() > 1, f == lemma};
      auto [it, added] = stem_of.try_emplace(f, c);
      if (added) {
        order.push_back(f);
      } else if (better(c, it->second)) {
        it->second = std::move(c);
      }
    }
  }

  // What stemming a form right is worth: 1, plus 1 when its word occurs in
  // the counted text (so every form of a word in use is kept), plus the
  // form's own count.
  auto weight = [&](const Word& w) -> std::uint64_t {
    const Choice& c = stem_of[w];
    return 1 + (c.score > 0 ? 1 : 0) + count(w);
  };

  // Commands, numbered by falling frequency.
  std::unordered_map<Word, std::size_t> cmd_count;
  std::vector<std::pair<Word, Word>> pairs;  // (form, command)
  pairs.reserve(order.size());
  for (const Word& w : order) {
    Word cmd = MakeCommand(w, stem_of[w].stem);
    ++cmd_count[cmd];
    pairs.emplace_back(w, std::move(cmd));
  }
  std::vector<std::pair<std::size_t, Word>> by_count;
  for (auto& [cmd, n] : cmd_count) by_count.emplace_back(n, cmd);
  std::sort(by_count.begin(), by_count.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first > y.first : x.second < y.second;
  });
  std::unordered_map<Word, std::int32_t> cmd_index;
  std::vector<Word> cmds;
  for (auto& [n, cmd] : by_count) {
    cmd_index[cmd] = static_cast<std::int32_t>(cmds.size());
    cmds.push_back(cmd);
  }

  std::vector<Entry> entries;
  entries.reserve(pairs.size());
  for (const auto& [w, cmd] : pairs) entries.push_back({Word(w.rbegin(), w.rend()), cmd_index[cmd], weight(w)});
  TrieBuilder builder(entries, min_gain);
  const std::uint64_t expected_wrong = builder.Build();
  const auto& rows = builder.rows();

  Writer w;
  w.Text(std::u16string(header.begin(), header.end()));
  w.Byte(0);  // backward
  w.I32(0);   // root
  w.I32(static_cast<std::int32_t>(cmds.size()));
  for (const Word& c : cmds) {
    if (!w.Text(c)) {
      std::cerr << "polish_stem_train: command too long\n";
      return 1;
    }
  }
  w.I32(static_cast<std::int32_t>(rows.size()));
  std::size_t cells = 0;
  for (const Row& row : rows) {
    w.I32(static_cast<std::int32_t>(row.size()));
    for (const auto& [ch, c] : row) {
      w.U16(ch);
      w.I32(c.cmd);
      w.I32(0);  // cnt: not used by the reader
      w.I32(c.ref);
      w.I32(0);  // skip: not used by the reader
      ++cells;
    }
  }

  // Check the table with the reader the program uses: every training form
  // must stem to its stem.
  auto table = korvi::analysis::pl::buildTrieFromReader(w.data());
  if (!table) {
    std::cerr << "polish_stem_train: the written table does not load: " << table.error().text() << "\n";
    return 1;
  }
  std::size_t wrong = 0;
  std::uint64_t wrong_weight = 0;
  for (const auto& [form_w, cmd] : pairs) {
    const std::u32string key(form_w.begin(), form_w.end());
    const std::u32string got = korvi::analysis::pl::Diff(key, (*table)->GetLastOnPath(key));
    const Word& want = stem_of[form_w].stem;
    if (got != std::u32string(want.begin(), want.end())) {
      wrong_weight += weight(form_w);
      if (++wrong <= 10 && min_gain == 1) std::cerr << "mismatch: " << Utf8(form_w) << " -> " << Utf8(std::u16string(got.begin(), got.end())) << " (want " << Utf8(want) << ")\n";
    }
  }

  // How well the table keeps the forms of one lemma together (split: groups
  // whose forms get more than one stem) and lemmas apart (merged: groups that
  // share a stem with a group of another lemma).
  std::size_t split = 0, merged = 0;
  {
    std::unordered_map<std::u32string, std::size_t> owner;
    std::vector<std::u32string> outs;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      outs.clear();
      for (const Word& f : groups[gi]) {
        const std::u32string key(f.begin(), f.end());
        outs.push_back(korvi::analysis::pl::Diff(key, (*table)->GetLastOnPath(key)));
      }
      std::sort(outs.begin(), outs.end());
      outs.erase(std::unique(outs.begin(), outs.end()), outs.end());
      if (outs.size() > 1) ++split;
      bool shares = false;
      for (const auto& o : outs) {
        auto [it, added] = owner.try_emplace(o, gi);
        if (!added && groups[it->second].front() != groups[gi].front()) shares = true;
      }
      if (shares) ++merged;
    }
  }

  std::ofstream out(out_path, std::ios::binary);
  out.write(w.data().data(), static_cast<std::streamsize>(w.data().size()));
  out.close();
  if (!out) {
    std::cerr << "polish_stem_train: cannot write " << out_path << "\n";
    return 1;
  }
  std::cerr << "groups " << groups.size() << ", forms " << forms << " (" << pairs.size() << " distinct, " << skipped
            << " skipped), commands " << cmds.size() << ", rows " << rows.size() << ", cells " << cells
            << ", bytes " << w.data().size() << ", training forms stemmed wrongly " << wrong << " (weight " << wrong_weight << ")"
            << ", groups split " << split << ", merged " << merged << "\n";
  // The reader must stem no more words wrongly than the builder counted (a
  // different command may still give the right stem).
  if (wrong_weight > expected_wrong) {
    std::cerr << "polish_stem_train: wrongly stemmed training forms weigh " << wrong_weight << ", more than the expected " << expected_wrong << "\n";
    return 1;
  }
  return 0;
}
