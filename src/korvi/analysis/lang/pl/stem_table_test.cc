/*
 * Checks the editing of words, the lookup in single and multiple tries, and the refusal of damaged
 * tables. The lookup tests write a small table with TableWriter, load it through
 * buildTrieFromReader and query it, so writer and reader must agree on the byte layout. MultiTable
 * puts several tries behind one header, while the damage tests cut a good table short or write the
 * fields one by one to place a wrong value.
 */
#include "korvi/analysis/lang/pl/stem_table.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "korvi/analysis/lang/pl/polish.h"
#include "korvi/analysis/runes.h"

namespace korvi::analysis::pl {
namespace {

// A writer of the table format, for building small tables in tests.
class TableWriter {
 public:
  void Byte(int v) { out_.push_back(static_cast<char>(v)); }
  void I32(std::int32_t v) {
    // The highest byte goes first, as ReadU32BE expects; the unsigned cast turns -1 into FF FF FF
    // FF.
    for (int s = 24; s >= 0; s -= 8) Byte((static_cast<std::uint32_t>(v) >> s) & 0xFF);
  }
  void U16(std::uint16_t v) {
    Byte(v >> 8);
    Byte(v & 0xFF);
  }
  void Text(std::u16string_view s) {
    std::string enc;
    for (char16_t c : s) {
      // Zero fails this test and is written as C0 80, and each half of a surrogate pair takes
      // three bytes, as modified UTF-8 requires.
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
    // The count is in bytes and known only after encoding: "DbRć" has four code units but five
    // bytes.
    U16(static_cast<std::uint16_t>(enc.size()));
    out_ += enc;
  }
  // A backward trie holding, for each ending, its command.
  void Trie(const std::vector<std::pair<std::u16string, std::u16string>>& entries) {
    struct Row { std::map<char16_t, std::pair<std::int32_t, std::int32_t>> cells; };  // ch -> (cmd, ref)
    std::vector<Row> rows(1);
    std::vector<std::u16string> cmds;
    for (const auto& [ending, cmd] : entries) {
      std::int32_t cmd_index = static_cast<std::int32_t>(cmds.size());
      cmds.push_back(cmd);
      std::size_t r = 0;
      // Goes through the ending from its last character, as the backward lookup will. The first
      // character of the ending gets the command, and the others get a link to the next row.
      for (std::size_t i = ending.size(); i-- > 0;) {
        // try_emplace keeps a cell that is already there, so "łem" and "m" share the cell of "m",
        // which then holds both a link and a command.
        auto& cell = rows[r].cells.try_emplace(ending[i], std::pair{-1, -1}).first->second;
        if (i == 0) {
          cell.first = cmd_index;
          break;
        }
        if (cell.second < 0) {
          cell.second = static_cast<std::int32_t>(rows.size());
          rows.emplace_back();
        }
        // emplace_back may have moved the rows, so the cell is looked up again instead of used
        // through the reference.
        r = static_cast<std::size_t>(rows[r].cells[ending[i]].second);
      }
    }
    Byte(0);  // backward
    I32(0);   // root
    I32(static_cast<std::int32_t>(cmds.size()));
    for (const auto& c : cmds) Text(c);
    I32(static_cast<std::int32_t>(rows.size()));
    for (const Row& row : rows) {
      I32(static_cast<std::int32_t>(row.cells.size()));
      for (const auto& [ch, cell] : row.cells) {
        U16(ch);
        I32(cell.first);
        // This zero and the one after the link fill cnt and skip, which newCell reads and drops.
        I32(0);
        I32(cell.second);
        I32(0);
      }
    }
  }
  const std::string& data() const { return out_; }

 private:
  std::string out_;
};

std::u32string U32(std::string_view utf8) { return DecodeRunes(utf8); }
std::string Utf8(std::u32string_view s) { return BuildTermFromRunes(s); }

TEST(DiffTest, Table) {
  // For "książkami", "Dc" erases "ami", "-a" steps over the "k" and "Ie" inserts an "e" after the
  // "ż", giving "książek".
  const std::vector<std::tuple<std::string, std::u16string, std::string>> cases = {
      {"pisałem", u"DbRć", "pisać"},      {"zrobiłbym", u"DcRć", "zrobić"},
      {"domach", u"Dc", "dom"},          {"dziewczynki", u"Ra", "dziewczynka"},
      {"książkami", u"Dc-aIe", "książek"}, {"kotami", u"", "kotami"},
      {"", u"Da", ""},                   {"ab", u"Dc", "ab"},          // starts before the word
      {"ab", u"RxDc", "ax"},             {"ab", u"-cRx", "ab"},        // R before the word
      {"ab", u"Da", "a"},                {"ab", u"DaD", "a"},          // unpaired last character
      {"ab", u"IxIy", "abyx"},           {"ab", u"-dIx", "ab"},        // insert before the word
      {"ab", u"?aRz", "zb"},
  };
  for (const auto& [word, cmd, want] : cases) EXPECT_EQ(Utf8(Diff(U32(word), cmd)), want) << word;
}

TEST(CommandLengthTest, Table) {
  // 3 for "Dc" and 1 for "-a"; the insertion adds nothing.
  EXPECT_EQ(CommandLength(u"Dc-aIe"), 4u);
  EXPECT_EQ(CommandLength(u"DbRć"), 3u);
  EXPECT_EQ(CommandLength(u"*"), 0u);
  EXPECT_EQ(CommandLength(u""), 0u);
}

std::unique_ptr<Trie> Load(const std::string& data) {
  auto t = buildTrieFromReader(data);
  EXPECT_TRUE(t.has_value()) << t.error().text();
  return t ? *std::move(t) : nullptr;
}

TEST(TrieTest, SingleTrieWalk) {
  TableWriter w;
  w.Text(u"-0E2");
  w.Trie({{u"ami", u"Dc"}, {u"ach", u"Dc"}, {u"łem", u"DbRć"}, {u"m", u"Da"}, {u"ę", u"Rą"}});
  auto t = Load(w.data());
  ASSERT_NE(t, nullptr);
  EXPECT_NE(dynamic_cast<const trie*>(t.get()), nullptr);
  // Reads h, c and a; the cell of "a" has a command but no next row, so the walk stops with "dom"
  // unread.
  EXPECT_EQ(t->GetLastOnPath(U32("domach")), u"Dc");
  EXPECT_EQ(t->GetLastOnPath(U32("pisałem")), u"DbRć");
  EXPECT_EQ(t->GetLastOnPath(U32("dziem")), u"Da");  // the "m" command, remembered on the path
  EXPECT_EQ(t->GetLastOnPath(U32("m")), u"Da");      // one character: only the last step
  EXPECT_EQ(t->GetLastOnPath(U32("ę")), u"Rą");
  EXPECT_EQ(t->GetLastOnPath(U32("kot")), u"");
  EXPECT_EQ(t->GetLastOnPath(U32("")), u"");
  EXPECT_EQ(t->GetLastOnPath(U"a\U0001F600"), u"");  // beyond 16 bits: never in a table
  EXPECT_FALSE(t->String().empty());
}

std::string MultiTable(const std::vector<std::vector<std::pair<std::u16string, std::u16string>>>& tries) {
  TableWriter w;
  // The M makes the loader expect several tries; after the header come the direction, `by` and the
  // number of tries.
  w.Text(u"-0ME2");
  w.Byte(0);
  w.I32(1);
  w.I32(static_cast<std::int32_t>(tries.size()));
  for (const auto& t : tries) w.Trie(t);
  return w.data();
}

TEST(TrieTest, MultiTrieWalk) {
  // The first trie skips and rewrites; the second works on what is left.
  auto m = Load(MultiTable({{{u"ab", u"-aRx"}}, {{u"z", u"Ry"}}}));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->GetLastOnPath(U32("zzab")), u"-aRxRy");
  // "-a" passes the "b" at index 3, "Rx" replaces the "a" at 2 and "Ry" the "z" at 1.
  EXPECT_EQ(Utf8(Diff(U32("zzab"), m->GetLastOnPath(U32("zzab")))), "zyxb");
  // "*" ends the walk.
  EXPECT_EQ(Load(MultiTable({{{u"ab", u"-aRx"}}, {{u"z", u"*"}}}))->GetLastOnPath(U32("zzab")), u"-aRx");
  // The same deleting operation twice in a row ends the walk.
  EXPECT_EQ(Load(MultiTable({{{u"ab", u"Db"}}, {{u"ab", u"Da"}}}))->GetLastOnPath(U32("ab")), u"Db");
  // A skip longer than the remainder ends the walk without the command.
  EXPECT_EQ(Load(MultiTable({{{u"b", u"-e"}}}))->GetLastOnPath(U32("ab")), u"");
  // An empty first command ends it at once.
  EXPECT_EQ(Load(MultiTable({{{u"q", u"Da"}}, {{u"b", u"Da"}}}))->GetLastOnPath(U32("ab")), u"");
  EXPECT_EQ(m->GetLastOnPath(U32("")), u"");
  EXPECT_FALSE(m->String().empty());
}

TEST(TrieTest, DamagedTablesAreErrors) {
  const std::string good = MultiTable({{{u"ami", u"Dc"}, {u"ach", u"Dc"}}, {{u"z", u"Ry"}}});
  ASSERT_NE(Load(good), nullptr);
  for (std::size_t n = 0; n < good.size(); ++n) {
    // Losing just the last byte is an error too, because this table ends with a cell's skip value,
    // which must be read although it is unused.
    EXPECT_FALSE(buildTrieFromReader(std::string_view(good).substr(0, n)).has_value()) << n;
  }
  // A row whose cells cannot all follow is refused before they are read.
  TableWriter w;
  w.Text(u"-0E2");
  w.Byte(0);
  w.I32(0);
  w.I32(0);
  w.I32(1);
  // One cell needs 18 bytes, but only 6 follow, the character and one integer, so Bound refuses
  // the count.
  w.I32(1);
  w.U16('a');
  w.I32(0);
  auto truncated = buildTrieFromReader(w.data());
  ASSERT_FALSE(truncated.has_value());
  EXPECT_TRUE(truncated.error().text().starts_with("error reading trie row: error reading num cells:"))
      << truncated.error().text();

  // A huge count fails without reading on.
  TableWriter huge;
  huge.Text(u"-0E2");
  huge.Byte(0);
  huge.I32(0);
  // Nothing follows the count, so Bound refuses it before a command is read.
  huge.I32(0x7FFFFFFF);
  auto h = buildTrieFromReader(huge.data());
  ASSERT_FALSE(h.has_value());
  EXPECT_TRUE(h.error().text().starts_with("error reading trie num commands:")) << h.error().text();

  // Indexes that point nowhere.
  for (auto [cmd, ref] : {std::pair{5, -1}, std::pair{-1, 7}}) {
    TableWriter bad;
    bad.Text(u"-0E2");
    bad.Byte(0);
    bad.I32(0);
    bad.I32(0);
    bad.I32(1);
    bad.I32(1);
    bad.U16('a');
    bad.I32(cmd);
    bad.I32(0);
    bad.I32(ref);
    bad.I32(0);
    // With no commands and one row, command 5 and row 7 both lie past the end; the -1 beside each
    // means none and is accepted.
    EXPECT_FALSE(buildTrieFromReader(bad.data()).has_value());
  }
  TableWriter root;
  root.Text(u"-0E2");
  root.Byte(0);
  // Root 3 with a single row. The row has to be there, since Validate does not check the root of a
  // trie without rows.
  root.I32(3);
  root.I32(0);
  root.I32(1);
  root.I32(0);
  EXPECT_FALSE(buildTrieFromReader(root.data()).has_value());
  // Malformed modified UTF-8 in a command.
  TableWriter utf;
  utf.Text(u"-0E2");
  utf.Byte(0);
  utf.I32(0);
  utf.I32(1);
  utf.U16(1);
  // C3 opens a two-byte form, but the text is declared one byte long, so the zero byte after it,
  // part of the row count, is not taken as its second byte.
  utf.Byte(0xC3);
  utf.I32(0);
  auto u = buildTrieFromReader(utf.data());
  ASSERT_FALSE(u.has_value());
  EXPECT_TRUE(u.error().text().starts_with("error reading trie command utf:")) << u.error().text();
}

TEST(PolishStemmerFilterTest, StemsWithATable) {
  // A table of several tries with just one in it, so the filter is tested through multiTrie.
  auto t = Load(MultiTable({{{u"ami", u"Dc-aIe"}, {u"ach", u"Dc"}, {u"łem", u"DbRć"}}}));
  ASSERT_NE(t, nullptr);
  const PolishStemmerFilter f(std::shared_ptr<const Trie>(std::move(t)));
  TokenStream s(5);
  s[0].Term = "książkami";
  s[1].Term = "domach";
  s[1].KeyWord = true;  // stemmed all the same
  s[2].Term = "pisałem";
  s[3].Term = "kot";
  s[4].Term = "";
  s = f.Filter(std::move(s));
  EXPECT_EQ(s[0].Term, "książek");
  EXPECT_EQ(s[1].Term, "dom");
  EXPECT_EQ(s[2].Term, "pisać");
  EXPECT_EQ(s[3].Term, "kot");
  EXPECT_EQ(s[4].Term, "");
}

}  // namespace
}  // namespace korvi::analysis::pl
