/*
 * Prints and deletes stored crawl jobs through hooks for the command tree. The handlers take the
 * job ID from the first argument, look the job up where a wrong ID would otherwise go unnoticed,
 * and pass the output stream and format to one of the Write functions. Those hand each row to a
 * record writer in two forms, as named values and as a callback that writes the text form, and
 * finish by closing the writer and checking the stream. The two pre-run hooks differ only in the
 * flag they give to InitDB.
 */
#include "cmd/crawl_commands.h"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "base/rfc3339.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/style.h"
#include "logging/log.h"
#include "platform/record/record.h"
#include "server/crawler/validator.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace crawler = ::vesko::server::crawler;
namespace model = ::vesko::server::model;
namespace record = ::vesko::platform::record;

namespace {

// Compares addresses, so only std::cout itself can be styled. Any other stream, such as a string
// stream in a test, gets plain text whatever the terminal supports.
bool CrawlStyled(const std::ostream& out) { return &out == &std::cout && StylesEnabled(STDOUT_FILENO); }

// "running" is shown as "unfinished" and other states pass unchanged. The view refers to a literal
// or to the argument's own text, so it must not outlive that text.
std::string_view CrawlShownStatus(std::string_view status) {
  return status == "running" ? std::string_view("unfinished") : status;
}

// Does not flush, so that many rows can share a buffer; CrawlCloseWriter flushes and checks at the
// end.
Status CrawlWriteText(std::ostream& o, std::string_view text) {
  o.write(text.data(), static_cast<std::streamsize>(text.size()));
  return o ? Ok() : Fail("the output stream failed");
}

Status CrawlCloseWriter(record::Writer& writer, std::ostream& out) {
  // Closed before the flush, so that whatever the writer still puts out is covered by the check
  // below.
  VESKO_RETURN_IF_ERROR(writer.Close());
  out.flush();
  if (!out) return Fail("the output stream failed");
  return Ok();
}

// Keeps an unset list (null) apart from one that is set but empty ([]).
record::Value CrawlRulesList(const std::optional<std::vector<std::string>>& list) {
  if (!list) return record::Value();
  record::Value::List out;
  out.reserve(list->size());
  for (const std::string& s : *list) out.emplace_back(s);
  return record::Value(std::move(out));
}

// Uses the same keys as CrawlRulesText, which builds the text form by hand: a rule added to one
// has to be added to the other.
record::Value CrawlRulesValue(const crawler::ValidatorRules& r) {
  return record::Value::MapOf({
      {"MaxDepth", r.MaxDepth},
      {"MaxLinks", r.MaxLinks},
      {"AllowedDomains", CrawlRulesList(r.AllowedDomains)},
      {"ExcludeDomains", CrawlRulesList(r.ExcludeDomains)},
      {"AllowedPatterns", CrawlRulesList(r.AllowedPatterns)},
      {"ExcludePatterns", CrawlRulesList(r.ExcludePatterns)},
      {"NoDepth", r.NoDepth},
  });
}

// The rules as JSON indented by two blanks per level, keys in field order.
Result<std::string> CrawlRulesText(const crawler::ValidatorRules& r) {
  std::string out = "{\n";
  // Each form it writes ends in a comma, so a list can never be the last key of the object;
  // NoDepth takes that place.
  const auto list = [&](std::string_view key, const std::optional<std::vector<std::string>>& l) -> Status {
    out += fmt::format("  \"{}\": ", key);
    if (!l) {
      out += "null,\n";
    } else if (l->empty()) {
      out += "[],\n";
    } else {
      out += "[\n";
      for (std::size_t i = 0; i < l->size(); ++i) {
        out += "    ";
        // AppendJSON does the quoting and escaping, which matters for patterns with backslashes or
        // quotes.
        VESKO_RETURN_IF_ERROR(record::AppendJSON(out, record::Value((*l)[i])));
        // Two entries give `"a",` and then `"b"`: the last one has no comma, as JSON does not
        // allow it.
        out += i + 1 < l->size() ? ",\n" : "\n";
      }
      out += "  ],\n";
    }
    return Ok();
  };
  out += fmt::format("  \"MaxDepth\": {},\n  \"MaxLinks\": {},\n", r.MaxDepth, r.MaxLinks);
  VESKO_RETURN_IF_ERROR(list("AllowedDomains", r.AllowedDomains));
  VESKO_RETURN_IF_ERROR(list("ExcludeDomains", r.ExcludeDomains));
  VESKO_RETURN_IF_ERROR(list("AllowedPatterns", r.AllowedPatterns));
  VESKO_RETURN_IF_ERROR(list("ExcludePatterns", r.ExcludePatterns));
  // "}}" is how fmt writes a single closing brace. The text ends without a newline, which the
  // caller adds.
  out += fmt::format("  \"NoDepth\": {}\n}}", r.NoDepth);
  return out;
}

Status CrawlListHandler(cli::Command& cmd, cli::Args) {
  auto jobs = model::ListCrawlJobs();
  if (!jobs) return FailWrap("list crawl jobs", std::move(jobs).error());
  return WriteCrawlJobs(cmd.Out(), CommandOutputFormat(cmd), *jobs, false, CrawlStyled(cmd.Out()));
}

Status CrawlShowHandler(cli::Command& cmd, cli::Args args) {
  // Reads args[0] without a check, so the command must be declared to require an argument.
  VESKO_ASSIGN_OR_RETURN(model::CrawlJob job, LoadCrawlJob(args[0]));
  // One job is wrapped in a list, so that the listing and the detail view share WriteCrawlJobs.
  std::vector<model::CrawlJob> jobs;
  jobs.push_back(std::move(job));
  return WriteCrawlJobs(cmd.Out(), CommandOutputFormat(cmd), jobs, true, CrawlStyled(cmd.Out()));
}

Status CrawlErrorsHandler(cli::Command& cmd, cli::Args args) {
  // The job itself is not used. The call makes an unknown ID an error; otherwise it could not be
  // told from a job without failed URLs.
  VESKO_RETURN_IF_ERROR(LoadCrawlJob(args[0]));
  return WriteCrawlJobErrors(cmd.Out(), CommandOutputFormat(cmd), args[0]);
}

Status CrawlURLsRun(cli::Command& cmd, std::string_view job_id, std::string_view status) {
  // Serves both `queue` and `urls`; as above, the lookup only rejects an unknown ID.
  VESKO_RETURN_IF_ERROR(LoadCrawlJob(job_id));
  return WriteCrawlJobURLs(cmd.Out(), CommandOutputFormat(cmd), job_id, status, cmd.FlagBool("count"));
}

}  // namespace

cli::Hook CrawlReadPreRun() {
  return [](cli::Command&, cli::Args) -> Status {
    InitDB(true);
    return Ok();
  };
}

cli::Hook CrawlWritePreRun() {
  return [](cli::Command&, cli::Args) -> Status {
    InitDB(false);
    return Ok();
  };
}

cli::Hook RunCrawlList() { return CrawlListHandler; }
cli::Hook RunCrawlShow() { return CrawlShowHandler; }
cli::Hook RunCrawlErrors() { return CrawlErrorsHandler; }

cli::Hook RunCrawlQueue() {
  // The empty status means no filter; `urls` passes its flag instead.
  return [](cli::Command& cmd, cli::Args args) { return CrawlURLsRun(cmd, args[0], ""); };
}

cli::Hook RunCrawlURLs() {
  return [](cli::Command& cmd, cli::Args args) { return CrawlURLsRun(cmd, args[0], cmd.FlagText("status")); };
}

cli::Hook RunCrawlDelete() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    // A failure leaves through Exit with status 1, where the other handlers return an error for
    // the command tree to report.
    if (Status st = model::DeleteCrawlJob(args[0]); !st) Exit(1, "Failed to delete crawl job: " + st.error().text());
    const bool styled = CrawlStyled(cmd.Out());
    cmd.Out() << kSuccessStyle.Render("✓", styled) << " Crawl job deleted: " << kValueStyle.Render(args[0], styled)
              << "\n";
    cmd.Out().flush();
    return Ok();
  };
}

Result<model::CrawlJob> LoadCrawlJob(std::string_view job_id) {
  auto job = model::GetCrawlJob(job_id);
  if (!job) return FailWrap("load crawl job", std::move(job).error());
  // Two layers: the Result tells whether the query worked, the optional inside it whether there is
  // such a job. Each has its own message.
  if (!job->has_value()) return Fail(fmt::format("crawl job not found: {}", job_id));
  // The first star opens the Result, the second the optional.
  return std::move(**job);
}

Status WriteCrawlJobs(std::ostream& out, std::string_view format, const std::vector<model::CrawlJob>& jobs,
                      bool detail, bool styled) {
  std::vector<std::string> columns = {"id",      "status",      "start_url", "label",  "created_at", "updated_at",
                                      "pending", "in_progress", "done",      "failed", "skipped"};
  // Added last, to match the record below, where the rules also follow the fixed fields.
  if (detail) columns.emplace_back("rules");
  VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, std::move(columns)));
  // Only the text form says so in words, as a sentence would break a machine-readable format. The
  // others skip the loop and close the writer without rows.
  if (jobs.empty() && writer.format() == record::Format::kText) {
    return CrawlWriteText(out, "No crawl jobs found.\n");
  }
  for (const model::CrawlJob& job : jobs) {
    // Queried once per job. If it fails, the command stops, and rows already handed to the writer
    // are not taken back.
    auto stats = model::GetCrawlJobStats(job.id);
    if (!stats) return FailWrap(fmt::format("load crawl job {} stats", job.id), std::move(stats).error());
    const std::string_view status = CrawlShownStatus(job.status);
    // Times are in RFC 3339 form here, while the text form below shows them through
    // FormatLocalTimestamp.
    record::Record rec = {
        {"id", job.id},
        {"status", status},
        {"start_url", job.start_url},
        {"label", job.label},
        {"created_at", FormatRFC3339Nano(job.created_at)},
        {"updated_at", FormatRFC3339Nano(job.updated_at)},
        {"pending", stats->pending},
        {"in_progress", stats->in_progress},
        {"done", stats->done},
        {"failed", stats->failed},
        {"skipped", stats->skipped},
    };
    std::string text;
    if (detail) {
      std::string rules_text;
      // Rules that cannot be decoded do not hide the job: a warning is logged, and the stored text
      // is shown as it is in both forms.
      auto rules = crawler::UnmarshalValidatorRules(job.validator_rules);
      if (!rules) {
        logging::Warn().Err(rules.error()).Str("job_id", job.id).Msg("failed to restore crawl job rules");
        rec.emplace_back("rules", job.validator_rules);
        rules_text = job.validator_rules;
      } else {
        rec.emplace_back("rules", CrawlRulesValue(*rules));
        auto formatted = CrawlRulesText(*rules);
        if (!formatted) return FailWrap("format crawl job rules", std::move(formatted).error());
        rules_text = std::move(*formatted);
      }
      // Built only when it will be printed; for the other formats `text` stays empty.
      if (writer.format() == record::Format::kText) {
        text = kHeadingStyle.Render("CRAWL JOB", styled) + "\n";
        text += fmt::format("id: {}\nstatus: {}\nstart_url: {}\nlabel: {}\ncreated: {}\nupdated: {}\n\n",
                            kValueStyle.Render(job.id, styled), status, job.start_url, job.label,
                            FormatLocalTimestamp(job.created_at), FormatLocalTimestamp(job.updated_at));
        text += kHeadingStyle.Render("STATE", styled) + "\n";
        text += fmt::format("pending: {}\nin_progress: {}\ndone: {}\nfailed: {}\nskipped: {}\n\n", stats->pending,
                            stats->in_progress, stats->done, stats->failed, stats->skipped);
        text += kHeadingStyle.Render("RULES", styled) + "\n" + rules_text + "\n";
      }
    } else if (writer.format() == record::Format::kText) {
      // The status is padded to 12 columns so that the URLs line up: "unfinished" has 10 letters
      // and gets two blanks, plus the two fixed ones.
      text = fmt::format("{}  {:<12}  {}\n", kValueStyle.Render(job.id, styled), status, job.start_url);
      // The short form leaves out in_progress, which the record and the detail view do carry.
      text += fmt::format("  pending: {}  done: {}  failed: {}  skipped: {}  created: {}\n", stats->pending,
                          stats->done, stats->failed, stats->skipped, FormatLocalTimestamp(job.created_at));
    }
    VESKO_RETURN_IF_ERROR(writer.Write(rec, [&](std::ostream& o) { return CrawlWriteText(o, text); }));
  }
  return CrawlCloseWriter(writer, out);
}

Status WriteCrawlJobURLs(std::ostream& out, std::string_view format, std::string_view job_id,
                         std::string_view status, bool count_only) {
  if (count_only) {
    VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, {"count"}));
    // An empty status counts all URLs of the job; otherwise only those in that state.
    auto n = status.empty() ? model::CountCrawlURLs(job_id) : model::CountCrawlURLsByStatus(job_id, status);
    if (!n) return Fail(std::move(n).error());
    const std::string text = fmt::format("{}\n", *n);
    VESKO_RETURN_IF_ERROR(
        writer.Write({{"count", *n}}, [&](std::ostream& o) { return CrawlWriteText(o, text); }));
    return CrawlCloseWriter(writer, out);
  }
  VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, {"status", "depth", "url"}));
  // Kept outside the callback and cleared per row, so that its memory is used again for each URL.
  std::string text;
  // Rows are written as they are read instead of being collected first. A write error is returned
  // from the callback and, through the macro, from here.
  VESKO_RETURN_IF_ERROR(model::ForEachCrawlURLByStatus(
      job_id, status, [&](std::string_view row_status, std::int64_t depth, std::string_view url) -> Status {
        text.clear();
        // append returns the string itself, so the separator can be added in the same statement. A
        // row reads "done", tab, "2", tab, then the URL.
        text.append(row_status).push_back('\t');
        text.append(std::to_string(depth)).push_back('\t');
        text.append(url).push_back('\n');
        return writer.Write({{"status", row_status}, {"depth", depth}, {"url", url}},
                            [&](std::ostream& o) { return CrawlWriteText(o, text); });
      }));
  return CrawlCloseWriter(writer, out);
}

Status WriteCrawlJobErrors(std::ostream& out, std::string_view format, std::string_view job_id) {
  VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, {"error_code", "url", "error"}));
  std::string text;
  VESKO_RETURN_IF_ERROR(model::ForEachFailedCrawlURLWithMessage(
      job_id, [&](std::int64_t code, std::string_view url, std::string_view message) -> Status {
        // Starts each row afresh; without it every line would repeat the ones before.
        text.clear();
        text.append(std::to_string(code)).push_back('\t');
        text.append(url).push_back('\t');
        // One line per URL whatever the error text holds.
        for (char c : message) text.push_back(c == '\t' || c == '\r' || c == '\n' ? ' ' : c);
        text.push_back('\n');
        // The record carries the message unchanged; only the text form has tabs and line breaks
        // replaced. Each such character becomes one blank, so "a\r\nb" prints with two blanks
        // between the letters.
        return writer.Write({{"error_code", code}, {"url", url}, {"error", message}},
                            [&](std::ostream& o) { return CrawlWriteText(o, text); });
      }));
  return CrawlCloseWriter(writer, out);
}

}  // namespace vesko::cmd
