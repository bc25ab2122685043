/*
 * Tests the archive import from its URL logic up to whole runs. The first tests give a resolver
 * its pages and redirects by hand and check how addresses are found and links rewritten. The
 * middle ones patch numbers in a good archive and expect the check to name the damage. The last
 * ones share a helper that opens a file, checks it, hands the same descriptor to the archive
 * library and imports into a fake server, whose received documents are compared. The library thus
 * sees a file only after the check has passed it.
 */
#include "cmd/import/zim.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <boost/url/parse.hpp>
#include <zim/archive.h>

#include "base/cancel.h"
#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/fake_test.h"
#include "cmd/import/zim_archive_test.h"
#include "cmd/import/zim_url.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;
using zimtest::Page;
using zimtest::Redirect;

// Builds a resolver from a base that New must accept. The prefix is the namespace of old-scheme
// articles, such as A/, and stays empty for newer archives.
ZIMURLResolver Resolver(std::string_view base = {}, std::string prefix = {}) {
  auto r = ZIMURLResolver::New(base);
  EXPECT_TRUE(r) << r.error().text();
  r->set_prefix(std::move(prefix));
  return std::move(*r);
}

TEST(ZIMURL, BaseURLFlagIsCheckedAsTyped) {
  struct Case {
    std::string value;
    std::string error;  // empty: accepted
  };
  // The value is judged without any tidying: a leading space is refused, and so is a bare question
  // mark although its query is empty. An upper-case scheme is accepted, and an empty value means
  // that there is no fallback.
  const Case cases[] = {
      {"", ""},
      {"https://docs.example.org/guide/", ""},
      {"HTTP://docs.example.org", ""},
      {"https://x/?q", "--base-url must not contain a query or fragment"},
      {"https://x/?", "--base-url must not contain a query or fragment"},
      {"https://x/#top", "--base-url must not contain a query or fragment"},
      {"ftp://x/", "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
      {"https://user:pw@x/", "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
      {"docs/", "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
      {" https://x/", "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
      {"https:///path", "--base-url must be an absolute HTTP or HTTPS URL without credentials"},
  };
  for (const Case& c : cases) {
    auto r = ZIMURLResolver::New(c.value);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.value << ": " << r.error().text();
    } else {
      ASSERT_FALSE(r) << c.value;
      EXPECT_EQ(r.error().text(), c.error) << c.value;
    }
  }
}

TEST(ZIMURL, SafePathsAndPathsAtBase) {
  EXPECT_TRUE(SafeZIMRelativePath("a/b.html"));
  EXPECT_TRUE(SafeZIMRelativePath("a//b"));
  EXPECT_TRUE(SafeZIMRelativePath("a/..b/.c"));
  // Dots are refused as whole segments, so a/../b fails while a/..b/.c above passes. The last
  // sample needs its explicit length of 3: without it the view would end at the zero byte and hold
  // just a, an acceptable path.
  for (std::string_view bad : std::vector<std::string_view>{"", "/a", "a/../b", "..", "./a", "a/.", "a\\b", "a\rb", "a\nb",
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(SafeZIMRelativePath(bad)) << bad;
  }
  // The base's trailing slashes collapse into one, and leading slashes of the path are dropped, so
  // the join has a single slash. A question mark in the path is escaped as %3F, or it would begin
  // a query.
  const boost::urls::url base(*boost::urls::parse_uri("https://x.org/docs//"));
  EXPECT_EQ(ZIMURLAtBase(base, "a b/ü?.html"), "https://x.org/docs/a%20b/%C3%BC%3F.html");
  EXPECT_EQ(ZIMURLAtBase(base, "//lead"), "https://x.org/docs/lead");
  const boost::urls::url root(*boost::urls::parse_uri("https://x.org"));
  EXPECT_EQ(ZIMURLAtBase(root, "p"), "https://x.org/p");
}

TEST(ZIMURL, IdentifiesOriginalURLs) {
  struct Case {
    std::string name;
    std::string base;  // --base-url
    std::string path;
    std::string type;
    std::string html;
    std::string want;
  };
  const Case cases[] = {
      {"absolute canonical beats the fallback", "https://fallback.org/", "p.html", "text/html",
       R"(<link rel="canonical" href="https://site.org/page">)", "https://site.org/page"},
      {"canonical among other rel tokens, any case", "", "p.html", "text/html",
       R"(<link rel="alternate  CANONICAL" href=" https://site.org/c ">)", "https://site.org/c"},
      {"relative og:url against the fallback", "https://x.org/docs/", "guide/p.html", "text/html",
       R"(<meta property="og:url" content="other.html">)", "https://x.org/docs/guide/other.html"},
      {"relative og:url without a fallback", "", "guide/p.html", "text/html",
       R"(<meta property="og:url" content="other.html">)", ""},
      {"relative og:url with an unsafe path", "https://x.org/", "../p.html", "text/html",
       R"(<meta property="og:url" content="other.html">)", ""},
      {"relative canonical against an absolute base element", "", "p.html", "text/html",
       R"(<base href="https://b.org/dir/"><link rel="canonical" href="page">)", "https://b.org/dir/page"},
      {"twitter:url by name", "", "p.html", "text/html", R"(<meta name="Twitter:URL" content="https://t.org/x">)",
       "https://t.org/x"},
      {"og:url comes before twitter:url", "", "p.html", "text/html",
       R"(<meta name="twitter:url" content="https://t.org/x"><meta property="og:url" content="https://o.org/y">)",
       "https://o.org/y"},
      {"credentials are no web URL", "", "p.html", "text/html",
       R"(<link rel="canonical" href="https://u:p@site.org/">)", ""},
      {"the entry path is its own URL", "https://x.org/", "https://site.org/full", "text/html", "<p>hi", "https://site.org/full"},
      {"a leading slash never uses the fallback", "https://x.org/", "/p.html", "text/html", "<p>hi", ""},
      {"no metadata: the fallback", "https://x.org/d", "a b.html", "text/html", "<p>hi", "https://x.org/d/a%20b.html"},
      {"plain text: the fallback only", "https://x.org/", "notes.txt", "text/plain",
       R"(<link rel="canonical" href="https://site.org/page">)", "https://x.org/notes.txt"},
      {"a javascript canonical is skipped", "", "p.html", "text/html",
       R"x(<link rel="canonical" href="javascript:alert(1)"><meta property="og:url" content="https://o.org/">)x",
       "https://o.org/"},
  };
  for (const Case& c : cases) {
    const ZIMURLResolver r = Resolver(c.base);
    EXPECT_EQ(r.Resolve(c.path, c.type, c.html), c.want) << c.name;
  }
}

TEST(ZIMURL, LookupFollowsRedirectsAndEndsCycles) {
  ZIMURLResolver r = Resolver();
  r.AddPage("page", "https://x.org/page");
  r.AddRedirect("r1", "r2");
  r.AddRedirect("r2", "page");
  // These two point at each other, so a lookup has to give up by itself; it then returns the same
  // empty string as for a redirect to nothing.
  r.AddRedirect("c1", "c2");
  r.AddRedirect("c2", "c1");
  r.AddRedirect("lost", "nothing");
  EXPECT_EQ(r.Lookup("page"), "https://x.org/page");
  EXPECT_EQ(r.Lookup("r1"), "https://x.org/page");
  EXPECT_EQ(r.Lookup("c1"), "");
  EXPECT_EQ(r.Lookup("lost"), "");
  EXPECT_EQ(r.Lookup("unknown"), "");
  // A chain of 63 redirects still arrives; one more does not.
  for (int i = 0; i < 64; ++i) r.AddRedirect("k" + std::to_string(i), "k" + std::to_string(i + 1));
  // k63 is now both a redirect to k64 and a page. The page wins, so the walk from k0 ends there
  // after 63 steps.
  r.AddPage("k63", "https://x.org/end");
  EXPECT_EQ(r.Lookup("k0"), "https://x.org/end");
  // From k1 the walk takes 62 steps and again stops at the page k63, so the address of k64 is not
  // reached.
  r.AddPage("k64", "https://x.org/far");
  EXPECT_EQ(r.Lookup("k1"), "https://x.org/end");
}

// The href of the first element with id `id` in `html`, "-" when it has none.
std::string HrefOf(const std::string& html, const std::string& id) {
  const std::size_t at = html.find("id=\"" + id + "\"");
  // A third answer, so that an element lost in rewriting is not mistaken for one whose href was
  // removed.
  if (at == std::string::npos) return "?";
  const std::size_t open = html.rfind('<', at);
  const std::size_t close = html.find('>', at);
  const std::string tag = html.substr(open, close - open);
  // Expects double quotes around the value, and no > inside the tag's attributes, since the tag
  // was cut at the first one after the id. The 6 used below is the length of the searched text.
  const std::size_t href = tag.find("href=\"");
  if (href == std::string::npos) return "-";
  const std::size_t end = tag.find('"', href + 6);
  return tag.substr(href + 6, end - href - 6);
}

TEST(ZIMURL, RewritesLinksThroughPagesAndRedirects) {
  struct Case {
    std::string name;
    std::string prefix;
    std::string path;
    std::string head;
    std::string href;
    std::string want;  // "-": the href is removed
  };
  // Links are first resolved inside the archive, from the page's directory or its base element,
  // and then looked up: on dir/p.html, ../index.php?title=Z has the key index.php?title=Z, query
  // included. A fragment on the link replaces the one in the page's URL, so f#old becomes f#new.
  // Unknown, cyclic and unparsable targets lose the href. With a base element on the web, an
  // unknown target is kept as an address there.
  const Case cases[] = {
      {"sibling", "", "dir/p.html", "", "q.html", "https://x.org/q"},
      {"sibling with fragment", "", "dir/p.html", "", "q.html#part", "https://x.org/q#part"},
      {"target fragment replaced", "", "dir/p.html", "", "frag.html#new", "https://x.org/f#new"},
      {"parent directory", "", "dir/p.html", "", "../top.html", "https://x.org/top"},
      {"escaped path", "", "dir/p.html", "", "a%20b.html", "https://x.org/ab"},
      {"raw space in path", "", "dir/p.html", "", "a b.html", "https://x.org/ab"},
      {"query key", "", "dir/p.html", "", "../index.php?title=Z", "https://x.org/z"},
      {"redirect", "", "dir/p.html", "", "red", "https://x.org/q"},
      {"redirect cycle", "", "dir/p.html", "", "cycle", "-"},
      {"unknown target", "", "dir/p.html", "", "nowhere.html", "-"},
      {"unparsable", "", "dir/p.html", "", "%zz", "-"},
      {"anchor untouched", "", "dir/p.html", "", "#top", "#top"},
      {"mail untouched", "", "dir/p.html", "", "mailto:a@b.org", "mailto:a@b.org"},
      {"web link untouched", "", "dir/p.html", "", "https://else.org/x", "https://else.org/x"},
      {"scheme-relative", "", "dir/p.html", "", "//cdn.org/x", "https://cdn.org/x"},
      {"unknown against a web base", "", "dir/p.html", R"(<base href="https://b.org/d/">)", "nowhere.html",
       "https://b.org/d/nowhere.html"},
      {"archive base element", "", "dir/p.html", R"(<base href="../">)", "top.html", "https://x.org/top"},
      {"old scheme sibling", "A/", "p.html", "", "q.html", "https://x.org/old-q"},
      {"old scheme image namespace", "A/", "p.html", "", "../I/x.png", "-"},
      {"old scheme absolute", "A/", "p.html", "", "/A/q.html", "https://x.org/old-q"},
  };
  for (const Case& c : cases) {
    ZIMURLResolver r = Resolver({}, c.prefix);
    if (c.prefix.empty()) {
      r.AddPage("dir/q.html", "https://x.org/q");
      r.AddPage("dir/frag.html", "https://x.org/f#old");
      r.AddPage("top.html", "https://x.org/top");
      r.AddPage("dir/a b.html", "https://x.org/ab");
      r.AddPage("index.php?title=Z", "https://x.org/z");
      r.AddRedirect("dir/red", "dir/q.html");
      r.AddRedirect("dir/cycle", "dir/cycle");
    } else {
      // Old-scheme pages are registered without A/, while links resolve as if the page were
      // A/p.html, so both q.html and /A/q.html arrive at q.html.
      r.AddPage("q.html", "https://x.org/old-q");
      // A trap: ../I/x.png must not match this page merely because its last part is the same. The
      // target lies outside A/, so the href has to go.
      r.AddPage("x.png", "https://x.org/not-an-article");
    }
    const std::string html = "<html><head>" + c.head + "</head><body><a id=\"l\" href=\"" + c.href +
                             "\">link</a></body></html>";
    auto out = r.RewriteLinks(c.path, html, "https://x.org/page");
    ASSERT_TRUE(out) << c.name << ": " << out.error().text();
    EXPECT_EQ(HrefOf(*out, "l"), c.want) << c.name << "\n" << *out;
    EXPECT_EQ(out->find("<base"), std::string::npos) << c.name;
  }
}

TEST(ZIMURL, RewriteSetsPageURLMetadataAndDropsBases) {
  ZIMURLResolver r = Resolver();
  // Holds both forms of page metadata: elements with an old address, to be overwritten, and
  // elements lacking the attribute, to be given one. The first base element decides how links
  // resolve; the second, with a target alone, must vanish too.
  const std::string html =
      R"(<html><head><base href="https://b.org/"><link id="c" rel="Canonical" href="https://old.org/">)"
      R"(<link id="n" rel="canonical"><meta property="og:url" content="x"><meta name="twitter:url">)"
      R"(<base target="_blank"></head><body><area id="a" href="q.html"><a id="k">no href</a></body></html>)";
  auto out = r.RewriteLinks("p.html", html, "https://x.org/page");
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(HrefOf(*out, "c"), "https://x.org/page");
  EXPECT_EQ(HrefOf(*out, "n"), "https://x.org/page");
  // The archive has no q.html, but the page's base was on the web, so the area element keeps a
  // link there.
  EXPECT_EQ(HrefOf(*out, "a"), "https://b.org/q.html");
  EXPECT_EQ(HrefOf(*out, "k"), "-");
  EXPECT_NE(out->find(R"(<meta property="og:url" content="https://x.org/page">)"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"(<meta name="twitter:url" content="https://x.org/page">)"), std::string::npos) << *out;
  EXPECT_EQ(out->find("<base"), std::string::npos) << *out;
}

// --- the archive check ---

class ZIMFileTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return (dir_.path() / name).string(); }

  // A small archive of two clusters (compressed HTML, uncompressed image).
  std::string Sample(const std::string& name) {
    // Two kinds of content are used to get two clusters, which the tests on cluster pointers need
    // in order to compare neighbours.
    const std::string file = Path(name);
    zimtest::WriteZIM(file,
                      {{"a.html", "text/html", "A", "<p>alpha</p>"},
                       {"b.png", "image/png", "", std::string("\x89PNG\r\n\x1a\n", 8) + "0123"}},
                      {}, {{"Name", "sample"}});
    return file;
  }

  // Opens, checks and closes in one go. The check leaves the descriptor open, so the caller closes
  // it, whether the check failed or not.
  Status Check(const std::string& file, const CancelToken& cancel = {}) {
    auto fd = OpenZIMArchiveFile(file);
    if (!fd) return Fail(std::move(fd).error());
    Status st = ValidateZIMArchive(cancel, *fd);
    ::close(*fd);
    return st;
  }

  vesko::testing::TempDir dir_;
};

// Writes the low n bytes of a number in little-endian order, as the ZIM format stores them: 258 in
// four bytes becomes 02 01 00 00. The range must lie inside the string.
void Patch(std::string& data, std::size_t at, std::uint64_t value, int n) {
  for (int i = 0; i < n; ++i) data[at + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}
std::uint64_t Load(const std::string& data, std::size_t at, int n) {
  std::uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(data[at + i]);
  return v;
}

TEST_F(ZIMFileTest, ChecksHeaderAndPointers) {
  const std::string good = zimtest::ReadFile(Sample("good.zim"));
  ASSERT_TRUE(Check(Path("good.zim"))) << Check(Path("good.zim")).error().text();
  // Header offsets used in this test: entry count at 24, cluster count at 28, path list at 32,
  // title list at 40, cluster list at 48, MIME list at 56, checksum at 72.
  const std::uint64_t clusters = Load(good, 28, 4);
  ASSERT_GE(clusters, 2u);
  const std::uint64_t cluster_list = Load(good, 48, 8);
  const std::uint64_t path_list = Load(good, 32, 8);
  // This is 2^64 - 8. Adding the 8 bytes of one pointer wraps to 0, so a check that computes
  // position plus length without regard to overflow would let it through.
  const std::uint64_t near_end = ~std::uint64_t{0} - 7;

  struct Case {
    std::string name;
    std::function<void(std::string&)> edit;
    std::string error;
  };
  // Several cases sit right at a limit. The header has 80 bytes, so a title list at 79 still lies
  // inside it. The checksum has 16 bytes, so a start 15 bytes before the end leaves too little
  // room. Cluster data ends where the checksum begins, so a pointer equal to that position is
  // already outside. A title list position with all bits set means that there is none and is
  // accepted.
  const std::vector<Case> cases = {
      {"empty", [](std::string& d) { d.clear(); }, "unexpected EOF"},
      {"short header", [](std::string& d) { d.resize(40); }, "unexpected EOF"},
      {"magic", [](std::string& d) { d[0] = 'X'; }, "invalid ZIM signature"},
      {"cut in half", [](std::string& d) { d.resize(d.size() / 2); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"checksum near 2^64", [&](std::string& d) { Patch(d, 72, near_end, 8); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"checksum in the last 15 bytes", [](std::string& d) { Patch(d, 72, d.size() - 15, 8); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"path list near 2^64", [&](std::string& d) { Patch(d, 32, near_end, 8); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"mime list at the end", [](std::string& d) { Patch(d, 56, d.size(), 8); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"title list inside the header", [](std::string& d) { Patch(d, 40, 79, 8); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"title list absent", [](std::string& d) { Patch(d, 40, ~std::uint64_t{0}, 8); }, ""},
      {"entry count too large", [](std::string& d) { Patch(d, 24, 0xFFFFFFFF, 4); },
       "ZIM header points outside the file; split archives must be combined first"},
      {"directory pointer near 2^64", [&](std::string& d) { Patch(d, path_list + 8, near_end, 8); },
       "ZIM directory pointer 1 is outside the file"},
      {"directory pointer in the header", [&](std::string& d) { Patch(d, path_list, 12, 8); },
       "ZIM directory pointer 0 is outside the file"},
      {"cluster pointer at the checksum", [&](std::string& d) { Patch(d, cluster_list, Load(d, 72, 8), 8); },
       "ZIM cluster pointer 0 is outside the file"},
      {"equal cluster pointers",
       [&](std::string& d) {
         Patch(d, cluster_list + 8 * (clusters - 1), Load(d, cluster_list + 8 * (clusters - 2), 8), 8);
       },
       "ZIM cluster pointers are not increasing"},
  };
  for (const Case& c : cases) {
    // Starts from the good bytes each time, so edits do not add up and the error belongs to this
    // case.
    std::string data = good;
    c.edit(data);
    zimtest::WriteFile(Path("edited.zim"), data);
    const Status st = Check(Path("edited.zim"));
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().text(), c.error) << c.name;
    }
  }
}

TEST_F(ZIMFileTest, RefusesWhatIsNoRegularFileAndStopsWhenCancelled) {
  auto dir = OpenZIMArchiveFile(dir_.path().string());
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "ZIM input must be a regular file");
  const std::string fifo = Path("pipe");
  // Nothing opens the other end of this pipe, so an ordinary blocking open for reading would hang
  // here; the refusal has to come without waiting for a writer.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto pipe = OpenZIMArchiveFile(fifo);
  ASSERT_FALSE(pipe);
  EXPECT_EQ(pipe.error().text(), "ZIM input must be a regular file");
  auto missing = OpenZIMArchiveFile(Path("missing.zim"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("open " + Path("missing.zim") + ": ")) << missing.error().text();

  CancelSource cancelled;
  cancelled.Cancel();
  // The archive itself is good, so the error shows that the check looks at the token while it
  // works.
  const Status st = Check(Sample("c.zim"), cancelled.token());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().text();
}

TEST(ZIMImport, EntrySizeLimit) {
  // The setting is in MiB and is held between 1 and 32. Zero and negative values give the lower
  // bound, not an unlimited size, and 64 is cut to 32.
  EXPECT_EQ(ZIMEntrySizeLimit(0), 1 << 20);
  EXPECT_EQ(ZIMEntrySizeLimit(-3), 1 << 20);
  EXPECT_EQ(ZIMEntrySizeLimit(1), 1 << 20);
  EXPECT_EQ(ZIMEntrySizeLimit(5), 5 << 20);
  EXPECT_EQ(ZIMEntrySizeLimit(32), 32 << 20);
  EXPECT_EQ(ZIMEntrySizeLimit(64), 32 << 20);
}

// --- the passes, against a scripted destination ---

struct ImportRun {
  Status st = Ok();
  // Stays at its defaults when the run fails before the import proper begins.
  ImportCounts counts;
  std::string err;
  // The documents from all batch requests in the order received, without a mark where one batch
  // ended.
  std::vector<nlohmann::json> batched;
};

// Runs the passes without the CLI: open, check, build the archive object, import, then collect the
// results. A failure before the import returns early with the status set and nothing batched. The
// limit is the largest entry size in bytes.
ImportRun RunImport(const std::string& file, const std::string& base_url, std::int64_t limit,
                    const CancelToken& cancel = {}) {
  ImportRun out;
  importfake::FakeServer fake;
  const client::Client target = client::Client::New(fake.URL());
  ServiceImportOptions options;
  // Small enough that three documents need a second, incomplete batch, which must have been sent
  // by the time the results are read.
  options.BatchSize = 2;
  auto buffer = ServiceImportBuffer::New("kiwix", target, nullptr, nullptr, options);
  auto resolver = ZIMURLResolver::New(base_url);
  auto fd = OpenZIMArchiveFile(file);
  if (!fd) {
    out.st = Fail(std::move(fd).error());
    return out;
  }
  if (Status st = ValidateZIMArchive(cancel, *fd); !st) {
    ::close(*fd);
    out.st = std::move(st);
    return out;
  }
  std::unique_ptr<zim::Archive> archive;
  // The archive library reports damage by throwing, even after a passed check; the exception is
  // turned into a status so that a test can treat all failures alike.
  try {
    archive = std::make_unique<zim::Archive>(*fd);
  } catch (const std::exception& e) {
    ::close(*fd);
    out.st = Fail(std::string("open ZIM archive: ") + e.what());
    return out;
  }
  std::ostringstream err;
  out.st = ImportZIMArchive(cancel, *archive, **buffer, *resolver, limit, err);
  out.counts = (*buffer)->stats();
  out.err = err.str();
  out.batched = fake.Batched();
  // The archive object was built on the descriptor and is therefore destroyed before that is
  // closed.
  archive.reset();
  ::close(*fd);
  return out;
}

TEST_F(ZIMFileTest, ImportsPagesAndCountsWhatItSkips) {
  const std::string file = Path("site.zim");
  zimtest::WriteZIM(file,
                    {{"a.html", "text/html", "Alpha", R"(<link rel="canonical" href="https://s.org/a"><a href="b.html#x">b</a>)"},
                     {"b.html", "text/html; charset=utf-8", "", "<p>beta</p>"},
                     {"c.html", "text/html", "C", "<p>no address</p>"},
                     {"blank.html", "text/html", "Blank", " \n "},
                     {"bad.txt", "text/plain", "Bad", "\xff\xfe"},
                     {"s.css", "text/css", "", "p{}"}},
                    {{"r", "R", "a.html"}}, {{"Name", " Docs "}, {"Date", "2024-03-05"}});
  // Without --base-url only a.html has an address.
  ImportRun run = RunImport(file, "", 1 << 20);
  ASSERT_TRUE(run.st) << run.st.error().text();
  ASSERT_EQ(run.batched.size(), 1u);
  EXPECT_EQ(run.batched[0]["url"], "https://s.org/a");
  EXPECT_EQ(run.batched[0]["title"], "Alpha");
  EXPECT_EQ(run.batched[0]["label"], "kiwix");
  EXPECT_EQ(run.batched[0]["added"], 1709596800);
  EXPECT_EQ(run.batched[0]["metadata"]["source"], "kiwix");
  // The Name entry was written with spaces around it; they are trimmed.
  EXPECT_EQ(run.batched[0]["metadata"]["zim_collection"], "Docs");
  EXPECT_EQ(run.batched[0]["processed"], false);
  // The link to b.html, unidentified, is disabled.
  EXPECT_EQ(run.batched[0]["html"].get<std::string>().find("href=\"b.html"), std::string::npos);
  EXPECT_EQ(run.counts.imported, 1);
  // The two errors are blank.html and bad.txt. Their content is reported although they have no
  // address either, while b.html and c.html, which merely lack one, do not count as errors. The
  // run as a whole still succeeds.
  EXPECT_EQ(run.counts.errors, 2);
  EXPECT_NE(run.err.find("ZIM entry \"blank.html\": entry contains no text or HTML\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("ZIM entry \"bad.txt\": entry is not valid UTF-8\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Warning: Skipping ZIM entry \"c.html\": original URL could not be identified. Supply "
                         "--base-url if archive paths match the original website.\n"),
            std::string::npos)
      << run.err;

  // With it every page has one, and links reach their targets.
  run = RunImport(file, "https://s.org/docs/", 1 << 20);
  ASSERT_TRUE(run.st) << run.st.error().text();
  ASSERT_EQ(run.batched.size(), 3u);
  EXPECT_EQ(run.batched[0]["url"], "https://s.org/a");
  EXPECT_NE(run.batched[0]["html"].get<std::string>().find("href=\"https://s.org/docs/b.html#x\""),
            std::string::npos)
      << run.batched[0]["html"];
  EXPECT_EQ(run.batched[1]["url"], "https://s.org/docs/b.html");
  // b.html was written with an empty title and gets its path instead.
  EXPECT_EQ(run.batched[1]["title"], "b.html");
  EXPECT_EQ(run.batched[2]["url"], "https://s.org/docs/c.html");

  // A cancelled run sends nothing and ends with the cancellation.
  CancelSource stop;
  stop.Cancel();
  // The token is cancelled before the call, so the helper's check of the file already returns the
  // cancellation and the archive is not opened.
  run = RunImport(file, "", 1 << 20, stop.token());
  ASSERT_FALSE(run.st);
  EXPECT_TRUE(run.st.error().Is(ErrCanceled));
  EXPECT_TRUE(run.batched.empty());
}

TEST_F(ZIMFileTest, RefusesADeclaredGiantEntryBeforeReadingIt) {
  const std::string file = Path("big.zim");
  zimtest::WriteZIM(file, {{"small.html", "text/html", "S", "<p>small</p>"}}, {}, {},
                    {std::make_shared<zimtest::RepeatItem>("big.html", "text/html", "<p>", 2 << 20)});
  const ImportRun run = RunImport(file, "https://s.org/", 1 << 20);
  ASSERT_TRUE(run.st) << run.st.error().text();
  EXPECT_EQ(run.counts.imported, 1);
  EXPECT_EQ(run.counts.errors, 1);
  // The whole text is compared, so small.html must not have caused a message of its own.
  EXPECT_EQ(run.err,
            "ZIM entry \"big.html\": entry exceeds size limit of 1048576 bytes (indexer.max_file_size_mb for "
            "articles)\n");
}

TEST_F(ZIMFileTest, OldSchemeArchivesImportNamespaceA) {
  // Both forms of the hand-built archive, with and without xz compression, must give the same
  // results.
  for (const bool xz : {false, true}) {
    const std::string file = Path(xz ? "old-xz.zim" : "old.zim");
    zimtest::WriteFile(
        file, zimtest::OldZIM({{'A', "foo.html", "Foo", "text/html",
                                R"(<a id="s" href="bar.html">bar</a><a id="r" href="r">r</a><a id="i" href="../I/x.png">i</a>)",
                                ""},
                               {'A', "bar.html", "Bar", "text/html",
                                R"(<link rel="canonical" href="https://old.org/bar"><a id="f" href="foo.html#top">f</a>)",
                                ""},
                               {'A', "r", "R", "", "", "A/bar.html"},
                               {'I', "x.png", "", "image/png", "PNG", ""},
                               {'M', "Name", "", "text/plain", "old", ""}},
                              xz));
    // The archive tools read our writer's archive as we meant it.
    std::string listed;
    // An independent reader confirms the archive before the importer is judged by it. Its error
    // output is merged into the listing, so a complaint breaks the comparison, as does a failed
    // start, which leaves the listing empty.
    if (FILE* p = ::popen(("zimdump list " + file + " 2>&1").c_str(), "r")) {
      char buf[256];
      while (std::fgets(buf, sizeof buf, p) != nullptr) listed += buf;
      EXPECT_EQ(::pclose(p), 0) << listed;
    }
    EXPECT_EQ(listed, "A/bar.html\nA/foo.html\nA/r\nI/x.png\nM/Name\n");
    const ImportRun run = RunImport(file, "https://old.org/wiki/", 1 << 20);
    ASSERT_TRUE(run.st) << run.st.error().text();
    EXPECT_EQ(run.counts.imported, 2);
    EXPECT_EQ(run.counts.skipped, 3);  // the redirect, the image, the metadata
    ASSERT_EQ(run.batched.size(), 2u);
    // bar.html comes first although foo.html was written first: the documents arrive in path
    // order.
    EXPECT_EQ(run.batched[0]["url"], "https://old.org/bar");
    EXPECT_EQ(HrefOf(run.batched[0]["html"].get<std::string>(), "f"), "https://old.org/wiki/foo.html#top");
    EXPECT_EQ(run.batched[1]["url"], "https://old.org/wiki/foo.html");
    EXPECT_EQ(run.batched[1]["metadata"]["zim_collection"], "old");
    const std::string html = run.batched[1]["html"].get<std::string>();
    EXPECT_EQ(HrefOf(html, "s"), "https://old.org/bar");
    // The link goes through the redirect r to bar.html and so ends at that page's canonical URL,
    // not at an address made from the base.
    EXPECT_EQ(HrefOf(html, "r"), "https://old.org/bar");
    EXPECT_EQ(HrefOf(html, "i"), "-");
  }
}

// Damaged archives end in an error or a partial import, never a crash.
TEST_F(ZIMFileTest, DamagedArchivesNeverCrash) {
  std::vector<Page> pages;
  for (int i = 0; i < 30; ++i) {
    pages.push_back({"p" + std::to_string(i) + ".html", "text/html", "P" + std::to_string(i),
                     "<p>page " + std::to_string(i) + " " + std::string(200, 'a' + i % 26) + "</p>"});
  }
  const std::string file = Path("whole.zim");
  zimtest::WriteZIM(file, pages, {{"r", "R", "p1.html"}}, {{"Name", "n"}, {"Date", "2020-01-01"}});
  const std::string whole = zimtest::ReadFile(file);
  std::vector<std::string> damaged;
  // The cuts at 79 and 81 fall on either side of the end of the 80-byte header. Cutting 17 bytes
  // removes the 16-byte checksum and one byte before it, and cutting 1 merely shortens the
  // checksum.
  for (std::size_t cut : {std::size_t{0}, std::size_t{79}, std::size_t{81}, whole.size() / 3, whole.size() / 2,
                          whole.size() - 17, whole.size() - 1}) {
    damaged.push_back(whole.substr(0, cut));
  }
  // Bytes flipped in the directory entries and the cluster headers.
  const std::uint64_t path_list = Load(whole, 32, 8);
  const std::uint64_t cluster_list = Load(whole, 48, 8);
  const std::uint64_t entries = Load(whole, 24, 4);
  const std::uint64_t clusters = Load(whole, 28, 4);
  // Every third entry is enough variety; each damaged copy costs a full import run.
  for (std::uint64_t e = 0; e < entries; e += 3) {
    const std::uint64_t at = Load(whole, path_list + 8 * e, 8);
    for (std::uint64_t off : {0, 2, 3, 8, 12, 16}) {
      std::string d = whole;
      // Inverting all bits guarantees that the byte differs from the original, whatever it was.
      d[at + off] = static_cast<char>(~d[at + off]);
      damaged.push_back(std::move(d));
    }
  }
  for (std::uint64_t c = 0; c < clusters; ++c) {
    const std::uint64_t at = Load(whole, cluster_list + 8 * c, 8);
    for (std::uint64_t off : {0, 1, 2, 4, 9}) {
      std::string d = whole;
      // XOR with a value other than zero always changes the byte, and each copy has a single one
      // changed.
      d[at + off] = static_cast<char>(d[at + off] ^ 0x5A);
      damaged.push_back(std::move(d));
    }
  }
  int failed = 0;
  for (std::size_t i = 0; i < damaged.size(); ++i) {
    zimtest::WriteFile(Path("damaged.zim"), damaged[i]);
    // Coming back from this call is the main check, as a crash would end the test program. The
    // base gives all pages an address, so the import goes on to read their content.
    const ImportRun run = RunImport(Path("damaged.zim"), "https://d.org/", 1 << 20);
    if (!run.st || run.counts.errors > 0) ++failed;
  }
  // Not all damage has to be noticed, but if none were, the edits would not have reached anything
  // that the importer reads.
  EXPECT_GT(failed, 0);
}

}  // namespace
}  // namespace vesko::cmd
