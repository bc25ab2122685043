#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/path.h"
#include "base/testing/temp_dir.h"
#include "server/document/document.h"
#include "server/document/language.h"

namespace vesko::server::document {
namespace {

const re2::RE2 kKey("-----BEGIN [A-Z ]*PRIVATE KEY-----");

Document Web(std::string url, std::string html = "<p>x</p>") {
  Document d;
  d.URL = std::move(url);
  d.HTML = std::move(html);
  return d;
}

TEST(ProcessTest, NormalisesWebURL) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://a.example/p?a=1&utm_source=x&Utm_medium=y#frag", "https://a.example/p?Utm_medium=y&a=1"},
      {"https://a.example/p?b=2&a=1", "https://a.example/p?b=2&a=1"},
      {"https://a.example/p?utm=1#x", "https://a.example/p"},
      {"https://a.example/p?z=a+b&utm_x=1&c=%2F", "https://a.example/p?c=%2F&z=a+b"},
  };
  for (const Case& c : cases) {
    Document d = Web(c.in);
    ASSERT_TRUE(d.Process(nullptr, nullptr).has_value()) << c.in;
    EXPECT_EQ(d.URL, c.out);
    EXPECT_EQ(d.Domain, "a.example");
    EXPECT_EQ(d.Language, "unknown");
    EXPECT_TRUE(d.Processed);
  }
  Document v6 = Web("http://[::1]:8080/x");
  ASSERT_TRUE(v6.Process(nullptr, nullptr).has_value());
  EXPECT_EQ(v6.Domain, "::1");
}

TEST(ProcessTest, IdempotentAndExtraction) {
  int calls = 0;
  Document d = Web("https://a.example/");
  d.Type = DocType::Local;
  ASSERT_TRUE(d.Process(nullptr, [&](Document& doc) {
                 ++calls;
                 doc.Title = "T";
                 return Ok();
               }).has_value());
  EXPECT_EQ(d.Type, DocType::Web);
  const auto updated = d.Updated;
  d.Updated = 1;
  ASSERT_TRUE(d.Process(nullptr, [&](Document&) { return ++calls, Ok(); }).has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(d.Updated, 1);
  EXPECT_GT(updated, 0);

  Document f = Web("https://a.example/");
  auto st = f.Process(nullptr, [](Document&) -> Status { return Fail("extract failed"); });
  EXPECT_EQ(st.error().text(), "extract failed");
  EXPECT_FALSE(f.Processed);
  EXPECT_EQ(f.Language, "");
  EXPECT_GT(f.Updated, 0);
}

TEST(ProcessTest, Errors) {
  struct Case {
    Document doc;
    std::string error;
  };
  Document sensitive_no_url = Web("", "-----BEGIN RSA PRIVATE KEY-----");
  Document text_only;
  text_only.URL = "https://a.example/";
  text_only.Text = "-----BEGIN PRIVATE KEY-----";
  Document title_only = Web("https://a.example/", "");
  title_only.Title = "-----BEGIN PRIVATE KEY-----";
  Case cases[] = {
      {sensitive_no_url, "document contains sensitive data"},
      {text_only, "document contains sensitive data"},
      {title_only, "document contains sensitive data"},
      {Web(""), "missing URL"},
      {Web("/just/a/path"), "invalid URL: missing scheme/host"},
      {Web("https:///p"), "invalid URL: missing scheme/host"},
      {Web("javascript://x/alert(1)"), "invalid URL: unsupported scheme \"javascript\""},
  };
  for (Case& c : cases) {
    auto st = c.doc.ProcessWithSensitivePattern(nullptr, nullptr, &kKey);
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_FALSE(c.doc.Processed);
  }
  EXPECT_FALSE(Web("http://a b/").Process(nullptr, nullptr).has_value());
  Document skip = Web("https://a.example/", "-----BEGIN PRIVATE KEY-----");
  skip.SetSkipSensitiveCheck(true);
  EXPECT_TRUE(skip.ProcessWithSensitivePattern(nullptr, nullptr, &kKey).has_value());

  CancelSource src;
  src.Cancel();
  Document c = Web("https://a.example/");
  EXPECT_FALSE(c.ProcessContext(src.token(), nullptr, nullptr).has_value());
  EXPECT_FALSE(c.Processed);
}

TEST(ProcessTest, RemoteFile) {
  struct Case {
    std::string url, title, error;
  } cases[] = {
      {"remote-file://nas/docs/2024/report.pdf", "2024/report.pdf", ""},
      {"remote-file://nas:445/report.pdf", "report.pdf", ""},
      {"https://nas/report.pdf", "", "invalid remote file URL: expected remote-file scheme and source host"},
      {"remote-file:///report.pdf", "", "invalid remote file URL: expected remote-file scheme and source host"},
  };
  for (const Case& c : cases) {
    Document d;
    d.URL = c.url;
    d.Type = DocType::Remote;
    d.Updated = 5;
    auto st = d.Process(nullptr, nullptr);
    if (!c.error.empty()) {
      EXPECT_EQ(st.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.url;
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Domain, "nas");
    EXPECT_EQ(d.Updated, 5);
    EXPECT_EQ(d.Type, DocType::Remote);
  }
}

TEST(ProcessTest, LocalFile) {
  testing::TempDir tmp;
  const auto good = tmp.Write("docs/notes 100%.txt", "hello local file");
  const auto bin = tmp.Write("docs/b.bin", std::string("\xff\xfe\x00", 3));
  const auto big = tmp.Write("docs/big.txt", std::string(100, 'x'));
  const std::vector<std::string> watched = {(tmp / "docs").string()};

  Document d;
  d.URL = PathToFileURL(good.string());
  d.SetLocalReadPolicy(false, watched);
  ASSERT_TRUE(d.Process(nullptr, nullptr).has_value());
  EXPECT_EQ(d.Text, "hello local file");
  EXPECT_EQ(d.Title, "docs/notes 100%.txt");
  EXPECT_EQ(d.Domain, "local");
  EXPECT_EQ(d.Type, DocType::Local);

  struct Case {
    std::string path;
    bool trusted;
    std::int64_t limit;
    std::string error;
  } cases[] = {
      {bin.string(), true, 1 << 20, "binary file"},
      {(tmp / "docs/missing.txt").string(), true, 1 << 20, "cannot read file: No such file or directory"},
      {(tmp / "docs").string(), true, 1 << 20, "cannot read file: not a regular file"},
      {big.string(), true, 10, "cannot read file: file too large: limit is 10 bytes"},
      {good.string(), false, 1 << 20, "cannot read file: file is outside the watched directories"},
  };
  for (const Case& c : cases) {
    Document e;
    e.URL = PathToFileURL(c.path);
    e.SetLocalReadPolicy(c.trusted, c.trusted ? std::vector<std::string>{} : std::vector<std::string>{"/nowhere"},
                         c.limit);
    auto st = e.Process(nullptr, nullptr);
    ASSERT_FALSE(st.has_value()) << c.path;
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_EQ(st.error().Is(ErrCannotReadFile), c.error.starts_with("cannot read file"));
    EXPECT_FALSE(e.Processed);
  }

  Document sens;
  sens.URL = "file:///x/y.txt";
  sens.Text = "-----BEGIN PRIVATE KEY-----";
  EXPECT_EQ(sens.ProcessWithSensitivePattern(nullptr, nullptr, &kKey).error().text(),
            "document contains sensitive data");

  // A local page submitted with its HTML is a web page of the domain "local".
  bool ran = false;
  Document page = Web("file:///home/u/page.html");
  ASSERT_TRUE(page.Process(nullptr, [&](Document&) { return ran = true, Ok(); }).has_value());
  EXPECT_TRUE(ran);
  EXPECT_EQ(page.Domain, "local");
  EXPECT_EQ(page.Type, DocType::Web);
}

TEST(FromHTMLTest, URLAndTitle) {
  auto a = FromHTMLWithFallbackURL(
      R"(<html><head><link rel="canonical" href=" "><meta property="og:url" content=" https://a/x ">
         <meta property="og:title" content="  "><title> Hello </title></head></html>)",
      "https://fallback/");
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->URL, "https://a/x");
  EXPECT_EQ(a->Title, "Hello");
  EXPECT_FALSE(a->Processed);
  auto b = FromHTMLWithFallbackURL("<p>x</p>", "  https://fb/  ");
  EXPECT_EQ(b->URL, "https://fb/");
  EXPECT_TRUE(FromHTMLWithFallbackURL("<p>x</p>", " ").error().Is(ErrNoURLFound));
  auto c = FromHTMLWithFallbackURL(
      R"(<link rel="canonical" href="https://c/"><meta name="twitter:title" content="TT">)", "");
  EXPECT_EQ(c->URL, "https://c/");
  EXPECT_EQ(c->Title, "TT");
}

// A page saved from a local file names that file, or a relative link, as
// its source: no web address, so the next URL source counts, and with none
// the page has no URL.
TEST(FromHTMLTest, OnlyWebAddressesAreSourceURLs) {
  struct Case {
    const char* head;
    const char* url;  // empty: ErrNoURLFound
  } cases[] = {
      {R"(<link rel="canonical" href="file:///usr/share/doc/x/saved.html">)", ""},
      {R"(<link rel="canonical" href="/doc/saved.html"><meta property="og:url" content="ftp://h/x">)", ""},
      {R"(<link rel="canonical" href="file:///x.html"><meta name="twitter:url" content="HTTPS://t.test/a">)",
       "HTTPS://t.test/a"},
      {R"(<meta property="og:url" content="file:///x.html"><meta name="og:url" content="http://o.test/">)",
       "http://o.test/"},
  };
  for (const Case& c : cases) {
    auto d = FromHTMLWithFallbackURL(std::string("<html><head>") + c.head + "</head><body>x</body></html>", "");
    if (*c.url == '\0') {
      ASSERT_FALSE(d.has_value()) << c.head;
      EXPECT_TRUE(d.error().Is(ErrNoURLFound)) << c.head;
    } else {
      ASSERT_TRUE(d.has_value()) << c.head;
      EXPECT_EQ(d->URL, c.url);
    }
  }
}

TEST(FromHTMLTest, HostilePages) {
  // Pages on which the system's HTML parser gives up: a clear error, and the
  // process lives on.
  for (const char* page : {"<table><svg><select><foreignObject><select><tbody>",
                           "<html><head><template><svg><html><title><template></template></body>"}) {
    auto d = FromHTMLWithFallbackURL(page, "https://fb/");
    ASSERT_FALSE(d.has_value()) << page;
    EXPECT_EQ(d.error().text(), "parse html: parser failed");
  }
  // A page nested 20,000 elements deep, with its title after the nesting.
  std::string page = "<html><head><link rel=canonical href=https://deep/></head><body>";
  for (int i = 0; i < 20000; ++i) page += "<div>";
  page += "<svg><title>Deep</title></svg>";
  const auto start = std::chrono::steady_clock::now();
  auto d = FromHTMLWithFallbackURL(page, "");
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(d->URL, "https://deep/");
  EXPECT_EQ(d->Title, "Deep");
  EXPECT_EQ(d->HTML, page);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A one-request-at-a-time HTTP server on 127.0.0.1 that answers every
// request with `response`.
class LocalServer {
 public:
  explicit LocalServer(std::string response) : response_(std::move(response)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~LocalServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  int requests() const { return requests_; }

 private:
  void Serve() {
    while (!stop_) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      ++requests_;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
      }
      std::size_t off = 0;
      while (off < response_.size()) {
        const ssize_t n = ::send(c, response_.data() + off, response_.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += n;
      }
      ::close(c);
    }
  }

  std::string response_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

std::string Reply(int status, std::string_view type, const std::string& body, std::string extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + std::string(type) +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(FaviconTest, DataURIAndStatus) {
  Document d = Web("https://a.example/p");
  d.SetFaviconURL("data:image/png;base64,AA==");
  ASSERT_TRUE(d.DownloadFavicon("ua").has_value());
  EXPECT_EQ(d.Favicon, "data:image/png;base64,AA==");

  LocalServer ok(Reply(200, "image/x-icon", "abc"));
  Document e = Web(ok.URL("/blog/post"));
  ASSERT_TRUE(e.DownloadFavicon("ua").has_value());
  EXPECT_EQ(e.FaviconURL(), ok.URL("/favicon.ico"));
  EXPECT_EQ(e.Favicon, "data:image/x-icon;base64,YWJj");

  LocalServer missing(Reply(404, "text/html", "nope"));
  Document f = Web(missing.URL("/"));
  EXPECT_EQ(f.DownloadFavicon("ua").error().text(), "invalid status code (404)");
  EXPECT_EQ(f.Favicon, "");

  LocalServer html(Reply(200, "text/html", "<script>"));
  Document g = Web(html.URL("/"));
  EXPECT_FALSE(g.DownloadFavicon("ua").has_value());
  EXPECT_EQ(g.Favicon, "");
}

TEST(FaviconTest, SizeLimit) {
  const std::string exact(8 * 1024 * 1024, 'x');
  LocalServer at_limit(Reply(200, "image/png", exact));
  Document d = Web(at_limit.URL("/"));
  ASSERT_TRUE(d.DownloadFavicon("ua").has_value());
  EXPECT_EQ(d.Favicon.size(), std::string("data:image/png;base64,").size() + exact.size() / 3 * 4 + 4);

  LocalServer over(Reply(200, "image/png", exact + "y"));
  Document e = Web(over.URL("/"));
  EXPECT_EQ(e.DownloadFavicon("ua").error().text(), "favicon response exceeds the 8 MiB limit");

  // Declared too large: refused from the header, whatever the body.
  LocalServer declared("HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: 9000000\r\n\r\nxx");
  Document f = Web(declared.URL("/"));
  EXPECT_EQ(f.DownloadFavicon("ua").error().text(), "favicon response exceeds the 8 MiB limit");

  // Redirects to other schemes are not followed.
  LocalServer redirect("HTTP/1.1 302 Found\r\nLocation: file:///etc/passwd\r\nContent-Length: 0\r\n\r\n");
  Document g = Web(redirect.URL("/"));
  EXPECT_FALSE(g.DownloadFavicon("ua").has_value());
  EXPECT_EQ(g.Favicon, "");
}

}  // namespace
}  // namespace vesko::server::document
