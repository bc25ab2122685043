// The yt-dlp extractor in the default chain: its options pass the
// registry's schema checks, and a video page the program cannot read is
// still indexed by the fallbacks.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/testing/temp_dir.h"

#include "config/field_error.h"
#include "server/extractor/registry.h"

namespace vesko::server::extractor {
namespace {

// Enables the extractor along with the options, so each test spells out just the options it is
// about.
config::Extractor YtdlpChainSettings(config::Value::Map options) {
  config::Extractor e;
  e.enable = true;
  e.options = std::move(options);
  return e;
}

TEST(YtdlpChainTest, FailingProgramFallsBackToTheReadableText) {
  auto r = NewDefaultRegistry();
  Settings s;
  // The program exits with status 1 and writes nothing.
  s["ytdlp"] = YtdlpChainSettings({{"binary", config::Value("false")}, {"timeout", config::Value(5)}});
  ASSERT_TRUE(r->Init(s));
  document::Document d;
  d.URL = "https://www.youtube.com/watch?v=abc";
  d.HTML =
      "<html><head><title>A talk</title></head><body><article><h1>A talk</h1><p>The recording of a talk about "
      "parsers, with slides and notes from the meeting last spring and a long discussion afterwards.</p>"
      "</article></body></html>";
  // The call has to succeed although the program failed. The text checked next can come only from
  // the article in d.HTML.
  ASSERT_TRUE(r->ExtractContext(CancelToken(), d));
  EXPECT_NE(d.Text.find("The recording of a talk"), std::string::npos) << d.Text;

  // Cancelled while the program runs, the chain ends instead.
  ::vesko::testing::TempDir dir;
  // The script creates the file "started" beside itself, which tells the test that the program is
  // running. With exec the sleep takes over the shell's process, so no separate child is left
  // behind when that process is ended.
  const std::filesystem::path script =
      dir.Write("yt-dlp", "#!/bin/sh\n: > \"$(dirname \"$0\")/started\"\nexec sleep 30\n");
  ::chmod(script.c_str(), 0755);
  s["ytdlp"] = YtdlpChainSettings({{"binary", config::Value(script.string())}});
  ASSERT_TRUE(r->Init(s));
  CancelSource stop;
  // Cancelling only after the marker appears makes sure that a running program is interrupted, not
  // a chain that has yet to start. The 30 second limit lets the thread end, and the join below
  // return, even if the script never runs.
  std::thread canceller([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(dir / "started") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.Cancel();
  });
  // A fresh document starts without text, so any text found at the end would have been put there
  // by this second run.
  document::Document again;
  again.URL = d.URL;
  again.HTML = d.HTML;
  auto st = r->ExtractContext(stop.token(), again);
  // The join comes before the first assertion because a failing ASSERT returns from the test, and
  // destroying a thread that is still joinable terminates the process.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled)) << st.error().text();
  EXPECT_TRUE(again.Text.empty()) << again.Text;  // no fallback ran
}

TEST(YtdlpChainTest, OptionChecksThroughTheRegistry) {
  Settings s;
  // 1025 is one above the limit named in the expected message, so this pins the boundary.
  s["ytdlp"] = YtdlpChainSettings({{"max_concurrent_jobs", config::Value(1025)}});
  auto errs = ValidateConfiguration(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0], (config::FieldError{"extractors.ytdlp.options.max_concurrent_jobs", "invalid_value",
                                         "Must be at most 1024."}));
  s["ytdlp"] = YtdlpChainSettings({{"format", config::Value("x")}});
  errs = ValidateConfiguration(s);
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0].code, "invalid_extractor");
  // Both options are valid, and the mixed-case domain shows that upper-case letters are accepted
  // in this list.
  s["ytdlp"] = YtdlpChainSettings({{"timeout", config::Value(30)}, {"extra_domains", config::Value(config::Value::List{config::Value("Videos.Example.ORG")})}});
  EXPECT_TRUE(ValidateConfiguration(s).empty());
}

}  // namespace
}  // namespace vesko::server::extractor
