// The road of a damaged search index: a byte changed in the newest segment
// file of an index written by a real `vesko listen` is reported by
// `vesko doctor` with the way to recover, `vesko listen` refuses to start
// over it, and `vesko listen --repair-index` starts, keeping the damaged
// file in the data directory's quarantine, which `vesko doctor` lists and
// `vesko reindex` leaves alone; the repaired index holds the state before
// the lost batch.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <iterator>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/testing/port.h"
#include "cmd/cli_run_test.h"
#include "cmd/listen_road_test.h"
#include "platform/httpd/testing/raw_client.h"

namespace vesko::cmd {
namespace {

namespace fs = std::filesystem;

class RepairRoad {
 public:
  RepairRoad() : address_("127.0.0.1:" + std::to_string(vesko::testing::FreeLoopbackPort())) {}

  // Starts `listen` with `extra` flags and waits for /health; false when
  // the server ended or never answered.
  bool StartServer(std::vector<std::string> extra = {}) {
    pid_ = testcli::StartListening(box_, address_, std::move(extra));
    return pid_ > 0;
  }

  testcli::Outcome StopServer() { return testcli::StopListening(box_, pid_); }

  // Ends the server at once, as a crash would: nothing of a clean stop
  // (its last merge and record) runs.
  testcli::Outcome KillServer() {
    testcli::Outcome o;
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      o = box_.Wait(pid_);
      pid_ = -1;
    }
    return o;
  }

  // Runs `listen` that is expected to end by itself; killed after a
  // generous deadline so that a server that wrongly starts fails the test
  // rather than hanging it.
  testcli::Outcome RunRefusedServer() {
    const pid_t pid = box_.Start({"listen", "--address", address_});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (std::chrono::steady_clock::now() < deadline && ::waitpid(pid, &status, WNOHANG) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (::waitpid(pid, &status, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      testcli::Outcome o = box_.Wait(pid);
      o.status = -1;
      return o;
    }
    testcli::Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.err = testcli::ReadAll(box_.dir() / "stderr");
    return o;
  }

  testcli::Outcome Doctor() { return box_.Run({"-u", "http://" + address_, "doctor"}); }

  bool Add(const std::string& word) {
    auto added = platform::httpd::testing::Do(address_, "POST", "/api/add",
                                              {"Content-Type: application/x-www-form-urlencoded", "Origin: vesko://"},
                                              "url=http%3A%2F%2Fx.test%2F" + word + "&title=" + word + "&text=" + word);
    return added && added->status == 201;
  }

  testcli::Outcome Run(std::vector<std::string> args) {
    args.insert(args.begin(), {"-u", "http://" + address_});
    return box_.Run(std::move(args));
  }

  // Sends one /api/batch and returns its per-operation results. A batch of
  // large pages takes a while on a busy machine with the sanitizers: the
  // answer may take minutes.
  nlohmann::json Batch(const nlohmann::json& ops) {
    auto r = platform::httpd::testing::Do(address_, "POST", "/api/batch",
                                          {"Origin: vesko://", "Content-Type: application/json"},
                                          nlohmann::json{{"ops", ops}}.dump(), std::chrono::minutes(5));
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return nlohmann::json::array();
    EXPECT_EQ(r->status, 200) << r->body;
    return nlohmann::json::parse(r->body, nullptr, false)["results"];
  }

  fs::path Data() const { return box_.dir() / "data"; }
  const std::string& Address() const { return address_; }
  fs::path Store(const std::string& index = "index.db") const { return Data() / index / "store"; }
  // What the last program started wrote to its standard error.
  std::string Err() const { return testcli::ReadAll(box_.dir() / "stderr"); }

  ~RepairRoad() { (void)StopServer(); }

 private:
  testcli::Sandbox box_;
  std::string address_;
  pid_t pid_ = -1;
};

std::set<std::string> SegmentFiles(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".dru") out.insert(it->path().filename().string());
  }
  return out;
}

// Every file under `dir` by name, with its bytes.
std::map<std::string, std::string> FilesUnder(const fs::path& dir) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) out[it->path().filename().string()] = testcli::ReadAll(it->path());
  }
  return out;
}

// Whether every file of `want` is under `dir` with the same bytes (a
// repair also keeps the files that no record names, such as the output of
// a merge that a stop cut short).
::testing::AssertionResult Holds(const fs::path& dir, const std::map<std::string, std::string>& want) {
  const std::map<std::string, std::string> have = FilesUnder(dir);
  for (const auto& [name, bytes] : want) {
    const auto it = have.find(name);
    if (it == have.end()) return ::testing::AssertionFailure() << name << " is not in " << dir;
    if (it->second != bytes) return ::testing::AssertionFailure() << name << " in " << dir << " has changed";
  }
  return ::testing::AssertionSuccess();
}

// Changes one byte in the middle of the newest segment file of `store` that
// its record names. A merge that the stop cut short may have left a newer
// file that no record names yet (a loaded machine makes that likely);
// damaging it changes nothing, so each file from the newest is tried until
// the doctor sees the damage. The name of the damaged file, empty when none
// was noticed; `doctor` is the last doctor's outcome.
std::string DamageNewestSegment(RepairRoad& road, const fs::path& store, testcli::Outcome& doctor) {
  const std::set<std::string> files = SegmentFiles(store);
  for (auto it = files.rbegin(); it != files.rend(); ++it) {
    const fs::path path = store / *it;
    const std::string intact = testcli::ReadAll(path);
    EXPECT_GT(intact.size(), 100u);
    std::string bytes = intact;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    doctor = road.Doctor();
    if (testcli::Has(doctor.out, "is damaged: ")) return *it;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << intact;
  }
  return {};
}

TEST(IndexRepairRoad, DamagedIndexIsReportedRefusedAndRepairedOnRequest) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  ASSERT_TRUE(road.Add("kiwi"));
  ASSERT_TRUE(road.Add("mango"));
  const testcli::Outcome stopped = road.StopServer();
  ASSERT_EQ(stopped.status, 0) << stopped.err;

  // An intact index: the doctor says so (the server is down, which is its
  // own error).
  testcli::Outcome doctor = road.Doctor();
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;

  // One changed byte in the middle of the newest segment file that the
  // index's record names. A merge that the stop cut short may have left a
  // newer file that no record names yet (a loaded machine makes that
  // likely); damaging it changes nothing, so each file from the newest is
  // tried until the doctor sees the damage.
  const std::set<std::string> files = SegmentFiles(road.Store());
  ASSERT_FALSE(files.empty());
  std::string newest;
  fs::path newest_path;
  for (auto it = files.rbegin(); it != files.rend() && newest.empty(); ++it) {
    const fs::path path = road.Store() / *it;
    const std::string intact = testcli::ReadAll(path);
    ASSERT_GT(intact.size(), 100u);
    std::string bytes = intact;
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x04);
    { std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes; }
    doctor = road.Doctor();
    if (testcli::Has(doctor.out, "is damaged: ")) {
      newest = *it;
      newest_path = path;
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << intact;
    }
  }
  ASSERT_FALSE(newest.empty()) << "no damaged segment file was noticed: " << doctor.out;

  EXPECT_EQ(doctor.status, 1);
  EXPECT_TRUE(testcli::Has(doctor.out, "error local.index: Search index ")) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, newest_path.string())) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, "vesko listen --repair-index")) << doctor.out;

  const testcli::Outcome refused = road.RunRefusedServer();
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(testcli::Has(refused.err, newest_path.string())) << refused.err;
  EXPECT_TRUE(testcli::Has(refused.err, "--repair-index")) << refused.err;
  EXPECT_EQ(SegmentFiles(road.Store()), files);

  ASSERT_TRUE(road.StartServer({"--repair-index"})) << "the server did not start in repair mode: " << road.Err();
  const testcli::Outcome repaired = road.StopServer();
  EXPECT_EQ(repaired.status, 0) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "Search index repaired: ")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "documents_lost")) << repaired.err;
  EXPECT_TRUE(FilesUnder(road.Data() / "quarantine" / "index.db").contains(newest)) << repaired.err;
  EXPECT_FALSE(fs::exists(newest_path));

  doctor = road.Doctor();
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;
  EXPECT_FALSE(testcli::Has(doctor.out, "error local.index")) << doctor.out;
}

// A quarantined file is the only copy of the documents it holds: it
// survives a reindex, which removes the old index directories whole, and a
// quarantine that an earlier build kept inside the index directory is moved
// out first, by the start of the server or by the doctor.
TEST(IndexRepairRoad, QuarantineIsKeptOutsideTheIndexAndSurvivesReindex) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  for (const char* word : {"kiwi", "mango", "papaya"}) ASSERT_TRUE(road.Add(word));
  ASSERT_EQ(road.StopServer().status, 0);

  testcli::Outcome doctor;
  const std::string newest = DamageNewestSegment(road, road.Store(), doctor);
  ASSERT_FALSE(newest.empty()) << "no damaged segment file was noticed: " << doctor.out;
  const std::string damaged = testcli::ReadAll(road.Store() / newest);
  // A quarantine where the repair of an earlier build left it.
  const fs::path legacy = road.Store().string() + ".quarantine";
  fs::create_directories(legacy);
  const std::string legacy_bytes = "segment bytes an earlier repair kept";
  { std::ofstream(legacy / "0000000000aa.dru", std::ios::binary) << legacy_bytes; }

  ASSERT_TRUE(road.StartServer({"--repair-index"})) << "the server did not start in repair mode: " << road.Err();
  // Named by index and time, beside the indexes, not in them.
  const fs::path quarantine = road.Data() / "quarantine" / "index.db";
  const std::map<std::string, std::string> kept = {{newest, damaged}, {"0000000000aa.dru", legacy_bytes}};
  EXPECT_TRUE(Holds(quarantine, kept));
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_TRUE(FilesUnder(road.Data() / "index.db").count(newest) == 0);

  // A second one of the earlier kind, left while the server runs, is moved
  // out by the reindex before the old index goes.
  fs::create_directories(legacy);
  { std::ofstream(legacy / "0000000000bb.dru", std::ios::binary) << legacy_bytes; }
  const testcli::Outcome reindexed = road.Run({"reindex"});
  ASSERT_EQ(reindexed.status, 0) << reindexed.out << reindexed.err;
  ASSERT_EQ(road.StopServer().status, 0);
  std::map<std::string, std::string> after = kept;
  after["0000000000bb.dru"] = legacy_bytes;
  EXPECT_TRUE(Holds(quarantine, after));

  // And a third, moved by the doctor, which lists what the quarantine holds.
  fs::create_directories(legacy);
  { std::ofstream(legacy / "0000000000cc.dru", std::ios::binary) << legacy_bytes; }
  doctor = road.Doctor();
  EXPECT_FALSE(fs::exists(legacy));
  after["0000000000cc.dru"] = legacy_bytes;
  EXPECT_TRUE(Holds(quarantine, after));
  for (const auto& [name, bytes] : FilesUnder(quarantine)) {
    EXPECT_TRUE(testcli::Has(doctor.out, name)) << doctor.out;
  }
  EXPECT_TRUE(testcli::Has(doctor.out, "warning local.quarantine: Quarantine " + quarantine.string())) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;
}

// One batch replaces ten documents and adds ten, and its segment file is
// then damaged: the repaired index holds the state before the batch (the
// old versions, none of the new documents) or after it, never the old
// versions gone with the new documents missing.
TEST(IndexRepairRoad, RepairNeverLeavesALostBatchHalfApplied) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  auto add = [](const std::string& name, const std::string& words) {
    return nlohmann::json{{"op", "add"},
                          {"url", "http://batch.test/" + name},
                          {"title", name},
                          {"text", words + " " + name},
                          {"language_override", "en"}};
  };
  nlohmann::json first = nlohmann::json::array(), second = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) first.push_back(add("r" + std::to_string(i), "oldversion"));
  for (int i = 0; i < 5; ++i) first.push_back(add("k" + std::to_string(i), "unchanged"));
  for (int i = 0; i < 10; ++i) second.push_back(add("r" + std::to_string(i), "newversion"));
  for (int i = 0; i < 10; ++i) second.push_back(add("n" + std::to_string(i), "newversion"));
  for (const auto& ops : {first, second}) {
    const nlohmann::json results = road.Batch(ops);
    ASSERT_EQ(results.size(), ops.size());
    for (const auto& r : results) ASSERT_EQ(r["status"], 201) << r.dump();
  }
  ASSERT_EQ(road.StopServer().status, 0);

  testcli::Outcome doctor;
  const std::string newest = DamageNewestSegment(road, road.Store("index_en.db"), doctor);
  ASSERT_FALSE(newest.empty()) << "no damaged segment file was noticed: " << doctor.out;
  ASSERT_TRUE(road.StartServer({"--repair-index"})) << "the server did not start in repair mode: " << road.Err();

  // What is there of each document: its text, or nothing.
  auto text_of = [&](const std::string& name) -> std::string {
    const nlohmann::json results =
        road.Batch(nlohmann::json::array({{{"op", "get"}, {"url", "http://batch.test/" + name}}}));
    if (results.size() != 1 || results[0]["status"] != 200) return {};
    return results[0]["document"].value("text", "?");
  };
  int old_versions = 0, new_versions = 0, new_documents = 0, unchanged = 0;
  for (int i = 0; i < 10; ++i) {
    const std::string text = text_of("r" + std::to_string(i));
    old_versions += testcli::Has(text, "oldversion") ? 1 : 0;
    new_versions += testcli::Has(text, "newversion") ? 1 : 0;
    new_documents += text_of("n" + std::to_string(i)).empty() ? 0 : 1;
  }
  for (int i = 0; i < 5; ++i) unchanged += text_of("k" + std::to_string(i)).empty() ? 0 : 1;
  const testcli::Outcome repaired = road.StopServer();
  // The batch is there whole or not at all. The newest file is not always
  // the batch's own: a background merge may have rewritten the first batch's
  // survivors (the unchanged documents) or both batches into one newer file,
  // whose loss takes those documents with it but never half of the batch.
  const bool before = old_versions == 10 && new_versions == 0 && new_documents == 0;
  const bool after = old_versions == 0 && new_versions == 10 && new_documents == 10;
  const bool earlier = old_versions + new_versions + new_documents == 0 && unchanged == 0;
  EXPECT_TRUE(unchanged == 5 || unchanged == 0) << unchanged << " unchanged documents: " << repaired.err;
  EXPECT_TRUE(before || after || earlier)
      << old_versions << " old versions, " << new_versions << " new versions, " << new_documents
      << " new documents, " << unchanged << " unchanged documents: " << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "Search index repaired: ")) << repaired.err;
}

// A batch that only deletes a page survives the loss of an earlier
// batch's file that replaced the same page: the repaired index must not
// bring the page back in its first version, a state it never had. One
// batch each: twelve pages; page 5 again with new text and two more; page 5
// deleted; one page more. The first batch's pages are large, so that the
// later small files are not merged into its files (the merge budget grows
// with the bytes of the index); the server is killed at once, so that no
// stop merges them either, and the second batch's file is cut short.
TEST(IndexRepairRoad, APageDeletedByALaterBatchStaysDeletedAfterTheRepair) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  auto add = [](const std::string& name, const std::string& words) {
    return nlohmann::json{{"op", "add"},
                          {"url", "http://pages.test/p/" + name},
                          {"title", name},
                          {"text", words + " " + name},
                          {"language_override", "en"}};
  };
  std::mt19937 rng(7);
  auto filler = [&](std::size_t bytes) {
    std::string out;
    while (out.size() < bytes) {
      for (int i = 0; i < 7; ++i) out.push_back(static_cast<char>('a' + rng() % 26));
      out.push_back(' ');
    }
    return out;
  };
  nlohmann::json first = nlohmann::json::array();
  // Twelve pages of a megabyte: files of some 100 MB, whose merge budget
  // leaves room for the two small files and one more.
  for (int i = 0; i < 12; ++i) first.push_back(add(std::to_string(i), "firsttext " + filler(std::size_t{1} << 20)));
  const nlohmann::json second = {add("5", "secondtext"), add("200", "secondtext"), add("201", "secondtext")};
  const nlohmann::json third = {{{"op", "delete"}, {"url", "http://pages.test/p/5"}}};
  const nlohmann::json fourth = {add("300", "fourthtext")};
  const fs::path store = road.Store("index_en.db");
  std::vector<std::set<std::string>> files_after;
  for (const auto& ops : {first, second, third, fourth}) {
    const nlohmann::json results = road.Batch(ops);
    ASSERT_EQ(results.size(), ops.size());
    for (const auto& r : results) ASSERT_LT(r["status"].get<int>(), 300) << r.dump();
    files_after.push_back(SegmentFiles(store));
  }
  road.KillServer();

  // The second batch's file is the one it added; every file is still
  // there, none merged into another.
  std::vector<std::string> added;
  std::set_difference(files_after[1].begin(), files_after[1].end(), files_after[0].begin(), files_after[0].end(),
                      std::back_inserter(added));
  ASSERT_EQ(added.size(), 1u);
  const std::set<std::string> now = SegmentFiles(store);
  ASSERT_TRUE(std::includes(now.begin(), now.end(), files_after[1].begin(), files_after[1].end()))
      << "a merge ran before the kill";
  const fs::path lost = store / added.front();
  const std::string bytes = testcli::ReadAll(lost);
  { std::ofstream(lost, std::ios::binary | std::ios::trunc) << bytes.substr(0, bytes.size() / 2); }

  ASSERT_TRUE(road.StartServer({"--repair-index"})) << "the server did not start in repair mode: " << road.Err();
  auto status_of = [&](const std::string& name) {
    auto r = platform::httpd::testing::Do(road.Address(), "GET",
                                          "/api/document?url=http%3A%2F%2Fpages.test%2Fp%2F" + name,
                                          {"Origin: vesko://"});
    return r ? r->status : -1;
  };
  EXPECT_EQ(status_of("5"), 404);
  EXPECT_EQ(status_of("0"), 200);
  EXPECT_EQ(status_of("300"), 200);
  EXPECT_EQ(status_of("200"), 404);  // the lost batch's own page
  const testcli::Outcome repaired = road.StopServer();
  EXPECT_TRUE(testcli::Has(repaired.err, "Search index repaired: ")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "deletions_undone=0 ")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "deletions_not_undone=0 ")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, "deletions_unknown=false")) << repaired.err;
  EXPECT_TRUE(testcli::Has(repaired.err, added.front())) << repaired.err;
}

// While a reindex swap is cut short, the doctor says that the next start
// finishes or undoes it; the start does, and the doctor is content. An
// empty directory that a repair stopped before its first move left in the
// quarantine is gone after that start.
TEST(IndexRepairRoad, DoctorTellsOfAnInterruptedReindexSwap) {
  RepairRoad road;
  ASSERT_TRUE(road.StartServer()) << "the server never answered /health: " << road.Err();
  ASSERT_TRUE(road.Add("kiwi"));
  ASSERT_EQ(road.StopServer().status, 0);

  // The old main index moved aside, as the swap does first.
  const fs::path aside = road.Data() / "reindex-old";
  fs::create_directories(aside);
  fs::rename(road.Data() / "index.db", aside / "index.db");
  const fs::path empty_repair = road.Data() / "quarantine" / "index.db" / "20260101T000000Z";
  fs::create_directories(empty_repair);

  testcli::Outcome doctor = road.Doctor();
  EXPECT_TRUE(testcli::Has(doctor.out, "warning local.reindex: A reindex was interrupted while it swapped the search "
                                       "indexes, whose old indexes are in " +
                                           aside.string() +
                                           "; the next start of the server finishes the reindex or undoes it"))
      << doctor.out;
  EXPECT_FALSE(fs::exists(empty_repair));

  fs::create_directories(empty_repair);
  ASSERT_TRUE(road.StartServer()) << "the server did not start: " << road.Err();
  ASSERT_EQ(road.StopServer().status, 0);
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(road.Data() / "index.db"));
  EXPECT_FALSE(fs::exists(empty_repair));
  EXPECT_FALSE(fs::exists(road.Data() / "quarantine" / "index.db"));
  doctor = road.Doctor();
  EXPECT_FALSE(testcli::Has(doctor.out, "local.reindex")) << doctor.out;
  EXPECT_TRUE(testcli::Has(doctor.out, "ok local.index: Search index ")) << doctor.out;
}

}  // namespace
}  // namespace vesko::cmd
