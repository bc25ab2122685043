/*
 * Takes URLs from the command line or an input, fetches and processes the pages on this machine
 * and submits them to the server. IndexHandler picks the path: an input becomes a named crawl job,
 * --recursive starts or resumes a job, a job ID alone resumes one, and otherwise the URLs go one
 * by one through IndexSinglePages. The job paths meet in RunPersistentIndexJob and
 * FinishPersistentIndex, and both kinds of run hand pages to SubmitProcessedPage. Crawler settings
 * travel through the shared ProcessConfig().crawler, so flags and stored job options must be
 * applied before a crawler or robots cache is built from it.
 */
#include "cmd/index_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <iterator>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/quote.h"
#include "client/client.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "logging/log.h"
#include "server/crawler/crawler.h"
#include "server/crawler/persistent.h"
#include "server/crawler/robots.h"
#include "server/document/document.h"
#include "server/extractor/registry.h"
#include "server/model/crawl.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace crawler = ::vesko::server::crawler;
namespace document = ::vesko::server::document;
namespace model = ::vesko::server::model;
namespace record = ::vesko::platform::record;

namespace {

// The server holds the URL already: not fetched again unless forced.
Result<bool> IndexDocumentHeld(const client::Client& c, std::string_view url) {
  return c.DocumentExistsContext(CancelToken(), url);
}

// Local processing: the extractor chain of this machine, no language
// detector and no sensitive-content pattern (the server checks that). The
// language is left for the server to resolve with its own detector and
// languages, as for every other page it is given: the page goes without
// one, not with the "unknown" of the missing detector.
Status IndexProcessDocument(const CancelToken& cancel, document::Document& doc) {
  VESKO_RETURN_IF_ERROR(
      doc.ProcessWithSensitivePatternContext(cancel, nullptr, server::extractor::ExtractContext, nullptr));
  // A language forced through LanguageOverride stays as it is; only the locally derived value is
  // dropped.
  if (doc.LanguageOverride.empty()) doc.Language.clear();
  return Ok();
}

// One page of a single-page run: fetched alone, processed and submitted.
Status IndexOnePage(const CancelToken& cancel, crawler::Crawler& crawl, const std::string& url,
                    const PageSink& sink) {
  if (url.empty()) return Fail("URL must not be empty");
  // The validator carries a visited count, so each URL gets a new one and starts its limit of one
  // link afresh.
  auto validator = crawler::NewValidator(OnePageCrawlRules());
  if (!validator) return FailWrap("failed to create validator", std::move(validator).error());
  auto first = CrawlOnePage(cancel, crawl, url, std::move(*validator));
  if (!first) return FailWrap(fmt::format("failed to fetch {}", url), std::move(first).error());
  // CrawlOnePage reports a walk that ended without a page as a null pointer and not as an error,
  // so this check must come before the dereference below.
  if (!*first) return Fail(fmt::format("failed to fetch {}: no response", url));
  document::Document& doc = **first;
  if (Status st = IndexProcessDocument(cancel, doc); !st) {
    return FailWrap("failed to process document", std::move(st).error());
  }
  if (Status st = SubmitProcessedPage(cancel, doc, sink, "URL"); !st) {
    return FailWrap("failed to send page to Vesko", std::move(st).error());
  }
  return Ok();
}

// The walk's and the token's errors, their texts one per line.
Status IndexJoinErrors(Status walk, const CancelToken& cancel) {
  // A cancelled walk may come back as a success, so the token is asked separately. When both
  // failed, a walk error "x" and a token error "y" give the text "x\ny", with the walk's error
  // kept as the cause; when just one failed, its own error is returned.
  std::optional<Error> ctx = cancel.Err();
  if (walk && !ctx) return Ok();
  if (!walk && !ctx) return walk;
  if (walk) return Fail(*ctx);
  return Fail(Error::WithCause(walk.error().text() + "\n" + ctx->text(), walk.error()));
}

// With force the list is empty, so the crawler gets no checker and held URLs are fetched again.
// Otherwise the checker owns the client through the captured shared pointer, which keeps it alive
// in the crawler after this function has returned.
std::vector<crawler::Option> IndexCrawlerSkipOptions(const cli::Command& cmd, bool force,
                                                const std::vector<client::Option>& client_options) {
  if (force) return {};
  auto c = std::make_shared<const client::Client>(NewClientForConfig(ProcessConfig(), cmd, client_options));
  return {crawler::WithSkipURLChecker([c](std::string_view url) { return IndexDocumentHeld(*c, url); })};
}

std::vector<client::Option> IndexClientOptions(const cli::Command& cmd) {
  std::vector<client::Option> options = TargetUserIDClientOptions(cmd, cmd.FlagBool("global"));
  for (client::Option& o : DocumentSubmissionClientOptions(cmd)) options.push_back(std::move(o));
  return options;
}

// The run options a job keeps beside its rules, so that a resumed run
// fetches as the one that started it: "Force" when --force was given, and
// "Delay" (seconds) when --delay was. The rules' reader passes over them.
std::string IndexJobRulesWithRunOptions(const cli::Command& cmd, std::string rules) {
  // The options are spliced in as text before the closing brace. With --force and --delay 3,
  // {"MaxDepth":2} becomes {"MaxDepth":2,"Force":true,"Delay":3}. Each option brings its own
  // leading comma, and for an empty object {} the first comma is erased again, giving
  // {"Force":true,"Delay":3}. Text that does not end in a brace is returned unchanged.
  std::string extra;
  if (cmd.FlagBool("force")) extra += ",\"Force\":true";
  if (const cli::Flag* f = cmd.LookupFlag("delay"); f != nullptr && f->changed()) {
    extra += fmt::format(",\"Delay\":{}", f->integer());
  }
  if (extra.empty() || !rules.ends_with('}')) return rules;
  rules.pop_back();
  if (rules.ends_with('{')) extra.erase(0, 1);  // no rule before it
  return rules + extra + "}";
}

// A resumed job's run options: its stored --force holds unless given now,
// and its stored --delay unless --delay is given now.
void IndexApplyJobRunOptions(const cli::Command& cmd, const model::CrawlJob& job, bool& force) {
  // Parsing with exceptions turned off yields a discarded value for malformed text. That value is
  // not an object, so such rules leave the options of this run as they are.
  const nlohmann::json stored = nlohmann::json::parse(job.validator_rules, nullptr, false);
  if (!stored.is_object()) return;
  // The stored value can only switch force on; a stored false or a value of another type does not
  // undo a --force given now.
  if (auto it = stored.find("Force"); it != stored.end() && it->is_boolean() && it->get<bool>()) force = true;
  const cli::Flag* delay = cmd.LookupFlag("delay");
  // A --delay given now is already in the configuration, put there by ApplyIndexCrawlerFlags, so
  // the stored one must not overwrite it. The write goes to the process configuration, which is
  // why this has to run before the crawler is created from it.
  if (auto it = stored.find("Delay"); it != stored.end() && it->is_number_integer() &&
                                      (delay == nullptr || !delay->changed())) {
    ProcessConfig().crawler.delay = it->get<std::int64_t>();
  }
}

// The label of a resumed job: --label when given on the command line, else
// the stored one.
std::string IndexResumeLabel(const cli::Command& cmd, const model::CrawlJob& job) {
  // The test is whether the flag was given, not whether its text is empty, so an explicit empty
  // --label replaces the stored label with an empty one.
  return cmd.FlagChanged("label") ? cmd.FlagText("label") : job.label;
}

// The last element of a path, trailing separators ignored ("/" for the
// root itself).
std::string IndexInputName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  // After the trimming, "/data/urls.txt/" gives "urls.txt", and "urls.txt" has no separator and is
  // returned whole. A path of one character is returned as it is, which keeps "/" from turning
  // into an empty name.
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

Result<std::vector<std::string>> IndexReadInput(const std::string& path) {
  std::string text;
  if (path == "-") {
    text.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
    if (std::cin.bad()) {
      return Fail(fmt::format("failed to read input {}: read standard input failed", Quote(path)));
    }
  } else {
    auto read = ReadFile(path);
    if (!read) return FailWrap(fmt::format("failed to read input {}", Quote(path)), std::move(read).error());
    text = std::move(*read);
  }
  std::vector<std::string> urls = ParseURLInput(text);
  // Input with nothing but blank lines is an error, so a successful result holds at least one URL.
  if (urls.empty()) {
    if (path == "-") return Fail("standard input contains no URLs");
    return Fail(fmt::format("input {} contains no URLs", Quote(path)));
  }
  return urls;
}

// Resumes the stored job `job` (its queue has URLs left).
Status IndexResumeJob(cli::Command& cmd, const model::CrawlJob& job, std::shared_ptr<crawler::RobotsCache> robots,
                      bool force, const std::vector<client::Option>& client_options, FailedURLReport& report) {
  auto rules = crawler::UnmarshalValidatorRules(job.validator_rules);
  if (!rules) return FailWrap("failed to restore validator rules", std::move(rules).error());
  // This may set force, which is a copy local to this function, and may change the configured
  // delay. Both are read by RunPersistentIndexJob below, so the order matters.
  IndexApplyJobRunOptions(cmd, job, force);
  cmd.Err() << "Resuming crawl job: " << job.id << "\n";
  // The run is an argument of FinishPersistentIndex and so has ended before that function's body
  // reads the job's counts. The rules come from the stored job, not from the flags given now.
  return FinishPersistentIndex(cmd, job.id, report,
                               RunPersistentIndexJob(cmd, CancelToken(), job.id, job.start_url, *rules,
                                                     IndexResumeLabel(cmd, job), std::move(robots), force,
                                                     client_options));
}

// An existing job ID resumes that job and leaves `urls` unused; an unknown or absent one creates a
// job. The URL check therefore comes after the lookup, so that resuming needs no URL. Everything
// that can be refused is checked before CreateCrawlJob stores the job.
Status IndexRecursive(cli::Command& cmd, const std::vector<std::string>& urls, std::string job_id,
                      std::shared_ptr<crawler::RobotsCache> robots, bool force,
                      const std::vector<client::Option>& client_options, FailedURLReport& report) {
  if (job_id.empty()) {
    auto id = model::GenerateCrawlJobID();
    if (!id) return FailWrap("failed to generate crawl job ID", std::move(id).error());
    job_id = std::move(*id);
  }
  auto job = model::GetCrawlJob(job_id);
  if (!job) return FailWrap("failed to load crawl job", std::move(job).error());
  if (job->has_value()) {
    auto more = CrawlJobHasURLsToCrawl((*job)->id, (*job)->status);
    if (!more) return FailWrap("failed to load crawl job queue", std::move(more).error());
    // Nothing is left to crawl: the run is skipped and counts as a success, but the summary and
    // the failed-URL report are still written from the stored counts. Failed URLs in the job still
    // make the command a partial failure.
    if (!*more) return FinishPersistentIndex(cmd, job_id, report, Ok());
    return IndexResumeJob(cmd, **job, std::move(robots), force, client_options, report);
  }
  if (urls.empty()) return Fail("at least one URL is required to start a new crawl job");
  const crawler::ValidatorRules rules = CrawlValidatorRules(cmd);
  // A rule that cannot compile would leave a job that never crawls: refuse
  // it before anything is stored.
  if (auto v = crawler::NewValidator(rules); !v) return FailWrap("invalid crawler rules", std::move(v).error());
  auto json = crawler::MarshalValidatorRules(rules);
  if (!json) return FailWrap("failed to serialize validator rules", std::move(json).error());
  const std::string label = cmd.FlagText("label");
  if (Status st = model::CreateCrawlJob(job_id, urls.front(), IndexJobRulesWithRunOptions(cmd, *json), label); !st) {
    return FailWrap("failed to create crawl job", std::move(st).error());
  }
  cmd.Err() << "Starting crawl job: " << job_id << "\n";
  return FinishPersistentIndex(cmd, job_id, report,
                               RunPersistentIndexJob(cmd, CancelToken(), job_id, urls.front(), rules, label,
                                                     std::move(robots), force, client_options));
}

// The path for a job ID without --recursive: it resumes as IndexRecursive does, but an unknown ID
// is an error here and no job is created.
Status IndexStoredJob(cli::Command& cmd, const std::string& job_id, std::shared_ptr<crawler::RobotsCache> robots,
                      bool force, const std::vector<client::Option>& client_options, FailedURLReport& report) {
  auto job = model::GetCrawlJob(job_id);
  if (!job) return FailWrap("failed to load crawl job", std::move(job).error());
  if (!job->has_value()) {
    return Fail(fmt::format("crawl job not found: {}. Use --recursive to start a new job", job_id));
  }
  auto more = CrawlJobHasURLsToCrawl((*job)->id, (*job)->status);
  if (!more) return FailWrap("failed to load crawl job queue", std::move(more).error());
  if (!*more) return FinishPersistentIndex(cmd, job_id, report, Ok());
  return IndexResumeJob(cmd, **job, std::move(robots), force, client_options, report);
}

Status IndexSinglePages(cli::Command& cmd, const std::vector<std::string>& urls,
                        std::shared_ptr<crawler::RobotsCache> robots, bool force,
                        const std::vector<client::Option>& client_options, FailedURLReport& report) {
  auto crawl = crawler::New(ProcessConfig().crawler, nullptr, {});
  if (!crawl) return FailWrap("failed to create crawler", std::move(crawl).error());
  // Closes the crawler on every way out of the function. It is declared after `crawl` and so is
  // destroyed first, while its reference is still valid. A destructor cannot return a status, so a
  // failed close is only logged.
  struct Closer {
    crawler::Crawler& c;
    ~Closer() {
      if (Status st = c.Close(); !st) logging::Warn().Err(st.error()).Msg("crawler close error");
    }
  } closer{**crawl};
  // One client serves both the lookup of held URLs and the submission; the submitter shares its
  // ownership.
  auto c = std::make_shared<const client::Client>(NewClientForConfig(ProcessConfig(), cmd, client_options));
  const PageSink sink{cmd.FlagText("label"), ClientSubmitter(c)};
  // The result tells IndexURLs how to count the URL: true is skipped, false is indexed, an error
  // is failed.
  const IndexURLStep step = [&](const CancelToken& cancel, const std::string& url) -> Result<bool> {
    if (!force) {
      // A failed lookup is not a failed URL: it is logged and the page is fetched as if the server
      // did not hold it. The lookup comes before the robots check, so a held URL needs no
      // robots.txt decision.
      auto held = IndexDocumentHeld(*c, url);
      if (!held) {
        logging::Warn().Err(held.error()).Str("URL", url).Msg("Failed to check if URL is already indexed");
      } else if (*held) {
        logging::Info().Str("URL", url).Msg("URL already indexed, skipping (use --force to reindex)");
        return true;
      }
    }
    // A null cache means that robots handling is off, and then no URL is held back here. This
    // check also applies with --force, which lifts only the lookup above.
    if (robots && !robots->Allowed(cancel, url)) {
      logging::Info().Str("URL", url).Msg("Skipping URL disallowed by robots.txt");
      return true;
    }
    VESKO_RETURN_IF_ERROR(IndexOnePage(cancel, **crawl, url, sink));
    return false;
  };
  auto [result, st] = IndexURLs(CancelToken(), urls, report, step);
  return result.Finish(cmd.Out(), CommandOutputFormat(cmd), std::move(st));
}

Status IndexHandler(cli::Command& cmd, cli::Args args) {
  VESKO_ASSIGN_OR_RETURN(const std::string input, IndexInput(cmd));
  std::vector<std::string> urls;
  // The input is read before the report is opened. Opening empties an existing report, so an
  // unreadable or empty input leaves the old one untouched.
  if (input.empty()) {
    urls.assign(args.begin(), args.end());
  } else {
    VESKO_ASSIGN_OR_RETURN(urls, IndexReadInput(input));
  }
  VESKO_ASSIGN_OR_RETURN(FailedURLReport report, FailedURLReport::Open(cmd.FlagText("failed-urls")));
  cmd.set_usage_off(true);
  // The work sits in a lambda so that each early return in it, those of the macros included, still
  // reaches report.Close() below.
  Status result = [&]() -> Status {
    const std::vector<client::Option> client_options = IndexClientOptions(cmd);
    const bool force = cmd.FlagBool("force");
    const bool recursive = cmd.FlagBool("recursive");
    const std::string job_id = cmd.FlagText("job-id");
    // This must come before IndexRobotsCache, which takes its user agent and proxy from the
    // configuration changed here.
    ApplyIndexCrawlerFlags(cmd);
    VESKO_ASSIGN_OR_RETURN(std::shared_ptr<crawler::RobotsCache> robots, IndexRobotsCache(cmd));
    if (!input.empty()) {
      crawler::ValidatorRules rules;
      if (recursive) {
        rules = CrawlValidatorRules(cmd);
      } else {
        // Without --recursive the listed URLs still run as a stored job, but with the NoDepth rule
        // in place of the rules made from the flags.
        rules.NoDepth = true;
      }
      const std::string name = input == "-" ? std::string("stdin") : IndexInputName(input);
      return RunURLInputJob(cmd, name, urls, rules, std::move(robots), report);
    }
    if (recursive) return IndexRecursive(cmd, urls, job_id, std::move(robots), force, client_options, report);
    if (!job_id.empty()) return IndexStoredJob(cmd, job_id, std::move(robots), force, client_options, report);
    return IndexSinglePages(cmd, urls, std::move(robots), force, client_options, report);
  }();
  // A close error takes the place of the run's own result, since the report may then be
  // incomplete.
  if (Status st = report.Close(); !st) return st;
  return result;
}

}  // namespace

// The argument is used up by this call: its text, HTML, favicon and metadata are moved out. The
// URL is copied on purpose, because SubmitProcessedPage and its callers still log it after a
// failed submission.
client::Document IndexClientDocument(document::Document& d) {
  client::Document c;
  c.ID = std::move(d.DocumentID);
  c.URL = d.URL;
  c.Domain = std::move(d.Domain);
  c.HTML = std::move(d.HTML);
  c.HTMLKey = std::move(d.HTMLKey);
  c.Title = std::move(d.Title);
  c.Text = std::move(d.Text);
  c.Favicon = std::move(d.Favicon);
  c.FaviconKey = std::move(d.FaviconKey);
  c.Score = d.Score;
  c.Added = d.Added;
  c.Updated = d.Updated;
  // The value is carried over by number, so the two enumerations must give the same number to the
  // same document type.
  c.Type = static_cast<client::DocType>(static_cast<int>(d.Type));
  c.Language = std::move(d.Language);
  c.LanguageOverride = std::move(d.LanguageOverride);
  c.UserID = d.UserID;
  c.Label = std::move(d.Label);
  c.AddCount = d.AddCount;
  c.Metadata = std::move(d.Metadata);
  c.SkipSensitiveCheck = d.SkipSensitiveCheck;
  c.Processed = d.Processed;
  return c;
}


crawler::ValidatorRules OnePageCrawlRules() {
  crawler::ValidatorRules rules;
  rules.MaxLinks = 1;
  return rules;
}

Result<std::unique_ptr<document::Document>> CrawlOnePage(const CancelToken& cancel, crawler::Crawler& crawl,
                                                         std::string_view url,
                                                         std::shared_ptr<crawler::Validator> validator) {
  VESKO_ASSIGN_OR_RETURN(std::shared_ptr<crawler::Channel> ch, crawl.Crawl(cancel, url, std::move(validator)));
  // An empty optional means that no page came, because the walk ended or the token did. It must
  // not end the function yet, since the walk may still be running; the loop below pops without the
  // token until the channel is finished.
  std::optional<std::unique_ptr<document::Document>> first = ch->Pop(cancel);
  // Nothing may be left behind in the crawler's task; once the token has
  // ended the walk ends too, soon.
  while (ch->Pop()) {
  }
  if (!first) return std::unique_ptr<document::Document>();
  return std::move(*first);
}

// --- results and the report ---

Status IndexResult::Finish(std::ostream& out, std::string_view format, Status run) const {
  const bool job = !job_id.empty();
  std::vector<std::string> columns = {"indexed", "skipped", "failed"};
  record::Record rec = {{"indexed", indexed}, {"skipped", skipped}, {"failed", failed}};
  if (job) {
    columns.push_back("job_id");
    columns.push_back("pending");
    rec.emplace_back("job_id", job_id);
    rec.emplace_back("pending", pending);
  }
  // The two job columns exist only when there is a job ID, so the record has three fields for a
  // single-page run and five for a job.
  VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, std::move(columns)));
  Status st = writer.Write(rec, [&](std::ostream& o) -> Status {
    std::string line = fmt::format("Indexed {} URL(s); {} skipped; {} failed", indexed, skipped, failed);
    if (job) line += fmt::format("; {} pending (job {})", pending, job_id);
    line += '\n';
    o << line;
    return o ? Ok() : Fail("the output stream failed");
  });
  // Closing and flushing come before the final check of the stream, so that output which fails
  // only when it leaves the buffer is still reported.
  if (st) st = writer.Close();
  if (st) {
    out.flush();
    if (!out) st = Fail("the output stream failed");
  }
  if (!st) return FailWrap("write indexing summary", std::move(st).error());
  // Errors are ranked: a failed summary comes first, then the run's own error, then the failed
  // URLs. A run that succeeded with failed at 3 returns PartialFailure(3).
  if (!run) return run;
  if (failed > 0) return Fail(cli::PartialFailure(static_cast<int>(failed)));
  return Ok();
}

FailedURLReport::~FailedURLReport() {
  // Any close error is lost here; a caller that wants to see it must call Close() first.
  if (fd_ >= 0) ::close(fd_);
}

FailedURLReport& FailedURLReport::operator=(FailedURLReport&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    // The source is left at -1, so exactly one object closes the descriptor. The test for
    // self-assignment keeps an object from closing the file it is about to keep.
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Result<FailedURLReport> FailedURLReport::Open(const std::string& path) {
  FailedURLReport r;
  if (path.empty()) return r;
  // The mode given here applies only when the file is created, hence the fchmod below for one that
  // existed. O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link;
  // links in its directories are still followed.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return FailWrap("open failed URL report", ErrnoError("open " + path, errno));
  // The report takes the descriptor over before the next step can fail, so the error return below
  // closes it through the destructor.
  r.fd_ = fd;
  // A report that existed keeps no wider permissions than a new one: it
  // lists the URLs of the run.
  if (::fchmod(fd, 0600) != 0) return FailWrap("open failed URL report", ErrnoError("chmod " + path, errno));
  return r;
}

Status FailedURLReport::Write(std::string_view url) {
  // Without a file this is a success, so callers need not ask has_file() before each write.
  if (fd_ < 0) return Ok();
  // The file holds one URL per line, and a line break inside a URL would make it read back as two
  // entries.
  if (url.find_first_of("\r\n") != std::string_view::npos) {
    return Fail("cannot save a failed URL containing a newline");
  }
  std::string line;
  line.reserve(url.size() + 1);
  line.append(url).push_back('\n');
  // write() may take only part of the data. If it accepts 12 bytes of a 30-byte line, the loop
  // goes on with the remaining 18. An interrupted call is repeated, and a return of 0, which sets
  // no errno, is reported as EIO so that the loop cannot spin.
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return FailWrap("write failed URL report", ErrnoError("write", n < 0 ? errno : EIO));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Status FailedURLReport::Close() {
  if (fd_ < 0) return Ok();
  // The member is cleared before closing, so that even after a failed close neither a second call
  // nor the destructor closes the number again, which might by then belong to another file.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return FailWrap("close failed URL report", ErrnoError("close", errno));
  return Ok();
}

std::vector<std::string> ParseURLInput(std::string_view text) {
  std::vector<std::string> out;
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    // For a last line without a line feed, `nl` is npos and substr takes all that is left; the
    // next statement then empties `text` and ends the loop.
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const std::size_t b = line.find_first_not_of(kSpace);
    if (b == std::string_view::npos) continue;
    // For "  ab \r" the first kept position is 2 and the last is 3, so the length is 3 - 2 + 1 =
    // 2. Carriage returns count as white space, which makes files with CRLF line ends work.
    line = line.substr(b, line.find_last_not_of(kSpace) - b + 1);
    out.emplace_back(line);
  }
  return out;
}

crawler::ValidatorRules CrawlValidatorRules(const cli::Command& cmd) {
  crawler::ValidatorRules r;
  // A command that does not define a flag keeps the default of ValidatorRules, so commands with
  // fewer flags can use this function too.
  if (const cli::Flag* f = cmd.LookupFlag("max-depth")) r.MaxDepth = f->integer();
  if (const cli::Flag* f = cmd.LookupFlag("max-links")) r.MaxLinks = f->integer();
  const auto list = [&](std::string_view name) -> std::optional<std::vector<std::string>> {
    const cli::Flag* f = cmd.LookupFlag(name);
    // A missing or empty list becomes "no list" and not a list without entries, so the rule stays
    // unset.
    if (f == nullptr || f->list().empty()) return std::nullopt;
    return f->list();
  };
  r.AllowedDomains = list("allowed-domain");
  r.ExcludeDomains = list("exclude-domain");
  r.AllowedPatterns = list("allowed-pattern");
  r.ExcludePatterns = list("exclude-pattern");
  return r;
}

std::pair<IndexResult, Status> IndexURLs(const CancelToken& cancel, const std::vector<std::string>& urls,
                                         FailedURLReport& report, const IndexURLStep& step) {
  IndexResult r;
  for (const std::string& url : urls) {
    if (auto err = cancel.Err()) return {r, Fail(*err)};
    Result<bool> skipped = step(cancel, url);
    // The token is checked again after the step: a URL whose step was cut short by cancellation is
    // neither counted as failed nor written to the report.
    if (auto err = cancel.Err()) return {r, Fail(*err)};
    if (!skipped) {
      ++r.failed;
      logging::Warn().Err(skipped.error()).Str("URL", url).Msg("Failed to index URL");
      // The failure is counted before the write, so the returned counts include this URL even when
      // the report stops the loop.
      if (Status st = report.Write(url); !st) return {r, st};
    } else if (*skipped) {
      ++r.skipped;
    } else {
      ++r.indexed;
    }
  }
  return {r, Ok()};
}

std::function<Status(const CancelToken&, document::Document&)> ClientSubmitter(
    std::shared_ptr<const client::Client> client) {
  return [client = std::move(client)](const CancelToken& cancel, document::Document& doc) -> Status {
    // The conversion empties `doc`, so a document can be submitted only once and whatever else is
    // needed from it must be taken before.
    client::Document d = IndexClientDocument(doc);
    return client->AddDocumentJSONContext(cancel, d);
  };
}

Status SubmitProcessedPage(const CancelToken& cancel, document::Document& doc, const PageSink& sink,
                           std::string_view log_field) {
  if (doc.Favicon.empty()) {
    // A missing favicon does not hold the page back; the error is logged at debug level and the
    // submission goes on.
    if (Status st = doc.DownloadFavicon(UserAgent()); !st) {
      logging::Debug().Err(st.error()).Str(log_field, doc.URL).Msg("failed to download favicon");
    }
  }
  doc.Label = sink.label;
  // The children are taken out first: the submission may consume the page.
  std::vector<document::Document> extra = std::move(doc.ExtraDocuments);
  doc.ExtraDocuments.clear();
  // This has to happen after the download above and before the submission below, which moves the
  // favicon out of the page.
  for (document::Document& child : extra) child.CopyFaviconFrom(&doc);
  Status page = Ok();
  // A page marked SkipIndexing counts as a success, and its extra documents are still sent.
  if (!doc.SkipIndexing) page = sink.submit(cancel, doc);
  for (document::Document& child : extra) {
    // Children have not been through the extractor yet, unlike the page itself. Their failures are
    // only logged, so they change neither the returned status nor the caller's count of failures.
    Status st = IndexProcessDocument(cancel, child);
    if (st) {
      child.Label = sink.label;
      st = sink.submit(cancel, child);
    }
    if (!st) logging::Warn().Err(st.error()).Str(log_field, child.URL).Msg("failed to index extra document");
  }
  return page;
}

// --- crawler settings and robots ---

void ApplyIndexCrawlerFlags(const cli::Command& cmd) {
  // This is a reference into the process configuration, so the changes also hold for whatever
  // reads it later in the run.
  config::CrawlerConfig& crawler = ProcessConfig().crawler;
  crawler.user_agent = UserAgent();
  ApplyCrawlerBackendFlags(cmd);
  // Applied after the defaults and the back-end flags, so that --user-agent wins. It is set in
  // both places because UserAgent() is also used for favicon downloads.
  if (const std::string agent = cmd.FlagText("user-agent"); !agent.empty()) {
    SetUserAgent(agent);
    crawler.user_agent = agent;
  }
  // Only a flag that was really given replaces the configured value; an explicit 0 therefore
  // counts, and a flag left at its default does not.
  if (const cli::Flag* f = cmd.LookupFlag("delay"); f != nullptr && f->changed()) crawler.delay = f->integer();
  if (const cli::Flag* f = cmd.LookupFlag("timeout"); f != nullptr && f->changed()) crawler.timeout = f->integer();
}

Result<std::shared_ptr<crawler::RobotsCache>> IndexRobotsCache(const cli::Command& cmd) {
  const config::CrawlerConfig& cfg = ProcessConfig().crawler;
  // The null cache is a success, not an error. Either the flag or the configuration is enough to
  // turn robots handling off.
  if (cmd.FlagBool("no-robots") || cfg.no_robots) return std::shared_ptr<crawler::RobotsCache>();
  auto cache = crawler::NewRobotsCacheWithProxy(cfg.user_agent, cfg.proxy);
  if (!cache) return FailWrap("failed to configure robots.txt requests", std::move(cache).error());
  return std::move(*cache);
}

// --- persistent runs ---

Result<bool> CrawlJobHasURLsToCrawl(std::string_view job_id, std::string_view status) {
  // A completed job is answered from its status alone, without a database query.
  if (status == "completed") return false;
  VESKO_ASSIGN_OR_RETURN(const model::CrawlJobStats stats, model::GetCrawlJobStats(job_id));
  // URLs in progress count as work left, since an interrupted run can leave them in that state: 0
  // pending and 2 in progress still means the job is resumed.
  return stats.pending + stats.in_progress > 0;
}

Status RunURLInputJob(cli::Command& cmd, std::string_view name, const std::vector<std::string>& urls,
                      const crawler::ValidatorRules& rules, std::shared_ptr<crawler::RobotsCache> robots,
                      FailedURLReport& report) {
  if (urls.empty()) return Fail("no URLs found to import");
  const std::string label = cmd.FlagText("label");
  const bool force = cmd.FlagBool("force");
  const std::vector<client::Option> client_options = IndexClientOptions(cmd);
  // Checked before the job is stored: a job whose rules cannot compile
  // would only ever fail.
  if (auto v = crawler::NewValidator(rules); !v) return FailWrap("invalid crawler rules", std::move(v).error());
  auto json = crawler::MarshalValidatorRules(rules);
  if (!json) return FailWrap("failed to serialize validator rules", std::move(json).error());
  // All URLs are stored with the job in this one call, and the first also serves as the job's
  // start URL. The run options go into the stored rules, while the run below uses the plain
  // `rules`.
  auto id = model::CreateNamedCrawlJobWithURLs(name, urls.front(), IndexJobRulesWithRunOptions(cmd, *json), label,
                                               urls);
  if (!id) return FailWrap("failed to create URL input crawl job", std::move(id).error());
  cmd.Err() << "Starting crawl job: " << *id << "\n";
  return FinishPersistentIndex(
      cmd, *id, report,
      RunPersistentIndexJob(cmd, CancelToken(), *id, urls.front(), rules, label, std::move(robots), force,
                            client_options));
}

Status RunPersistentIndexJob(const cli::Command& cmd, const CancelToken& cancel, std::string_view job_id,
                             std::string_view start_url, const crawler::ValidatorRules& rules, std::string label,
                             std::shared_ptr<crawler::RobotsCache> robots, bool force,
                             const std::vector<client::Option>& client_options) {
  auto validator = crawler::NewValidator(rules);
  if (!validator) return FailWrap("invalid crawler rules", std::move(validator).error());
  // A resumed run must not start its link limit anew. With 40 URLs done and 2 failed, the
  // validator starts at 42 visited, so those pages still count against the limit.
  auto done = model::CountCrawlURLsByStatus(job_id, "done");
  if (!done) return FailWrap("count done URLs", std::move(done).error());
  auto failed = model::CountCrawlURLsByStatus(job_id, "failed");
  if (!failed) return FailWrap("count failed URLs", std::move(failed).error());
  (*validator)->SetVisited(*done + *failed);

  auto crawl = crawler::NewPersistent(ProcessConfig().crawler, job_id, std::move(robots),
                                      IndexCrawlerSkipOptions(cmd, force, client_options));
  if (!crawl) return FailWrap("initialize persistent crawler", std::move(crawl).error());

  auto c = std::make_shared<const client::Client>(NewClientForConfig(ProcessConfig(), cmd, client_options));
  const PageSink sink{std::move(label), ClientSubmitter(c)};
  std::int64_t failures = 0;  // pages of this run; the walk calls back on this thread
  // Called for each crawled page. A failure is counted here for this run's result and also
  // returned to the crawler, which thus learns that the page did not succeed.
  const crawler::PageCallback page = [&](document::Document& doc) -> Status {
    if (Status st = IndexProcessDocument(cancel, doc); !st) {
      logging::Warn().Err(st.error()).Str("url", doc.URL).Msg("failed to process crawled document");
      ++failures;
      return st;
    }
    if (Status st = SubmitProcessedPage(cancel, doc, sink, "url"); !st) {
      logging::Warn().Err(st.error()).Str("url", doc.URL).Msg("failed to index crawled document");
      ++failures;
      return st;
    }
    return Ok();
  };
  Status walk = (*crawl)->Crawl(cancel, start_url, **validator, page);
  // The crawler is closed before any error is returned, so a failed or cancelled walk is closed as
  // well. A close error is only logged and does not change the result.
  if (Status st = (*crawl)->Close(); !st) logging::Warn().Err(st.error()).Msg("crawler close error");
  VESKO_RETURN_IF_ERROR(IndexJoinErrors(std::move(walk), cancel));
  // Reached only when the walk itself succeeded and the token has not ended. The number covers
  // this run alone, whereas IndexResult counts the whole job.
  if (failures > 0) return Fail(cli::PartialFailure(static_cast<int>(failures)));
  return Ok();
}

Status FinishPersistentIndex(cli::Command& cmd, std::string_view job_id, FailedURLReport& report, Status run) {
  // If the counts cannot be read there is no summary to write, and this error is returned instead
  // of `run`.
  auto stats = model::GetCrawlJobStats(job_id);
  if (!stats) return FailWrap("read crawl result", std::move(stats).error());
  if (report.has_file()) {
    // The URLs come from the stored job, so failures of earlier runs are written too and not just
    // those of the last one. A failed save replaces the run's result, but the summary is still
    // written.
    Status saved = model::ForEachFailedCrawlURLWithMessage(
        job_id, [&](std::int64_t, std::string_view url, std::string_view) { return report.Write(url); });
    if (!saved) run = FailWrap("save failed crawl URLs", std::move(saved).error());
  }
  IndexResult r;
  r.indexed = stats->done;
  r.skipped = stats->skipped;
  r.failed = stats->failed;
  // URLs in progress are shown as pending, in line with CrawlJobHasURLsToCrawl, which treats both
  // as work left.
  r.pending = stats->pending + stats->in_progress;
  r.job_id = std::string(job_id);
  return r.Finish(cmd.Out(), CommandOutputFormat(cmd), std::move(run));
}

// --- the command ---

cli::Hook IndexPreRun() {
  return [](cli::Command& cmd, cli::Args) -> Status {
    InitExtractor();
    // An error from IndexInput is not returned here; it merely counts as "no input". IndexHandler
    // makes the same call again and returns the error there.
    auto input = IndexInput(cmd);
    const bool persistent =
        cmd.FlagBool("recursive") || !cmd.FlagText("job-id").empty() || (input && !input->empty());
    // Only the paths that store or load a crawl job need the database. The condition must cover
    // every such path of IndexHandler, or a job would be looked up with no database set up;
    // single-page runs go without it.
    if (persistent) InitDB(false);
    return Ok();
  };
}

cli::Hook RunIndex() { return IndexHandler; }

}  // namespace vesko::cmd
