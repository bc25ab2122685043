// A real `vesko listen` stopped with SIGTERM while a large page is being
// indexed and small ones keep arriving: what the stop cuts short is not
// answered with 500 nor logged as a failure, the program ends with status
// 0, and every page it acknowledged is found after a restart.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.h"
#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace raw = platform::httpd::testing;

const std::vector<std::string> kStopForm = {"Origin: vesko://", "Content-Type: application/x-www-form-urlencoded"};

// POST /api/add of a form; the status, or 0 when no answer came.
int stopAdd(const std::string& address, const std::string& form) {
  auto conn = raw::RawConn::Dial(address);
  if (!conn) return 0;
  if (!conn->Send(raw::FormatRequest("POST", "/api/add", kStopForm, form))) return 0;
  auto r = conn->Read(false, std::chrono::minutes(5));
  return r ? r->status : 0;
}

TEST(StopRoad, WhatTheStopCutsIsNeitherAFailureNorLost) {
  testcli::Sandbox box;
  const std::string address = "127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort());
  pid_t pid = testcli::StartListening(box, address);
  ASSERT_GT(pid, 0) << testcli::ReadAll(box.dir() / "stderr");

  // A page of 24 MiB of words: its indexing takes a while, and on a slow
  // build longer than the stop waits.
  std::string text;
  text.reserve(24u << 20);
  for (std::uint64_t i = 0; text.size() < (24u << 20); ++i) text += "w" + std::to_string((i * 2654435761u) % 150000) + "+";
  std::atomic<int> big{-1};
  std::thread large([&] { big = stopAdd(address, "url=http%3A%2F%2Fstop.test%2Fbig&title=Big&text=" + text); });

  // Small pages one after another from a few clients, until the server
  // stops taking them.
  std::mutex mu;
  std::vector<std::pair<std::string, int>> small;
  std::atomic<bool> stopped{false};
  std::atomic<int> acknowledged{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < 3; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stopped || i < 1000; ++i) {
        const std::string url = "http://stop.test/small/" + std::to_string(w) + "/" + std::to_string(i);
        const int status = stopAdd(address, "url=" + url + "&title=Small&text=tapir" + std::to_string(w) + "x" +
                                                std::to_string(i));
        {
          std::lock_guard lock(mu);
          small.emplace_back(url, status);
        }
        if (status == 201) ++acknowledged;
        if (status != 201 && stopped) return;
      }
    });
  }
  vesko::testing::Eventually([&] { return acknowledged >= 3; });
  ASSERT_GE(acknowledged, 3) << testcli::ReadAll(box.dir() / "stderr");
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  stopped = true;
  const testcli::Outcome o = box.Wait(pid);
  pid = -1;
  large.join();
  for (auto& t : writers) t.join();

  EXPECT_EQ(o.status, 0) << o.err.substr(o.err.size() > 4000 ? o.err.size() - 4000 : 0);
  // Cut short: no answer at all, or 503; never a failure.
  EXPECT_TRUE(big == 0 || big == 201 || big == 503) << big;
  for (const auto& [url, status] : small) EXPECT_TRUE(status == 0 || status == 201 || status == 503) << url << " " << status;
  for (const char* failure : {"| ERROR", "context canceled", "failed to create index", "Status=500"}) {
    EXPECT_EQ(o.err.find(failure), std::string::npos) << failure << " in " << o.err.substr(0, 8000);
  }

  // Everything acknowledged is there after a restart.
  pid = testcli::StartListening(box, address);
  ASSERT_GT(pid, 0) << testcli::ReadAll(box.dir() / "stderr");
  std::vector<std::pair<std::string, int>> acked;
  for (const auto& entry : small) {
    if (entry.second == 201) acked.push_back(entry);
  }
  if (big == 201) acked.emplace_back("http://stop.test/big", 201);
  for (const auto& [url, status] : acked) {
    const std::string word =
        url.ends_with("/big") ? std::string("w0")
                              : "tapir" + url.substr(std::string("http://stop.test/small/").size(), 1) + "x" +
                                    url.substr(url.rfind('/') + 1);
    auto r = raw::Do(address, "GET", "/search?format=json&q=" + word, {"Origin: vesko://"});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_NE(r->body.find("\"" + url + "\""), std::string::npos) << url << " lost";
  }
  const testcli::Outcome again = testcli::StopListening(box, pid);
  EXPECT_EQ(again.status, 0);
}

}  // namespace
}  // namespace vesko::cmd
