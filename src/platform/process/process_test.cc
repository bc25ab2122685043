#include "platform/process/process.h"

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>

#include <gtest/gtest.h>

#include "base/testing/eventually.h"

namespace vesko::platform::process {
namespace {

Status Collect(const CancelToken& cancel, const Command& cmd, std::string_view input, std::string& out) {
  return process::Run(cancel, cmd, input, [&out](std::string_view p) {
    out.append(p);
    return Ok();
  });
}

// The processes of group `pgid` that are not zombies.
int LiveMembers(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!f || !std::getline(f, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z') ++n;
  }
  return n;
}

TEST(ProcessTest, InputToOutput) {
  std::string out;
  ASSERT_TRUE(Collect({}, {"cat", {}}, "hello\n", out));
  EXPECT_EQ(out, "hello\n");
}

TEST(ProcessTest, ArgumentsAreNotShellWords) {
  std::string out;
  ASSERT_TRUE(Collect({}, {"/bin/echo", {"$HOME; exit 3", "*"}}, "", out));
  EXPECT_EQ(out, "$HOME; exit 3 *\n");
}

TEST(ProcessTest, Failures) {
  std::string out;
  auto exit = Collect({}, {"/bin/sh", {"-c", "exit 3"}}, "", out);
  ASSERT_FALSE(exit);
  EXPECT_EQ(exit.error().text(), "exit status 3");

  auto missing = Collect({}, {"/nonexistent/program", {}}, "", out);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("start /nonexistent/program: ")) << missing.error().text();
}

TEST(ProcessTest, StandardErrorToItsOwnSink) {
  // Both streams are drained together, so a program that fills the error
  // pipe before it writes its output does not stall.
  std::string out, err;
  Command cmd{"/bin/sh", {"-c", "head -c 200000 /dev/zero | tr '\\0' e >&2; echo out; echo tail >&2; exit 4"}};
  cmd.error_sink = [&err](std::string_view p) { err.append(p); };
  auto st = Collect({}, cmd, "", out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit status 4");
  EXPECT_EQ(out, "out\n");
  EXPECT_EQ(err, std::string(200000, 'e') + "tail\n");

  // Without a sink standard error goes nowhere, and the program still runs.
  out.clear();
  ASSERT_TRUE(Collect({}, {"/bin/sh", {"-c", "echo lost >&2; echo kept"}}, "", out));
  EXPECT_EQ(out, "kept\n");
}

TEST(ProcessTest, OnlyStandardDescriptorsReachTheProgram) {
  std::string out;
  ASSERT_TRUE(Collect({}, {"/bin/sh", {"-c", "ls /proc/self/fd"}}, "", out));
  // 0, 1, 2 and the descriptor ls opens for the directory itself.
  EXPECT_EQ(out, "0\n1\n2\n3\n");
}

TEST(ProcessTest, TimeoutKillsTheGroup) {
  CancelSource src = CancelSource::WithTimeout({}, std::chrono::milliseconds(300));
  std::string out;
  const auto start = std::chrono::steady_clock::now();
  // The shell starts a sleeping child that holds the output pipe and prints
  // its group id first.
  auto st = Collect(src.token(), {"/bin/sh", {"-c", "echo $$; sleep 120 & sleep 120"}}, "", out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrDeadlineExceeded)) << st.error().text();
  // Well before the children would end by themselves, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
  const pid_t group = std::stoi(out);
  // Nothing of the group is left running (a killed orphan may stay a zombie
  // until the container's init reaps it).
  EXPECT_TRUE(vesko::testing::Eventually([&] { return LiveMembers(group) == 0; })) << LiveMembers(group);
}

TEST(ProcessTest, SinkErrorStopsTheProgram) {
  const Error stop = Error::Sentinel("enough");
  auto st = process::Run({}, {"/bin/sh", {"-c", "while :; do echo yes; done"}}, "",
                [&](std::string_view) -> Status { return Fail(stop); });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(stop));
}

TEST(ProcessTest, ProgramThatIgnoresItsInput) {
  const std::string input(std::size_t{8} << 20, 'x');
  std::string out;
  auto st = Collect({}, {"/bin/sh", {"-c", "echo done"}}, input, out);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(out, "done\n");
}

}  // namespace
}  // namespace vesko::platform::process
