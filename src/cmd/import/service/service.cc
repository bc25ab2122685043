/*
 * Runs a service import from credential to summary and keeps the record of where the next run may
 * start. RunServiceImport is the frame: it finds the token, builds the runtime, lets the service's
 * steps make their client, chooses the start time, imports, and records a mark after a clean run.
 * The start combines two sources, a search at the destination and a JSON state file in the data
 * directory. The order matters: the client has to exist before a start is set on it, and the clock
 * is read before the import begins.
 */
#include "cmd/import/service/service.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/file.h"
#include "base/rfc3339.h"
#include "client/client.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "languages/languages.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/document/language.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace document = ::vesko::server::document;

namespace {

// Strips blanks and the control characters from tab to carriage return (tab, line feed, vertical
// tab, form feed, carriage return) at both ends; an all-blank text becomes empty.
std::string ServiceRunTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  return std::string(s);
}

// "Linkding" becomes "linkding". The result is both the value searched for in metadata.source and
// the key in the state file, so changing it would lose sight of earlier imports.
std::string ServiceSourceName(std::string_view display_name) {
  std::string s(display_name);
  for (char& c : s) c = LowerASCII(c);
  return s;
}

std::int64_t ServiceNowUnix() {
  return std::chrono::floor<std::chrono::seconds>(Now()).time_since_epoch().count();
}

// True when either date flag was set or holds a non-empty text without being set. Such a run may
// leave records out, so it must not move the mark.
bool ServiceDateFlagGiven(const cli::Command& cmd) {
  for (std::string_view name : {"start-date", "end-date"}) {
    const cli::Flag* f = cmd.LookupFlag(name);
    if (f != nullptr && (f->changed() || !f->text().empty())) return true;
  }
  return false;
}

}  // namespace

// These are defined here and not in the header, which only forward-declares client::Client:
// destroying a unique_ptr needs the complete type.
ServiceImportRuntime::ServiceImportRuntime() = default;
ServiceImportRuntime::ServiceImportRuntime(ServiceImportRuntime&&) noexcept = default;
ServiceImportRuntime& ServiceImportRuntime::operator=(ServiceImportRuntime&&) noexcept = default;
ServiceImportRuntime::~ServiceImportRuntime() = default;

Status ServiceImportRuntime::Close() {
  if (!contentFetcher) return Ok();
  return contentFetcher->Close();
}

std::string ServiceAPIToken(const cli::Command& cmd, std::string_view variable) {
  // An explicitly empty flag ends the search with an empty token. The run then stops with the
  // missing credential message instead of quietly using the environment.
  if (const cli::Flag* f = cmd.LookupFlag("api-token"); f != nullptr && f->changed()) return ServiceRunTrim(f->text());
  const std::string name(variable);
  if (const char* v = std::getenv(name.c_str()); v != nullptr) return ServiceRunTrim(v);
  std::string legacy = name;
  if (const std::size_t at = legacy.find("VESKO_IMPORT_"); at != std::string::npos) {
    // VESKO_IMPORT_LINKDING_TOKEN becomes MARVIK_IMPORT_LINKDING_TOKEN. A name without the prefix
    // stays as it is, and the second lookup just repeats the first.
    legacy.replace(at, std::string_view("VESKO_IMPORT_").size(), "MARVIK_IMPORT_");
  }
  if (const char* v = std::getenv(legacy.c_str()); v != nullptr) return ServiceRunTrim(v);
  return {};
}

Result<ServiceImportRuntime> NewServiceImportRuntime(const cli::Command& cmd) {
  const cli::Flag* batch = cmd.LookupFlag("batch-size");
  // A command without the flag yields 0, which the range check below refuses.
  const std::int64_t batch_size = batch != nullptr ? batch->integer() : 0;
  if (batch_size < 1 || batch_size > kMaxImportBatchSize) {
    return Fail(fmt::format("--batch-size must be between 1 and {}", kMaxImportBatchSize));
  }
  DateRange dates;
  VESKO_RETURN_IF_ERROR(ParseDateRangeFlags(cmd, dates));
  const bool global = cmd.FlagBool("global");
  std::vector<client::Option> options = {client::WithTimeout(std::chrono::milliseconds(0))};
  for (client::Option& o : TargetUserIDClientOptions(cmd, global)) options.push_back(std::move(o));
  for (client::Option& o : DocumentSubmissionClientOptions(cmd)) options.push_back(std::move(o));

  config::Config& cfg = ProcessConfig();
  const languages::Candidates candidates = languages::NormalizeCandidates(cfg.indexer.languages);
  // One unknown language stops the run, even when detection is switched off further down.
  if (!candidates.rejected.empty()) {
    return Fail(fmt::format("unsupported language(s) in indexer.languages: {}", fmt::join(candidates.rejected, ", ")));
  }
  ServiceImportRuntime rt;
  if (cfg.indexer.detect_languages) {
    rt.languageDetector =
        document::NewLanguageDetectorFor(cfg.indexer.languages, cfg.indexer.LowAccuracyLanguageDetection());
  } else {
    // A detector object exists in both cases, so importers are handed a non-null pointer.
    rt.languageDetector = std::make_shared<document::NullLangDetector>();
  }
  // cfg refers to the process configuration itself. The user agent and the backend flags have to
  // be applied before the fetcher is built from cfg.crawler below.
  cfg.crawler.user_agent = UserAgent();
  ApplyCrawlerBackendFlags(cmd);
  rt.options.SkipExisting = cmd.FlagBool("skip-existing");
  rt.target = std::make_unique<client::Client>(NewClientForConfig(cfg, cmd, std::move(options)));
  rt.contentFetcher = std::make_unique<CrawlerServiceContentFetcher>(cfg.crawler);
  rt.options.BatchSize = batch_size;
  rt.options.StartDate = dates.start;
  rt.options.EndDate = dates.end;
  rt.options.Label = NewDocumentLabelOverride(cmd);
  rt.options.FaviconDownloader = [](document::Document& doc) { return doc.DownloadFavicon(UserAgent()); };
  return rt;
}

Result<std::int64_t> LatestServiceUpdated(const client::Client& target, std::string_view source) {
  client::SearchQuery q;
  // The search relies on importers storing their lower-case name as metadata.source, and on the
  // date order putting the newest document first, since only one is requested.
  q.Text = "metadata.source:" + std::string(source);
  q.Limit = 1;
  q.Sort = "date";
  VESKO_ASSIGN_OR_RETURN(client::SearchResults results, target.Search(q));
  // 0 is also what a client such as Shaarli's takes as "read everything", so a first import needs
  // no special case.
  if (results.Documents.empty()) return std::int64_t{0};
  return results.Documents.front().Updated;
}

// Has no error result: whatever can't be read or has the wrong shape counts as no mark, and the
// caller falls back to the destination's answer. A missing file is normal before the first clean
// run and is not logged.
std::optional<std::int64_t> ReadServiceImportMark(const std::filesystem::path& data_dir, std::string_view source,
                                                  std::string_view instance) {
  auto text = ReadFile(data_dir / kServiceImportStateFile);
  if (!text) {
    if (!text.error().Is(ErrNotExist)) {
      logging::Warn().Err(text.error()).Msg("Failed to read the service import state, starting from the server's");
    }
    return std::nullopt;
  }
  // With exceptions off, bad input gives a discarded value, which is not an object and so ends in
  // the warning below.
  const nlohmann::json state = nlohmann::json::parse(*text, nullptr, false);
  if (!state.is_object()) {
    logging::Warn().Msg("Service import state is not valid JSON, starting from the server's");
    return std::nullopt;
  }
  const auto s = state.find(std::string(source));
  if (s == state.end() || !s->is_object()) return std::nullopt;
  const auto at = s->find(std::string(instance));
  if (at == s->end() || !at->is_number_integer()) return std::nullopt;
  return at->get<std::int64_t>();
}

// Reads the state, changes one entry and writes it all back, so the marks of other sources and
// instances survive. An unreadable or damaged file is replaced by one that holds this entry alone.
Status WriteServiceImportMark(const std::filesystem::path& data_dir, std::string_view source,
                              std::string_view instance, std::int64_t started) {
  const std::filesystem::path path = data_dir / kServiceImportStateFile;
  nlohmann::json state = nlohmann::json::object();
  if (auto text = ReadFile(path)) {
    nlohmann::json old = nlohmann::json::parse(*text, nullptr, false);
    if (old.is_object()) state = std::move(old);
  }
  nlohmann::json& entries = state[std::string(source)];
  // operator[] adds a null for a source not seen before; this turns it, or a value of the wrong
  // type, into an object that can take the entry.
  if (!entries.is_object()) entries = nlohmann::json::object();
  entries[std::string(instance)] = started;
  return WriteFileAtomic(path, state.dump(2) + "\n", 0600);
}

Status RunServiceImport(cli::Command& cmd, cli::Args args, const ServiceRunSteps& steps) {
  cmd.set_usage_off(true);
  std::string token = ServiceAPIToken(cmd, steps.variable);
  if (token.empty()) {
    return Fail(fmt::format("missing {} {}; set {} or use --api-token", steps.display_name, steps.credential_word,
                            steps.variable));
  }
  VESKO_ASSIGN_OR_RETURN(ServiceImportRuntime rt, NewServiceImportRuntime(cmd));
  // Declared after rt and therefore destroyed before it, so the crawler is closed on every return
  // below, early errors included. A failed close is only logged and doesn't change the outcome of
  // the import.
  struct Closer {
    ServiceImportRuntime& rt;
    std::string_view name;
    ~Closer() {
      if (Status st = rt.Close(); !st) {
        logging::Warn().Err(st.error()).Msg(std::string(name) + " content crawler close error");
      }
    }
  } closer{rt, steps.display_name};

  const std::string source = ServiceSourceName(steps.display_name);
  // Has to come before set_start and import, which both use the client that this step creates. The
  // returned instance address is the second key of the mark.
  VESKO_ASSIGN_OR_RETURN(const std::string instance,
                         steps.build(args.empty() ? std::string_view() : std::string_view(args.front()),
                                     std::move(token)));
  const std::filesystem::path data_dir = ProcessConfig().app.directory;
  if (steps.set_start) {
    auto latest = LatestServiceUpdated(*rt.target, source);
    if (!latest) return FailWrap(fmt::format("failed to find the latest {} import", steps.display_name), latest.error());
    std::int64_t start = *latest;
    // The earlier time wins. With the destination's newest at 500 and a mark of 300 the run starts
    // at 300; with a mark of 700 it starts at 500. Without a mark the destination's time stands.
    if (const auto mark = ReadServiceImportMark(data_dir, source, instance)) start = std::min(start, *mark);
    steps.set_start(start);
  }
  // Read before the first request, so that a record changed while the import runs lies after the
  // mark and is picked up next time.
  const std::int64_t started = ServiceNowUnix();
  ServiceImportResult result = steps.import(CancelToken(), rt);
  Status err = Ok();
  if (!result.err) err = FailWrap(fmt::format("import from {} failed", steps.display_name), result.err.error());
  // A service without set_start reads everything on each run and needs no mark.
  if (steps.set_start && err && result.counts.errors == 0 && !ServiceDateFlagGiven(cmd)) {
    // Failing to store the mark doesn't fail the import. An older mark, if there is one, stays in
    // force, and the next run rereads more than it must.
    if (Status st = WriteServiceImportMark(data_dir, source, instance, started); !st) {
      logging::Warn().Err(st.error()).Str("source", source).Msg("Failed to record the service import state");
    }
  }
  return FinishImport(cmd, result.counts, std::move(err));
}

}  // namespace vesko::cmd
