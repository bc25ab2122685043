/*
 * Runs the yt-dlp extractor against a fake shell script and checks its command lines, error texts,
 * caching, job limit, cancellation and output. A fixture writes the script to a temporary
 * directory and configures the extractor to start it. Tests then drop small files beside the
 * script to choose its next answer and read back the argument lists it recorded. Those steering
 * files stay in force until overwritten or deleted, and successful answers are cached by address,
 * so tests use a new address whenever they need a new run. The pure helpers for text, durations,
 * JSON and VTT are tested directly, without a process.
 */
#include "server/extractor/extractors/ytdlp/ytdlp.h"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "config/field_error.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/http/testing/server.h"
#include "server/extractor/extractors/ytdlp/internal.h"

namespace vesko::server::extractor::ytdlp {
namespace {

namespace fs = std::filesystem;
using Map = config::Value::Map;

// A stand-in for the program. Everything it does is steered by files in its
// directory: "stdout", "stderr" and "status" give its answer, "sleep" makes
// it sleep, "hold" makes it wait until "release" exists, "vtt" is copied to
// the subtitle output. Each run appends its argument list to "runs" (one
// line, elements separated by "|"), leaves its process id in "pid" and
// records in "live" how many runs were alive at its start.
constexpr char kYtdlpFakeScript[] = R"SH(#!/bin/sh
d="$(dirname "$0")"
mkdir -p "$d/live"
: > "$d/live/$$"
ls "$d/live" | wc -l >> "$d/concurrency"
line=""
for a in "$@"; do line="$line$a|"; done
echo "$line" >> "$d/runs"
echo $$ > "$d/pid"
out=""; lang=""; cookies=""; prev=""
for a in "$@"; do
  case "$prev" in
    -o) out="$a" ;;
    --sub-lang) lang="$a" ;;
    --cookies) cookies="$a" ;;
  esac
  prev="$a"
done
if [ -n "$cookies" ]; then cat "$cookies" > "$d/cookies_seen"; echo "# rewritten jar" > "$cookies"; fi
if [ -f "$d/hold" ]; then while [ ! -f "$d/release" ]; do sleep 0.02; done; fi
if [ -f "$d/sleep" ]; then sleep "$(cat "$d/sleep")"; fi
if [ -n "$out" ] && [ -f "$d/vtt" ]; then cp "$d/vtt" "$out.$lang.vtt"; fi
if [ -f "$d/stderr" ]; then cat "$d/stderr" >&2; fi
if [ -f "$d/stdout" ]; then cat "$d/stdout"; fi
rm -f "$d/live/$$"
exit "$(cat "$d/status" 2>/dev/null || echo 0)"
)SH";

// The fixture's default answer. It has no duration, view count or thumbnail, and
// ExtractionFillsTheDocument relies on that when it checks that those metadata keys are absent.
constexpr char kYtdlpInfoJSON[] = R"({"title":"T","description":"D","uploader":"A","tags":["x","y"],
  "webpage_url":"https://www.youtube.com/watch?v=1","formats":[{"url":"ignored"}]})";

// A file that cannot be read gives an empty string. That lets tests poll "runs" before the script
// has created it and see zero runs instead of a failure.
std::string YtdlpRead(const fs::path& p) {
  auto data = ReadFile(p);
  return data ? *data : std::string();
}

// Splits without producing a last empty element, so "a|b|" gives "a" and "b", while an empty
// element in the middle is kept: "a||b" gives three. The script ends each argument with "|" and
// each run with a line feed, so neither adds a phantom entry.
std::vector<std::string> YtdlpSplit(std::string_view s, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size()) {
    const std::size_t end = s.find(sep, start);
    if (end == std::string_view::npos) {
      if (start < s.size()) out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Waits (boundedly) for a condition that another thread makes true.
template <class F>
bool YtdlpEventually(F f) {
  // The bound is generous because it matters only on failure; a condition that holds returns
  // within about 10 ms. The steady clock keeps it independent of changes to the system time.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look, in case the condition became true during the final sleep.
  return f();
}

// The page's own title, text and HTML are fixed here so that a test can tell a field the extractor
// replaced from one it left alone.
document::Document YtdlpDoc(std::string url) {
  document::Document doc;
  doc.URL = std::move(url);
  doc.Title = "page title";
  doc.Text = "page text";
  doc.HTML = "<html><body>page text</body></html>";
  return doc;
}

// Gives each test its own script directory and an enabled extractor. Googletest builds a new
// fixture object per test, so recorded runs, steering files and configuration do not carry over.
class YtdlpFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script finds its steering files through its own directory, so it and they must both live
    // in "bin". It is started directly by path and therefore needs the execute permission set
    // next.
    script_ = dir_.Write("bin/yt-dlp", kYtdlpFakeScript);
    ::chmod(script_.c_str(), 0755);
    setFile("stdout", kYtdlpInfoJSON);
    ASSERT_TRUE(configure({}));
  }

  fs::path bin() const { return script_.parent_path(); }
  void setFile(const std::string& name, std::string_view data) { dir_.Write("bin/" + name, data); }

  // Enables the extractor with the fake program and `options` on top.
  Status configure(Map options) {
    // Starts from a fresh record, not from the current configuration: options given to an earlier
    // call are dropped unless they are repeated.
    auto cfg = std::make_shared<config::Extractor>();
    cfg->enable = true;
    cfg->options = {{"binary", config::Value(script_.string())}};
    // Applied after the default "binary", so a test can point the extractor at another program, as
    // ProgramFailures does.
    for (auto& [k, v] : options) cfg->options[k] = std::move(v);
    return ex_.SetConfig(cfg);
  }

  // The argument lists of the runs so far, in order.
  std::vector<std::vector<std::string>> runs() const {
    // The script writes its line before it holds or sleeps, so the size of this list also tells
    // that a run has started, not that it has ended. Arguments containing "|" or a line feed would
    // be split apart here, so tests must not use them.
    std::vector<std::vector<std::string>> out;
    for (const std::string& line : YtdlpSplit(YtdlpRead(bin() / "runs"), '\n')) out.push_back(YtdlpSplit(line, '|'));
    return out;
  }

  // Declared before ex_ and so destroyed after it: the directory object outlives the extractor
  // that runs programs from it.
  testing::TempDir dir_;
  fs::path script_;
  YtdlpExtractor ex_;
};

// --- configuration ---

TEST(YtdlpConfigTest, DefaultsAndDeclaredOptions) {
  YtdlpExtractor ex;
  EXPECT_EQ(ex.Name(), "Ytdlp");
  EXPECT_EQ(ex.Description(),
            "Extracts video metadata (title, description, chapters, subtitles, thumbnail) from video hosting sites "
            "using the yt-dlp tool.");
  EXPECT_EQ(ex.Capabilities(), (sdk::Capabilities{.Enrich = false, .Extract = true, .Preview = true}));
  const sdk::ConfigPtr def = ex.GetConfig();
  EXPECT_FALSE(def->enable);
  EXPECT_NE(def, ex.GetConfig());  // a new record each time
  EXPECT_EQ(def->options.at("binary"), config::Value("yt-dlp"));
  EXPECT_EQ(def->options.at("timeout"), config::Value(15));
  EXPECT_EQ(def->options.at("sub_language"), config::Value("auto"));
  EXPECT_EQ(def->options.at("extra_domains"), config::Value(config::Value::List{}));
  // One fewer than the nine options declared below, so a declared option need not have an entry in
  // the default record.
  EXPECT_EQ(def->options.size(), 8u);

  // The order of the declarations is part of the check, and the indexes below depend on it: 5 is
  // "cookies_file", 7 is "binary" and 8 is "extra_args".
  const auto meta = ex.OptionMetadata();
  std::vector<std::string> keys;
  for (const auto& m : meta) {
    keys.push_back(m.Key);
    EXPECT_TRUE(m.Validate()) << m.Key;
    EXPECT_EQ(m.Effect, "runtime");
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"timeout", "max_concurrent_jobs", "fetch_subtitles", "sub_language",
                                            "extra_domains", "cookies_file", "cookies_from_browser", "binary",
                                            "extra_args"}));
  EXPECT_EQ(meta[7].ReadOnlyReason, "Executable selections are file managed.");
  EXPECT_EQ(meta[8].ReadOnlyReason, "Arbitrary executable arguments are file managed.");
  EXPECT_EQ(meta[8].Schema.sensitivity, "mixed");
  EXPECT_EQ(meta[5].Schema.control, "secret");
  // Every default passes SetConfig.
  EXPECT_TRUE(ex.SetConfig(ex.GetConfig()));
}

TEST_F(YtdlpFakeTest, SetConfigRefusalsKeepThePreviousConfiguration) {
  // Once a configuration is set, GetConfig hands out that same record, so comparing pointers is
  // enough to show that a refused one replaced nothing.
  const sdk::ConfigPtr before = ex_.GetConfig();
  struct Case {
    Map options;
    std::string path;  // empty: a plain error
    std::string message;
  };
  const std::string domains = "extractors.ytdlp.options.extra_domains";
  const std::string bad = "Use host names without a scheme, port, or path.";
  auto list = [](std::initializer_list<config::Value> v) { return config::Value(config::Value::List(v)); };
  // Each domain entry breaks the host name rule in one way: a port, scheme, path, user part,
  // surrounding space, query, fragment, backslash, bracketed address or percent escape, or no text
  // at all. Even a lone trailing slash is refused.
  const std::vector<Case> cases = {
      {{{"format", config::Value("x")}}, "", "unknown option \"format\""},
      {{{"max_concurrent_jobs", config::Value(1025)}}, "extractors.ytdlp.options.max_concurrent_jobs",
       "Must be at most 1024."},
      {{{"timeout", config::Value(0)}}, "extractors.ytdlp.options.timeout", "Must be at least 1."},
      {{{"sub_language", config::Value("")}}, "extractors.ytdlp.options.sub_language",
       "Must contain at least 1 characters."},
      {{{"extra_domains", list({"Example.COM:8080"})}}, domains, bad},
      {{{"extra_domains", list({"ok.example", "https://example.com"})}}, domains, bad},
      {{{"extra_domains", list({"example.com/videos"})}}, domains, bad},
      {{{"extra_domains", list({"example.com/"})}}, domains, bad},
      {{{"extra_domains", list({"user@example.com"})}}, domains, bad},
      {{{"extra_domains", list({" example.com"})}}, domains, bad},
      {{{"extra_domains", list({"example.com "})}}, domains, bad},
      {{{"extra_domains", list({""})}}, domains, bad},
      {{{"extra_domains", list({"example.com?x=1"})}}, domains, bad},
      {{{"extra_domains", list({"example.com#top"})}}, domains, bad},
      {{{"extra_domains", list({"exa\\mple.com"})}}, domains, bad},
      {{{"extra_domains", list({"[::1]"})}}, domains, bad},
      {{{"extra_domains", list({"exa%41mple.com"})}}, domains, bad},
  };
  for (const Case& c : cases) {
    auto st = configure(c.options);
    ASSERT_FALSE(st) << c.message;
    if (c.path.empty()) {
      EXPECT_EQ(st.error().text(), c.message);
      // An unknown option is reported as plain text, with no field error for a caller to attach to
      // a setting.
      EXPECT_FALSE(config::FindFieldError(st.error()));
    } else {
      auto field = config::FindFieldError(st.error());
      ASSERT_TRUE(field) << st.error().text();
      EXPECT_EQ(*field, (config::FieldError{c.path, "invalid_value", c.message}));
    }
    EXPECT_EQ(ex_.GetConfig(), before) << c.message;
  }
  // Mixed case and a bare address are host names.
  ASSERT_TRUE(configure({{"extra_domains", list({"Videos.Example.ORG", "127.0.0.1"})}}));
  // A different pointer shows that the accepted configuration did take the place of the old
  // record.
  EXPECT_NE(ex_.GetConfig(), before);
}

TEST(YtdlpConfigTest, JobLimit) {
  struct Case {
    std::optional<config::Value> value;
    std::string want;  // the number, or the error
  };
  const Case cases[] = {
      {std::nullopt, "2"},
      {config::Value(0), "0"},
      {config::Value(7), "7"},
      {config::Value(3.0), "3"},
      {config::Value(2.5), "max_concurrent_jobs must be an integer"},
      {config::Value("2"), "max_concurrent_jobs must be an integer"},
      {config::Value(-1), "max_concurrent_jobs must not be negative"},
  };
  for (const Case& c : cases) {
    Map options;
    if (c.value) options["max_concurrent_jobs"] = *c.value;
    // The limit is read straight from an option map, with no extractor instance. A missing entry
    // means 2, and zero is a valid value that lifts the limit.
    auto n = YtdlpExtractor::maxConcurrentJobs(options);
    // Folds the number or the error into one string so that a single column covers both. A whole
    // double such as 3.0 is taken as 3, while 2.5 and the text "2" are refused.
    EXPECT_EQ(n ? std::to_string(*n) : n.error().text(), c.want);
  }
}

TEST(YtdlpConfigTest, OptionReads) {
  using namespace internal;
  const Map empty;
  EXPECT_EQ(optBinary(empty), "yt-dlp");
  EXPECT_EQ(optTimeout(empty), std::chrono::seconds(15));
  EXPECT_FALSE(optFetchSubtitles(empty));
  EXPECT_EQ(optSubLanguage(empty), "en");  // not the declared "auto"
  EXPECT_TRUE(optStrings(empty, "extra_args").empty());
  EXPECT_EQ(optText(empty, "cookies_file"), "");

  // Values of the wrong type or empty. These readers have no error to return, so a bad value falls
  // back to the reader's default.
  Map odd = {{"binary", config::Value("")},
             {"timeout", config::Value(2.7)},
             {"fetch_subtitles", config::Value("true")},
             {"sub_language", config::Value(5)},
             {"extra_args", config::Value(config::Value::List{config::Value("--a"), config::Value(3),
                                                              config::Value("--b")})},
             {"extra_domains", config::Value("x.example")}};
  EXPECT_EQ(optBinary(odd), "yt-dlp");
  // Fractions of a second are cut off, not rounded: 2.7 becomes 2 seconds.
  EXPECT_EQ(optTimeout(odd), std::chrono::seconds(2));
  EXPECT_FALSE(optFetchSubtitles(odd));
  EXPECT_EQ(optSubLanguage(odd), "en");
  // The number in the middle is skipped and the strings around it keep their order.
  EXPECT_EQ(optStrings(odd, "extra_args"), (std::vector<std::string>{"--a", "--b"}));
  // A lone string is not treated as a list of one.
  EXPECT_TRUE(optStrings(odd, "extra_domains").empty());

  Map set = {{"binary", config::Value("/opt/yt")},
             {"timeout", config::Value(40)},
             {"fetch_subtitles", config::Value(true)},
             {"sub_language", config::Value("de")}};
  EXPECT_EQ(optBinary(set), "/opt/yt");
  EXPECT_EQ(optTimeout(set), std::chrono::seconds(40));
  EXPECT_TRUE(optFetchSubtitles(set));
  EXPECT_EQ(optSubLanguage(set), "de");
}

// --- matching ---

TEST_F(YtdlpFakeTest, Match) {
  // Configured in mixed case on purpose: hosts are compared without regard to case, and an entry
  // also covers its subdomains, as "cdn.VIDEOS.example.org" shows below.
  ASSERT_TRUE(configure({{"extra_domains", config::Value(config::Value::List{config::Value("Videos.Example.ORG")})}}));
  // Built-in names match at label boundaries, so "m.youtube.com" passes and "evilyoutube.com" does
  // not. "peertube" is looser: it may be part of a label, which is why "notpeertube.example"
  // matches. Scheme and port do not matter, and a path made of slashes alone still counts as a
  // home page.
  const std::pair<const char*, bool> cases[] = {
      {"https://www.youtube.com/watch?v=abc", true},
      {"https://m.youtube.com/watch?v=abc", true},
      {"https://music.youtube.com/watch?v=abc", true},
      {"https://youtu.be/abc", true},
      {"http://vimeo.com/123", true},
      {"https://www.twitch.tv/videos/1", true},
      {"https://media.ccc.de/v/talk", true},
      {"https://www.tiktok.com/@a/video/1", true},
      {"https://VIMEO.COM:8443/123", true},
      {"https://notpeertube.example/v/1", true},
      {"https://peertube.social/w/abc", true},
      {"https://videos.example.org/v/1", true},
      {"https://cdn.VIDEOS.example.org/v/1", true},
      // Home pages do not match, unless they carry a query.
      {"https://www.youtube.com", false},
      {"https://www.youtube.com/", false},
      {"https://www.youtube.com//", false},
      {"https://www.youtube.com/?x=1", true},
      {"https://peertube.example/", false},
      // A built-in name glued to another label is another site.
      {"https://evilyoutube.com/watch?v=1", false},
      {"https://youtube.com.evil.example/watch?v=1", false},
      {"https://example.com/watch?v=1", false},
      {"https://ccc.de/v/talk", false},
      {"not a url at all", false},
      {"https://exa mple.com/x", false},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(ex_.Match(YtdlpDoc(url)), want) << url;
}

// --- runs ---

TEST_F(YtdlpFakeTest, CommandLineWithCookieCopyAndExtraArguments) {
  const fs::path jar = dir_.Write("cookies.txt", "# Netscape HTTP Cookie File\nsecret\n");
  // Sets three options that add arguments, so that their relative order can be checked: cookie
  // file, browser, extra arguments, then "--" and the address.
  ASSERT_TRUE(configure({{"cookies_file", config::Value(jar.string())},
                         {"cookies_from_browser", config::Value("firefox")},
                         {"extra_args", config::Value(config::Value::List{config::Value("--proxy"),
                                                                          config::Value("socks5://127.0.0.1:9")})}}));
  const std::string url = "https://www.youtube.com/watch?v=--exec";
  // An empty token means a call that its caller cannot cancel; the configured timeout still
  // applies.
  auto info = ex_.getInfo({}, url);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ((*info)->Title, "T");
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);
  const std::vector<std::string>& argv = all[0];
  // Five fixed leading elements, the path of the cookie copy, and six more: the browser pair, the
  // two extra arguments, "--" and the address.
  ASSERT_EQ(argv.size(), 12u);
  const std::vector<std::string> head = {"--dump-json", "--no-download", "--no-playlist", "--no-warnings",
                                         "--cookies"};
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 5), head);
  const fs::path copy = argv[5];
  // The program writes its jar back to the file it was given, so it must get a copy or the user's
  // own file would change.
  EXPECT_NE(copy, jar);
  EXPECT_EQ(copy.filename(), "cookies.txt");
  EXPECT_TRUE(copy.parent_path().filename().string().starts_with("vesko-cookies-")) << copy;
  // "--" ends the options, so the address after it is read as an address whatever it contains.
  // Extra arguments must come before it to be read as options.
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 6, argv.end()),
            (std::vector<std::string>{"--cookies-from-browser", "firefox", "--proxy", "socks5://127.0.0.1:9", "--",
                                      url}));
  // The program saw the content, wrote its jar over the copy only, and the
  // copy is gone.
  EXPECT_EQ(YtdlpRead(bin() / "cookies_seen"), "# Netscape HTTP Cookie File\nsecret\n");
  // The fake script overwrites the file named by --cookies, so unchanged content here proves that
  // the original was never handed over.
  EXPECT_EQ(YtdlpRead(jar), "# Netscape HTTP Cookie File\nsecret\n");
  // The copy lives in a directory of its own, and the directory goes with it after the run.
  EXPECT_FALSE(fs::exists(copy.parent_path()));

  // A cookies file that cannot be read fails the run before the program.
  ASSERT_TRUE(configure({{"cookies_file", config::Value((dir_.path() / "missing.txt").string())}}));
  // Uses another address because the first one's answer is cached and could be returned without
  // touching the cookies file.
  auto missing = ex_.getInfo({}, "https://youtu.be/other");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("yt-dlp failed: copy cookies file: ")) << missing.error().text();
  // The count is still one, so the failed copy stopped the call before a process was started.
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(YtdlpFakeTest, DebugRecordsHoldNoSecrets) {
  testing::TempDir logs;
  const fs::path logFile = logs / "log.jsonl";
  {
    // The default log manager serves the whole process. It is pointed at a file here, closed
    // before that file is read, and the level is put back to info so that later tests do not log
    // at debug.
    auto change = logging::DefaultManager().Prepare({"debug", "json", logFile.string()});
    ASSERT_TRUE(change);
    ASSERT_TRUE(change->Apply());
  }
  const fs::path jar = dir_.Write("jar.txt", "jar");
  ASSERT_TRUE(configure({{"cookies_file", config::Value(jar.string())},
                         {"cookies_from_browser", config::Value("chrome:Profile-secret")},
                         {"extra_args", config::Value(config::Value::List{config::Value("--password=hunter2")})}}));
  // The program's answer can itself carry cookies, in headers and formats. The log may give its
  // size but not its content.
  const std::string stdoutText =
      R"({"title":"T","http_headers":{"Cookie":"SID=topsecret"},"formats":[{"cookies":"SID=topsecret"}]})";
  setFile("stdout", stdoutText);
  // The two-byte character sits across the 4096-byte limit: 4095 bytes come before it, so a plain
  // cut would keep only its first byte.
  setFile("stderr", std::string(4095, 'e') + "\u00e9" + std::string(3000, 'f'));
  const std::string url = "https://vimeo.com/logged";
  ASSERT_TRUE(ex_.getInfo({}, url));
  (void)logging::DefaultManager().Close();
  logging::SetGlobalLevel(logging::Level::kInfo);

  const std::string text = YtdlpRead(logFile);
  // The script path and the cookie copy's directory prefix are searched for too, so file locations
  // count as things to hide, along with passwords, cookies and the browser profile.
  for (const std::string& secret : {std::string("topsecret"), std::string("hunter2"), std::string("Profile-secret"),
                                    script_.string(), std::string("vesko-cookies-")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  nlohmann::json executing, output;
  for (const std::string& line : YtdlpSplit(text, '\n')) {
    // Parses without exceptions, so a line that is not JSON is skipped. If a message appears more
    // than once, the last record wins.
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) continue;
    if (j.value("message", "") == "yt-dlp executing") executing = j;
    if (j.value("message", "") == "yt-dlp output") output = j;
  }
  // The redacted places are, in order, the program path, the cookie copy, the browser with its
  // profile, and the extra argument. Fixed flags and the address stay readable.
  EXPECT_EQ(executing["args"],
            "[REDACTED] --dump-json --no-download --no-playlist --no-warnings --cookies [REDACTED] "
            "--cookies-from-browser [REDACTED] [REDACTED] -- " + url);
  EXPECT_EQ(output["stdout_bytes"], stdoutText.size());
  const std::string err = output["stderr"];
  // At most 4 KiB, and no character cut in half.
  EXPECT_EQ(err, std::string(kMaxLoggedErrorOutput - 1, 'e'));
}

TEST_F(YtdlpFakeTest, CacheLifetime) {
  // Shared with the clock function, which the extractor keeps after this test's locals are gone.
  // Changing the value here moves the extractor's time without sleeping.
  auto now = std::make_shared<std::chrono::system_clock::time_point>(std::chrono::system_clock::now());
  ex_.setClockForTesting([now] { return *now; });
  const std::string url = "https://vimeo.com/1";
  auto first = ex_.getInfo({}, url);
  ASSERT_TRUE(first);
  *now += kCacheLifetime - std::chrono::seconds(1);
  auto second = ex_.getInfo({}, url);
  ASSERT_TRUE(second);
  // Compares addresses, not contents: a second run would give equal text but a new record.
  EXPECT_EQ(second->get(), first->get());  // the same record, nothing started
  EXPECT_EQ(runs().size(), 1u);
  *now += std::chrono::seconds(1);  // exactly ten minutes after the store
  auto third = ex_.getInfo({}, url);
  ASSERT_TRUE(third);
  // An entry is live while its age is below the lifetime. At 599 seconds it is still served; at
  // exactly 600 it counts as expired and the program runs again.
  EXPECT_NE(third->get(), first->get());
  EXPECT_EQ(runs().size(), 2u);

  // Failures are not cached.
  setFile("status", "1");
  EXPECT_FALSE(ex_.getInfo({}, "https://vimeo.com/2"));
  EXPECT_FALSE(ex_.getInfo({}, "https://vimeo.com/2"));
  // Two runs from before and two for the repeated failing address. A cached failure would have
  // left the count at 3.
  EXPECT_EQ(runs().size(), 4u);
}

TEST_F(YtdlpFakeTest, CacheEvictsTheOldestAndExpiredEntries) {
  const auto base = std::chrono::system_clock::now();
  // A clock that stands still makes the ages below exact, however long the loop takes.
  ex_.setClockForTesting([base] { return base; });
  auto info = std::make_shared<const videoInfo>();
  // 500 live entries, the oldest in the middle, and three expired ones.
  for (std::size_t i = 0; i < kCacheLimit; ++i) {
    // The other live entries are 1 to 100 seconds old. Entry 250 is 599 seconds old, which is one
    // second short of expiry and so the oldest that still counts.
    const auto age = i == 250 ? std::chrono::seconds(599) : std::chrono::seconds(1 + i % 100);
    ex_.storeForTesting("https://vimeo.com/live/" + std::to_string(i), info, base - age);
  }
  for (int i = 0; i < 3; ++i) {
    ex_.storeForTesting("https://vimeo.com/old/" + std::to_string(i), info, base - kCacheLifetime);
  }
  // Seeding does not trim the cache, which is what makes it possible to start above the limit.
  ASSERT_EQ(ex_.cacheSizeForTesting(), kCacheLimit + 3);
  // Storing the new answer triggers the clean-up. Of 503 entries the three expired ones go,
  // leaving 500; the new one would make 501, so the oldest live one goes as well.
  ASSERT_TRUE(ex_.getInfo({}, "https://vimeo.com/new"));
  EXPECT_EQ(ex_.cacheSizeForTesting(), kCacheLimit);
  EXPECT_FALSE(ex_.cachedForTesting("https://vimeo.com/live/250"));
  EXPECT_FALSE(ex_.cachedForTesting("https://vimeo.com/old/0"));
  // Entry 249 is 50 seconds old. It survives next to the evicted 250, which shows that age decides
  // and not position.
  EXPECT_TRUE(ex_.cachedForTesting("https://vimeo.com/live/249"));
  EXPECT_TRUE(ex_.cachedForTesting("https://vimeo.com/new"));
}

TEST_F(YtdlpFakeTest, OneSlotMakesTheSecondCallWait) {
  ASSERT_TRUE(configure({{"max_concurrent_jobs", config::Value(1)}}));
  // Must exist before the first call starts, or that run could finish and free the slot too early.
  setFile("hold", "");
  std::thread first([&] { EXPECT_TRUE(ex_.getInfo({}, "https://vimeo.com/1")); });
  // Once the run has recorded itself it holds the only slot, and the calls that follow have to
  // wait.
  ASSERT_TRUE(YtdlpEventually([&] { return runs().size() == 1; }));

  // A waiting call whose caller gives up never starts the program.
  CancelSource giveUp;
  // Starts as an unrelated failure, so the check for ErrCanceled below cannot pass unless the call
  // really assigned its result.
  Result<InfoPtr> cancelled = Fail("not run");
  std::thread waiting([&] { cancelled = ex_.getInfo(giveUp.token(), "https://vimeo.com/2"); });
  // Gives the call time to reach the queue. Should it be slower than that, it meets a cancelled
  // token and the expected error is the same.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  giveUp.Cancel();
  // The result is written on the other thread, so it may be read only after the join.
  waiting.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().Is(ErrCanceled)) << cancelled.error().text();
  // A deadline ends the wait as well.
  auto late = ex_.getInfo(CancelSource::WithTimeout({}, std::chrono::milliseconds(50)).token(), "https://vimeo.com/3");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().Is(ErrDeadlineExceeded)) << late.error().text();

  // A patient call runs once the slot is free.
  std::atomic<bool> done{false};
  std::thread patient([&] {
    EXPECT_TRUE(ex_.getInfo({}, "https://vimeo.com/4"));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Still the first run alone: the cancelled call, the late one and the patient one have not
  // started the program.
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(done);
  // "hold" stays in place, but the script stops waiting once "release" exists, so the patient run
  // passes straight through.
  setFile("release", "");
  first.join();
  patient.join();
  EXPECT_EQ(runs().size(), 2u);
}

TEST_F(YtdlpFakeTest, ConcurrentCallsStayWithinTheLimit) {
  ASSERT_TRUE(configure({{"max_concurrent_jobs", config::Value(2)}}));
  // Keeps each run alive long enough to overlap with others; instant runs would seldom put the
  // limit to the test.
  setFile("sleep", "0.05");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // Each call has its own address, so none can be answered from the cache and 50 calls must mean
  // 50 runs.
  for (int i = 0; i < 50; ++i) {
    threads.emplace_back([&, i] {
      if (ex_.getInfo({}, "https://vimeo.com/" + std::to_string(i))) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 50);
  EXPECT_EQ(runs().size(), 50u);
  int most = 0;
  // Each run writes down how many marker files it found at its start, its own included. It removes
  // its marker just before it exits, so a run that has finished is not counted against the limit.
  for (const std::string& n : YtdlpSplit(YtdlpRead(bin() / "concurrency"), '\n')) most = std::max(most, std::stoi(n));
  EXPECT_GE(most, 1);
  EXPECT_LE(most, 2);

  // Zero lifts the limit.
  ASSERT_TRUE(configure({{"max_concurrent_jobs", config::Value(0)}}));
  // With runs held open, four can be recorded at once only if all four were allowed to start.
  setFile("hold", "");
  std::vector<std::thread> unlimited;
  for (int i = 0; i < 4; ++i) {
    unlimited.emplace_back([&, i] { EXPECT_TRUE(ex_.getInfo({}, "https://vimeo.com/free/" + std::to_string(i))); });
  }
  // 50 earlier runs plus these four. They are all waiting for "release" at this point, so a
  // remaining limit of two would stop the count at 52.
  EXPECT_TRUE(YtdlpEventually([&] { return runs().size() == 54; }));
  setFile("release", "");
  for (auto& t : unlimited) t.join();
}

TEST_F(YtdlpFakeTest, ProgramFailures) {
  struct Case {
    std::string status, stderr_text, stdout_text;
    std::string want;  // exact text, or a prefix ending in "…"
  };
  // The exit status is looked at first: a failing run is an error even with valid JSON on standard
  // output. Its error text is trimmed at both ends, and when it is empty no separator is left
  // behind.
  const Case cases[] = {
      {"1", "ERROR: boom\n", kYtdlpInfoJSON, "yt-dlp failed: exit status 1: ERROR: boom"},
      {"1", " WARNING: x\nERROR: boom\n", "", "yt-dlp failed: exit status 1: WARNING: x\nERROR: boom"},
      {"1", "", kYtdlpInfoJSON, "yt-dlp failed: exit status 1"},
      {"0", "", "", "failed to parse yt-dlp output: …"},
      {"0", "", "[1,2]", "failed to parse yt-dlp output: the answer is not a JSON object"},
      {"0", "", R"({"title":5})", "failed to parse yt-dlp output: member \"title\" is not a string"},
  };
  int n = 0;
  for (const Case& c : cases) {
    setFile("status", c.status);
    setFile("stderr", c.stderr_text);
    setFile("stdout", c.stdout_text);
    // A new address per case, so that no case depends on what an earlier one left in the cache.
    auto got = ex_.getInfo({}, "https://vimeo.com/f" + std::to_string(n++));
    ASSERT_FALSE(got) << c.want;
    if (c.want.ends_with("…")) {
      // The marker takes three bytes in UTF-8, hence the 3. What follows the prefix is the JSON
      // library's own wording, so only its presence is checked.
      EXPECT_TRUE(got.error().text().starts_with(c.want.substr(0, c.want.size() - 3))) << got.error().text();
      EXPECT_GT(got.error().text().size(), c.want.size());
    } else {
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // Nothing exists at this path, so the failure comes from starting the process and not from its
  // exit status.
  ASSERT_TRUE(configure({{"binary", config::Value((dir_.path() / "nosuch").string())}}));
  auto missing = ex_.getInfo({}, "https://vimeo.com/missing");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("yt-dlp failed: start " + (dir_.path() / "nosuch").string()))
      << missing.error().text();
}

TEST_F(YtdlpFakeTest, TimeoutKillsTheProgram) {
  ASSERT_TRUE(configure({{"timeout", config::Value(1)}}));
  // Much longer than the timeout of one second, so the run can end early only by being killed.
  setFile("sleep", "30");
  document::Document doc = YtdlpDoc("https://vimeo.com/slow");
  const auto start = std::chrono::steady_clock::now();
  const sdk::ExtractResult r = ex_.ExtractContext({}, doc);
  // Halfway between the two cases: far above the 1 second timeout, to allow for a slow machine,
  // and below the 30 seconds of an undisturbed run.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // The page goes on to the next extractor untouched.
  EXPECT_EQ(r.Decision(), sdk::DecisionContinue);
  ASSERT_TRUE(r.Err());
  // The program's own timeout is an ordinary failure and the chain continues. A cancelled caller
  // is different and aborts it, as CancellationAborts checks.
  EXPECT_EQ(r.Err()->text(), "yt-dlp failed: context deadline exceeded");
  EXPECT_EQ(doc.Text, "page text");
  EXPECT_EQ(doc.Title, "page title");
  // The child was reaped: no process (not even a zombie) is left.
  const std::string pid = YtdlpRead(bin() / "pid");
  // An empty id would make the check below look at "/proc/" itself, which exists on Linux.
  ASSERT_FALSE(pid.empty());
  // The script ends the id with a line feed, which has to be cut off. An unreaped child keeps its
  // /proc entry, so absence means it was waited for.
  EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
}

// --- text, metadata and preview ---

TEST_F(YtdlpFakeTest, ExtractionFillsTheDocument) {
  document::Document doc = YtdlpDoc("https://www.youtube.com/watch?v=1");
  const sdk::ExtractResult r = ex_.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(doc.Title, "T");
  // The description comes first, then a blank line and the details, one per line.
  EXPECT_EQ(doc.Text, "D\n\nUploader: A\nTags: x, y");
  EXPECT_EQ(doc.HTML, "<html><body>page text</body></html>");
  ASSERT_TRUE(doc.Metadata);
  EXPECT_EQ(doc.Metadata->at("uploader"), "A");
  // Values missing from the answer leave no key behind, so a reader of the metadata can tell
  // "unknown" from zero.
  EXPECT_FALSE(doc.Metadata->contains("duration"));
  EXPECT_FALSE(doc.Metadata->contains("view_count"));
  EXPECT_FALSE(doc.Metadata->contains("thumbnail"));

  // Needs the new address below to take effect, since the first answer is cached. This one has no
  // title or description, and an empty uploader.
  setFile("stdout", R"({"duration":545.9,"upload_date":"20240131","view_count":12,"uploader":""})");
  document::Document other = YtdlpDoc("https://www.youtube.com/watch?v=2");
  // Existing metadata must be added to, not replaced; the "kept" entry is there to show it.
  other.Metadata.emplace();
  (*other.Metadata)["kept"] = "yes";
  ASSERT_EQ(ex_.Extract(other).Decision(), sdk::DecisionDone);
  EXPECT_EQ(other.Title, "page title");  // no video title: the page's stays
  // Unlike the title, the page's text is replaced even when the video has nothing to offer.
  EXPECT_EQ(other.Text, "");
  EXPECT_EQ(other.Metadata->at("duration"), 545.9);
  EXPECT_EQ(other.Metadata->at("upload_date"), "2024-01-31");
  EXPECT_EQ(other.Metadata->at("view_count"), 12);
  EXPECT_EQ(other.Metadata->at("kept"), "yes");
  EXPECT_FALSE(other.Metadata->contains("uploader"));
}

TEST(YtdlpTextTest, Layout) {
  videoInfo v;
  v.Uploader = "A";
  EXPECT_EQ(videoText(v, ""), "Uploader: A");  // leading line feeds are trimmed
  v.Description = "D";
  // Chapter times are cut to whole seconds: 75.4 prints as 1:15. The end times do not appear in
  // the text.
  v.Chapters = {{0, 75.4, "Intro"}, {75.4, 90, "Next"}};
  v.Categories = std::vector<std::string>{"Music"};
  // An empty list gives no "Tags:" line, the same as a missing one.
  v.Tags = std::vector<std::string>{};
  v.PlaylistTitle = "P";
  // The position is printed only when the count is known too, so this adds nothing until
  // PlaylistCount is set below.
  v.PlaylistIndex = 2;
  EXPECT_EQ(videoText(v, ""), "D\n\nUploader: A\nCategories: Music\n\nChapters:\n  0:00 Intro\n  1:15 Next\n\nPlaylist: P");
  v.PlaylistCount = 9;
  EXPECT_EQ(videoText(v, "words"),
            "D\n\nUploader: A\nCategories: Music\n\nChapters:\n  0:00 Intro\n  1:15 Next\n\nPlaylist: P (2/9)"
            "\n\nTranscript:\nwords");
}

TEST(YtdlpTextTest, Durations) {
  // Seconds are cut off, not rounded: 545.9 is 9 minutes and 5 seconds. Hours appear from 3600 on.
  // Negative and NaN input gives zero, and a huge value is capped at 277777777 h 46 min 40 s,
  // which is 1e12 seconds, before it is turned into an integer.
  const std::pair<double, const char*> cases[] = {
      {0, "0:00"},        {545.9, "9:05"},    {3599, "59:59"},       {3600, "1:00:00"},
      {3660, "1:01:00"},  {-5, "0:00"},       {std::nan(""), "0:00"}, {1e300, "277777777:46:40"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(formatDuration(s), want) << s;
  // Eight digits get dashes; a shorter or empty value comes back as it is.
  EXPECT_EQ(formatUploadDate("20240131"), "2024-01-31");
  EXPECT_EQ(formatUploadDate("2024013"), "2024013");
  EXPECT_EQ(formatUploadDate(""), "");
}

TEST(YtdlpTextTest, DecodingClampsDurationsAndIgnoresOtherMembers) {
  // One bad number makes the whole answer fail, even though the other members are fine.
  auto v = decodeVideoInfo(R"({"duration":-3,"chapters":[{"start_time":1e400,"title":"x"},{"start_time":-1}],
    "playlist_index":null,"playlist_count":4,"categories":null,"tags":[],"subtitles":{"de":[{},{}]},
    "automatic_captions":{"en":[]},"formats":[1,2,3],"view_count":7})");
  ASSERT_FALSE(v);  // 1e400 is no JSON number the decoder accepts
  v = decodeVideoInfo(R"({"duration":-3,"chapters":[{"start_time":1e30,"title":"x"},{"start_time":-1}],
    "playlist_index":null,"playlist_count":4,"categories":null,"tags":[],"subtitles":{"de":[{},{}]},
    "automatic_captions":{"en":[]},"formats":[1,2,3],"view_count":7})");
  ASSERT_TRUE(v) << v.error().text();
  EXPECT_EQ(v->Duration, 0);
  ASSERT_EQ(v->Chapters.size(), 2u);
  // Limits are applied while decoding, to chapter times as well as the total: too large becomes
  // the maximum, negative becomes zero. Later code can rely on that range.
  EXPECT_EQ(v->Chapters[0].StartTime, kMaxDurationSeconds);
  EXPECT_EQ(v->Chapters[1].StartTime, 0);
  EXPECT_FALSE(v->PlaylistIndex);
  EXPECT_EQ(v->PlaylistCount, 4);
  EXPECT_FALSE(v->Categories);
  // null leaves the optional unset, while [] sets it to an empty list. The two must stay apart.
  ASSERT_TRUE(v->Tags);
  EXPECT_TRUE(v->Tags->empty());
  // Of the subtitle lists only the number of tracks per language is kept, so two entries give 2
  // and an empty list gives 0.
  EXPECT_EQ(v->Subtitles.at("de"), 2u);
  EXPECT_EQ(v->AutomaticCaptions.at("en"), 0u);
  EXPECT_EQ(v->ViewCount, 7);
}

TEST_F(YtdlpFakeTest, PreviewJSON) {
  setFile("stdout", R"({"title":"T","uploader":"A","duration":3600,"view_count":5,"description":"<b>D</b>",
    "webpage_url":"https://vimeo.com/9","tags":["x"]})");
  const sdk::PreviewResult r = ex_.Preview(YtdlpDoc("https://vimeo.com/9"));
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_EQ(r.Response().Template, "video");
  // Compared as exact text, so member order counts. Missing numbers appear as 0, missing strings
  // as "" and missing lists as null, while chapters, playlist and transcript are left out when
  // there are none. Markup in the description passes through unescaped.
  EXPECT_EQ(r.Response().Content,
            R"({"title":"T","uploader":"A","duration":3600,"durationFormatted":"1:00:00","uploadDate":"",)"
            R"("viewCount":5,"likeCount":0,"categories":null,"tags":["x"],"description":"<b>D</b>","thumbnail":"",)"
            R"("webpageUrl":"https://vimeo.com/9"})");

  videoInfo v;
  v.Duration = 545.9;
  v.Chapters = {{75.4, 0, "Next"}};
  v.PlaylistTitle = "P";
  // The index stays unset and comes out as 0, whereas the text form drops the position altogether.
  v.PlaylistCount = 3;
  EXPECT_EQ(videoPreviewJSON(v, "data:image/png;base64,AA==", "words"),
            R"({"title":"","uploader":"","duration":545.9,"durationFormatted":"9:05","uploadDate":"",)"
            R"("viewCount":0,"likeCount":0,"categories":null,"tags":null,"description":"",)"
            R"("thumbnail":"data:image/png;base64,AA==","chapters":[{"title":"Next","startTime":"1:15"}],)"
            R"("playlist":{"title":"P","index":0,"count":3},"transcript":"words","webpageUrl":""})");
}

TEST_F(YtdlpFakeTest, PreviewReusesTheStoredThumbnail) {
  platform::http::testing::Server images([](const platform::http::testing::ServerRequest&) {
    return platform::http::testing::Reply(200, "image/png", "PNG");
  });
  // The server has to be running first, because its address goes into the program's answer.
  setFile("stdout", R"({"title":"T","thumbnail":")" + images.URL("/t.png") + R"("})");
  document::Document doc = YtdlpDoc("https://vimeo.com/5");
  ASSERT_EQ(ex_.Extract(doc).Decision(), sdk::DecisionDone);
  // The image is stored inline as a data URL; the three bytes "PNG" become the four characters
  // "UE5H".
  EXPECT_EQ(doc.Metadata->at("thumbnail"), "data:image/png;base64,UE5H");
  EXPECT_EQ(images.Requests().size(), 1u);

  (*doc.Metadata)["thumbnail"] = "data:image/png;base64,c3RvcmVk";
  const sdk::PreviewResult r = ex_.Preview(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone);
  // The stored value differs from what the server would send, so finding it here proves that the
  // preview took it from the document.
  EXPECT_EQ(nlohmann::json::parse(r.Response().Content)["thumbnail"], "data:image/png;base64,c3RvcmVk");
  EXPECT_EQ(images.Requests().size(), 1u);  // neither the program nor the image ran again
  EXPECT_EQ(runs().size(), 1u);

  // Without a stored one the preview downloads it.
  doc.Metadata->erase("thumbnail");
  ASSERT_EQ(ex_.Preview(doc).Decision(), sdk::DecisionDone);
  // The video information still comes from the cache, but the image is fetched anew.
  EXPECT_EQ(images.Requests().size(), 2u);
}

TEST_F(YtdlpFakeTest, CancellationAborts) {
  CancelSource gone;
  // Cancelled before either call, so both must abort without starting the program.
  gone.Cancel();
  document::Document doc = YtdlpDoc("https://vimeo.com/c");
  sdk::ExtractResult r = ex_.ExtractContext(gone.token(), doc);
  EXPECT_EQ(r.Decision(), sdk::DecisionAbort);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Is(ErrCanceled));
  EXPECT_EQ(ex_.PreviewContext(gone.token(), doc).Decision(), sdk::DecisionAbort);
  EXPECT_TRUE(runs().empty());

  // Cancelled while the program runs: the child is stopped and the chain
  // ends.
  setFile("hold", "");
  CancelSource during;
  std::thread stop([&] {
    // Cancels only after the script has recorded itself. Earlier, the call would end before it had
    // a process to stop, which the first part already covers.
    YtdlpEventually([&] { return runs().size() == 1; });
    during.Cancel();
  });
  r = ex_.ExtractContext(during.token(), doc);
  stop.join();
  EXPECT_EQ(r.Decision(), sdk::DecisionAbort);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Is(ErrCanceled)) << r.Err()->text();

  // Cancelled during the subtitle download, after the information came in.
  ::unlink((bin() / "hold").c_str());
  setFile("stdout", R"({"title":"T","language":"en","subtitles":{"en":[{}]}})");
  ASSERT_TRUE(configure({{"fetch_subtitles", config::Value(true)}, {"sub_language", config::Value("auto")}}));
  // Puts the information in the cache as the second run. The extraction below then starts nothing
  // but the subtitle download.
  ASSERT_TRUE(ex_.getInfo({}, "https://vimeo.com/s"));
  setFile("hold", "");
  CancelSource subs;
  std::thread stopSubs([&] {
    // The third run is the subtitle download: the first was the cancelled one and the second
    // filled the cache.
    YtdlpEventually([&] { return runs().size() == 3; });
    subs.Cancel();
  });
  document::Document video = YtdlpDoc("https://vimeo.com/s");
  r = ex_.ExtractContext(subs.token(), video);
  stopSubs.join();
  EXPECT_EQ(r.Decision(), sdk::DecisionAbort);
  ASSERT_TRUE(r.Err());
  EXPECT_TRUE(r.Err()->Is(ErrCanceled));
}

// --- subtitles ---

class YtdlpSubtitleTest : public YtdlpFakeTest {
 protected:
  void SetUp() override {
    // Must come first: it creates the script and the default configuration that the rest builds
    // on.
    YtdlpFakeTest::SetUp();
    // Scratch directories go to a temporary location of this test alone.
    const char* old = std::getenv("TMPDIR");
    // Copied at once, because the pointer from getenv may no longer be valid after the setenv that
    // follows.
    oldTmp_ = old ? std::optional<std::string>(old) : std::nullopt;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    setFile("vtt", "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\n<v Bob>Guten</v> Tag\n");
  }
  // TMPDIR belongs to the whole process, so it is restored, or removed again if it was not set
  // before.
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMPDIR", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Counts what is left behind under any "vesko-" prefix, which takes in the directories of cookie
  // copies as well as those of subtitles.
  int scratchDirs() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(tmp_.path())) n += e.path().filename().string().starts_with("vesko-");
    return n;
  }

  testing::TempDir tmp_;
  // Without a value the variable was not set at all, which is not the same as set but empty.
  std::optional<std::string> oldTmp_;
};

TEST_F(YtdlpSubtitleTest, LanguagesInOrderAndAutomaticCaptions) {
  // The space after the comma must not become part of the language name, or the German track would
  // not be found.
  ASSERT_TRUE(configure({{"sub_language", config::Value("en, de")}}));
  videoInfo v;
  v.WebpageURL = "https://www.youtube.com/watch?v=1";
  v.AutomaticCaptions = {{"de", 1}};
  EXPECT_EQ(ex_.fetchSubtitleText({}, v, "https://youtu.be/1"), "Guten Tag");
  const auto all = runs();
  ASSERT_EQ(all.size(), 1u);  // "en" has no track: no run
  const std::vector<std::string>& argv = all[0];
  // Eight leading elements, the output path, the kind of subtitles, "--" and the address.
  ASSERT_EQ(argv.size(), 12u);
  EXPECT_EQ(std::vector<std::string>(argv.begin(), argv.begin() + 8),
            (std::vector<std::string>{"--skip-download", "--no-playlist", "--no-warnings", "--sub-lang", "de",
                                      "--convert-subs", "vtt", "-o"}));
  EXPECT_TRUE(fs::path(argv[8]).parent_path().filename().string().starts_with("vesko-subs-")) << argv[8];
  // This is a prefix, not the final file: the program adds language and format, here "sub.de.vtt",
  // and the extractor reads that.
  EXPECT_EQ(fs::path(argv[8]).filename(), "sub");
  EXPECT_EQ(std::vector<std::string>(argv.begin() + 9, argv.end()),
            (std::vector<std::string>{"--write-auto-sub", "--", "https://www.youtube.com/watch?v=1"}));
  EXPECT_EQ(scratchDirs(), 0);

  // Manual subtitles are asked for as such; an address of another kind is
  // replaced by the page's own.
  v.Subtitles = {{"en", 2}};
  // Text from the program's answer that looks like an option. As it is not a web address, the
  // page's own address is used in its place.
  v.WebpageURL = "--exec=touch /tmp/x";
  ASSERT_TRUE(configure({{"sub_language", config::Value("en")}}));
  EXPECT_EQ(ex_.fetchSubtitleText({}, v, "https://youtu.be/1"), "Guten Tag");
  const auto second = runs().back();
  EXPECT_EQ(std::vector<std::string>(second.begin() + 9, second.end()),
            (std::vector<std::string>{"--write-sub", "--", "https://youtu.be/1"}));
  // Other schemes, a web address without a host, one without a scheme, and none at all are all
  // replaced.
  for (const char* odd : {"file:///etc/passwd", "javascript:alert(1)", "http:/x", "//host/x", ""}) {
    v.WebpageURL = odd;
    // Subtitles are not cached, so each round is a run of its own and the last argument list
    // belongs to this address.
    ASSERT_FALSE(ex_.fetchSubtitleText({}, v, "https://youtu.be/1").empty());
    EXPECT_EQ(runs().back().back(), "https://youtu.be/1") << odd;
  }

  // "auto" takes the video's language, and nothing without one.
  ASSERT_TRUE(configure({{"sub_language", config::Value("auto")}}));
  const std::size_t before = runs().size();
  v.Language = "";
  EXPECT_EQ(ex_.fetchSubtitleText({}, v, "https://youtu.be/1"), "");
  v.Language = "de";
  v.Subtitles.clear();
  EXPECT_EQ(ex_.fetchSubtitleText({}, v, "https://youtu.be/1"), "Guten Tag");
  // One more run for two calls: without a language the first had nothing to ask for and started no
  // process.
  EXPECT_EQ(runs().size(), before + 1);
  // Element 4 is the value that follows --sub-lang.
  EXPECT_EQ(runs().back()[4], "de");
}

TEST_F(YtdlpSubtitleTest, ScratchDirectoryIsAlwaysRemoved) {
  videoInfo v;
  v.WebpageURL = "https://www.youtube.com/watch?v=1";
  v.Subtitles = {{"en", 1}};
  const fs::path jar = dir_.Write("jar.txt", "jar");
  // The cookies file makes each download create a cookie copy too, which must be cleaned up on the
  // same paths.
  ASSERT_TRUE(configure({{"timeout", config::Value(1)}, {"cookies_file", config::Value(jar.string())}}));
  EXPECT_EQ(ex_.downloadSubtitleForLang({}, v, "https://youtu.be/1", "en"), "Guten Tag");
  EXPECT_EQ(scratchDirs(), 0);
  setFile("status", "2");
  // The script still writes its subtitle file here, but after a failing exit status the file is
  // not used.
  EXPECT_EQ(ex_.downloadSubtitleForLang({}, v, "https://youtu.be/1", "en"), "");
  EXPECT_EQ(scratchDirs(), 0);
  setFile("status", "0");
  setFile("sleep", "30");
  // Killed after one second by the configured timeout, so the clean-up cannot depend on the
  // program ending by itself.
  EXPECT_EQ(ex_.downloadSubtitleForLang({}, v, "https://youtu.be/1", "en"), "");
  EXPECT_EQ(scratchDirs(), 0);
  EXPECT_EQ(runs().size(), 3u);
  EXPECT_EQ(YtdlpRead(jar), "jar");
}

TEST(YtdlpVttTest, CueText) {
  const std::string vtt =
      "WEBVTT\r\nKind: captions\r\nLanguage: en\r\n\r\nNOTE a comment\r\n\r\n1\r\n"
      "00:00:00.000 --> 00:00:01.000 align:start\r\n<v Alice>Hello</v> <c.yellow>there</c>\r\n\r\n2\r\n"
      "00:00:01.000 --> 00:00:02.000\r\nHello there\r\n  a > b &amp; c  \r\n\r\n"
      "00:00:02.000 --> 00:00:03.000\r\n<00:00:02.500>42\r\n2024\r\n";
  // Headers, notes, timings and bare numbers are dropped, and so is the repeated "Hello there".
  // The stray ">" vanishes and leaves two spaces, while "&amp;" is not decoded. The first "42"
  // stays because its line still held a tag when numbers were sorted out; the plain "2024" goes.
  EXPECT_EQ(parseVTT(vtt), "Hello there a  b &amp; c 42");
  EXPECT_EQ(stripVTTTags("<v Bob>words</v>"), "words");
  // A ">" with no tag open is removed as well, so it does not survive as text.
  EXPECT_EQ(stripVTTTags("a > b <i>c"), "a  b c");
  EXPECT_EQ(parseVTT(""), "");
  EXPECT_TRUE(isNumeric("42"));
  EXPECT_TRUE(isNumeric("\u0664\u0662"));  // Arabic-Indic digits
  EXPECT_FALSE(isNumeric(""));
  EXPECT_FALSE(isNumeric("4a"));
  // A byte that is not valid UTF-8 does not count as a digit.
  EXPECT_FALSE(isNumeric("\xff"));
}

TEST(YtdlpVttTest, FileMadeByFfmpegFromSrt) {
  // The shell gives a non-zero status when the command is not found; the test is then skipped and
  // not failed.
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) GTEST_SKIP() << "ffmpeg is not installed";
  testing::TempDir dir;
  const fs::path srt = dir.Write("in.srt",
                                 "1\r\n00:00:00,000 --> 00:00:01,000\r\n<v Bob>Good morning</v>\r\n\r\n"
                                 "2\r\n00:00:01,000 --> 00:00:02,000\r\n<v Bob>Good morning</v>\r\n<i>second</i> line\r\n\r\n"
                                 "3\r\n00:00:02,000 --> 00:00:03,000\r\n42\r\n");
  const fs::path vtt = dir / "out.vtt";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -i '" + srt.string() + "' '" +
                          vtt.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const std::string data = YtdlpRead(vtt);
  ASSERT_TRUE(data.starts_with("WEBVTT")) << data;
  // The repeated greeting is reported once, and the cue holding nothing but "42" is taken for a
  // cue number and dropped.
  EXPECT_EQ(parseVTT(data), "Good morning second line");
}

// --- thumbnails ---

TEST_F(YtdlpFakeTest, Thumbnails) {
  platform::http::testing::Server images([](const platform::http::testing::ServerRequest& req) {
    const std::string path = req.Path();
    // A body of exactly the limit is accepted and one byte more is refused outright, not cut
    // short.
    if (path == "/exact") return platform::http::testing::Reply(200, "image/png", std::string(kThumbnailLimit, 'x'));
    if (path == "/over") return platform::http::testing::Reply(200, "image/png", std::string(kThumbnailLimit + 1, 'x'));
    if (path == "/missing") return platform::http::testing::Reply(404, "image/png", "no");
    // The redirect leads to a port where nobody listens, so following it ends in a connection
    // error.
    if (path == "/away") return platform::http::testing::Redirect(302, "http://127.0.0.1:" +
                                                                         std::to_string(platform::http::testing::ClosedPort()) + "/x");
    if (path == "/params") return platform::http::testing::Reply(200, "image/png; charset=x", "PNG");
    if (path == "/html") return platform::http::testing::Reply(200, "text/html", "PNG");
    // The type becomes part of the data URL, so one that carries more than a plain image type is
    // refused. The same goes for "/params" above.
    if (path == "/quote") return platform::http::testing::Reply(200, "image/png\"><script>", "PNG");
    if (path == "/untyped") {
      // Leaves the content type unset; such an image is labelled image/jpeg.
      platform::http::testing::ServerResponse r;
      r.body = "PNG";
      return r;
    }
    return platform::http::testing::Reply(200, "image/webp", "PNG");
  });
  const std::string exact = ex_.downloadThumbnail({}, images.URL("/exact"));
  ASSERT_TRUE(exact.starts_with("data:image/png;base64,eHh4"));
  // Base64 turns each three bytes into four characters. The last 4 stands for the padded group of
  // the one or two bytes left over, so this formula holds only while the limit is not a multiple
  // of three.
  EXPECT_EQ(exact.size(), std::string("data:image/png;base64,").size() + kThumbnailLimit / 3 * 4 + 4);
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/over")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/missing")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/away")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/params")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/html")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/quote")), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/untyped")), "data:image/jpeg;base64,UE5H");
  EXPECT_EQ(ex_.downloadThumbnail({}, images.URL("/webp")), "data:image/webp;base64,UE5H");
  // An empty address or one that is not a web address gives no thumbnail, in the same way as a
  // failed download.
  EXPECT_EQ(ex_.downloadThumbnail({}, ""), "");
  EXPECT_EQ(ex_.downloadThumbnail({}, "file:///etc/passwd"), "");
}

}  // namespace
}  // namespace vesko::server::extractor::ytdlp
