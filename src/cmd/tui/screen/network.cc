/*
 * Carries search traffic between the update loop and a WebSocket using three kinds of thread. A
 * dial command opens the connection and hands it to the loop as a message; query frames then go
 * through the connection's own queue to its writer thread. Replies are decoded on the client's I/O
 * thread and put into the event channel, from which a listen command takes them. One cancel token
 * ends the waits on the channel and stops the writer, which is also the thread that closes the
 * socket.
 */
#include "cmd/tui/screen/network.h"

#include <chrono>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::cmd::tui::screen {

namespace {

// The largest result frame read; a bigger one ends the connection.
constexpr std::uint64_t kNetworkReadLimit = 64ull << 20;
// The opening handshake's time limit.
constexpr std::chrono::seconds kNetworkHandshakeTimeout{45};

}  // namespace

bool EventChannel::Put(Msg m, const CancelToken& done) {
  // Registered before mu_ is taken, because the callback locks mu_ itself. Without that lock a
  // cancel could fall between the predicate check and the sleep, and the wakeup would be lost.
  CancelRegistration wake = done.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done.Done() || events_.size() < capacity_; });
  if (done.Done()) return false;
  events_.push_back(std::move(m));
  // Producers and consumers wait on the same condition variable, so waking just one could pick a
  // thread that cannot proceed.
  cv_.notify_all();
  return true;
}

std::optional<Msg> EventChannel::Take(const CancelToken& done) {
  CancelRegistration wake = done.OnCancel([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return done.Done() || !events_.empty(); });
  // Cancellation wins over queued events: whatever is still in the queue is left there.
  if (done.Done()) return std::nullopt;
  Msg m = std::move(events_.front());
  events_.pop_front();
  cv_.notify_all();
  return m;
}

std::size_t EventChannel::Size() const {
  std::lock_guard lock(mu_);
  return events_.size();
}

Result<std::shared_ptr<SearchConn>> DialSearchConn(std::string_view base_url, std::string_view token,
                                                   std::string_view ws_url, const CancelToken& done,
                                                   std::shared_ptr<EventChannel> ch) {
  platform::wsclient::DialOptions opts;
  opts.timeout = kNetworkHandshakeTimeout;
  opts.headers.emplace_back("Origin", std::string(base_url));
  if (!token.empty()) opts.headers.emplace_back("X-Access-Token", std::string(token));
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<platform::wsclient::Conn> ws,
                         platform::wsclient::Conn::Dial(done, ws_url, opts));
  std::shared_ptr<SearchConn> conn(new SearchConn());
  conn->conn_ = std::move(ws);
  conn->done_ = done;
  conn->ch_ = std::move(ch);
  // Set before reading starts, so the limit already covers the first message.
  conn->conn_->SetReadLimit(kNetworkReadLimit);
  SearchConn* self = conn.get();
  // Reading runs on the client's I/O thread, which the writer thread joins
  // when it closes the connection, so `self` outlives every callback.
  conn->conn_->Start(
      [self](std::string message) {
        if (self->done_.Done()) return;
        auto decoded = decodeResults(message);
        if (!decoded) return;  // not a result record: dropped
        auto results = std::make_shared<client::SearchResults>(std::move(*decoded));
        // Blocks the I/O thread while the channel is full, which holds back further reads until
        // the loop takes an event.
        self->ch_->Put(Msg(ResultsMsg{std::move(results), /*FromChannel=*/true}), self->done_);
      },
      [self](const Error& why) {
        self->ch_->Put(Msg(WsDisconnectedMsg{why, /*FromChannel=*/true}), self->done_);
        self->Stop();
      });
  conn->writer_ = std::thread([self] { self->WriterLoop(); });
  conn->on_done_ = done.OnCancel([self] { self->Stop(); });
  return conn;
}

SearchConn::~SearchConn() {
  // Drops the cancel callback first, since it holds a raw pointer to this object; the join then
  // waits for the writer to close the connection.
  on_done_ = CancelRegistration();
  Stop();
  if (writer_.joinable()) writer_.join();
}

void SearchConn::Send(std::string frame) {
  {
    std::lock_guard lock(mu_);
    if (stop_) return;
    frames_.push_back(std::move(frame));
  }
  cv_.notify_all();
}

void SearchConn::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

void SearchConn::WriterLoop() {
  while (true) {
    std::string frame;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return stop_ || !frames_.empty(); });
      // Tested before the queue, so frames still waiting when the connection stops are discarded.
      if (stop_) break;
      frame = std::move(frames_.front());
      frames_.pop_front();
    }
    // Written without mu_ held, so Send never waits for the network. A failed write is only logged
    // and the loop goes on to the next frame.
    if (auto st = conn_->Write(frame); !st) {
      logging::Warn().Err(st.error()).Msg("failed to write websocket message");
    }
  }
  if (auto st = conn_->Close(); !st) {
    logging::Warn().Err(st.error()).Msg("failed to close websocket connection");
  }
}

Cmd ConnectWebSocket(std::string base_url, std::string token, std::string ws_url, CancelToken done,
                     std::shared_ptr<EventChannel> ch) {
  return Cmd::Run([base_url = std::move(base_url), token = std::move(token), ws_url = std::move(ws_url),
                   done = std::move(done), ch = std::move(ch)]() -> Msg {
    auto conn = DialSearchConn(base_url, token, ws_url, done, ch);
    if (!conn) return WsDisconnectedMsg{conn.error(), /*FromChannel=*/false};
    // Cancelled while dialling: returning drops the last reference, and the destructor stops and
    // joins the writer.
    if (done.Done()) return Msg();
    return WsConnectedMsg{std::move(*conn)};
  });
}

// Each run delivers one event, so the next one needs another such command.
Cmd ListenToWebSocket(std::shared_ptr<EventChannel> ch, CancelToken done) {
  return Cmd::Run([ch = std::move(ch), done = std::move(done)]() -> Msg {
    std::optional<Msg> ev = ch->Take(done);
    return ev ? std::move(*ev) : Msg();
  });
}

Cmd Search(bool ready, std::shared_ptr<SearchConn> conn, std::string frame) {
  if (!ready || !conn) return Cmd();
  // Queued from the loop itself, so frames keep the order of the keystrokes
  // that made them; the connection's writer sends them.
  return Cmd::Tick(std::chrono::milliseconds(0), [conn = std::move(conn), frame = std::move(frame)]() mutable {
    conn->Send(std::move(frame));
    return Msg();
  });
}

Result<client::SearchResults> decodeResults(std::string_view bytes) {
  nlohmann::json j = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  // Valid JSON of another kind, such as [1], is refused as well as text that does not parse.
  if (j.is_discarded() || !j.is_object()) return Fail("decode search results: not a JSON object");
  client::SearchResults out;
  if (auto st = client::FromJSON(j, out); !st) return std::unexpected(st.error());
  return out;
}

std::string QueryFrame(std::string_view text, const Model& m) {
  // Keeps the keys in insertion order; the plain json type would sort them and put "highlight"
  // before "text".
  nlohmann::ordered_json j;
  j["text"] = text;
  j["highlight"] = "tui";
  // Asks for one more than the model's limit: 10 is sent as 11, 20 as 21.
  j["limit"] = m.Limit + 1;
  if (!m.SortMode.empty()) j["sort"] = m.SortMode;
  if (m.SemanticOn) j["semantic_enabled"] = true;
  if (m.SemanticThreshold != 0) j["semantic_threshold"] = m.SemanticThreshold;
  if (m.SemanticWeight != 0) j["semantic_weight"] = m.SemanticWeight;
  // Invalid UTF-8 in the text is replaced by U+FFFD; the default handler would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vesko::cmd::tui::screen
