// The WebDriver BiDi back end: pages rendered in a browser that the user
// runs, one tab per page, the HTTP status taken from network events.
#include <cmath>
#include <map>
#include <mutex>

#include <boost/url/parse.hpp>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "logging/log.h"
#include "server/crawler/bidi/client.h"
#include "server/crawler/crawler.h"
#include "server/crawler/http_client.h"
#include "server/crawler/internal.h"

namespace vesko::server::crawler {

namespace {

using BidiJSON = nlohmann::ordered_json;

constexpr std::string_view kBidiHTMLScript = "document.documentElement.outerHTML";
// Bounds the wait for "session.new" separately from the page timeout.
constexpr std::chrono::seconds kBidiSessionNewWait{10};

// The latest navigation response seen in one tab. Status 0 stands for "unknown" and does not make
// a fetch fail.
struct bidiNavStatus {
  std::string navigation;  // empty until a response of a navigation was seen
  int status = 0;
};

// The proxy capability of "session.new".
BidiJSON bidiProxyCapability(const ProxyURL& proxy) {
  // A "socks5" proxy at localhost:1080 gives socksProxy "localhost:1080" with version 5. Any other
  // scheme is set as the proxy for both http and https pages.
  BidiJSON cap;
  cap["proxyType"] = "manual";
  if (proxy.scheme == "socks5") {
    cap["socksProxy"] = proxy.hostPort;
    cap["socksVersion"] = 5;
  } else {
    cap["httpProxy"] = proxy.hostPort;
    cap["sslProxy"] = proxy.hostPort;
  }
  return cap;
}

// A JSON member as text: absent and null give "".
Result<std::string> BidiText(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return std::string();
  // A wrong type is an error and not "", so callers can tell a malformed answer from a missing
  // member.
  if (!it->is_string()) return Fail(fmt::format("member {} is not a string", Quote(key)));
  return it->get<std::string>();
}

Result<nlohmann::json> BidiParseObject(std::string_view raw) {
  // Parsing without exceptions: bad input comes back as a discarded value and becomes an ordinary
  // error.
  auto j = nlohmann::json::parse(raw, nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON");
  if (!j.is_object()) return Fail("result is not a JSON object");
  return j;
}

// Set up in the order connect, then newSession, then fetchPage. Two threads meet in navStatus_:
// the connection's reading thread records statuses through handleEvent, and the fetching thread
// adds, reads and removes the entry of its tab.
class bidiFetcher final : public fetcher {
 public:
  explicit bidiFetcher(Duration timeout) : timeout_(timeout) {}
  void setCaptureDelay(Duration d) { captureDelay_ = d; }

  Status connect(const std::string& socketURL) {
    // Events may come in before conn_ is assigned. That does no harm, as handleEvent touches
    // nothing but navStatus_ under its mutex.
    auto c = bidi::Client::Dial(socketURL, [this](std::string_view method, std::string_view raw) {
      handleEvent(method, raw);
    });
    // The text is fixed; the cause reported by Dial is not passed on.
    if (!c) return Fail("failed to connect to the configured browser socket");
    conn_ = std::move(*c);
    return Ok();
  }

  // "session.new"; `proxy` decides whether a refusal is fatal.
  Status newSession(const std::optional<ProxyURL>& proxy) {
    BidiJSON params;
    params["capabilities"] = BidiJSON::object();
    if (proxy) params["capabilities"]["alwaysMatch"]["proxy"] = bidiProxyCapability(*proxy);
    // Starts from an empty token, so the 10 seconds are the limit here and no caller's
    // cancellation applies.
    CancelSource limit = CancelSource::WithTimeout(CancelToken(), kBidiSessionNewWait);
    auto r = conn_->Call(limit.token(), "session.new", params.dump());
    if (r) {
      // Remembered so that close() ends a session this object created and leaves one that was
      // already there alone.
      ownsSession_ = true;
      return Ok();
    }
    // The proxy is part of the session request. Going on after a refusal would load pages without
    // it, so the refusal is fatal here, while without a proxy it is tolerated.
    if (proxy) return FailWrap("cannot create a BiDi session with the configured proxy", std::move(r).error());
    logging::Debug().Err(r.error()).Msg("bidi: session.new failed, continuing without owning session");
    return Ok();
  }

  // The reading thread hands events to this object: it ends first.
  ~bidiFetcher() override {
    if (conn_) (void)conn_->Close();
  }

  Status close() override {
    if (!conn_) return Ok();
    // Sent before the connection closes, since the command travels over it. A failure is ignored.
    if (ownsSession_) (void)conn_->Call(CancelToken(), "session.end", "{}");
    Status s = conn_->Close();
    return s;
  }

  Result<FetchedPage> fetchPage(const CancelToken& cancel, std::string_view url) override;

 private:
  void handleEvent(std::string_view method, std::string_view raw);
  // Has to run before the subscription: handleEvent drops events of tabs that have no entry.
  void trackContext(const std::string& id) {
    std::lock_guard lock(navMu_);
    navStatus_[id] = bidiNavStatus{};
  }
  void untrackContext(const std::string& id) {
    std::lock_guard lock(navMu_);
    navStatus_.erase(id);
  }
  // Gives 0 when nothing fitting is known. If a tab has recorded navigation "n1" with status 404,
  // asking for "n1" or for an empty id gives 404, and asking for "n2" gives 0.
  int navigationStatus(const std::string& contextID, const std::string& navigationID) {
    std::lock_guard lock(navMu_);
    auto it = navStatus_.find(contextID);
    if (it == navStatus_.end() || it->second.navigation.empty()) return 0;
    if (navigationID.empty() || navigationID == it->second.navigation) return it->second.status;
    return 0;
  }
  Result<std::string> subscribeResponses(const CancelToken& cancel, const std::string& contextID);
  Result<nlohmann::json> evaluate(const CancelToken& cancel, const std::string& contextID, std::string_view script,
                                  std::string_view parseWhat);
  Result<std::string> evaluateString(const CancelToken& cancel, const std::string& contextID, std::string_view script);
  Result<std::vector<std::string>> evaluateStringArray(const CancelToken& cancel, const std::string& contextID,
                                                       std::string_view script);

  std::unique_ptr<bidi::Client> conn_;
  // Limits a whole fetch from opening the tab to reading the links, the capture delay included.
  const Duration timeout_;
  Duration captureDelay_{0};
  bool ownsSession_ = false;
  std::mutex navMu_;  // guards navStatus_
  std::map<std::string, bidiNavStatus, std::less<>> navStatus_;
};

// Runs on the reading thread for every event and keeps the status of responses that belong to a
// navigation. A malformed event is logged and dropped, so the fetch goes on without a status.
void bidiFetcher::handleEvent(std::string_view method, std::string_view raw) {
  if (method != "network.responseCompleted") return;
  std::string contextID, navigationID;
  int status = 0;
  try {
    const nlohmann::json msg = nlohmann::json::parse(raw);
    const nlohmann::json& params = msg.at("params");
    auto ctx = BidiText(params, "context");
    auto nav = BidiText(params, "navigation");
    // Thrown to reach the catch below, which handles wrong member types and broken JSON alike.
    if (!ctx || !nav) throw std::invalid_argument(!ctx ? ctx.error().text() : nav.error().text());
    contextID = std::move(*ctx);
    navigationID = std::move(*nav);
    if (auto resp = params.find("response"); resp != params.end() && !resp->is_null()) {
      if (auto st = resp->find("status"); st != resp->end() && !st->is_null()) status = st->get<int>();
    }
  } catch (const std::exception& e) {
    logging::Debug().Err(Error(e.what())).Msg("bidi: failed to parse network.responseCompleted event");
    return;
  }
  // Requests that are not navigations, such as images and scripts, carry a null navigation id.
  // Without this test their statuses would replace that of the page.
  if (contextID.empty() || navigationID.empty()) return;
  std::lock_guard lock(navMu_);
  auto it = navStatus_.find(contextID);
  // A later response overwrites the earlier one, so a redirect answered 301 and then 200 ends as
  // 200. No entry is created here, so a late event cannot bring back a tab that was already
  // untracked.
  if (it != navStatus_.end()) it->second = bidiNavStatus{std::move(navigationID), status};
}

Result<std::string> bidiFetcher::subscribeResponses(const CancelToken& cancel, const std::string& contextID) {
  BidiJSON params;
  params["events"] = BidiJSON::array({"network.responseCompleted"});
  // Limits the events to this one tab.
  params["contexts"] = BidiJSON::array({contextID});
  VESKO_ASSIGN_OR_RETURN(std::string raw, conn_->Call(cancel, "session.subscribe", params.dump()));
  auto j = BidiParseObject(raw);
  // The browser accepted the command, so an unreadable answer is no error. The empty id means that
  // there is nothing to unsubscribe with later.
  if (!j) return std::string();
  auto sub = BidiText(*j, "subscription");
  return sub ? std::move(*sub) : std::string();
}

// Runs `script` in the tab and unwraps the outer reply: from
// {"type":"success","result":{"type":"string","value":"a"}} it returns the inner object with type
// "string". `parseWhat` names the expected thing in error texts.
Result<nlohmann::json> bidiFetcher::evaluate(const CancelToken& cancel, const std::string& contextID,
                                             std::string_view script, std::string_view parseWhat) {
  BidiJSON params;
  params["expression"] = script;
  params["target"]["context"] = contextID;
  // A promise is not waited for, so scripts have to give their value at once.
  params["awaitPromise"] = false;
  // The browser keeps no handle to the result, so nothing has to be released afterwards.
  params["resultOwnership"] = "none";
  VESKO_ASSIGN_OR_RETURN(std::string raw, conn_->Call(cancel, "script.evaluate", params.dump()));
  auto j = BidiParseObject(raw);
  if (!j) return FailWrap(fmt::format("bidi: failed to parse {}", parseWhat), std::move(j).error());
  auto type = BidiText(*j, "type");
  if (!type) return FailWrap(fmt::format("bidi: failed to parse {}", parseWhat), std::move(type).error());
  // An exception in the page is a successful command on the protocol level, so it has to be
  // recognised by the type of the reply.
  if (*type == "exception") return Fail(fmt::format("bidi: script exception: {}", raw));
  auto inner = j->find("result");
  // The empty object has no type, so the callers' type checks turn a missing result into an error.
  if (inner == j->end() || inner->is_null()) return nlohmann::json::object();
  if (!inner->is_object()) {
    return FailWrap(fmt::format("bidi: failed to parse {}", parseWhat), Error("member \"result\" is not an object"));
  }
  return *inner;
}

Result<std::string> bidiFetcher::evaluateString(const CancelToken& cancel, const std::string& contextID,
                                                std::string_view script) {
  VESKO_ASSIGN_OR_RETURN(nlohmann::json v, evaluate(cancel, contextID, script, "script.evaluate result"));
  auto type = BidiText(v, "type");
  if (!type) return FailWrap("bidi: failed to parse script.evaluate result", std::move(type).error());
  if (*type != "string") return Fail(fmt::format("bidi: expected string result, got {}", Quote(*type)));
  // A string result without a value counts as an empty string.
  auto value = BidiText(v, "value");
  if (!value) return FailWrap("bidi: failed to parse script.evaluate result", std::move(value).error());
  return std::move(*value);
}

Result<std::vector<std::string>> bidiFetcher::evaluateStringArray(const CancelToken& cancel,
                                                                  const std::string& contextID,
                                                                  std::string_view script) {
  VESKO_ASSIGN_OR_RETURN(nlohmann::json v, evaluate(cancel, contextID, script, "array result"));
  auto type = BidiText(v, "type");
  if (!type) return FailWrap("bidi: failed to parse array result", std::move(type).error());
  if (*type != "array") return Fail(fmt::format("bidi: expected array result, got {}", Quote(*type)));
  std::vector<std::string> out;
  auto items = v.find("value");
  // An array result without a value counts as an empty list.
  if (items == v.end() || items->is_null()) return out;
  if (!items->is_array()) return FailWrap("bidi: failed to parse array result", Error("member \"value\" is not an array"));
  for (const nlohmann::json& item : *items) {
    if (!item.is_object()) continue;
    auto t = item.find("type");
    auto val = item.find("value");
    // Elements of other types are skipped without an error: "/one", null and 3 give a list with
    // just "/one".
    if (t == item.end() || !t->is_string() || *t != "string" || val == item.end() || !val->is_string()) continue;
    out.push_back(val->get<std::string>());
  }
  return out;
}

// Opens a tab, watches its responses, navigates, checks the status and then reads HTML and links.
// Failing to open the tab, navigate or read the HTML ends the fetch; failing to subscribe, to read
// the navigation result or to collect links is logged and the fetch goes on.
Result<FetchedPage> bidiFetcher::fetchPage(const CancelToken& cancel, std::string_view url) {
  // A browser would render file:// and other local addresses: only web
  // pages are fetched.
  VESKO_RETURN_IF_ERROR(CheckBrowserURL("bidi", url));
  // One deadline covers all the steps below, and the caller's own cancellation ends them as well.
  CancelSource fetchCtx = CancelSource::WithTimeout(cancel, timeout_);
  const CancelToken ctx = fetchCtx.token();

  BidiJSON createParams;
  createParams["type"] = "tab";
  auto created = conn_->Call(ctx, "browsingContext.create", createParams.dump());
  if (!created) return FailWrap("bidi: failed to create tab", std::move(created).error());
  std::string contextID;
  {
    auto j = BidiParseObject(*created);
    Result<std::string> id = j ? BidiText(*j, "context") : Result<std::string>(std::unexpected(j.error()));
    if (!id) return FailWrap("bidi: failed to parse browsingContext.create result", std::move(id).error());
    contextID = std::move(*id);
  }

  // Declared ahead of the clean-up object, which refers to it: it is filled in later, and being
  // destroyed later it is still valid when the clean-up reads it.
  std::string subscription;
  // The clean-up runs however the fetch ends, without a time limit.
  struct Cleanup {
    bidiFetcher* f;
    const std::string& contextID;
    const std::string& subscription;
    ~Cleanup() {
      if (!subscription.empty()) {
        BidiJSON p;
        p["subscriptions"] = BidiJSON::array({subscription});
        // A fresh token is used because the fetch's own may have expired or been cancelled, and
        // the tab would then stay open. Failures are logged and do not change the outcome of the
        // fetch.
        if (auto r = f->conn_->Call(CancelToken(), "session.unsubscribe", p.dump()); !r) {
          logging::Debug().Err(r.error()).Msg("bidi: failed to unsubscribe from network events");
        }
      }
      f->untrackContext(contextID);
      BidiJSON p;
      p["context"] = contextID;
      if (auto r = f->conn_->Call(CancelToken(), "browsingContext.close", p.dump()); !r) {
        logging::Debug().Err(r.error()).Str("context", contextID).Msg("bidi: failed to close tab");
      }
    }
  } cleanup{this, contextID, subscription};

  // Comes before the subscription so that the first event already finds an entry.
  trackContext(contextID);
  if (auto sub = subscribeResponses(ctx, contextID); !sub) {
    logging::Warn()
        .Err(sub.error())
        .Str("context", contextID)
        .Msg("bidi: cannot subscribe to network events, HTTP status detection is disabled");
  } else {
    subscription = std::move(*sub);
  }

  logging::Debug().Str("url", url).Str("context", contextID).Msg("bidi: navigating");
  BidiJSON navParams;
  navParams["context"] = contextID;
  navParams["url"] = url;
  // Makes the browser answer once the page has finished loading, so the HTML is read after that.
  navParams["wait"] = "complete";
  auto nav = conn_->Call(ctx, "browsingContext.navigate", navParams.dump());
  if (!nav) return FailWrap(fmt::format("bidi: navigation to {} failed", url), std::move(nav).error());
  std::string finalURL, navigationID;
  {
    auto j = BidiParseObject(*nav);
    Result<std::string> u = j ? BidiText(*j, "url") : Result<std::string>(std::unexpected(j.error()));
    Result<std::string> n = j ? BidiText(*j, "navigation") : Result<std::string>(std::unexpected(j.error()));
    if (!u || !n) {
      // Both values stay empty then: the status lookup falls back to the tab's latest navigation,
      // and the final address to the requested one.
      logging::Debug().Err(!u ? u.error() : n.error()).Msg("bidi: failed to parse navigation result");
    } else {
      finalURL = std::move(*u);
      navigationID = std::move(*n);
    }
  }

  // One thread handles incoming messages in order, so a response event that arrived ahead of the
  // navigation reply is already recorded here.
  const int status = navigationStatus(contextID, navigationID);
  // A status of 399 or less passes, and so does 0, the value for "unknown".
  if (status >= 400) return Fail(fmt::format("bidi: unexpected status {} for {}", status, url));

  if (captureDelay_.count() > 0) {
    logging::Debug().Str("delay", FormatDuration(captureDelay_)).Str("url", url).Msg("bidi: waiting before capture");
    // The wait ends early when the deadline passes or the caller cancels, so a delay longer than
    // what is left of the timeout fails the fetch.
    if (ctx.WaitFor(captureDelay_)) return FailWrap("bidi: capture delay interrupted", *ctx.Err());
  }

  FetchedPage page;
  auto html = evaluateString(ctx, contextID, kBidiHTMLScript);
  if (!html) return FailWrap(fmt::format("bidi: failed to get page HTML from {}", url), std::move(html).error());
  page.html = std::move(*html);
  if (auto links = evaluateStringArray(ctx, contextID, kBrowserLinkScript); !links) {
    logging::Debug().Err(links.error()).Str("url", url).Msg("bidi: failed to extract links");
  } else {
    page.links = std::move(*links);
  }
  page.finalURL = finalURL.empty() ? std::string(url) : std::move(finalURL);
  return page;
}

// The socket URL from the options.
Result<std::string> buildBidiWSURL(const config::Value::Map& options) {
  // A "socket" option wins: host and port are not read when it is present.
  if (auto it = options.find("socket"); it != options.end()) {
    if (!it->second.is_string()) return Fail("option \"socket\" must be a string");
    const std::string& text = it->second.as_string();
    // This parser also takes relative references, so "/session" gets through it and is refused by
    // the scheme check below.
    auto u = boost::urls::parse_uri_reference(text);
    if (!u) return Fail("invalid browser socket URL");
    const std::string scheme = config::Lower(u->scheme());
    if (scheme != "ws" && scheme != "wss") return Fail("socket URL must use ws:// or wss:// scheme");
    return text;
  }
  std::string host = "127.0.0.1";
  if (auto it = options.find("host"); it != options.end()) {
    if (!it->second.is_string()) return Fail("option \"host\" must be a string");
    host = it->second.as_string();
  }
  std::string port = "9222";
  if (auto it = options.find("port"); it != options.end()) {
    const config::Value& v = it->second;
    if (v.is_int()) {
      port = std::to_string(v.as_int());
    } else if (v.is_double() && std::isfinite(v.as_double()) && std::fabs(v.as_double()) < 9.2e18) {
      port = std::to_string(static_cast<std::int64_t>(v.as_double()));
    } else if (v.is_string()) {
      port = v.as_string();
    } else {
      return Fail("option \"port\" must be a string or int");
    }
  }
  return "ws://" + host + ":" + port + "/session";
}

}  // namespace

Status CheckBrowserURL(std::string_view backend, std::string_view url) {
  auto u = boost::urls::parse_uri(url);
  const std::string scheme = u ? config::Lower(u->scheme()) : std::string();
  if (scheme != "http" && scheme != "https") {
    return Fail(fmt::format("{}: refusing to open {}: only http and https URLs are fetched", backend, Quote(url)));
  }
  return Ok();
}

// Option names, proxy and socket address are checked before connecting, so mistakes there are
// reported without touching the browser. From the connection on, the failure paths close it before
// they return.
Result<std::unique_ptr<fetcher>> newBidiFetcher(const config::CrawlerConfig& cfg) {
  for (const auto& [key, value] : cfg.backend_options) {
    if (key != "socket" && key != "host" && key != "port" && key != "capture_delay") {
      return Fail(fmt::format("bidi backend: unknown option {}", Quote(key)));
    }
  }
  VESKO_ASSIGN_OR_RETURN(std::optional<ProxyURL> proxy, parseProxyURL(cfg.proxy));
  auto socketURL = buildBidiWSURL(cfg.backend_options);
  if (!socketURL) return FailWrap("bidi backend", std::move(socketURL).error());

  logging::Debug().Str("url", *socketURL).Msg("crawler: connecting to BiDi browser");
  // A timeout of zero or less means 5 seconds.
  const Duration timeout = cfg.timeout > 0 ? Duration(std::chrono::seconds(cfg.timeout)) : Duration(std::chrono::seconds(5));
  auto f = std::make_unique<bidiFetcher>(timeout);
  if (auto c = f->connect(*socketURL); !c) return FailWrap("bidi backend", std::move(c).error());
  if (auto it = cfg.backend_options.find("capture_delay"); it != cfg.backend_options.end()) {
    // The delay is read after connecting, so a bad value has to close the connection again.
    auto d = parseCaptureDelay(it->second);
    if (!d) {
      (void)f->close();
      return FailWrap("bidi backend", std::move(d).error());
    }
    f->setCaptureDelay(*d);
    if (d->count() > 0) logging::Debug().Str("capture_delay", FormatDuration(*d)).Msg("bidi: capture delay configured");
  }
  // Comes last, when the fetcher is otherwise ready. After a failure ownsSession_ is still false,
  // so close() sends no "session.end".
  if (auto s = f->newSession(proxy); !s) {
    (void)f->close();
    return Fail(std::move(s).error());
  }
  return std::unique_ptr<fetcher>(std::move(f));
}

}  // namespace vesko::server::crawler
