// Browser sessions: what every authenticated request with a session cookie
// costs (load the row, decode, save it again with a new expiry), on SQLite
// and PostgreSQL.
//
// Argument 0 runs on a SQLite file, 1 on a private PostgreSQL server (started
// from the installed binaries; skipped when there are none).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "platform/sql/testing/pg_server.h"
#include "server/model/db.h"
#include "server/session/session.h"

namespace {

namespace model = vesko::server::model;
namespace session = vesko::server::session;
namespace httpd = vesko::platform::httpd;

class DiscardWriter final : public httpd::ResponseWriter {
 public:
  httpd::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  vesko::Status Write(std::string_view) override { return vesko::Ok(); }
  vesko::Result<std::shared_ptr<httpd::WebSocket>> TakeOverWebSocket() override {
    return vesko::Fail("hijacking not supported");
  }
  void Reset() { headers_.Clear(); }

 private:
  httpd::Headers headers_;
};

bool OpenSessionStore(benchmark::State& state, std::filesystem::path* dir) {
  model::Settings s;
  if (state.range(0) == 0) {
    std::string tmpl =
        (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp")) + "/vesko-bench-XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) {
      state.SkipWithError("cannot create a temporary directory");
      return false;
    }
    *dir = tmpl;
    s.kind = model::DatabaseKind::kSQLite;
    s.target = (*dir / "db.sqlite3").string();
  } else {
    auto ci = vesko::platform::sql::testing::FreshSchemaConnInfo();
    if (!ci) {
      state.SkipWithError(ci.error().text().c_str());
      return false;
    }
    s.kind = model::DatabaseKind::kPostgreSQL;
    s.target = *ci;
  }
  if (auto st = model::Init(s); !st) {
    state.SkipWithError(st.error().text().c_str());
    return false;
  }
  return true;
}

// One request of a logged-in browser: the session is loaded once and
// refreshed.
void BM_SessionLoadAndRefreshPerRequest(benchmark::State& state) {
  std::filesystem::path dir;
  if (!OpenSessionStore(state, &dir)) return;
  auto store = session::newSessionStore("bench-secret", "http://127.0.0.1:4433", session::kMaxAgeSeconds);
  // A logged-in session, as a login leaves it.
  std::string cookie;
  {
    session::RequestSessions cache;
    httpd::Request r;
    auto s = store->Get(cache, r, session::kCookieName);
    (*s)->values = {{"csrf_token", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ")},
                    {"user_id", std::uint64_t{1}},
                    {"user_session_version", std::uint64_t{0}}};
    DiscardWriter w;
    if (auto st = store->Save(w, **s); !st) {
      state.SkipWithError(st.error().text().c_str());
      return;
    }
    cookie = (*s)->id;
  }
  httpd::Request r;
  r.headers.Set("Cookie", "marvik=" + cookie);
  DiscardWriter w;
  for (auto _ : state) {
    session::RequestSessions cache;
    w.Reset();
    auto s = store->Get(cache, r, session::kCookieName);
    if (!s || (*s)->isNew) {
      state.SkipWithError("session not loaded");
      break;
    }
    if (auto st = store->Refresh(cache, r, w, session::kCookieName); !st) {
      state.SkipWithError(st.error().text().c_str());
      break;
    }
  }
  model::ResetDB();
  std::error_code ec;
  if (!dir.empty()) std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_SessionLoadAndRefreshPerRequest)->Arg(0)->Arg(1);

// The codec alone.
void BM_SessionValuesRoundTrip(benchmark::State& state) {
  const session::SessionValues values = {{"csrf_token", std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZ")},
                                         {"user_id", std::uint64_t{12345}},
                                         {"user_session_version", std::uint64_t{3}}};
  for (auto _ : state) {
    auto data = session::encodeSessionValues(values);
    session::SessionValues out;
    benchmark::DoNotOptimize(session::decodeSessionValues(*data, out));
  }
}
BENCHMARK(BM_SessionValuesRoundTrip);

}  // namespace
