// Text of documents made by other programs: checked against the text those
// programs were given, and, where poppler's pdftotext is installed, against
// what an independent extractor reads from the same files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "base/utf8.h"
#include "pdf/page.h"
#include "pdf/pdf_test_util.h"
#include "pdf/test_builder.h"
#include "pdf/text.h"

extern char** environ;

namespace pdf {
namespace {

namespace fs = std::filesystem;

// ---- Words -----------------------------------------------------------------

// NFKC folds compatibility forms (ligatures, full-width letters) that two
// extractors may legitimately render differently.
std::u32string Normalized(std::string_view utf8) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  icu::UnicodeString n = U_SUCCESS(status) ? nfkc->normalize(s, status) : s;
  if (U_FAILURE(status)) n = s;
  std::u32string out;
  out.reserve(static_cast<std::size_t>(n.length()));
  for (int32_t i = 0; i < n.length(); i = n.moveIndex32(i, 1)) out.push_back(static_cast<char32_t>(n.char32At(i)));
  return out;
}

bool IsWordChar(char32_t c) { return u_isalnum(static_cast<UChar32>(c)) != 0; }

std::string ToUTF8(std::u32string_view s) {
  std::string out;
  for (char32_t c : s) vesko::AppendUTF8(out, c);
  return out;
}

using WordCounts = std::map<std::string, int>;

// Maximal runs of letters and digits.
WordCounts Words(std::string_view text) {
  WordCounts out;
  std::u32string n = Normalized(text);
  std::size_t i = 0;
  while (i < n.size()) {
    if (!IsWordChar(n[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < n.size() && IsWordChar(n[j])) ++j;
    ++out[ToUTF8(std::u32string_view(n).substr(i, j - i))];
    i = j;
  }
  return out;
}

// The letters and digits of the text with everything between them removed:
// two extractors that agree on the characters but not on where the gaps
// fall still agree on this.
std::string Joined(std::string_view text) {
  std::u32string n = Normalized(text);
  std::u32string kept;
  for (char32_t c : n) {
    if (IsWordChar(c)) kept.push_back(c);
  }
  return ToUTF8(kept);
}

int Total(const WordCounts& w) {
  int n = 0;
  for (const auto& [_, c] : w) n += c;
  return n;
}

// The size of the multiset intersection.
int Common(const WordCounts& a, const WordCounts& b) {
  int n = 0;
  for (const auto& [w, c] : a) {
    auto it = b.find(w);
    if (it != b.end()) n += std::min(c, it->second);
  }
  return n;
}

std::map<char32_t, int> CharCounts(std::string_view text) {
  std::map<char32_t, int> out;
  for (char32_t c : Normalized(text)) {
    if (IsWordChar(c)) ++out[c];
  }
  return out;
}

// Non-overlapping occurrences of `needle` in `hay`, up to `cap`.
int Occurrences(std::string_view hay, std::string_view needle, int cap) {
  int n = 0;
  for (std::size_t pos = hay.find(needle); pos != std::string_view::npos && n < cap;
       pos = hay.find(needle, pos + needle.size())) {
    ++n;
  }
  return n;
}

// How a document's text compares with a reference text of the same pages.
struct Agreement {
  int refWords = 0, ourWords = 0;
  int sameWords = 0;   // word multiset intersection
  int foundWords = 0;  // reference words found in our letters of the page
  int refChars = 0, ourChars = 0, sameChars = 0;
  std::vector<std::string> notFound;  // a sample, for the failure message

  void AddPage(std::string_view ours, std::string_view ref) {
    WordCounts ow = Words(ours), rw = Words(ref);
    refWords += Total(rw);
    ourWords += Total(ow);
    sameWords += Common(ow, rw);
    std::string joined = Joined(ours);
    for (const auto& [w, c] : rw) {
      int found = Occurrences(joined, w, c);
      foundWords += found;
      if (found < c && notFound.size() < 20) notFound.push_back(w);
    }
    auto oc = CharCounts(ours), rc = CharCounts(ref);
    for (const auto& [c, k] : rc) {
      refChars += k;
      auto it = oc.find(c);
      if (it != oc.end()) sameChars += std::min(k, it->second);
    }
    for (const auto& [c, k] : oc) ourChars += k;
  }

  static double Ratio(int a, int b) { return b == 0 ? 1.0 : static_cast<double>(a) / b; }
  double WordRecall() const { return Ratio(sameWords, refWords); }
  double FoundRecall() const { return Ratio(foundWords, refWords); }
  double CharRecall() const { return Ratio(sameChars, refChars); }
  double CharPrecision() const { return Ratio(sameChars, ourChars); }
};

// ---- Files and programs ----------------------------------------------------

// The file's bytes, gunzipped when the name ends in ".gz".
std::optional<std::string> LoadReference(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return std::nullopt;
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(f);
  return out;
}

std::optional<std::string> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (!rest.empty()) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Runs a program with arguments (no shell) and returns its standard output;
// a failure to start or a non-zero exit is an error.
vesko::Result<std::string> RunProgram(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return vesko::Fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  posix_spawn_file_actions_addclose(&actions, fds[1]);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return vesko::Fail("cannot start " + argv[0]);
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return vesko::Fail(argv[0] + " failed");
  return out;
}

// The page texts of the document.
std::vector<std::string> PageTexts(const Reader& r) {
  std::vector<std::string> out;
  for (std::int64_t i = 1; i <= r.NumPage(); ++i) {
    auto t = r.Page(i).GetPlainText(nullptr);
    EXPECT_TRUE(t) << "page " << i << ": " << t.error().text();
    out.push_back(t ? *t : std::string());
  }
  return out;
}

std::vector<std::string> SplitPages(const std::string& text) {
  std::vector<std::string> pages;
  std::size_t start = 0;
  for (std::size_t ff = text.find('\f'); ff != std::string::npos; ff = text.find('\f', start)) {
    pages.push_back(text.substr(start, ff - start));
    start = ff + 1;
  }
  return pages;
}

std::string ReadTestdata(const std::string& name) {
  auto bytes = vesko::ReadFile(testing::TestdataPath(name));
  EXPECT_TRUE(bytes) << name;
  return bytes ? *bytes : std::string();
}

// ---- Documents made by other programs --------------------------------------

// A Writer document exported to PDF: subset TrueType fonts whose text comes
// back only through their ToUnicode maps, one of them with surrogate pairs.
TEST(ReferenceTextTest, LibreOfficeExportGivesItsTextBack) {
  auto r = testing::OpenFile(testing::TestdataPath("libreoffice.pdf"));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ((*r)->NumPage(), 1);
  auto text = (*r)->Page(1).GetPlainText(nullptr);
  ASSERT_TRUE(text) << text.error().text();

  const std::string source = ReadTestdata("libreoffice.txt");
  EXPECT_EQ(Words(*text), Words(source));

  // Each paragraph is its own text object; the three letters beyond the
  // basic plane come from a fallback font drawn after the rest of the line.
  EXPECT_EQ(*text,
            "\nCafé crème brûlée, naïve façade, Ångström, Øresund, Łódź, Škoda, Straße."
            "\nСъешь же ещё этих мягких французских булок, да выпей чаю."
            "\nBeyond the basic plane: and 𝔸 mathematical letters. 𝐀𝐁𝐂");
}

// A PostScript program turned into PDF by Ghostscript: re-encoded standard
// fonts, words placed one by one, ashow and widthshow, and a table whose
// cells are placed by position.
TEST(ReferenceTextTest, GhostscriptPagesGiveTheirTextBack) {
  auto r = testing::OpenFile(testing::TestdataPath("ghostscript.pdf"));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> pages = PageTexts(**r);
  ASSERT_EQ(pages.size(), 2u);
  std::string all = pages[0] + pages[1];
  EXPECT_EQ(Words(all), Words(ReadTestdata("ghostscript.txt")));

  struct Line {
    int page;
    std::string text;
  };
  for (const Line& l : std::vector<Line>{
           {0, "\nEvery word here is placed on its own.\n"},
           {0, "\nCafé crème, naïve façade, Straße, Ångström.\n"},
           {0, "\nmonospace_identifier = compute(value, 42);"},
           {1, "\nCabbage 17 green\nTurnip 5 white\n"},
           {1, "with (parentheses) and a backslash \\."},
       }) {
    EXPECT_NE(pages[static_cast<std::size_t>(l.page)].find(l.text), std::string::npos)
        << "page " << l.page + 1 << " lacks " << l.text << " in:\n"
        << pages[static_cast<std::size_t>(l.page)];
  }
}

// Small files made by make_fixtures.py, one for each way words were once
// glued, lost or mangled, checked against the text pdftotext gave for them
// when they were made.
TEST(ReferenceTextTest, FixturesGiveTheWordsOfPdftotext) {
  for (const std::string name : {"words-apart", "form-xobject", "tounicode-first", "builtin-encodings",
                                 "header-trailing-space", "version-2.0", "eof-padding", "char-spacing",
                                 "narrow-space", "type3-space", "no-widths", "overprint"}) {
    SCOPED_TRACE(name);
    auto r = testing::OpenFile(testing::TestdataPath(name + ".pdf"));
    ASSERT_TRUE(r) << r.error().text();
    std::string all;
    for (const std::string& page : PageTexts(**r)) all += page;
    EXPECT_EQ(Words(all), Words(ReadTestdata(name + ".pdftotext.txt"))) << all;
    EXPECT_EQ(all.find("\xEF\xBF\xBD"), std::string::npos) << all;
    for (char c : all) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != ' ') << all;
  }
}

// ---- Agreement with pdftotext ----------------------------------------------

struct Subject {
  std::string name;  // for messages
  std::string path;  // a PDF file, possibly gzipped
  // The least share of pdftotext's letters and digits that we must give.
  double minCharRecall = 0.999;
  // Whether the word multisets must be equal: true for the small documents
  // made for these tests.
  bool sameWords = false;
  // The least share of pdftotext's words (as a multiset) that we must give
  // as words of our own.
  double minWordRecall = 0.0;
  std::string package;  // the Debian package that installs it
};

// PDFs that ship with Debian documentation packages, a fixed list so that
// the result does not depend on what else is installed. The packages are
// installed by scripts/install-deps; the bounds were set on their Debian 12
// versions.
std::vector<Subject> DebianDocuments() {
  return {
      {"bzip2 manual (pdfTeX)", "/usr/share/doc/bzip2/manual.pdf.gz", 0.999, false, 0.99, "bzip2-doc"},
      // Computer Modern fonts without an encoding: their ligatures come from
      // the encoding written into the embedded font programs.
      {"crc-doc (pdfTeX, Type 1 built-in encodings)", "/usr/share/doc/zlib1g-dev/crc-doc.1.0.pdf.gz", 0.995, false,
       0.85, "zlib1g-dev"},
      {"fontconfig-user (docbook)", "/usr/share/doc/fontconfig/fontconfig-user.pdf.gz", 0.999, false, 0.98,
       "fontconfig"},
      {"shared-mime-info manual (pdfTeX)", "/usr/share/doc/shared-mime-info/shared-mime-info-spec.pdf", 0.999, false,
       0.98, "shared-mime-info"},
      {"mom letter (groff)", "/usr/share/doc/groff-base/examples/mom/letter.pdf.gz", 0.999, false, 0.95, "groff"},
      // Slides whose text is drawn in form XObjects.
      {"mom slide-demo (groff, forms)", "/usr/share/doc/groff-base/examples/mom/slide-demo.pdf.gz", 0.99, false,
       0.9, "groff"},
      // ImageMagick writes a space after the version in the header.
      {"mom penguin (ImageMagick)", "/usr/share/doc/groff-base/examples/mom/penguin.pdf.gz", 0.999, false, 0.9,
       "groff"},
  };
}

void CompareWithPdftotext(const std::string& pdftotext, const Subject& s, const fs::path& scratch) {
  SCOPED_TRACE(s.name);
  auto bytes = LoadReference(s.path);
  ASSERT_TRUE(bytes) << "cannot read " << s.path
                     << (s.package.empty() ? "" : " (install " + s.package + ", see scripts/install-deps)");
  if (!bytes->starts_with("%PDF-")) return;  // a gzipped file of another kind
  const std::string plain = (scratch / "subject.pdf").string();
  ASSERT_TRUE(vesko::WriteFileAtomic(plain, *bytes));

  auto ref = RunProgram({pdftotext, "-q", "-enc", "UTF-8", plain, "-"});
  ASSERT_TRUE(ref) << ref.error().text();
  std::vector<std::string> refPages = SplitPages(*ref);

  auto r = testing::OpenBytes(std::move(*bytes));
  ASSERT_TRUE(r) << r.error().text();
  std::vector<std::string> ours = PageTexts(**r);
  ASSERT_EQ(ours.size(), refPages.size());

  Agreement a;
  for (std::size_t i = 0; i < ours.size(); ++i) a.AddPage(ours[i], refPages[i]);

  std::string missing;
  for (const std::string& w : a.notFound) missing += " " + w;
  std::cout << "[ pdftotext ] " << s.name << ": " << ours.size() << " pages, " << a.refWords
            << " words; same words " << a.WordRecall() << ", words found in our letters " << a.FoundRecall()
            << ", letters " << a.CharRecall() << " / " << a.CharPrecision() << "\n";

  // Letters and digits: the same characters, whatever the spacing.
  EXPECT_GE(a.CharRecall(), s.minCharRecall);
  EXPECT_GE(a.CharPrecision(), 0.99);
  // Words: every word of the reference is among our letters of its page;
  // words broken at line ends and rejoined by pdftotext count as found.
  EXPECT_GE(a.FoundRecall(), s.minCharRecall - 0.005) << "not found:" << missing;
  // Words kept apart: pdftotext's words are our words.
  EXPECT_GE(a.WordRecall(), s.minWordRecall) << "not found:" << missing;
  if (s.sameWords) {
    EXPECT_EQ(a.sameWords, a.refWords) << "not found:" << missing;
    EXPECT_EQ(a.ourWords, a.refWords);
  }
}

TEST(ReferenceTextTest, SameTextAsPdftotext) {
  auto pdftotext = FindProgram("pdftotext");
  if (!pdftotext) GTEST_SKIP() << "pdftotext is not installed";
  vesko::testing::TempDir dir;

  std::vector<Subject> subjects = {
      {"libreoffice.pdf", testing::TestdataPath("libreoffice.pdf"), 1.0, true, 0.0, ""},
      {"ghostscript.pdf", testing::TestdataPath("ghostscript.pdf"), 1.0, true, 0.0, ""},
  };
  // The same PostScript through the Ghostscript installed here, which may
  // lay the text out differently from the one that made the stored copy.
  if (auto ps2pdf = FindProgram("ps2pdf")) {
    const std::string out = (dir / "fresh.pdf").string();
    auto made = RunProgram({*ps2pdf, testing::TestdataPath("ghostscript.ps"), out});
    ASSERT_TRUE(made) << made.error().text();
    subjects.push_back({"ghostscript.ps through ps2pdf", out, 1.0, true, 0.0, ""});
  }
  for (Subject& s : DebianDocuments()) subjects.push_back(std::move(s));

  for (const Subject& s : subjects) CompareWithPdftotext(*pdftotext, s, dir.path());
}

}  // namespace
}  // namespace pdf
