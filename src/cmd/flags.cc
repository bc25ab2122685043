// Shared flag groups and the argument rules of their own.
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "base/quote.h"
#include "cmd/commands.h"
#include "cmd/output.h"
#include "config/config.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

void AddCrawlerBackendFlags(cli::Command& cmd) {
  cli::FlagSet& f = cmd.Flags();
  f.Text("backend", 0, "",
         "Crawler backend to use (\"" + std::string(config::kBackendHTTP) + "\", \"" +
             std::string(config::kBackendDevTools) + "\", or \"" + std::string(config::kBackendBiDi) + "\")");
  f.KeyValue("backend-option", 0,
             "Crawler backend option as key=value (repeatable, e.g. --backend-option exec_path=/usr/bin/chromium)");
  f.Text("proxy", 0, "", "Proxy URL for crawler requests (http:// or socks5://)");
  f.KeyValue("header", 0, "Extra HTTP header as KEY=VALUE (repeatable, e.g. --header Accept-Language=en)");
  f.TextList("cookie", 0,
             "HTTP cookie as Set-Cookie value (repeatable, e.g. --cookie \"session=abc123; Domain=example.com\")");
}

void AddURLInputFlags(cli::Command& cmd) {
  AddOutputFormatFlag(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.Text("failed-urls", 0, "", "Write failed URLs to this file, one per line, replacing its contents");
  f.Bool("force", 0, false,
         "Reindex URLs even if they are already in the index. Already indexed URLs are skipped otherwise");
  f.Bool("global", 0, false, "Make indexed documents available for all users (only for admins in multiuser mode)");
  f.Uint("user-id", 0, 0, "Index documents under the given user ID (only for admins in multiuser mode)");
  AddCrawlerBackendFlags(cmd);
  f.Bool("no-robots", 0, false, "Disable robots.txt compliance during crawling");
  f.Int("delay", 0, 0, "Delay in seconds between requests (0 = no delay; overrides config)");
  f.Int("timeout", 0, 0, "Request timeout in seconds (0 = 5s default; overrides config)");
  f.Text("user-agent", 0, "", "User agent string for requests (overrides config)");
  f.Bool("allow-sensitive", 0, false, "Skip sensitive content checks, allowing matching documents to be indexed");
}

void AddCommonImportFlags(cli::Command& cmd) {
  AddOutputFormatFlag(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.Text("start-date", 0, "", "only import documents added on or after this date (YYYY-MM-DD)");
  f.Text("end-date", 0, "", "only import documents added on or before this date (YYYY-MM-DD)");
  f.Int("batch-size", 0, 10, "number of documents submitted per bulk request (maximum 100)");
  f.Bool("skip-existing", 0, false, "Do not overwrite documents that are already in the index");
  f.Bool("global", 0, false, "Make imported documents available for all users (only for admins in multiuser mode)");
  f.Uint("user-id", 0, 0, "Import documents under the given user ID (only for admins in multiuser mode)");
}

void AddDocumentImportFlags(cli::Command& cmd, const std::string& source_name) {
  AddCommonImportFlags(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.Text("source", 0, source_name, "Stable source name used in remote file document URLs");
  f.Bool("allow-sensitive", 0, false, "Skip sensitive content checks, allowing matching documents to be indexed");
}

void AddZIMImportFlags(cli::Command& cmd) {
  AddCommonImportFlags(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.Text("base-url", 0, "", "Fallback original website base URL for archive entry paths");
  f.Bool("allow-sensitive", 0, false, "Skip sensitive content checks");
}

void AddServiceImportFlags(cli::Command& cmd, const std::string& source_name, std::string_view display_name,
                           std::string_view variable) {
  AddDocumentImportFlags(cmd, source_name);
  AddCrawlerBackendFlags(cmd);
  cmd.Flags().Text("api-token", 0, "",
                   std::string(display_name) + " API token (default: " + std::string(variable) + ")");
}

void AddQutebrowserCompanionFlags(cli::Command& cmd) {
  using std::chrono::seconds;
  cli::FlagSet& f = cmd.Flags();
  f.Text("devtools-url", 0, "http://127.0.0.1:9222", "qutebrowser DevTools HTTP endpoint");
  f.Text("label", 0, "", "label applied to submitted documents");
  f.DurationFlag("initial-delay", 0, seconds(1), "delay before submitting a newly loaded page");
  f.DurationFlag("debounce", 0, seconds(10), "quiet period before updated page content is submitted");
  f.DurationFlag("max-wait", 0, seconds(30),
                 "longest page update burst allowed to postpone submission, zero disables the limit");
  f.DurationFlag("retry-delay", 0, seconds(30),
                 "delay before retrying a failed Vesko submission, zero disables retries");
  f.DurationFlag("reconnect-delay", 0, seconds(3), "delay before reconnecting to qutebrowser");
  f.DurationFlag("command-timeout", 0, seconds(10), "timeout for a DevTools command");
  f.DurationFlag("request-timeout", 0, seconds(30), "timeout for DevTools discovery and favicon requests");
  f.Int64("max-favicon-bytes", 0, 1048576, "largest favicon response accepted");
}

void AddIndexFlags(cli::Command& cmd) {
  AddURLInputFlags(cmd);
  cli::FlagSet& f = cmd.Flags();
  f.Text("label", 0, "", "Label to attach to all indexed documents");
  f.Bool("ignore-rules", 0, false, "Bypass URL indexing rules and preserve submitted documents during reindexing");
  f.Bool("recursive", 'r', false, "Recursively crawl linked pages");
  f.Int("max-depth", 0, 0, "Maximum crawl depth (0 = unlimited)");
  f.Int("max-links", 0, 0, "Maximum number of pages to visit (0 = unlimited)");
  f.TextList("allowed-domain", 0, "Domain to allow during crawl (repeatable; empty = all)");
  f.TextList("exclude-domain", 0, "Domain to exclude during crawl (repeatable)");
  f.TextList("allowed-pattern", 0, "Regexp pattern URLs must match to be followed (repeatable; empty = all)");
  f.TextList("exclude-pattern", 0, "Regexp pattern; matching URLs are skipped (repeatable)");
  f.Text("input", 0, "",
         "Read one URL per line from a file, or from standard input with -; creates a persistent crawl job and "
         "replaces positional URLs");
  f.Text("url-list", 0, "", "Deprecated alias for --input");
  if (Status st = f.MarkDeprecated("url-list", "use --input instead"); !st) {
    std::fprintf(stderr, "%s\n", st.error().text().c_str());
    std::abort();
  }
  f.Text("job-id", 0, "",
         "Persistent crawl job ID; use with --recursive to start a new job or alone to resume an existing one");
}

Result<std::string> IndexInput(const cli::Command& cmd) {
  const std::string input = cmd.FlagText("input");
  const std::string url_list = cmd.FlagText("url-list");
  if (!input.empty() && !url_list.empty()) return Fail("--input and --url-list cannot be used together");
  return input.empty() ? url_list : input;
}

Status ValidateIndexArgs(cli::Command& cmd, cli::Args args) {
  const std::string job_id = cmd.FlagText("job-id");
  VESKO_ASSIGN_OR_RETURN(const std::string input, IndexInput(cmd));
  if (!job_id.empty() && !input.empty()) return Fail("--job-id and --input cannot be used together");
  if (args.empty() && job_id.empty() && input.empty()) return Fail("requires at least 1 arg(s), only received 0");
  return Ok();
}

Status ValidateCrawlURLStatus(std::string_view status) {
  if (status.empty() || status == "pending" || status == "failed" || status == "done" || status == "skipped") {
    return Ok();
  }
  return Fail("invalid --status " + Quote(status) + ": expected pending, failed, done, or skipped");
}

Status ValidateCrawlURLsArgs(cli::Command& cmd, cli::Args args) {
  if (args.size() != 1) return Fail("accepts 1 arg(s), received " + std::to_string(args.size()));
  return ValidateCrawlURLStatus(cmd.FlagText("status"));
}

std::string DefaultSourceName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return "client";
  std::string_view name(buf);
  while (!name.empty() && (name.front() == ' ' || name.front() == '\t' || name.front() == '\n')) name.remove_prefix(1);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t' || name.back() == '\n')) name.remove_suffix(1);
  return name.empty() ? std::string("client") : std::string(buf);
}

std::string WrapText(std::string_view text, std::size_t width) {
  std::string out;
  out.reserve(text.size() + 16);
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.empty() || line.front() == ' ' || line.size() <= width) {
      out += line;
    } else {
      std::size_t col = 0;
      while (!line.empty()) {
        const auto sp = line.find(' ');
        const std::string_view word = line.substr(0, sp);
        if (col > 0 && col + 1 + word.size() > width) {
          out += '\n';
          col = 0;
        } else if (col > 0) {
          out += ' ';
          ++col;
        }
        out += word;
        col += word.size();
        if (sp == std::string_view::npos) break;
        line.remove_prefix(sp + 1);
      }
    }
    if (nl == std::string_view::npos) break;
    out += '\n';
    text.remove_prefix(nl + 1);
  }
  return out;
}

}  // namespace vesko::cmd
