/*
 * Drives PDF extraction through an outside command, mostly small shell scripts that stand in for a
 * real converter. The tests check that the command's output becomes the text, that exit codes, bad
 * UTF-8 and blank output turn into the right errors, and that time and output limits stop the
 * command. After a timeout, the process table is read to confirm that the command's children are
 * gone too, not just the shell.
 */
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/testing/eventually.h"
#include "files/extract/extract.h"
#include "files/extract/handlers.h"

namespace vesko::files::extract {
namespace {
using namespace std::string_literals;

// A minimal one-page PDF showing "Hello outside".
std::string HelloPDF() {
  // Offsets are taken from the growing string, so objects must be appended in number order and
  // nothing may be inserted before them later.
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> off;
  auto obj = [&](const std::string& body) {
    // The offset is stored before the object is written, so it points at the object's first byte,
    // and the new count doubles as its number: the first call writes "1 0 obj".
    off.push_back(out.size());
    out += std::to_string(off.size()) + " 0 obj\n" + body + "\nendobj\n";
  };
  obj("<< /Type /Catalog /Pages 2 0 R >>");
  obj("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  obj("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>");
  obj("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  const std::string content = "BT /F1 12 Tf 72 700 Td (Hello outside) Tj ET\n";
  obj("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
  const std::size_t xref = out.size();
  // Six entries: the five objects above and the free entry for object 0 that the format requires.
  out += "xref\n0 6\n0000000000 65535 f \n";
  for (std::size_t o : off) {
    char buf[32];
    // Cross-reference entries have a fixed width of 20 bytes: ten digits, a space, five digits, a
    // space, the letter n, a space and a newline. The padding and the trailing space therefore
    // matter.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", o);
    out += buf;
  }
  out += "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return out;
}

// The script is one argument to the shell's -c, so the handler itself needs no quoting rules. The
// timeout is in seconds.
config::PDFParser Script(const std::string& script, std::int64_t timeout = 5) {
  return config::PDFParser{"/bin/sh", {"-c", script}, timeout};
}

// Counts the processes in a group by reading the stat file of each one listed in /proc. Entries
// that are not processes, or that vanish between listing and reading, fail to open and are passed
// over.
int LiveMembers(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    // The command name sits in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last closing one. Two characters further on comes the state, then the
    // parent and the group.
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    // A zombie has already ended and is just waiting to be reaped, so it does not count as live.
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST(ExternalPdfTest, Pdftotext) {
  if (!std::filesystem::exists("/usr/bin/pdftotext")) GTEST_SKIP() << "poppler-utils not installed";
  // A timeout of 0 selects the default of 30 seconds.
  const Extractor ex = New(config::PDFParser{"pdftotext", {"-", "-"}, 0});
  auto r = ex.Extract({}, "a.pdf", HelloPDF());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->Text.find("Hello outside"), std::string::npos);
  EXPECT_EQ(r->Format, "pdf");
}

TEST(ExternalPdfTest, ReadsStandardInput) {
  const Extractor ex = New(Script("cat >/dev/null; printf 'page one\\fpage two\\f'"));
  auto r = ex.Extract({}, "a.pdf", HelloPDF());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Text, "page one\fpage two\f");
}

TEST(ExternalPdfTest, Failures) {
  struct Case {
    std::string script;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"cat >/dev/null; exit 4", "pdf text extraction: external PDF parser: exit status 4"},
      {"cat >/dev/null; printf 'bad \\377 bytes'", "pdf text extraction: external PDF parser output is not valid UTF-8"},
      {"cat >/dev/null; printf '  \\n'", "pdf contains no extractable text"},
      // Exits without reading its input: no hang, no signal for the server.
      {"exit 0", "pdf contains no extractable text"},
  };
  for (const Case& c : cases) {
    const Extractor ex = New(Script(c.script));
    // Four MiB is more than a pipe normally holds, so the script that exits without reading leaves
    // the writer with unsent input. That makes the last case exercise a broken pipe instead of a
    // write that happens to fit.
    auto r = ex.Extract({}, "a.pdf", std::string(std::size_t{4} << 20, '%'));
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().text(), c.want) << c.script;
  }
  // The string literal suffix keeps the NUL inside the argument; a plain literal would end at "a"
  // and pass validation.
  const Extractor bad = New(config::PDFParser{"/bin/sh", {"a\0b"s}, 5});
  auto r = bad.Extract({}, "a.pdf", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pdf text extraction: indexer.pdf_parser.args cannot contain NUL bytes");
}

TEST(ExternalPdfTest, TimeoutKillsTheGroup) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("vesko-pdf-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string pidFile = (dir / "pid").string();
  // The shell writes its own process id, which the test later uses as the group id, then leaves
  // one sleep in the background and waits on another. Killing the shell alone would leave both
  // running.
  const Extractor ex = New(Script("echo $$ > " + pidFile + "; sleep 120 & sleep 120", 1));
  const auto start = std::chrono::steady_clock::now();
  auto r = ex.Extract({}, "a.pdf", HelloPDF());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "pdf text extraction: external PDF parser: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(ErrDeadlineExceeded));
  // Well before the children would end by themselves, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  auto pid = ReadFile(pidFile);
  ASSERT_TRUE(pid);
  const int group = std::stoi(*pid);
  // Polled because killed processes can take a moment to disappear from the table.
  EXPECT_TRUE(vesko::testing::Eventually([&] { return LiveMembers(group) == 0; })) << LiveMembers(group);
  std::filesystem::remove_all(dir);
}

TEST(ExternalPdfTest, OutputOverLimit) {
  // The script writes 33 MiB, one more than allowed, then sleeps past the 5 second timeout. The
  // error must name the output limit, not the deadline.
  const Extractor ex = New(Script("head -c 34603008 /dev/zero | tr '\\0' a; sleep 30"));
  auto r = ex.Extract({}, "a.pdf", "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrExternalOutputTooLarge)) << r.error().text();
  EXPECT_EQ(r.error().text(), "pdf text extraction: external PDF parser output exceeds 32 MiB");
}

}  // namespace
}  // namespace vesko::files::extract
