/*
 * Walks a site breadth first from a start URL and hands each fetched page to the caller through a
 * channel. Each walk runs on its own thread: a URL taken from the queue passes the validator,
 * robots and skip checks, waits out the delay and is fetched. The page is then pushed as a
 * document, and its links are resolved, deduplicated and queued one level deeper. Walks of one
 * crawler share its fetcher, robots cache and skip checker, while the queue and the set of seen
 * URLs belong to a single walk.
 */
#include "server/crawler/crawler.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"
#include "platform/html/dom.h"
#include "server/crawler/internal.h"

namespace vesko::server::crawler {

namespace {

std::string ParseErrorText(std::string_view text, const boost::system::error_code& ec) {
  return fmt::format("parse {}: {}", Quote(text), ec.message());
}

// '%' passes, so escapes already present in a link are kept and not escaped a second time.
bool IsURLChar(unsigned char c) {
  if (c >= 0x80 || c <= 0x20 || c == 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    default:
      return true;
  }
}

// Link targets as pages write them: surrounding blanks dropped, and the
// characters a URL cannot hold (spaces, non-ASCII bytes, ...) escaped, as
// browsers do before resolving.
std::string CleanLink(std::string_view link) {
  constexpr std::string_view kSpace = " \t\r\n\f";
  const std::size_t b = link.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  link = link.substr(b, link.find_last_not_of(kSpace) - b + 1);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(link.size());
  // Only the first '#' starts a fragment; later ones are escaped like other forbidden characters.
  // "a b#c#d" becomes "a%20b#c%23d".
  bool fragment = false;
  for (char ch : link) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '#') {
      if (!fragment) {
        fragment = true;
        out += '#';
        continue;
      }
    } else if (IsURLChar(c)) {
      out += ch;
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

struct queueItem {
  std::string rawURL;
  std::int64_t depth = 0;
};

class baseCrawler final : public Crawler {
 public:
  baseCrawler(std::unique_ptr<fetcher> f, config::CrawlerConfig cfg, std::shared_ptr<RobotsCache> robots,
              SkipURLChecker skip)
      : fetcher_(std::move(f)), cfg_(std::move(cfg)), robots_(std::move(robots)), skipURLChecker_(std::move(skip)) {}

  ~baseCrawler() override {
    // Cancelling comes first because clearing the vector joins the threads, and a walk uses the
    // fetcher and other members until it returns. Walk threads never take mu_, so joining under
    // the lock cannot deadlock.
    stop_.Cancel();
    std::lock_guard lock(mu_);
    walks_.clear();  // joins
  }

  Status Close() override { return fetcher_->close(); }

  // Returns as soon as the walk's thread is started; errors met during the walk are logged there
  // and do not reach the caller. Only a malformed start URL or a null validator fails here.
  Result<std::shared_ptr<Channel>> Crawl(const CancelToken& cancel, std::string_view start_url,
                                         std::shared_ptr<Validator> validator) override {
    auto parsed = boost::urls::parse_uri_reference(start_url);
    if (!parsed) return FailWrap("invalid start URL", Error(ParseErrorText(start_url, parsed.error())));
    if (!validator) return Fail("crawl requires a validator");
    auto ch = std::make_shared<Channel>(0);
    // The walk ends with the caller's token, or when the crawler goes away.
    auto src = std::make_shared<CancelSource>(cancel);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(mu_);
    // Walks that have ended are joined here, so that a long-lived crawler
    // does not keep a thread object per walk.
    std::erase_if(walks_, [](const Walk& w) { return w.done->load(); });
    // The thread owns copies or shared references of what it needs from this call, including the
    // start URL, whose view may dangle once Crawl returns.
    walks_.push_back(Walk{done, std::jthread([this, ch, src, done, validator = std::move(validator),
                                              start = std::string(start_url)] {
                            CancelRegistration reg = stop_.token().OnCancel([src] { src->Cancel(); });
                            bfsCrawl(src->token(), start, *validator, *ch);
                            // Reached however bfsCrawl ends, so the reader learns that no more
                            // documents follow. The done flag is set last, which keeps the join in
                            // a later Crawl short.
                            ch->Close();
                            done->store(true);
                          })});
    return ch;
  }

 private:
  void bfsCrawl(const CancelToken& cancel, const std::string& start, Validator& validator, Channel& ch);

  std::unique_ptr<fetcher> fetcher_;
  const config::CrawlerConfig cfg_;
  std::shared_ptr<RobotsCache> robots_;
  SkipURLChecker skipURLChecker_;
  CancelSource stop_;
  // The flag is shared, not a plain member, because the thread sets it while the vector may move
  // the Walk elsewhere.
  struct Walk {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mu_;  // guards walks_
  std::vector<Walk> walks_;
};

// A URL enters `seen` when it is queued, not when it is fetched, so a link found on several pages
// is queued once. The FIFO queue finishes one depth before starting the next.
void baseCrawler::bfsCrawl(const CancelToken& cancel, const std::string& start, Validator& validator, Channel& ch) {
  std::unordered_set<std::string> seen{start};
  std::deque<queueItem> queue{{start, 0}};
  while (!queue.empty() && !cancel.Done()) {
    queueItem item = std::move(queue.front());
    queue.pop_front();
    auto parsed = boost::urls::parse_uri_reference(item.rawURL);
    if (!parsed) continue;
    // A skip drops this URL alone, and with it the links its page would have given; a stop
    // abandons everything still queued.
    switch (validator.Validate(*parsed, item.depth)) {
      case URLStatus::URLSkip:
        logging::Info().Str("url", item.rawURL).Int("depth", item.depth).Msg("crawler: skipping URL by crawler rules");
        continue;
      case URLStatus::URLStop:
        return;
      case URLStatus::URLVisit:
        break;
    }
    if (robots_ && !robots_->Allowed(cancel, item.rawURL)) {
      logging::Info().Str("url", item.rawURL).Msg("crawler: skipping URL disallowed by robots.txt");
      continue;
    }
    if (skipURLChecker_) {
      auto skip = skipURLChecker_(item.rawURL);
      // A failed check is only logged, and the URL is still fetched.
      if (!skip) {
        logging::Warn().Err(skip.error()).Str("url", item.rawURL).Msg("crawler: failed to check whether URL should be skipped");
      } else if (*skip) {
        logging::Info().Str("url", item.rawURL).Msg("crawler: skipping URL by prefetch skip predicate");
        continue;
      }
    }
    // Placed after the checks so that skipped URLs cost no waiting; the first fetch is delayed
    // too.
    if (cfg_.delay > 0 && cancel.WaitFor(std::chrono::seconds(cfg_.delay))) return;
    auto page = fetcher_->fetchPage(cancel, item.rawURL);
    if (!page) {
      logging::Warn().Err(page.error()).Str("url", item.rawURL).Msg("crawler: failed to fetch page");
      continue;
    }
    // After a redirect, later links to the target are not queued again.
    if (page->finalURL != item.rawURL) seen.insert(page->finalURL);
    auto final_parsed = boost::urls::parse_uri_reference(page->finalURL);
    // `base` is a view into page->finalURL or item.rawURL, so both strings must stay unchanged
    // until the links below are resolved. That is why the document gets a copy of the URL while
    // the HTML is moved.
    const boost::urls::url_view base = final_parsed ? *final_parsed : *parsed;

    auto doc = std::make_unique<document::Document>();
    doc->URL = page->finalURL;
    doc->HTML = std::move(page->html);
    if (!ch.Push(std::move(doc), cancel)) return;

    for (const std::string& link : page->links) {
      auto resolved = resolveURL(base, link);
      if (!resolved || resolved->empty()) continue;
      // Inserts a copy, so the string can still be moved into the queue afterwards.
      if (!seen.insert(*resolved).second) continue;
      queue.push_back({std::move(*resolved), item.depth + 1});
    }
  }
}

}  // namespace

// Options apply in order, so a later one overrides an earlier one; empty functions are ignored.
options applyOptions(const std::vector<Option>& opts) {
  options o;
  for (const Option& opt : opts) {
    if (opt) opt(o);
  }
  return o;
}

Option WithSkipURLChecker(SkipURLChecker checker) {
  return [checker = std::move(checker)](options& o) { o.skipURLChecker = checker; };
}

std::string crawlerBackendName(const config::CrawlerConfig& cfg) {
  return cfg.backend.empty() ? std::string("http") : cfg.backend;
}

Result<std::unique_ptr<fetcher>> newFetcher(const config::CrawlerConfig& cfg) {
  const std::string name = crawlerBackendName(cfg);
  // Placeholder only: every branch below replaces it. Any backend value other than the two tested,
  // including an empty one, selects the HTTP fetcher.
  Result<std::unique_ptr<fetcher>> f = std::unexpected(Error(""));
  if (cfg.backend == config::kBackendBiDi) {
    f = newBidiFetcher(cfg);
  } else if (cfg.backend == config::kBackendDevTools) {
    f = newDevtoolsFetcher(cfg);
  } else {
    f = newHTTPFetcher(cfg);
  }
  if (!f) return FailWrap(name + " backend", std::move(f).error());
  return f;
}

Result<std::unique_ptr<Crawler>> New(const config::CrawlerConfig& cfg, std::shared_ptr<RobotsCache> robots,
                                     const std::vector<Option>& opts) {
  options o = applyOptions(opts);
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<fetcher> f, newFetcher(cfg));
  return std::unique_ptr<Crawler>(new baseCrawler(std::move(f), cfg, std::move(robots), std::move(o.skipURLChecker)));
}

Result<std::string> resolveURL(const boost::urls::url_view& base, std::string_view link) {
  const std::string clean = CleanLink(link);
  auto ref = boost::urls::parse_uri_reference(clean);
  if (!ref) return Fail(ParseErrorText(link, ref.error()));
  boost::urls::url dest;
  auto rv = boost::urls::resolve(base, *ref, dest);
  if (!rv) return Fail(ParseErrorText(link, rv.error()));
  if (dest.scheme_id() != boost::urls::scheme::http && dest.scheme_id() != boost::urls::scheme::https) {
    return std::string();
  }
  // Without this, "/p#x" and "/p#y" would count as two pages in the walk's seen set.
  dest.remove_fragment();
  dest.normalize_scheme();
  return std::string(dest.buffer());
}

// Values are returned unresolved, in document order, with duplicates and empty ones kept; HTML
// that cannot be parsed yields no links.
std::vector<std::string> extractLinks(std::string_view html) {
  std::vector<std::string> links;
  auto doc = platform::html::Document::Parse(html);
  if (!doc) return links;
  // Depth first, a node before its children, without recursion.
  const platform::html::Node* n = doc->root();
  while (n != nullptr) {
    if (n->IsElement() && n->tag() == "a") {
      for (const platform::html::Attribute& a : n->attributes()) {
        // Compares the name after its last colon, so "xlink:href" counts as well as "href". The
        // first match wins.
        const std::size_t colon = a.name.rfind(':');
        const std::string_view local = colon == std::string_view::npos ? a.name : a.name.substr(colon + 1);
        if (local == "href") {
          links.emplace_back(a.value);
          break;
        }
      }
    }
    if (n->first_child() != nullptr) {
      n = n->first_child();
      continue;
    }
    while (n != nullptr && n->next_sibling() == nullptr) n = n->parent();
    // `n` is null here once the climb has passed the root, which ends the outer loop.
    if (n != nullptr) n = n->next_sibling();
  }
  return links;
}

Result<Duration> parseCaptureDelay(const config::Value& value) {
  Duration d{0};
  if (value.is_int()) {
    const std::int64_t s = value.as_int();
    // Checked before the conversion to nanoseconds, which would overflow beyond 9223372036 seconds
    // either way.
    if (s > std::numeric_limits<std::int64_t>::max() / 1000000000 || s < std::numeric_limits<std::int64_t>::min() / 1000000000) {
      return Fail("capture_delay is out of range");
    }
    d = std::chrono::seconds(s);
  } else if (value.is_double()) {
    const double ns = value.as_double() * 1e9;
    // The bound lies just under 2^63 (about 9.223e18), since casting a larger double to int64 is
    // undefined. 1.5 becomes 1500000000 ns.
    if (!std::isfinite(ns) || ns >= 9.2e18 || ns <= -9.2e18) return Fail("capture_delay is out of range");
    d = Duration(static_cast<std::int64_t>(ns));
  } else if (value.is_string()) {
    auto parsed = ParseDuration(value.as_string());
    if (!parsed) return FailWrap(fmt::format("invalid capture_delay {}", Quote(value.as_string())), parsed.error());
    d = *parsed;
  } else {
    return Fail("capture_delay must be a number in seconds or a duration string");
  }
  // One sign check covers all three input forms; zero is accepted.
  if (d.count() < 0) return Fail("capture_delay cannot be negative");
  return d;
}

// Searches from the outermost error down its causes and returns the first code that is wholly a
// number from 100 to 599. "404" matches, "404x" and "99" do not; 0 means none was found.
int HTTPStatusCodeOf(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    const std::string& code = e->code();
    int n = 0;
    auto [p, ec] = std::from_chars(code.data(), code.data() + code.size(), n);
    if (!code.empty() && ec == std::errc() && p == code.data() + code.size() && n >= 100 && n <= 599) return n;
  }
  return 0;
}

}  // namespace vesko::server::crawler
