// A Chrome DevTools Protocol client: starts a headless Chromium-family
// browser of its own and drives one page of it.
//
//   chromedp::Allocator alloc({.execPath = "chromium", .flags = {...}});
//   auto browser = alloc.Start(cancel);          // a browser process
//   auto page = (*browser)->NewPage(cancel);     // a tab, attached
//   page->Navigate(cancel, "https://example.org/");
//   ...
//   browser->reset();                            // kills and reaps it
//
// Each browser runs in a process group of its own with a fresh temporary
// profile and a DevTools port that the browser picks; ending the Browser
// kills the whole group, reaps it and removes the profile.
#ifndef VESKO_SERVER_CRAWLER_CHROMEDP_CHROMEDP_H_
#define VESKO_SERVER_CRAWLER_CHROMEDP_CHROMEDP_H_

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/wsclient/wsclient.h"

namespace vesko::server::crawler::chromedp {

// One start flag: "--name" when the value is empty, else "--name=value".
struct Flag {
  std::string name;
  std::string value;
};

// The flags every browser starts with, in order.
std::vector<Flag> DefaultFlags();

struct AllocatorOptions {
  // The browser program; a bare name is looked up on the search path.
  std::string execPath = "chromium";
  std::vector<Flag> flags = DefaultFlags();
};

// One connection to a browser's DevTools endpoint.
class Conn {
 public:
  static Result<std::unique_ptr<Conn>> Dial(const CancelToken& cancel, std::string_view url);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Sends `method` with `params` (a JSON object's text) to the browser
  // (empty `session`) or to an attached target, and returns the raw JSON of
  // the reply's "result". Errors: "chromedp: <method>: <message> (<code>)"
  // from the browser, "chromedp: connection closed: <why>", the token's.
  Result<std::string> Call(const CancelToken& cancel, std::string_view session, std::string_view method,
                           std::string_view params);
  // How many events `method` of `session` have arrived so far.
  std::uint64_t EventCount(std::string_view session, std::string_view method);
  // Waits until more than `seen` such events have arrived.
  Status WaitEvent(const CancelToken& cancel, std::string_view session, std::string_view method, std::uint64_t seen);

 private:
  struct Slot {
    bool done = false;
    Result<std::string> result = std::string();
  };
  Conn() = default;
  void OnMessage(std::string message);
  void OnClose(const Error& why);
  // Waits for `ready` under `lock`, watching the token.
  template <class Pred>
  Status WaitLocked(std::unique_lock<std::mutex>& lock, const CancelToken& cancel, Pred ready);

  std::unique_ptr<platform::wsclient::Conn> ws_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::int64_t nextID_ = 0;
  std::map<std::int64_t, std::shared_ptr<Slot>> pending_;
  std::map<std::string, std::uint64_t, std::less<>> events_;  // session + "\n" + method -> count
  std::optional<Error> closed_;
};

class Page;

// A running browser.
class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Attaches to a blank tab: the one the browser opened at start, else a
  // new one.
  Result<std::unique_ptr<Page>> NewPage(const CancelToken& cancel);
  const std::string& profileDir() const { return profile_; }

 private:
  friend class Allocator;
  Browser() = default;
  void Stop();

  std::string profile_;
  CancelSource run_;          // cancelling it kills the process group
  std::thread runner_;        // runs the browser until it exits or is killed
  struct Exit {
    std::mutex mu;
    bool exited = false;
    Status status;
  };
  std::shared_ptr<Exit> exit_ = std::make_shared<Exit>();
  std::unique_ptr<Conn> conn_;
};

// Starts browsers with fixed settings.
class Allocator {
 public:
  explicit Allocator(AllocatorOptions options) : options_(std::move(options)) {}
  // Starts a browser and connects to it; everything is undone on failure.
  // Errors: "chromedp: start browser: <why>", the token's.
  Result<std::unique_ptr<Browser>> Start(const CancelToken& cancel) const;
  // The program's arguments (flags, profile, port, first page).
  std::vector<std::string> Args(const std::string& profileDir) const;
  const AllocatorOptions& options() const { return options_; }

 private:
  AllocatorOptions options_;
};

// One attached tab.
class Page {
 public:
  // "Network.setExtraHTTPHeaders".
  Status SetExtraHTTPHeaders(const CancelToken& cancel, const std::map<std::string, std::string>& headers);
  // "Network.setCookie"; `expires` in seconds since the epoch.
  Status SetCookie(const CancelToken& cancel, std::string_view name, std::string_view value, std::string_view domain,
                   std::string_view path, double expires);
  // Navigates and waits for the page's load event. Error: "chromedp: page
  // load error <net error>" when the browser could not load the page.
  Status Navigate(const CancelToken& cancel, std::string_view url);
  // Waits until an element matches `selector` and the document has been
  // parsed.
  Status WaitReady(const CancelToken& cancel, std::string_view selector);
  // Evaluates `script` and returns its value as JSON text. With
  // `console`, the evaluation runs in the object group "console" with the
  // console's command-line helpers available. Error: "chromedp: script
  // exception: <text>".
  Result<std::string> Evaluate(const CancelToken& cancel, std::string_view script, bool console = false);
  Result<std::string> EvaluateString(const CancelToken& cancel, std::string_view script, bool console = false);
  Result<std::vector<std::string>> EvaluateStrings(const CancelToken& cancel, std::string_view script);
  // The text property `property` of the first element that matches
  // `selector`, once there is one.
  Result<std::string> ElementProperty(const CancelToken& cancel, std::string_view selector, std::string_view property);

 private:
  friend class Browser;
  Page(Conn* conn, std::string session) : conn_(conn), session_(std::move(session)) {}
  Conn* conn_;
  std::string session_;
};

}  // namespace vesko::server::crawler::chromedp

#endif  // VESKO_SERVER_CRAWLER_CHROMEDP_CHROMEDP_H_
