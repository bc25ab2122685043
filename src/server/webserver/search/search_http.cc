// GET /search: one search over HTTP, or a WebSocket that searches as the
// user types.
#include <charconv>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "logging/log.h"
#include "server/indexer/indexer.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/webserver/reloader.h"
#include "server/webserver/query_values.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

namespace {

const char kRequestSocketsKey = 0;

struct SearchSocketTies {
  CancelToken sockets;
  SocketHold hold;
};

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t httpDaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool httpTwoOrFourDigits(std::string_view s, int& out) {
  out = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  return true;
}

// The Unix seconds of 00:00:00 UTC of a "YYYY-MM-DD" date; none when the
// text is not such a date.
std::optional<std::int64_t> httpParseDay(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0, m = 0, d = 0;
  if (!httpTwoOrFourDigits(s.substr(0, 4), y) || !httpTwoOrFourDigits(s.substr(5, 2), m) ||
      !httpTwoOrFourDigits(s.substr(8, 2), d)) {
    return std::nullopt;
  }
  if (m < 1 || m > 12 || d < 1) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  const int last = m == 2 && leap ? 29 : kDays[m - 1];
  if (d > last) return std::nullopt;
  return httpDaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400;
}

std::optional<double> httpParseFloat(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Answers the results; `turn` (the search's turn among those in flight, if
// any) ends once the answer is encoded, and the answer counts as waiting
// for its reader until it is written.
void httpAnswerResults(WebContext& ctx, const indexer::Results& res, std::shared_ptr<void> turn = nullptr) {
  std::string body = res.ToJSON();
  if (body.empty()) {
    serve500(ctx);
    return;
  }
  body.push_back('\n');
  // Counted as waiting before the turn goes, so that no search starts in
  // between as if the answer were not there.
  ctx.Response->AfterWrite([answer = HoldSearchAnswer(body.size())] {});
  turn.reset();
  ctx.Response->Header().Set("Content-Type", "application/json");
  ctx.Response->WriteHeader(200);
  if (Status st = ctx.Response->WriteOwned(std::move(body)); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write search response");
  }
}

// Read failures of search sockets are logged at most once in this time;
// the next line counts those left out. Any client can send an oversized
// message on as many sockets as it likes, and each would be a line.
constexpr std::chrono::seconds kSocketReadErrorEvery{10};

void logSocketReadFailure(const Error& err) {
  static std::mutex mu;
  static std::chrono::steady_clock::time_point last{};
  static std::int64_t left_out = 0;
  std::int64_t suppressed = 0;
  {
    std::lock_guard lock(mu);
    const auto now = std::chrono::steady_clock::now();
    if (last != std::chrono::steady_clock::time_point{} && now - last < kSocketReadErrorEvery) {
      ++left_out;
      return;
    }
    last = now;
    suppressed = left_out;
    left_out = 0;
  }
  if (suppressed > 0) {
    logging::Error().Err(err).Int("suppressed", suppressed).Msg("failed to read websocket message");
  } else {
    logging::Error().Err(err).Msg("failed to read websocket message");
  }
}

// What a search WebSocket keeps of its request once the handler has
// returned: messages are served on the server's workers, one at a time.
class SearchSocket : public std::enable_shared_from_this<SearchSocket> {
 public:
  SearchSocket(const WebContext& ctx, std::shared_ptr<httpd::WebSocket> ws, std::shared_ptr<void> hold)
      : ws_(std::move(ws)),
        hold_(std::move(hold)),
        idx_(ctx.Indexer),
        reloader_(ctx.reloader),
        cfg_(ctx.reloader != nullptr ? ctx.reloader->snapshot() : std::make_shared<const config::Config>(*ctx.Config)),
        ownRules_(ctx.ownRules),
        user_(ctx.UserID),
        authenticated_(ctx.Authenticated) {}

  void start(const CancelToken& sockets) {
    auto self = shared_from_this();
    // The close callback only closes the connection; the pending read then
    // ends and on_close runs on a worker.
    std::weak_ptr<httpd::WebSocket> weak = ws_;
    closeRegistration_ = sockets.OnCancel([weak] {
      if (auto ws = weak.lock()) ws->Close();
    });
    ws_->Start([self](std::string message) { self->onMessage(std::move(message)); },
               [self](std::optional<Error> err) { self->onClose(std::move(err)); });
  }

 private:
  std::shared_ptr<httpd::WebSocket> socket() {
    std::lock_guard lock(mu_);
    return ws_;
  }

  void onMessage(std::string message) {
    std::shared_ptr<httpd::WebSocket> ws = socket();
    if (!ws || stopped_) return;
    if (message.size() > kSearchSocketMessageLimit) {
      stopped_ = true;
      logSocketReadFailure(Error("websocket: read limit exceeded"));
      ws->Close();
      return;
    }
    auto query = indexer::Query::FromJSON(message);
    if (!query) {
      logging::Error().Err(query.error()).Msg("failed to parse query");
      return;
    }
    // Rule, alias and setting changes reach an open socket from its next
    // message on (taking the published configuration copies nothing).
    if (reloader_ != nullptr) cfg_ = reloader_->snapshot();
    const config::Config& cfg = *cfg_;
    if (!cfg.semantic_search.enable) query->SemanticEnabled = false;

    // The rules in force and the history permission, as rulesInForce and
    // historyAllowed decide them for a request.
    const config::Rules* rules = nullptr;
    std::optional<config::Rules> layered;
    if (cfg.app.user_handling && ownRules_) {
      layered = config::LayeredRules(*ownRules_, cfg.rules ? &*cfg.rules : nullptr);
      rules = &*layered;
    } else if (cfg.rules) {
      rules = &*cfg.rules;
    }
    const bool history = !cfg.app.public_ || authenticated_;

    indexer::Results res;
    if (idx_ == nullptr) {
      logging::Error().Err(Error("no indexer")).Msg("search error");
      return;
    }
    // A search that finds no turn among those in flight is answered as a
    // refused query is, so that the client shows it and the next keystroke
    // tries again; one whose peer leaves while it waits is dropped.
    auto turn = AdmitSearch(ws->Gone(), query->Text);
    std::shared_ptr<void> hold;
    if (turn) {
      hold = std::move(*turn);
      query->Cancel = ws->Gone();
      auto found = doSearch(*idx_, *query, rules, user_, history);
      if (found) {
        res = std::move(*found);
      } else if (found.error().Is(indexer::querybuilder::ErrInvalidQuery)) {
        res.Error = found.error().text();
        res.Query = std::move(*query);
      } else if (ws->Gone().Done()) {
        logging::Debug().Msg("ended a search: its connection closed");
        return;
      } else {
        logging::Error().Err(found.error()).Msg("search error");
        return;
      }
    } else if (turn.error().Is(ErrTooManySearches)) {
      res.Error = turn.error().text();
      res.Query = std::move(*query);
    } else {
      logging::Debug().Msg("dropped a waiting search: its connection closed");
      return;
    }
    std::string body = res.ToJSON();
    if (body.empty()) {
      logging::Error().Err(Error("encoding failed")).Msg("failed to marshal indexer results");
      return;
    }
    std::shared_ptr<void> answer = HoldSearchAnswer(body.size());
    hold.reset();  // the search is done; its answer waits for the reader
    if (Status st = ws->Send(body, [answer = std::move(answer)] {}); !st) {
      stopped_ = true;
      logging::Error().Err(st.error()).Msg("failed to write websocket message");
      ws->Close();
    }
  }

  void onClose(std::optional<Error> err) {
    // Close frames (going away included) and a vanished peer end the socket
    // quietly; anything else is worth a line.
    if (err && !stopped_) {
      if (err->Is(httpd::ErrWebSocketWrite)) {
        logging::Error().Err(*err).Msg("failed to write websocket message");
      } else {
        logSocketReadFailure(*err);
      }
    }
    closeRegistration_ = CancelRegistration();
    std::shared_ptr<void> hold;
    {
      std::lock_guard lock(mu_);
      ws_.reset();  // breaks the cycle through the socket's callbacks
      hold = std::move(hold_);
    }
    // Released last: the generation may close as soon as it goes.
    hold.reset();
  }

  std::mutex mu_;  // guards ws_
  std::shared_ptr<httpd::WebSocket> ws_;
  std::shared_ptr<void> hold_;  // keeps the admitting generation open
  CancelRegistration closeRegistration_;
  indexer::Indexer* idx_;
  ConfigReloader* reloader_;
  std::shared_ptr<const config::Config> cfg_;
  // The user's own rules; the global ones of each message's configuration
  // fill in what they leave out.
  std::optional<config::Rules> ownRules_;
  std::uint64_t user_;
  bool authenticated_;
  // Set on the worker that serves messages; messages and the close run one
  // after another, never at once.
  bool stopped_ = false;
};

}  // namespace

void SetRequestSockets(httpd::Request& r, CancelToken sockets, SocketHold hold) {
  r.SetValue(&kRequestSocketsKey, std::make_shared<SearchSocketTies>(SearchSocketTies{std::move(sockets), std::move(hold)}));
}

Result<indexer::Query> parseSearchQueryParams(const httpd::Request& r) {
  const QueryValues params(r.raw_query);
  indexer::Query q;
  if (std::string_view json = params.First("query"); !json.empty()) {
    auto decoded = indexer::Query::FromJSON(json);
    if (!decoded) return decoded;
    q = std::move(*decoded);
  }
  if (std::string_view v = params.First("q"); !v.empty()) q.Text = std::string(v);
  if (auto day = httpParseDay(params.First("date_from"))) q.DateFrom = *day;
  if (auto day = httpParseDay(params.First("date_to"))) q.DateTo = *day + 86399;
  if (params.First("include_html") == "1") q.IncludeHTML = true;
  if (std::string_view v = params.First("page_key"); !v.empty()) q.PageKey = std::string(v);
  if (std::string_view v = params.First("sort"); !v.empty()) q.Sort = std::string(v);
  if (std::string_view v = params.First("semantic"); !v.empty()) q.SemanticEnabled = v == "1" || v == "true";
  if (auto t = httpParseFloat(params.First("semantic_threshold"))) q.SemanticThreshold = *t;
  if (q.Limit > kMaxSearchLimit) q.Limit = kMaxSearchLimit;
  return q;
}

void serveSearch(WebContext& ctx) {
  httpd::Request& r = *ctx.Request;
  const QueryValues params(r.raw_query);
  const std::string_view origin = r.headers.Get("Origin");
  const bool json_form = params.First("format") == "json" || r.headers.Get("Accept") == "application/json";
  if (!json_form && !ctx.Config->IsSameHost(origin)) {
    logging::Info().Str("Origin", origin).Msg("Invalid origin");
    serve403(ctx);
    return;
  }
  auto query = parseSearchQueryParams(r);
  if (!query) {
    ctx.Response->WriteHeader(400);
    return;
  }
  if (json_form && query->Text.empty()) {
    ctx.Response->WriteHeader(400);
    (void)ctx.Response->Write(R"({"error":"text query required for format=json"})");
    return;
  }
  if (!query->Text.empty()) {
    serveSearchHTTP(ctx, *query);
    return;
  }
  serveSearchWebSocket(ctx);
}

void serveSearchHTTP(WebContext& ctx, indexer::Query& query) {
  if (ctx.Indexer == nullptr) {
    logging::Error().Err(Error("no indexer")).Msg("search error");
    serve500(ctx);
    return;
  }
  std::optional<std::shared_ptr<void>> turn = admitSearchOrAnswer(ctx, query.Text);
  if (!turn) return;
  query.Cancel = ctx.Request->request_context;
  auto res = doSearch(*ctx.Indexer, query, rulesInForce(ctx), ctx.UserID, historyAllowed(ctx));
  if (!res) {
    if (res.error().Is(indexer::querybuilder::ErrInvalidQuery)) {
      writePlainText(*ctx.Response, 400, res.error().text());
      return;
    }
    if (answerEndedSearch(ctx, res.error())) return;
    logging::Error().Err(res.error()).Msg("search error");
    serve500(ctx);
    return;
  }
  httpAnswerResults(ctx, *res, std::move(*turn));
}

void serveSearchWebSocket(WebContext& ctx) {
  auto ws = ctx.Response->TakeOverWebSocket();
  if (!ws) {
    logging::Error().Err(ws.error()).Msg("failed to upgrade websocket request");
    // A request that was no upgrade at all is still ours to answer.
    if (ws.error().text().starts_with("websocket: the client is not using")) {
      ctx.Response->Header().Set("Sec-WebSocket-Version", "13");
      writePlainText(*ctx.Response, 400, "Bad Request");
    }
    return;
  }
  CancelToken sockets = ctx.Request->context;
  std::shared_ptr<void> hold;
  if (auto v = ctx.Request->Value(&kRequestSocketsKey)) {
    const auto* ties = static_cast<const SearchSocketTies*>(v.get());
    sockets = ties->sockets;
    if (ties->hold) hold = ties->hold();
  }
  auto socket = std::make_shared<SearchSocket>(ctx, std::move(*ws), std::move(hold));
  socket->start(sockets);
}

}  // namespace vesko::server::webserver
