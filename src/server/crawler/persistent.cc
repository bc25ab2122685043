#include "server/crawler/persistent.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

#include "base/quote.h"
#include "logging/log.h"
#include "server/crawler/internal.h"
#include "server/model/crawl.h"

namespace vesko::server::crawler {

namespace model = ::vesko::server::model;

PersistentCrawler::PersistentCrawler(std::unique_ptr<fetcher> f, config::CrawlerConfig cfg, std::string jobID,
                                     std::shared_ptr<RobotsCache> robots, SkipURLChecker skip)
    : fetcher_(std::move(f)),
      cfg_(std::move(cfg)),
      jobID_(std::move(jobID)),
      robots_(std::move(robots)),
      skipURLChecker_(std::move(skip)) {}

Result<std::unique_ptr<PersistentCrawler>> NewPersistent(const config::CrawlerConfig& cfg, std::string_view jobID,
                                                         std::shared_ptr<RobotsCache> robots,
                                                         const std::vector<Option>& opts) {
  options o = applyOptions(opts);
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<fetcher> f, newFetcher(cfg));
  return std::unique_ptr<PersistentCrawler>(
      new PersistentCrawler(std::move(f), cfg, std::string(jobID), std::move(robots), std::move(o.skipURLChecker)));
}

Status PersistentCrawler::Close() { return fetcher_->close(); }

Status PersistentCrawler::Crawl(const CancelToken& cancel, std::string_view start_url, Validator& validator,
                                const PageCallback& callback) {
  const std::string& job = jobID_;
  auto interrupted = [&] { return model::UpdateCrawlJobStatus(job, "interrupted"); };
  // Puts the row back in the queue and marks the job interrupted.
  auto requeue = [&](std::uint64_t id, std::string_view context) -> Status {
    VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(id, "pending", ""), context);
    return interrupted();
  };

  VESKO_RETURN_IF_ERROR_WRAP(model::ResetInProgressCrawlURLs(job), "reset in_progress URLs");
  VESKO_RETURN_IF_ERROR_WRAP(model::InsertCrawlURLIfNotExists(job, start_url, 0), "insert start URL");

  for (;;) {
    if (cancel.Done()) return interrupted();
    auto next = model::NextPendingCrawlURL(job);
    if (!next) return FailWrap("next pending URL", std::move(next).error());
    if (!next->has_value()) return model::UpdateCrawlJobStatus(job, "completed");
    const model::CrawlURL row = std::move(**next);
    VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "in_progress", ""), "mark in_progress");

    auto parsed = boost::urls::parse_uri_reference(row.url);
    if (!parsed) {
      const std::string why = fmt::format("parse {}: {}", Quote(row.url), parsed.error().message());
      VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "failed", why), "record invalid crawl URL");
      continue;
    }
    switch (validator.Validate(*parsed, row.depth)) {
      case URLStatus::URLSkip:
        logging::Info().Str("url", row.url).Int("depth", row.depth).Msg("crawler: skipping URL by crawler rules");
        VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "skipped", ""), "failed to mark URL skipped");
        continue;
      case URLStatus::URLStop:
        VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "pending", ""),
                                   "failed to revert URL to pending on URLStop");
        return interrupted();
      case URLStatus::URLVisit:
        break;
    }
    if (robots_ && !robots_->Allowed(cancel, row.url)) {
      logging::Info().Str("url", row.url).Msg("crawler: skipping URL disallowed by robots.txt");
      VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "skipped", "robots.txt"),
                                 "failed to mark URL skipped by robots.txt");
      continue;
    }
    if (skipURLChecker_) {
      auto skip = skipURLChecker_(row.url);
      if (!skip) {
        logging::Warn().Err(skip.error()).Str("url", row.url).Msg("crawler: failed to check whether URL should be skipped");
      } else if (*skip) {
        logging::Info().Str("url", row.url).Msg("crawler: skipping URL by prefetch skip predicate");
        VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "skipped", "prefetch skip"),
                                   "failed to mark URL skipped by prefetch predicate");
        continue;
      }
    }
    if (cfg_.delay > 0 && cancel.WaitFor(std::chrono::seconds(cfg_.delay))) {
      return requeue(row.id, "failed to revert URL to pending on cancel");
    }
    auto page = fetcher_->fetchPage(cancel, row.url);
    if (!page) {
      if (cancel.Done()) return requeue(row.id, "failed to requeue interrupted URL");
      logging::Warn().Err(page.error()).Str("url", row.url).Msg("crawler: failed to fetch page");
      VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "failed", page.error().text()),
                                 "failed to mark URL failed");
      continue;
    }

    auto final_parsed = boost::urls::parse_uri_reference(page->finalURL);
    boost::urls::url base(final_parsed ? *final_parsed : *parsed);
    base.remove_fragment();
    if (!validator.Rules().NoDepth && !page->links.empty()) {
      std::vector<std::string> links;
      links.reserve(page->links.size());
      for (const std::string& link : page->links) {
        auto resolved = resolveURL(base, link);
        if (resolved && !resolved->empty()) links.push_back(std::move(*resolved));
      }
      VESKO_RETURN_IF_ERROR_WRAP(model::BulkInsertCrawlURLs(job, links, row.depth + 1), "enqueue discovered links");
    }

    document::Document doc;
    doc.URL = page->finalURL;
    doc.HTML = std::move(page->html);
    if (Status st = callback(doc); !st) {
      if (cancel.Done()) return requeue(row.id, "requeue interrupted submission");
      VESKO_RETURN_IF_ERROR_WRAP(
          model::MarkCrawlURLFailed(job, row.url, HTTPStatusCodeOf(st.error()), st.error().text()),
          "record document processing failure");
      continue;
    }
    if (page->finalURL != row.url && final_parsed) {
      boost::urls::url target(*final_parsed);
      target.remove_fragment();
      const std::string text(target.buffer());
      if (Status st = model::InsertCrawlURLDone(job, text, row.depth); !st) {
        return FailWrap(fmt::format("record redirect target {}", text), std::move(st).error());
      }
    }
    VESKO_RETURN_IF_ERROR_WRAP(model::UpdateCrawlURLStatus(row.id, "done", ""), "failed to mark URL done");
  }
}

}  // namespace vesko::server::crawler
