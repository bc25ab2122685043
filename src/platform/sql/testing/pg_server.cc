/*
 * Hands each caller a connection string for an empty PostgreSQL schema of its own. A server named
 * in the environment is used as it is; otherwise the first call sets up and starts one in a
 * temporary directory, and later calls in the process share it. That server is reached through a
 * Unix socket in its directory, not over TCP. An exit handler takes it down, and a background
 * shell does so when the process dies without running its handlers.
 */
#include "platform/sql/testing/pg_server.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/sql/sql.h"

namespace vesko::platform::sql::testing {

namespace {

namespace fs = std::filesystem;

struct Server {
  std::string dir;
  std::string conninfo;
  std::string bin;
  // Set when the tests run as root: PostgreSQL's server programs refuse to run as root, so
  // commands then go through the postgres user.
  bool as_postgres = false;
};

std::mutex g_mu;
Server* g_server = nullptr;  // guarded by g_mu
// Keeps the first failed start, so that later tests fail at once with the same text and do not
// repeat a slow initdb.
std::string g_error;         // guarded by g_mu
std::atomic<int> g_schema_seq{0};

// Redirections that callers append stay outside runuser: the calling shell opens those files under
// its own user.
std::string AsServerUser(const Server& s, const std::string& cmd) {
  if (!s.as_postgres) return cmd;
  return "runuser -u postgres -- " + cmd;
}

void StopServer() {
  std::lock_guard<std::mutex> lock(g_mu);
  if (g_server == nullptr) return;
  // Stopping comes before removal, as pg_ctl finds the server through its data directory.
  // Immediate mode skips the orderly shutdown, which data about to be deleted does not need.
  const std::string cmd =
      AsServerUser(*g_server, g_server->bin + "/pg_ctl -D " + g_server->dir + "/data -m immediate -w stop") +
      " >/dev/null 2>&1";
  [[maybe_unused]] int rc = std::system(cmd.c_str());
  std::error_code ec;
  fs::remove_all(g_server->dir, ec);
  delete g_server;
  g_server = nullptr;
}

std::string ReadLog(const std::string& path) {
  std::ifstream in(path);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Keeps the end, where the failure usually shows: a log of 5000 bytes loses its first 3000.
  if (all.size() > 2000) all = all.substr(all.size() - 2000);
  return all;
}

// Call with g_mu held, since it sets g_server. On success the exit handler is registered as well.
Result<std::string> Start() {
  auto s = std::make_unique<Server>();
  s->bin = PostgresBinDir();
  if (s->bin.empty()) return Fail("no PostgreSQL server binaries found (install the postgresql package)");
  char tmpl[] = "/tmp/vesko-pg-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Fail("cannot create a directory for the test database server");
  s->dir = tmpl;
  s->as_postgres = geteuid() == 0;
  if (s->as_postgres) {
    // mkdtemp makes the directory accessible to its owner only, so without this the postgres user
    // could not enter it.
    const std::string chown = "chown postgres: " + s->dir;
    if (std::system(chown.c_str()) != 0) return Fail("cannot hand " + s->dir + " to the postgres user");
  }
  const std::string log = s->dir + "/server.log";
  const std::string init =
      AsServerUser(*s, s->bin + "/initdb -D " + s->dir + "/data -A trust -U postgres -E UTF8 --locale=C --no-sync") +
      " >" + log + " 2>&1";
  if (std::system(init.c_str()) != 0) {
    std::string out = ReadLog(log);
    std::error_code ec;
    fs::remove_all(s->dir, ec);
    return Fail("initdb failed: " + out);
  }
  // The -w makes pg_ctl wait until the server is up, so callers can connect at once. With TCP off,
  // parallel runs cannot clash over a port. The durability settings are off for speed, as the data
  // is thrown away.
  const std::string start = AsServerUser(*s, s->bin + "/pg_ctl -D " + s->dir + "/data -l " + s->dir +
                                                 "/data/server.log -w -o \"-k " + s->dir +
                                                 " -c listen_addresses='' -c fsync=off -c synchronous_commit=off"
                                                 " -c full_page_writes=off -c max_connections=200\" start") +
                            " >>" + log + " 2>&1";
  if (std::system(start.c_str()) != 0) {
    std::string out = ReadLog(s->dir + "/data/server.log");
    std::error_code ec;
    fs::remove_all(s->dir, ec);
    return Fail("cannot start the test database server: " + out);
  }
  // A watchdog stops the server and removes its directory once this process
  // is gone, also when it dies without running its exit handlers.
  const std::string stop = AsServerUser(*s, s->bin + "/pg_ctl -D " + s->dir + "/data -m immediate -w stop");
  // kill -0 sends no signal, it only tests that the process exists. The redirections and the final
  // & let system() return at once and keep the watchdog from holding the test's output open.
  const std::string watchdog = "sh -c 'while kill -0 " + std::to_string(getpid()) + " 2>/dev/null; do sleep 1; done; " +
                               stop + "; rm -rf " + s->dir + "' </dev/null >/dev/null 2>&1 &";
  [[maybe_unused]] int rc = std::system(watchdog.c_str());
  s->conninfo = "host=" + s->dir + " user=postgres dbname=postgres";
  std::string conninfo = s->conninfo;
  g_server = s.release();
  std::atexit(StopServer);
  return conninfo;
}

}  // namespace

std::string PostgresBinDir() {
  if (const char* env = std::getenv("VESKO_TEST_PG_BIN"); env != nullptr && *env != '\0') return env;
  std::error_code ec;
  std::string best;
  // With the error code overload a missing directory yields no entries, so the result is empty and
  // Start reports it.
  for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    const fs::path bin = e.path() / "bin";
    if (fs::exists(bin / "initdb", ec) && fs::exists(bin / "pg_ctl", ec)) {
      // The greatest path in string order wins, so of 15 and 16 the latter is taken.
      if (best.empty() || bin.string() > best) best = bin.string();
    }
  }
  return best;
}

Result<std::string> TestServerConnInfo() {
  if (const char* env = std::getenv("VESKO_TEST_PG_CONNINFO"); env != nullptr && *env != '\0') {
    return std::string(env);
  }
  std::unique_lock<std::mutex> lock(g_mu);
  if (g_server != nullptr) return g_server->conninfo;
  if (!g_error.empty()) return Fail(g_error);
  auto r = Start();
  if (!r) g_error = r.error().text();
  return r;
}

Result<std::string> FreshSchemaConnInfo() {
  VESKO_ASSIGN_OR_RETURN(std::string base, TestServerConnInfo());
  // One pool for making schemas, kept for the whole run.
  static std::mutex admin_mu;
  static std::shared_ptr<Database>* admin = nullptr;  // never destroyed: it may outlive the server
  std::shared_ptr<Database> db;
  {
    std::lock_guard<std::mutex> lock(admin_mu);
    if (admin == nullptr) {
      OpenOptions options;
      options.dialect = Dialect::kPostgres;
      options.target = base;
      options.max_idle = 1;
      // On failure admin stays null, and the next call tries again.
      VESKO_ASSIGN_OR_RETURN(auto opened, Database::Open(std::move(options)));
      admin = new std::shared_ptr<Database>(std::move(opened));
    }
    // Copied under the lock so that the schema statements below run without it.
    db = *admin;
  }
  // The process id separates test processes sharing one server, the counter the calls within one:
  // process 1234 makes t1234_1, then t1234_2. A leftover of an earlier process with the same id is
  // dropped first.
  const std::string schema = "t" + std::to_string(getpid()) + "_" + std::to_string(g_schema_seq.fetch_add(1) + 1);
  // The schema name is made here from numbers only; it is no outside input.
  VESKO_RETURN_IF_ERROR(db->Exec("DROP SCHEMA IF EXISTS " + schema + " CASCADE"));
  VESKO_RETURN_IF_ERROR(db->Exec("CREATE SCHEMA " + schema));
  // Sent at connection start, so each connection of a pool resolves plain names such as t in this
  // schema. The quotes hold the space in the value; base must be in key=value form for this to be
  // appended.
  return base + " options='-c search_path=" + schema + "'";
}

}  // namespace vesko::platform::sql::testing
