// A Readeck instance on 127.0.0.1 for the Readeck import tests: the change
// list and the multipart/mixed batch answers of its sync API, the answers
// written by Python's email package, every request recorded, and a hook
// that answers chosen requests differently.
#ifndef VESKO_CMD_IMPORT_SERVICE_READECK_FAKE_TEST_H_
#define VESKO_CMD_IMPORT_SERVICE_READECK_FAKE_TEST_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "platform/http/testing/server.h"
#include "platform/process/process.h"

namespace vesko::cmd::readeckfake {

using platform::http::testing::Reply;
using platform::http::testing::ServerRequest;
using platform::http::testing::ServerResponse;

// One part of a multipart answer.
struct Part {
  std::string id;    // Bookmark-Id; not sent when empty
  std::string type;  // Type; not sent when empty
  std::string body;
  std::string content_type = "application/json";
};

// The multipart/mixed answer of `parts` as Python's email package writes it
// (CRLF line ends, a generated and quoted boundary).
inline ServerResponse Multipart(const std::vector<Part>& parts) {
  // Reads the parts as a JSON array on stdin and prints the content type on one line, then the raw
  // body. The boundary is generated while flattening, so `msg["Content-Type"]` must be read after
  // `flatten`; read earlier, it would name no boundary. `partition` cuts at the first blank line,
  // which drops the outer header block and keeps the part headers.
  static constexpr char kScript[] = R"(
import io, json, sys
from email import policy
from email.generator import BytesGenerator
from email.message import Message
from email.mime.multipart import MIMEMultipart
msg = MIMEMultipart("mixed")
for p in json.load(sys.stdin):
    part = Message()
    part["Content-Type"] = p["content_type"]
    if p["id"]:
        part["Bookmark-Id"] = p["id"]
    if p["type"]:
        part["Type"] = p["type"]
    part.set_payload(p["body"])
    msg.attach(part)
out = io.BytesIO()
BytesGenerator(out, policy=policy.HTTP).flatten(msg)
head, _, body = out.getvalue().partition(b"\r\n\r\n")
sys.stdout.buffer.write(msg["Content-Type"].encode() + b"\n" + body)
)";
  // Made an array explicitly, so that no parts reach the script as `[]`; a default `json` would be
  // `null`, which Python's loop can't iterate.
  nlohmann::json in = nlohmann::json::array();
  for (const Part& p : parts) {
    in.push_back({{"id", p.id}, {"type", p.type}, {"body", p.body}, {"content_type", p.content_type}});
  }
  std::string out;
  platform::process::Command cmd;
  cmd.program = "python3";
  cmd.args = {"-c", kScript};
  // Output may come in several chunks, so it is gathered before being split.
  const Status st = platform::process::Run(CancelToken(), cmd, in.dump(), [&](std::string_view chunk) -> Status {
    out.append(chunk);
    return Ok();
  });
  // An EXPECT, because gtest's ASSERT macros return without a value and this function has a result
  // to return.
  EXPECT_TRUE(st) << st.error().text();
  // Only the first newline separates: `multipart/mixed; boundary="x"`, newline, `--x...` gives the
  // header and the body, and the line ends inside the body stay as written. Without a newline the
  // script failed, and the importer gets a 500.
  const std::size_t nl = out.find('\n');
  if (nl == std::string::npos) return Reply(500, "text/plain", "no multipart written");
  return Reply(200, out.substr(0, nl), out.substr(nl + 1));
}

// A bookmark with the keys Readeck sends.
inline nlohmann::json Bookmark(const std::string& id, const std::string& url, const std::string& description = "") {
  // The authors hold a repeat that shows only after trimming (" Ann "), so a cleaned list is Ann,
  // Bo. The `updated` time equals the time that `Change` reports, and the road test expects it in
  // `since`. `labels` needs the explicit array, since empty braces would not give one.
  return {{"id", id},
          {"href", "/api/bookmarks/" + id},
          {"created", "2024-05-01T10:00:00Z"},
          {"updated", "2024-05-02T10:00:00Z"},
          {"state", 0},
          {"loaded", true},
          {"url", url},
          {"title", "Bookmark " + id},
          {"site_name", "Example"},
          {"site", "example.test"},
          {"published", nullptr},
          {"authors", {"Ann", " Ann ", "Bo"}},
          {"lang", "en"},
          {"text_direction", "ltr"},
          {"document_type", "article"},
          {"type", "article"},
          {"has_article", true},
          {"description", description},
          {"is_deleted", false},
          {"is_marked", false},
          {"is_archived", false},
          {"labels", nlohmann::json::array()},
          {"read_progress", 0},
          {"resources", {{"icon", {{"src", "/bm/" + id + "/icon.png"}, {"width", 16}, {"height", 16}}}}},
          {"word_count", 120},
          {"reading_time", 1}};
}

// The id stands in the heading and in both paragraphs, so the stored text of one bookmark can be
// told from another's, while the words around it are shared by all.
inline std::string Article(const std::string& id) {
  return "<section><h1>Stored " + id + "</h1><p>Quinces keep best wrapped in paper, " + id +
         ", away from apples.</p><p>Medlars are eaten bletted, late in the autumn, " + id + ".</p></section>";
}

// Tests change the answers while requests are served, so the change list, the bookmarks and the
// hook are guarded by `mu_`. A request passes the hook, the token check and the path check before
// its method decides between the change list and a batch.
class FakeReadeck {
 public:
  using Hook = std::function<std::optional<ServerResponse>(const ServerRequest&)>;

  // `prefix` is put directly before paths that start with a slash, so it is either empty or like
  // "/sub", without a slash at its end.
  explicit FakeReadeck(std::string prefix = "", std::string token = "rd-token")
      : prefix_(std::move(prefix)), token_(std::move(token)), server_([this](const ServerRequest& r) {
          return Serve(r);
        }) {}

  std::string URL(const std::string& path = "/") const { return server_.URL(prefix_ + path); }
  // "http://127.0.0.1:<port>"
  std::string Origin() const { return server_.URL(""); }
  // Replaces the whole list; the next GET answers with the new one.
  void SetChanges(nlohmann::json changes) {
    std::lock_guard lock(mu_);
    changes_ = std::move(changes);
  }
  // A bookmark the batch answers hold (with its stored article, when any).
  void Put(nlohmann::json bookmark, std::string html) {
    std::lock_guard lock(mu_);
    // Copied before `bookmark` is moved from, as it is the map key. Putting the same id again
    // replaces the earlier entry.
    const std::string id = bookmark["id"];
    bookmarks_[id] = {std::move(bookmark), std::move(html)};
  }
  // A hook that returns nullopt leaves the request to the normal answers. It is asked before the
  // token check, so it can also answer requests with a wrong token.
  void SetHook(Hook hook) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
  }
  std::vector<std::string> Targets() const { return server_.Targets(); }
  std::vector<ServerRequest> Requests() const { return server_.Requests(); }
  // The ids of every batch request, in order.
  std::vector<std::vector<std::string>> Batches() const {
    std::vector<std::vector<std::string>> out;
    for (const ServerRequest& r : server_.Requests()) {
      // The change list is fetched by GET, so a POST marks a batch. A body of {"id":["b1","b2"]}
      // becomes one inner list, and ids are kept even if no bookmark exists for them.
      if (r.method != "POST") continue;
      out.push_back(nlohmann::json::parse(r.body)["id"].get<std::vector<std::string>>());
    }
    return out;
  }

 private:
  ServerResponse Serve(const ServerRequest& r) {
    Hook hook;
    {
      // The hook is copied under the lock but called without it: `mu_` is not recursive, so a hook
      // that calls `SetChanges` or `Put` on this fake would otherwise block itself.
      std::lock_guard lock(mu_);
      hook = hook_;
    }
    if (hook) {
      if (auto answer = hook(r)) return *answer;
    }
    if (r.Header("Authorization") != "Bearer " + token_) {
      return Reply(401, "application/json", R"({"status":401,"message":"Unauthorized"})");
    }
    // The prefix is part of the comparison, so a client that loses the sub-path gets a 404.
    if (r.Path() != prefix_ + "/api/bookmarks/sync") return Reply(404, "text/plain", "not found");
    std::lock_guard lock(mu_);
    // The list goes out whole, whatever `since` asks for; a test that wants fewer changes sets a
    // shorter list.
    if (r.method == "GET") return Reply(200, "application/json", changes_.dump());
    if (r.Header("Accept") != "multipart/mixed" || r.Header("Content-Type") != "application/json") {
      return Reply(406, "text/plain", "multipart only");
    }
    std::vector<Part> parts;
    for (const std::string& id : nlohmann::json::parse(r.body)["id"].get<std::vector<std::string>>()) {
      const auto it = bookmarks_.find(id);
      // An id without a bookmark gets no part at all, which is how an answer comes to hold fewer
      // bookmarks than were asked for.
      if (it == bookmarks_.end()) continue;
      parts.push_back({id, "json", it->second.first.dump()});
      // Both parts carry the same id, the JSON one first. Without stored HTML only the JSON part
      // is sent.
      if (!it->second.second.empty()) parts.push_back({id, "html", it->second.second, "text/html; charset=utf-8"});
    }
    return Multipart(parts);
  }

  std::string prefix_;
  std::string token_;
  std::mutex mu_;
  nlohmann::json changes_ = nlohmann::json::array();
  std::map<std::string, std::pair<nlohmann::json, std::string>> bookmarks_;
  Hook hook_;
  // Declared last, so it is built after the members `Serve` reads and destroyed before them; its
  // handler holds `this`.
  platform::http::testing::Server server_;
};

// `type` is passed on unchanged, so tests can send other spellings such as "UPDATE" or unknown
// kinds.
inline nlohmann::json Change(const std::string& id, const std::string& type) {
  return {{"id", id}, {"time", "2024-05-02T10:00:00Z"}, {"type", type}};
}

}  // namespace vesko::cmd::readeckfake

#endif  // VESKO_CMD_IMPORT_SERVICE_READECK_FAKE_TEST_H_
