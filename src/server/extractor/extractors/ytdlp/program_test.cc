// The extractor against the real program: Debian's yt-dlp reads a page on
// 127.0.0.1 with an HTML5 video and a subtitle track, and converts the track
// (SubRip) to WebVTT with ffmpeg.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "platform/http/testing/server.h"
#include "server/extractor/extractors/ytdlp/ytdlp.h"

namespace vesko::server::extractor::ytdlp {
namespace {

bool YtdlpRealHave(const char* program) {
  const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(YtdlpProgramTest, LoopbackPageWithVideoAndTrack) {
  if (!YtdlpRealHave("yt-dlp") || !YtdlpRealHave("ffmpeg")) GTEST_SKIP() << "yt-dlp or ffmpeg is not installed";
  // A one-second video made here, so that the page links a real file.
  testing::TempDir dir;
  const std::filesystem::path clip = dir / "clip.mp4";
  const std::string make = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i color=c=black:s=16x16:d=1 "
                           "-c:v mpeg4 '" + clip.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0);
  auto video = ReadFile(clip);
  ASSERT_TRUE(video);

  const std::string srt =
      "1\r\n00:00:00,000 --> 00:00:00,500\r\n<v Ann>Loopback captions speak</v>\r\n\r\n"
      "2\r\n00:00:00,500 --> 00:00:01,000\r\n<v Ann>Loopback captions speak</v>\r\nquietly today\r\n";
  const std::string page =
      "<!DOCTYPE html><html><head><title>Loopback clip</title></head><body>"
      "<video controls src=\"/media/clip.mp4\">"
      "<track kind=\"subtitles\" src=\"/media/captions.srt\" srclang=\"en\" label=\"English\">"
      "</video></body></html>";
  platform::http::testing::Server site([&](const platform::http::testing::ServerRequest& req) {
    const std::string path = req.Path();
    if (path == "/watch") return platform::http::testing::Reply(200, "text/html; charset=utf-8", page);
    if (path == "/media/clip.mp4") return platform::http::testing::Reply(200, "video/mp4", *video);
    if (path == "/media/captions.srt") return platform::http::testing::Reply(200, "application/x-subrip", srt);
    return platform::http::testing::Reply(404, "text/plain", "not found");
  });

  YtdlpExtractor ex;
  auto cfg = std::make_shared<config::Extractor>();
  cfg->enable = true;
  cfg->options = {
      {"extra_domains", config::Value(config::Value::List{config::Value("127.0.0.1")})},
      {"fetch_subtitles", config::Value(true)},
      {"sub_language", config::Value("en")},
      {"timeout", config::Value(120)},
      // The program's own cache stays out of the home directory.
      {"extra_args", config::Value(config::Value::List{config::Value("--no-cache-dir")})},
  };
  ASSERT_TRUE(ex.SetConfig(cfg));

  document::Document doc;
  doc.URL = site.URL("/watch");
  doc.HTML = page;
  ASSERT_TRUE(ex.Match(doc));
  const sdk::ExtractResult r = ex.Extract(doc);
  ASSERT_EQ(r.Decision(), sdk::DecisionDone) << (r.Err() ? r.Err()->text() : "");
  EXPECT_TRUE(doc.Title.starts_with("Loopback clip")) << doc.Title;
  EXPECT_NE(doc.Text.find("Transcript:\nLoopback captions speak quietly today"), std::string::npos) << doc.Text;

  const sdk::PreviewResult p = ex.Preview(doc);
  ASSERT_EQ(p.Decision(), sdk::DecisionDone) << (p.Err() ? p.Err()->text() : "");
  const auto preview = nlohmann::json::parse(p.Response().Content);
  EXPECT_EQ(preview["webpageUrl"], doc.URL);
  EXPECT_EQ(preview["transcript"], "Loopback captions speak quietly today");
}

}  // namespace
}  // namespace vesko::server::extractor::ytdlp
