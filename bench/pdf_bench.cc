// Plain-text extraction speed over the PDFs that Debian documentation
// packages install, in pages per second, next to poppler's pdftotext run on
// the same files in the same run (as a subprocess, so its figure includes
// process start-up and writing its output to /dev/null).
//
// Each iteration opens the document from memory and extracts every page.
// Wall-clock time is used for both so the two are comparable.
//
// BM_ObjectStreamPage reads one page of a made-up document whose objects
// sit in one large object stream, stored in the clear and encrypted with
// AES-128: the encrypted file should cost about what the clear one does.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/file.h"
#include "pdf/crypt.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/source.h"
#include "pdf/test_builder.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Document {
  std::string name;
  std::shared_ptr<pdf::MemoryReaderAt> bytes;
  std::int64_t size = 0;
  std::int64_t pages = 0;
  std::string plainPath;  // an uncompressed copy for pdftotext
};

std::optional<std::string> Load(const std::string& path) {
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

// Runs argv (no shell) with all output discarded; true on exit status 0.
bool RunQuietly(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Where the uncompressed copies go; empty until made (or when it cannot be).
fs::path gScratch;

fs::path MakeScratchDir() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return {};
  std::string tmpl = (tmp / "pdf_bench.XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return {};
  return fs::path(tmpl);
}

std::vector<Document> LoadDocuments() {
  std::vector<std::string> paths;
  std::error_code ec;
  fs::recursive_directory_iterator it("/usr/share/doc", fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string p = it->path().string();
    if ((p.ends_with(".pdf") || p.ends_with(".pdf.gz")) && it->is_regular_file(ec)) paths.push_back(p);
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Document> out;
  if (!paths.empty()) gScratch = MakeScratchDir();
  for (const std::string& p : paths) {
    auto bytes = Load(p);
    if (!bytes || !bytes->starts_with("%PDF-")) continue;
    Document d;
    d.name = fs::path(p).filename().string();
    if (d.name.ends_with(".gz")) d.name.resize(d.name.size() - 3);
    if (!gScratch.empty()) {
      d.plainPath = (gScratch / d.name).string();
      if (!vesko::WriteFileAtomic(d.plainPath, *bytes)) d.plainPath.clear();
    }
    d.bytes = std::make_shared<pdf::MemoryReaderAt>(std::move(*bytes));
    d.size = d.bytes->size();
    auto r = pdf::Reader::NewReader(d.bytes, d.size);
    if (!r) continue;
    d.pages = (*r)->NumPage();
    out.push_back(std::move(d));
  }
  return out;
}

void BM_PlainText(benchmark::State& state, const Document* d) {
  for (auto _ : state) {
    auto r = pdf::Reader::NewReader(d->bytes, d->size);
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    std::size_t bytes = 0;
    for (std::int64_t i = 1; i <= d->pages; ++i) {
      auto text = (*r)->Page(i).GetPlainText(nullptr);
      if (text) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(d->pages), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Pdftotext(benchmark::State& state, const Document* d, const std::string* program) {
  if (d->plainPath.empty()) {
    state.SkipWithError("no scratch copy of the document");
    return;
  }
  for (auto _ : state) {
    if (!RunQuietly({*program, "-q", "-enc", "UTF-8", d->plainPath, "/dev/null"})) {
      state.SkipWithError("pdftotext failed");
      return;
    }
  }
  state.counters["pages/s"] =
      benchmark::Counter(static_cast<double>(d->pages), benchmark::Counter::kIsIterationInvariantRate);
}

// ---- One page whose objects sit in an object stream ------------------------

std::string Md5(std::string_view s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

std::string AesEncrypt(std::string_view key, std::string_view data) {
  const std::string iv(16, '\x5a');
  std::string out(iv);
  out.resize(16 + data.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                     reinterpret_cast<const unsigned char*>(iv.data()));
  int n1 = 0, n2 = 0;
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data() + 16), &n1,
                    reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data() + 16 + n1), &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(16 + static_cast<std::size_t>(n1 + n2));
  return out;
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : s) {
    out += digits[static_cast<unsigned char>(c) >> 4];
    out += digits[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

// A page drawing text in 100 fonts, its catalog, page tree, page and fonts
// in one object stream beside 3,000 other objects; with `aes`, encrypted
// with AES-128 (revision 4) and an empty user password.
std::string ObjectStreamDocument(bool aes) {
  constexpr int kFonts = 100, kFillers = 3000;
  const std::string id0(16, '\x11');
  const std::string owner(32, '\x22');
  const std::int32_t perms = -4;
  std::string key;
  std::string u(32, '\0');
  if (aes) {
    std::string seed(reinterpret_cast<const char*>(pdf::standardPadding.data()), 32);
    seed += owner;
    for (int i = 0; i < 4; ++i) seed += static_cast<char>((static_cast<std::uint32_t>(perms) >> (8 * i)) & 0xFF);
    seed += id0;
    key = Md5(seed);
    for (int i = 0; i < 50; ++i) key = Md5(key);
    std::string check = Md5(std::string(reinterpret_cast<const char*>(pdf::standardPadding.data()), 32) + id0);
    for (int i = 0; i < 20; ++i) {
      std::string k = key;
      for (char& c : k) c = static_cast<char>(c ^ i);
      pdf::RC4(k).Apply(check.data(), check.size());
    }
    u = check + std::string(16, '\0');
  }
  auto streamData = [&](std::uint32_t id, std::string data) {
    return aes ? AesEncrypt(pdf::cryptKey(key, true, pdf::objptr{id, 0}), data) : data;
  };

  // Objects 1 to 3 and the fonts (10 on) and fillers (1000 on) go into the
  // object stream (object 5); the content is object 4.
  std::vector<std::pair<std::uint32_t, std::string>> inStream;
  std::string fonts;
  std::string content = "BT 72 700 Td\n";
  for (int i = 0; i < kFonts; ++i) {
    fonts += fmt::format("/F{} {} 0 R ", i, 10 + i);
    content += fmt::format("/F{} 10 Tf (word{} ) Tj 0 -7 Td\n", i, i);
  }
  content += "ET\n";
  inStream.emplace_back(1, "<</Type /Catalog /Pages 2 0 R>>");
  inStream.emplace_back(2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>");
  inStream.emplace_back(3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                           "/Resources <</Font <<" + fonts + ">>>>>>");
  for (int i = 0; i < kFonts; ++i) {
    inStream.emplace_back(10 + i, "<</Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding>>");
  }
  for (int i = 0; i < kFillers; ++i) {
    inStream.emplace_back(1000 + i, fmt::format("<</Kind /Filler /Serial {} /Note (padding text for object {})>>", i, i));
  }
  std::string head, body;
  for (const auto& [id, obj] : inStream) {
    head += fmt::format("{} {} ", id, body.size());
    body += obj + "\n";
  }

  pdf::testing::PdfBuilder b;
  std::vector<pdf::testing::PdfBuilder::Row> rows(1000 + kFillers, {0, 0, 0});
  rows[0] = {0, 0, 65535};
  const std::string packed = pdf::testing::Deflate(content);
  rows[4] = {1, static_cast<std::uint64_t>(b.Stream(4, "/Filter /FlateDecode", streamData(4, packed))), 0};
  const std::string objstm = pdf::testing::Deflate(head + body);
  rows[5] = {1,
             static_cast<std::uint64_t>(b.Stream(
                 5, fmt::format("/Type /ObjStm /N {} /First {} /Filter /FlateDecode", inStream.size(), head.size()),
                 streamData(5, objstm))),
             0};
  for (std::size_t k = 0; k < inStream.size(); ++k) rows[inStream[k].first] = {2, 5, k};
  rows.push_back({1, static_cast<std::uint64_t>(b.Here()), 0});  // the xref stream itself
  const std::uint32_t xrefId = static_cast<std::uint32_t>(rows.size() - 1);
  std::string trailer = fmt::format("/Size {} /Root 1 0 R /ID [<{}> <{}>]", rows.size(), Hex(id0), Hex(id0));
  if (aes) {
    trailer += fmt::format(
        " /Encrypt <</Filter /Standard /V 4 /R 4 /Length 128 /CF <</StdCF <</CFM /AESV2 /AuthEvent /DocOpen "
        "/Length 16>>>> /StmF /StdCF /StrF /StdCF /O <{}> /U <{}> /P {}>>",
        Hex(owner), Hex(u), perms);
  }
  std::int64_t x = b.XrefStream(xrefId, rows, trailer);
  return b.Finish(x);
}

void BM_ObjectStreamPage(benchmark::State& state, bool aes) {
  auto bytes = std::make_shared<pdf::MemoryReaderAt>(ObjectStreamDocument(aes));
  for (auto _ : state) {
    auto r = pdf::Reader::NewReader(bytes, bytes->size());
    if (!r) {
      state.SkipWithError(r.error().text().c_str());
      return;
    }
    auto text = (*r)->Page(1).GetPlainText(nullptr);
    if (!text || text->find("word99") == std::string::npos) {
      state.SkipWithError(text ? "the page lacks its text" : text.error().text().c_str());
      return;
    }
    benchmark::DoNotOptimize(text->size());
  }
}
BENCHMARK_CAPTURE(BM_ObjectStreamPage, clear, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ObjectStreamPage, aes, true)->Unit(benchmark::kMillisecond);

// Registered before main runs; the documents live for the whole program.
const bool kRegistered = [] {
  static const std::vector<Document> docs = LoadDocuments();
  static const std::optional<std::string> pdftotext = FindProgram("pdftotext");
  for (const Document& d : docs) {
    benchmark::RegisterBenchmark(("BM_PlainText/" + d.name).c_str(), BM_PlainText, &d)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
    if (pdftotext) {
      benchmark::RegisterBenchmark(("BM_Pdftotext/" + d.name).c_str(), BM_Pdftotext, &d, &*pdftotext)
          ->UseRealTime()
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

// Removes the scratch copies when the program ends.
struct ScratchCleanup {
  ~ScratchCleanup() {
    std::error_code ec;
    if (!gScratch.empty()) fs::remove_all(gScratch, ec);
  }
} kScratchCleanup;

}  // namespace
