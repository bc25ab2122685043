/*
 * Checks the difference and patch functions through their public interface, mostly along one path:
 * a semantic difference is made into patches, written as text, parsed back and applied to the
 * first text, which must yield the second. One test compares patch text and results with the
 * Python diff-match-patch library, run as a separate process that exchanges JSON files in a
 * temporary directory, and is skipped where that library cannot be imported. The others need no
 * outside help and cover byte positions, drifted text, malformed input, multi-byte text and
 * invalid UTF-8. Random inputs come from fixed seeds, so every run sees the same ones.
 */
#include "platform/dmp/dmp.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace vesko::platform::dmp {
namespace {

struct DmpCase {
  std::string a, b;
};

// Kept to ASCII because Python counts positions in characters and this package counts bytes; only
// here do both give the same hunk headers.
std::vector<DmpCase> dmpASCIICases() {
  std::vector<DmpCase> cases = {
      {"", "abc"},
      {"abc", ""},
      {"The quick brown fox jumps over the lazy dog.", "The quick red fox jumped over the very lazy dog!"},
      {"espresso grinder notes", "espresso grinder notes, burr size 64 mm"},
      {"line one\nline two\nline three\n", "line one\nline 2\nline three\nline four\n"},
      {"abcdefghijklmnopqrstuvwxyz0123456789", "0123456789abcdefghijklmnopqrstuvwxyz"},
      {"a%b c+d&e=f#g/h?i", "a%b c+d&e=g#g/h?i [x] {y} \"z\" \\"},
      {"mouse", "sofas"},
      // A shared middle longer than half of each: the half-match shortcut.
      {"1234567890 the shared middle passage of both texts, long enough 12345 qwerty",
       "0987654321 the shared middle passage of both texts, long enough 12345 ytrewq"},
      {"The cat sat on the mat. The dog sat on the log.", "The cat sat on the hat. The dog lay on the log."},
  };
  // Longer texts exercise the line pass and hunks separated by long
  // equalities.
  std::mt19937 rng(67);
  // The newline among the words gives the line pass real lines to work with.
  std::vector<std::string> words = {"alpha", "beta", "gamma", "delta", "espresso", "grinder", "notes", "\n", " ", "."};
  for (int round = 0; round < 6; ++round) {
    std::string a, b;
    for (int i = 0; i < 300; ++i) {
      const std::string& w = words[rng() % words.size()];
      a += w;
      a += ' ';
      // Of twenty rolls, 0 drops the word from `b`, 1 puts an extra word before it, 2 replaces it
      // with a random one, and the rest copy it, so most of `b` still agrees with `a`.
      const unsigned roll = rng() % 20;
      if (roll == 0) continue;  // dropped
      if (roll == 1) b += words[rng() % words.size()] + " ";
      b += (roll == 2 ? words[rng() % words.size()] : w);
      b += ' ';
    }
    cases.push_back({a, b});
  }
  return cases;
}

std::string dmpReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The reference library's patch text for each case, computed the way this
// package is used: full diff with the line pass, semantic clean-up, patches
// against the first text.
TEST(DmpTest, PatchTextMatchesReferenceOnASCII) {
  // Debian's interpreter, where the reference package is installed.
  const std::string python = std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
  // A non-zero status means that the interpreter or the module is missing, and the test is skipped
  // rather than failed.
  if (std::system((python + " -c 'import diff_match_patch' >/dev/null 2>&1").c_str()) != 0) {
    GTEST_SKIP() << "python3-diff-match-patch is not installed";
  }
  const auto cases = dmpASCIICases();
  // The process id keeps test processes running at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("dmp_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  nlohmann::json in = nlohmann::json::array();
  // Each case becomes a two-element array, which the script unpacks as a and b.
  for (const auto& c : cases) in.push_back({c.a, c.b});
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before the script reads it. The same holds for the script file below.
  std::ofstream(dir / "in.json") << in.dump();
  std::ofstream(dir / "ref.py") << R"PY(
import json, sys
from diff_match_patch import diff_match_patch
out = []
for a, b in json.load(open(sys.argv[1])):
    row = []
    # Without a time limit, and with the default one (which enables the
    # half-match shortcut; these inputs finish well within it).
    for timeout in (0, 1.0):
        d = diff_match_patch()
        d.Diff_Timeout = timeout
        diffs = d.diff_main(a, b)
        d.diff_cleanupSemantic(diffs)
        patches = d.patch_make(a, diffs)
        text = d.patch_toText(patches)
        applied, _ = d.patch_apply(d.patch_fromText(text), a)
        row += [text, applied]
    out.append(row)
json.dump(out, open(sys.argv[2], "w"))
)PY";
  const std::string cmd =
      python + " " + (dir / "ref.py").string() + " " + (dir / "in.json").string() + " " + (dir / "out.json").string();
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The results are read into memory before the directory is removed.
  const auto out = nlohmann::json::parse(dmpReadFile(dir / "out.json"));
  std::filesystem::remove_all(dir);
  ASSERT_EQ(out.size(), cases.size());
  Settings unlimited;
  unlimited.diffTimeout = 0;
  // The order must follow the timeouts in the script's loop, 0 and then 1.0, because results are
  // matched by position.
  const Engine engines[] = {Engine(unlimited), Engine()};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    for (int e = 0; e < 2; ++e) {
      const Engine& engine = engines[e];
      const std::string text = PatchToText(engine.PatchMake(c.a, engine.DiffSemantic(c.a, c.b)));
      // A row holds text and applied result for each timeout in turn, so engine 1 finds its text
      // at index 2 and its result at index 3.
      EXPECT_EQ(text, out[i][2 * e].get<std::string>()) << "case " << i << " engine " << e;
      auto patches = PatchFromText(text);
      ASSERT_TRUE(patches) << patches.error().text();
      EXPECT_EQ(PatchToText(*patches), text);
      EXPECT_EQ(engine.PatchApply(*patches, c.a), out[i][2 * e + 1].get<std::string>()) << "case " << i;
      EXPECT_EQ(engine.PatchApply(*patches, c.a), c.b) << "case " << i;
    }
  }
}

TEST(DmpTest, PositionsCountBytes) {
  const Engine engine;
  const std::string a = "Grüße aus Köln";
  const std::string b = "Grüße aus Zürich";
  // Twelve bytes less four of context is offset 8, which the header gives counted from one, as 9.
  const std::string text = PatchToText(engine.PatchMake(a, engine.DiffSemantic(a, b)));
  // "Grüße aus " is 12 bytes; the hunk starts 4 bytes of context before
  // the change, which itself starts at byte 12.
  EXPECT_TRUE(text.starts_with("@@ -9,")) << text;
  // "ö" is C3 B6 and "ü" is C3 BC. A difference over bytes could keep the shared C3 as equal;
  // finding both words whole shows that code points were compared.
  EXPECT_NE(text.find("-K%C3%B6ln"), std::string::npos) << text;
  EXPECT_NE(text.find("+Z%C3%BCrich"), std::string::npos) << text;
  auto patches = PatchFromText(text);
  ASSERT_TRUE(patches);
  EXPECT_EQ(engine.PatchApply(*patches, a), b);
  // Differences never split a character.
  for (const auto& d : engine.DiffMain("aé", "aè")) EXPECT_NE(d.text, "\xC3");
}

TEST(DmpTest, FuzzyApplyOnDriftedText) {
  const Engine engine;
  const std::string a = "The quick brown fox jumps over the lazy dog.";
  const std::string b = "The quick red fox jumps over the lazy cat.";
  auto patches = engine.PatchMake(a, engine.DiffSemantic(a, b));
  std::vector<bool> applied;
  // The sentence put in front moves everything by 18 bytes, so the positions stored in the patches
  // no longer fit and the place has to be searched for.
  const std::string got =
      engine.PatchApply(patches, "Once upon a time. The quick brown fox jumps over the lazy dog.", &applied);
  EXPECT_EQ(got, "Once upon a time. The quick red fox jumps over the lazy cat.");
  // Compares with a list of the same length, so the test demands that each patch was placed
  // without fixing how many there are.
  EXPECT_EQ(applied, std::vector<bool>(applied.size(), true));
  // Nothing near: the patch is skipped and the text stays.
  const std::string other = "completely unrelated words without any overlap at all";
  EXPECT_EQ(engine.PatchApply(patches, other, &applied), other);
}

TEST(DmpTest, PatchTextErrors) {
  // Each string breaks a different rule: an unfinished header, text without a header, an unknown
  // line mark, a bad percent escape and a position that is no number.
  for (const char* bad : {"@@ -1,2 +1,2\n", "junk\n", "@@ -1 +1 @@\n*x\n", "@@ -1 +1 @@\n+%zz\n", "@@ -a +1 @@\n"}) {
    EXPECT_FALSE(PatchFromText(bad)) << bad;
  }
  // Empty text is no error; it parses to an empty list of patches.
  auto empty = PatchFromText("");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // Space stays as it is, the percent sign itself becomes %25, "é" gives one escape for each of
  // its two bytes, and the newline is escaped so that a patch line stays on one line.
  EXPECT_EQ(EncodeLine("a b%c\xC3\xA9\n"), "a b%25c%C3%A9%0A");
  EXPECT_EQ(*DecodeLine("a b%25c%C3%A9%0A"), "a b%c\xC3\xA9\n");
}

TEST(DmpTest, RoundTripOnRandomMultiByteText) {
  const Engine engine;
  std::mt19937 rng(1067);
  // The characters take from one to four bytes in UTF-8, so byte and code point positions drift
  // apart quickly.
  const std::vector<std::string> pieces = {"a", "b", " ", "\n", "é", "ß", "€", "日本", "😀", "x", "—", "."};
  auto randomText = [&](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += pieces[rng() % pieces.size()];
    return s;
  };
  for (int round = 0; round < 200; ++round) {
    // The length can be 0, so empty texts are covered as well.
    const std::string a = randomText(static_cast<int>(rng() % 400));
    std::string b;
    // Mostly a with edits, sometimes something else entirely.
    if (rng() % 5 == 0) {
      b = randomText(static_cast<int>(rng() % 400));
    } else {
      b = a;
      for (int e = 0; e < 5 && !b.empty(); ++e) {
        // This is a byte index that may fall inside a character. The loop below steps back over
        // continuation bytes, those of the form 10xxxxxx, so that the insertion keeps `b` valid
        // UTF-8.
        std::size_t at = rng() % b.size();
        while (at > 0 && (static_cast<unsigned char>(b[at]) & 0xC0) == 0x80) --at;
        b.insert(at, randomText(static_cast<int>(rng() % 6)));
      }
    }
    // Checked before any patch is made, so a fault in the difference shows apart from one in
    // patching.
    const Diffs diffs = engine.DiffSemantic(a, b);
    EXPECT_EQ(DiffText1(diffs), a);
    EXPECT_EQ(DiffText2(diffs), b);
    const std::string text = PatchToText(engine.PatchMake(a, diffs));
    auto patches = PatchFromText(text);
    ASSERT_TRUE(patches) << text;
    EXPECT_EQ(engine.PatchApply(*patches, a), b) << "round " << round;
  }
}

TEST(DmpTest, InvalidUTF8SurvivesUnchanged) {
  const Engine engine;
  // FF and FE never occur in UTF-8, and the final C3 starts a character that is not finished. In
  // `b` the same C3 is followed by A9 and forms "é", so one byte value is a stray in one text and
  // part of a character in the other.
  const std::string a = std::string("ab\xFF\xFE cd \xC3");
  const std::string b = std::string("ab\xFF cd \xC3\xA9 e");
  const Diffs diffs = engine.DiffSemantic(a, b);
  EXPECT_EQ(DiffText1(diffs), a);
  EXPECT_EQ(DiffText2(diffs), b);
  auto patches = PatchFromText(PatchToText(engine.PatchMake(a, diffs)));
  ASSERT_TRUE(patches);
  EXPECT_EQ(engine.PatchApply(*patches, a), b);
}

}  // namespace
}  // namespace vesko::platform::dmp
