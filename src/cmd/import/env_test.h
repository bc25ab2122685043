// What the sitemap and feed import tests share: a site on 127.0.0.1 that
// serves given documents (and a small article page for any other path), a
// scripted Vesko server that records submitted documents, the command tree
// run in process, the fixture files and gzip compression.
#ifndef VESKO_CMD_IMPORT_ENV_TEST_H_
#define VESKO_CMD_IMPORT_ENV_TEST_H_

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "cmd/cli_run_test.h"
#include "cmd/root.h"
#include "cmd/scoped_env_test.h"
#include "platform/cli/command.h"
#include "platform/http/testing/server.h"
#include "server/model/db.h"

namespace vesko::cmd::importenv {

using platform::http::testing::Reply;
using platform::http::testing::Server;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// A fixture file under src/cmd/testdata/imports.
inline std::string Fixture(std::string_view name) {
  auto text = ReadFile(std::string(VESKO_SOURCE_DIR) + "/src/cmd/testdata/imports/" + std::string(name));
  EXPECT_TRUE(text.has_value()) << name;
  return text ? *text : std::string();
}

// Every occurrence of `from` in `s` replaced by `to`.
inline std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// The lines of `text`.
inline std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// `text` as one gzip member (or as `members` members, split evenly).
inline std::string Gzip(std::string_view text, int members = 1) {
  std::string out;
  const std::size_t part = text.size() / static_cast<std::size_t>(members) + 1;
  for (int m = 0; m < members; ++m) {
    const std::string_view piece = text.substr(std::min(text.size(), part * m), part);
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string buf(deflateBound(&zs, piece.size()) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    buf.resize(zs.total_out);
    deflateEnd(&zs);
    out += buf;
  }
  return out;
}

// `text` inflated (every member).
inline std::string Gunzip(std::string_view data) {
  std::string out;
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  char buf[65536];
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    const int rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
    if (rc == Z_STREAM_END && zs.avail_in > 0) {
      inflateReset(&zs);
      continue;
    }
    if (rc != Z_OK) break;
  }
  inflateEnd(&zs);
  return out;
}

// A site serving the documents put on it; any other path ending in ".html"
// or "/" is a small article, everything else 404.
class Site {
 public:
  Site() : server_([this](const ServerRequest& r) { return Serve(r); }) {}

  std::string URL(std::string_view path = "/") const { return server_.URL(path); }
  // "http://127.0.0.1:<port>"
  std::string Origin() const { return server_.URL(""); }
  void Put(std::string path, ServerResponse response) {
    std::lock_guard lock(mu_);
    routes_[std::move(path)] = std::move(response);
  }
  void Put(std::string path, std::string content_type, std::string body) {
    Put(std::move(path), Reply(200, content_type, std::move(body)));
  }
  std::vector<std::string> Paths() const {
    std::vector<std::string> out;
    for (const ServerRequest& r : server_.Requests()) out.push_back(r.Path());
    return out;
  }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    const std::string path = r.Path();
    {
      std::lock_guard lock(mu_);
      if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    }
    if (path.ends_with(".html") || path.ends_with("/")) {
      std::string body = "<html><head><title>Article " + path + "</title></head><body><article><h1>Article " +
                         path + "</h1>";
      for (int i = 0; i < 3; ++i) {
        body += "<p>Notes on medlars, quinces and the old pear tree by the wall, kept for the winter.</p>";
      }
      return Reply(200, "text/html", body + "</article></body></html>");
    }
    return Reply(404, "text/plain", "not here");
  }

  std::mutex mu_;
  std::map<std::string, ServerResponse> routes_;
  Server server_;
};

// A scripted Vesko server: nothing is held, every document is accepted and
// recorded.
class Sink {
 public:
  Sink() : server_([this](const ServerRequest& r) { return Serve(r); }) {}
  std::string URL() const { return server_.URL(""); }
  std::vector<nlohmann::json> Added() const {
    std::lock_guard lock(mu_);
    return added_;
  }
  std::vector<std::string> AddedURLs() const {
    std::vector<std::string> out;
    for (const nlohmann::json& d : Added()) out.push_back(d.value("url", ""));
    return out;
  }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    if (r.method == "HEAD" && r.Path() == "/api/document") return Reply(404, "text/plain", "");
    if (r.method == "POST" && r.Path() == "/api/add") {
      std::lock_guard lock(mu_);
      added_.push_back(nlohmann::json::parse(r.body, nullptr, false));
      return Reply(201, "application/json", "{}");
    }
    return Reply(404, "text/plain", "");
  }

  mutable std::mutex mu_;
  std::vector<nlohmann::json> added_;
  Server server_;
};

struct TreeRun {
  int status = -1;
  std::string out;
  std::string err;
};

// The command tree in process with a home, a working directory and a data
// directory of its own, fetching from a SiteT and submitting to a SinkT
// (both loopback servers with URL()).
template <typename SiteT, typename SinkT>
class TreeFixture : public ::testing::Test {
 protected:
  TreeFixture()
      : home_var_("HOME", (dir_ / "home").c_str()),
        config_var_("VESKO_CONFIG", nullptr),
        legacy_var_("MARVIK_CONFIG", nullptr),
        data_var_("VESKO_DATA_DIR", (dir_ / "data").c_str()),
        db_var_("VESKO__SERVER__DATABASE", nullptr),
        color_var_("NO_COLOR", "1"),
        agent_(UserAgent()) {}

  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "work");
    cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_ / "work");
  }
  void TearDown() override {
    std::filesystem::current_path(cwd_);
    server::model::ResetDB();
    SetUserAgent(agent_);
  }

  TreeRun Run(std::vector<std::string> args, bool with_server = true) {
    if (with_server) args.insert(args.begin(), {"-u", sink_.URL()});
    std::unique_ptr<platform::cli::Command> root = NewRootCommand(TreeOptions{"testhost"});
    std::ostringstream out, err;
    root->SetOutput(&out, &err);
    const Status st = platform::cli::Execute(*root, platform::cli::Args(args));
    return {platform::cli::ExitStatus(st), out.str(), err.str()};
  }
  // Runs with `input` as standard input.
  TreeRun RunWithInput(std::vector<std::string> args, const std::string& input) {
    std::istringstream in(input);
    std::streambuf* old = std::cin.rdbuf(in.rdbuf());
    TreeRun r = Run(std::move(args));
    std::cin.rdbuf(old);
    std::cin.clear();
    return r;
  }

  std::filesystem::path Work() const { return dir_ / "work"; }
  std::filesystem::path Path(std::string_view name) const { return dir_ / name; }
  std::filesystem::path Database() const { return dir_ / "data" / "db.sqlite3"; }
  // The job id of "Starting crawl job: ID".
  static std::string StartedJob(const std::string& err) {
    constexpr std::string_view kLead = "Starting crawl job: ";
    const std::size_t at = err.find(kLead);
    if (at == std::string::npos) return {};
    const std::size_t from = at + kLead.size();
    const std::size_t nl = err.find('\n', from);
    return nl == std::string::npos ? std::string() : err.substr(from, nl - from);
  }

  vesko::testing::TempDir dir_;
  testenv::ScopedEnvVar home_var_, config_var_, legacy_var_, data_var_, db_var_, color_var_;
  std::string agent_;
  std::filesystem::path cwd_;
  SiteT site_;
  SinkT sink_;
};

using TreeTest = TreeFixture<Site, Sink>;

}  // namespace vesko::cmd::importenv

#endif  // VESKO_CMD_IMPORT_ENV_TEST_H_
