// Test doubles of the companion: a scripted DevTools peer (discovery
// document and WebSocket on one loopback port), a recording submitter and
// the process log captured into a file.
#ifndef VESKO_CMD_COMPANION_FAKE_BROWSER_TEST_H_
#define VESKO_CMD_COMPANION_FAKE_BROWSER_TEST_H_

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/testing/eventually.h"
#include "base/testing/temp_dir.h"
#include "client/client.h"
#include "cmd/companion/internal.h"
#include "logging/log.h"
#include "logging/manager.h"
#include "platform/wsclient/testing/server.h"

namespace vesko::cmd::companion::testing {

using nlohmann::json;
using platform::wsclient::testing::ServerConn;
using vesko::testing::Eventually;

inline std::string RawHTTP(int status, std::string_view reason, std::string_view body,
                           std::string_view extra = {}) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\nContent-Type: application/json\r\n" +
         std::string(extra) + "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

// One tab of the fake browser.
struct FakePage {
  std::string targetId;
  std::string url;
  std::string title = "A page";
  std::string text = "Some text";
  std::string html = "<head></head><body>Some text</body>";
  std::string faviconURL;
  bool scriptThrows = false;
};

class FakeBrowser {
 public:
  FakeBrowser()
      : server_([this](ServerConn& c) { Serve(c); },
                [this](const std::string& method, const std::string& target,
                       bool upgrade) -> std::optional<std::string> { return Plain(method, target, upgrade); }) {}
  ~FakeBrowser() { server_.Stop(); }

  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  int port() const { return server_.port(); }

  void AddPage(FakePage p) {
    std::lock_guard l(mu_);
    pages_[p.targetId] = std::move(p);
  }
  void UpdatePage(const std::string& targetId, const std::function<void(FakePage&)>& fn) {
    std::lock_guard l(mu_);
    fn(pages_[targetId]);
  }
  // The raw response to the discovery request, replacing the default.
  void SetVersionResponse(std::string raw) {
    std::lock_guard l(mu_);
    version_ = std::move(raw);
  }
  // Answers a command instead of the default script: the reply's text, or
  // nothing to go on as usual.
  void SetOverride(std::function<std::optional<std::string>(const json& request)> fn) {
    std::lock_guard l(mu_);
    override_ = std::move(fn);
  }

  // Sends an event to the connection that is open now.
  bool Send(const std::string& method, json params, const std::string& session = {}) {
    json m = {{"method", method}, {"params", std::move(params)}};
    if (!session.empty()) m["sessionId"] = session;
    return SendRaw(m.dump());
  }
  bool SendRaw(const std::string& text) {
    std::lock_guard w(writeMu_);
    std::lock_guard l(mu_);
    return conn_ != nullptr && conn_->Write(text);
  }
  // Ends the open connection from the browser's side.
  void Drop() {
    std::lock_guard l(mu_);
    if (conn_ != nullptr) conn_->Abort();
  }
  // The tab was closed.
  void ClosePage(const std::string& targetId) {
    {
      std::lock_guard l(mu_);
      pages_.erase(targetId);
    }
    Send("Target.targetDestroyed", {{"targetId", targetId}});
  }

  static std::string Session(const std::string& targetId) { return "S-" + targetId; }

  std::vector<json> Commands() const {
    std::lock_guard l(mu_);
    return commands_;
  }
  std::vector<std::string> WebSocketTargets() const {
    std::lock_guard l(mu_);
    return wsTargets_;
  }
  int Connections() const {
    std::lock_guard l(mu_);
    return static_cast<int>(wsTargets_.size());
  }
  bool Connected() const {
    std::lock_guard l(mu_);
    return conn_ != nullptr && attachedAll_;
  }
  // When each extraction of the page's session happened.
  std::vector<Clock::time_point> Reads(const std::string& targetId) const {
    std::lock_guard l(mu_);
    auto it = reads_.find(Session(targetId));
    return it == reads_.end() ? std::vector<Clock::time_point>{} : it->second;
  }

 private:
  std::optional<std::string> Plain(const std::string&, const std::string& target, bool upgrade) {
    if (upgrade) return std::nullopt;
    std::lock_guard l(mu_);
    discoveries_++;
    if (target != "/json/version") return RawHTTP(404, "Not Found", "");
    if (!version_.empty()) return version_;
    // The browser names its own idea of the address; the companion must
    // dial the configured one.
    return RawHTTP(200, "OK",
                   R"({"Browser":"Fake/1.0","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/browser/fake-id"})");
  }

  std::string Reply(const json& req) {
    const std::int64_t id = req.value("id", std::int64_t{0});
    const std::string method = req.value("method", "");
    const std::string session = req.value("sessionId", "");
    json result = json::object();
    if (method == "Target.getTargets") {
      json infos = json::array();
      for (const auto& [id2, p] : pages_) infos.push_back({{"targetId", id2}, {"type", "page"}, {"url", p.url}});
      infos.push_back({{"targetId", "worker-1"}, {"type", "service_worker"}, {"url", "http://x/sw.js"}});
      result = {{"targetInfos", infos}};
    } else if (method == "Target.attachToTarget") {
      result = {{"sessionId", Session(req["params"].value("targetId", ""))}};
    } else if (method == "Page.getFrameTree") {
      result = {{"frameTree", {{"frame", {{"id", "frame-" + session}}}}}};
    } else if (method == "Page.createIsolatedWorld") {
      result = {{"executionContextId", ++contexts_}};
    } else if (method == "Runtime.evaluate") {
      const std::string expr = req["params"].value("expression", "");
      if (expr == kExtractionScript) {
        reads_[session].push_back(Clock::now());
        const FakePage* page = nullptr;
        for (const auto& [tid, p] : pages_) {
          if (Session(tid) == session) page = &p;
        }
        if (page == nullptr) {
          return json({{"id", id}, {"error", {{"code", -32000}, {"message", "No target"}}}}).dump();
        }
        if (page->scriptThrows) {
          result = {{"result", {{"type", "object"}}}, {"exceptionDetails", {{"text", "Uncaught"}}}};
        } else {
          result = {{"result",
                     {{"type", "object"},
                      {"value",
                       {{"title", page->title},
                        {"text", page->text},
                        {"url", page->url},
                        {"html", page->html},
                        {"faviconURL", page->faviconURL}}}}}};
        }
      }
    }
    json out = {{"id", id}, {"result", result}};
    if (!session.empty()) out["sessionId"] = session;
    return out.dump();
  }

  void Serve(ServerConn& c) {
    {
      std::lock_guard l(mu_);
      wsTargets_.push_back(c.target());
      conn_ = &c;
      attachedAll_ = false;
    }
    while (auto msg = c.Read()) {
      json req = json::parse(*msg, nullptr, false);
      std::string reply;
      {
        std::lock_guard l(mu_);
        commands_.push_back(req);
        std::optional<std::string> o;
        if (override_) o = override_(req);
        reply = o ? *o : Reply(req);
        if (req.value("method", "") == "Runtime.evaluate" && req["params"].value("expression", "") != kExtractionScript) {
          ++observers_;
          attachedAll_ = observers_ >= static_cast<int>(pages_.size());
        }
      }
      if (reply.empty()) continue;  // no answer at all
      std::lock_guard w(writeMu_);
      if (!c.Write(reply)) break;
    }
    std::lock_guard w(writeMu_);
    std::lock_guard l(mu_);
    conn_ = nullptr;
    observers_ = 0;
    attachedAll_ = false;
  }

  mutable std::mutex mu_;
  std::mutex writeMu_;  // one writer at a time on the connection
  std::map<std::string, FakePage> pages_;
  std::string version_;
  std::function<std::optional<std::string>(const json&)> override_;
  std::vector<json> commands_;
  std::vector<std::string> wsTargets_;
  std::map<std::string, std::vector<Clock::time_point>> reads_;
  ServerConn* conn_ = nullptr;
  int contexts_ = 0;
  int observers_ = 0;
  bool attachedAll_ = false;
  int discoveries_ = 0;
  platform::wsclient::testing::Server server_;
};

// Records every document; answers with the status the test sets.
class FakeSubmitter : public DocumentSubmitter {
 public:
  Status AddDocumentJSON(client::Document& doc) override {
    std::lock_guard l(mu_);
    docs_.push_back(doc);
    if (status_ == 0) return Ok();
    if (status_ < 0) return Fail(Error("post \"http://127.0.0.1:1/api/add\": connection refused"));
    return Fail(client::MakeHTTPError(status_, "refused").AsError());
  }
  // 0: success; negative: a transport failure; else that HTTP status.
  void SetStatus(int s) {
    std::lock_guard l(mu_);
    status_ = s;
  }
  std::vector<client::Document> Docs() const {
    std::lock_guard l(mu_);
    return docs_;
  }
  std::size_t Count() const {
    std::lock_guard l(mu_);
    return docs_.size();
  }

 private:
  mutable std::mutex mu_;
  std::vector<client::Document> docs_;
  int status_ = 0;
};

// The process log at trace level as JSON lines in a file while it lives.
class LogCapture {
 public:
  LogCapture() {
    path_ = (dir_.path() / "log.jsonl").string();
    auto change = logging::DefaultManager().Prepare({"trace", "json", path_});
    EXPECT_TRUE(change) << change.error().text();
    if (change) {
      EXPECT_TRUE(change->Apply());
    }
    logging::SetGlobalLevel(logging::Level::kTrace);
  }
  ~LogCapture() {
    (void)logging::DefaultManager().Close();
    logging::SetGlobalLevel(logging::Level::kInfo);
  }
  std::vector<json> Lines() const {
    std::ifstream in(path_);
    std::vector<json> out;
    std::string line;
    while (std::getline(in, line)) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The whole log, for a failure message.
  std::string Dump() const {
    std::string out;
    for (const json& j : Lines()) out += j.dump() + "\n";
    return out;
  }
  std::vector<json> With(std::string_view message) const {
    std::vector<json> out;
    for (json& j : Lines()) {
      if (j.value("message", "") == message) out.push_back(std::move(j));
    }
    return out;
  }
  bool WaitFor(std::string_view message, std::size_t n = 1) const {
    return Eventually([&] { return With(message).size() >= n; });
  }

 private:
  vesko::testing::TempDir dir_;
  std::string path_;
};

// The companion running on a thread of its own until the test ends.
class Running {
 public:
  Running(const Options& o, DocumentSubmitter* s) {
    thread_ = std::thread([this, o, s] { result_ = Run(cancel_.token(), s, o); });
  }
  ~Running() { Stop(); }
  Status Stop() {
    cancel_.Cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }

 private:
  CancelSource cancel_;
  std::thread thread_;
  Status result_;
};

// Options with durations short enough for tests.
inline Options FastOptions(const FakeBrowser& b) {
  Options o;
  o.devToolsURL = b.Endpoint();
  o.veskoURL = "http://127.0.0.1:4433/";
  o.initialDelay = std::chrono::milliseconds(200);
  o.debounce = std::chrono::milliseconds(500);
  o.maxWait = std::chrono::milliseconds(1500);
  o.retryDelay = std::chrono::milliseconds(500);
  o.reconnectDelay = std::chrono::milliseconds(200);
  o.commandTimeout = std::chrono::seconds(20);
  o.requestTimeout = std::chrono::seconds(20);
  return o;
}

}  // namespace vesko::cmd::companion::testing

#endif  // VESKO_CMD_COMPANION_FAKE_BROWSER_TEST_H_
