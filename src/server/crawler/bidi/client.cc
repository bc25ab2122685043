/*
 * Matches replies to the commands that wait for them on one WebSocket connection. Call registers a
 * slot under a fresh id, writes the frame and sleeps on the shared condition variable; the reading
 * thread enters through OnMessage, fills the slot with that id and wakes the sleepers. Messages
 * without an id go to the event handler. When reading ends, OnClose fails the slots still open and
 * marks the client done, after which new calls are refused.
 */
#include "server/crawler/bidi/client.h"

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "logging/log.h"

namespace vesko::server::crawler::bidi {

namespace {

// The members of a received message that matter; others are ignored.
struct Incoming {
  std::string type;
  std::optional<std::int64_t> id;
  std::string error;
  std::string message;
  // A reply without a "result" member thus still gives its caller valid JSON.
  std::string result = "null";  // raw JSON
  std::string method;
};

std::string StringMember(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Throws the library's own exception type, so Decode reports a wrong member and broken JSON the
  // same way.
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, fmt::format("member {} is not a string", key), nullptr);
  return it->get<std::string>();
}

Result<Incoming> Decode(std::string_view raw) {
  try {
    const nlohmann::json j = nlohmann::json::parse(raw);
    if (!j.is_object()) return Fail("message is not a JSON object");
    Incoming in;
    in.type = StringMember(j, "type");
    in.error = StringMember(j, "error");
    in.message = StringMember(j, "message");
    in.method = StringMember(j, "method");
    // A null id counts as absent, which makes the message an event.
    if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
      if (!it->is_number_integer()) return Fail("member id is not an integer");
      in.id = it->get<std::int64_t>();
    }
    if (auto it = j.find("result"); it != j.end()) in.result = it->dump();
    return in;
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace

Result<std::unique_ptr<Client>> Client::Dial(std::string_view url, EventHandler on_event) {
  VESKO_ASSIGN_OR_RETURN(auto conn, platform::wsclient::Conn::Dial({}, url));
  std::unique_ptr<Client> c(new Client(std::move(on_event)));
  c->conn_ = std::move(conn);
  // Limit and handler are in place before Start, because messages may arrive from that moment on.
  c->conn_->SetReadLimit(kMaxMessageBytes);
  Client* self = c.get();
  c->conn_->Start([self](std::string m) { self->OnMessage(std::move(m)); },
                  [self](const Error& why) { self->OnClose(why); });
  return c;
}

Client::~Client() { (void)Close(); }

Status Client::Close() {
  if (!conn_) return Ok();
  return conn_->Close();
}

Result<std::string> Client::Call(const CancelToken& cancel, std::string_view method, std::string_view params) {
  auto slot = std::make_shared<Slot>();
  std::int64_t id = 0;
  {
    std::lock_guard lock(mu_);
    id = ++next_id_;
    if (done_) return Fail("bidi: connection closed while waiting for response");
    // Registered before the frame is written, so that even an immediate reply finds its slot.
    pending_[id] = slot;
  }
  // The slot goes however the call ends; a late reply finds none.
  struct Unregister {
    Client* c;
    std::int64_t id;
    ~Unregister() {
      // Locals are destroyed in reverse order, so the lock that Call holds while waiting is
      // released before mu_ is taken here.
      std::lock_guard lock(c->mu_);
      c->pending_.erase(id);
    }
  } unregister{this, id};

  std::string frame;
  try {
    nlohmann::ordered_json p = nlohmann::ordered_json::parse(params);
    nlohmann::ordered_json cmd;
    cmd["id"] = id;
    cmd["method"] = method;
    cmd["params"] = std::move(p);
    frame = cmd.dump();
  } catch (const nlohmann::json::exception& e) {
    return FailWrap("bidi: marshal command", Error(e.what()));
  }
  logging::Trace().Str("method", method).Int("id", id).Msg("bidi: sending command");
  if (Status w = conn_->Write(frame); !w) {
    std::lock_guard lock(mu_);
    if (done_) return Fail("bidi: connection closed while waiting for response");
    return FailWrap("bidi: write", std::move(w).error());
  }

  CancelRegistration wake = cancel.OnCancel([this] {
    // Taking mu_ keeps the wake-up from falling between the check of the token and the start of
    // the wait, where it would be lost.
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  const auto deadline = cancel.Deadline();
  std::unique_lock lock(mu_);
  for (;;) {
    // The result is looked at first, so a reply that has arrived wins over a closed connection or
    // a cancelled token.
    if (slot->result) return std::move(*slot->result);
    if (done_) return Fail("bidi: connection closed while waiting for response");
    if (cancel.Done()) return Fail(*cancel.Err());
    if (deadline) {
      cv_.wait_until(lock, *deadline);
    } else {
      cv_.wait(lock);
    }
  }
}

void Client::OnMessage(std::string raw) {
  auto in = Decode(raw);
  if (!in) {
    logging::Warn().Err(in.error()).Str("data", raw).Msg("bidi: failed to parse message");
    return;
  }
  if (in->id) {
    std::lock_guard lock(mu_);
    auto it = pending_.find(*in->id);
    if (it == pending_.end()) {
      logging::Trace().Int("id", *in->id).Msg("bidi: received response for unknown ID");
      return;
    }
    // The first reply for an id counts; a repeated one changes nothing.
    if (!it->second->result) {
      if (in->type == "error" || !in->error.empty()) {
        it->second->result = Fail(fmt::format("bidi: {}: {}", in->error, in->message));
      } else {
        it->second->result = std::move(in->result);
      }
    }
    cv_.notify_all();
    return;
  }
  logging::Trace().Str("type", in->type).Str("method", in->method).Msg("bidi: received event");
  // Called without mu_ held. The handler must not wait in Call, since the reply would have to come
  // through this same thread.
  if (on_event_) on_event_(in->method, raw);
}

void Client::OnClose(const Error& why) {
  std::lock_guard lock(mu_);
  for (auto& [id, slot] : pending_) {
    // Replies that came before the end are kept.
    if (!slot->result) slot->result = FailWrap("bidi: read error", why);
  }
  done_ = true;
  cv_.notify_all();
}

}  // namespace vesko::server::crawler::bidi
