/*
 * Turns the server's per-document answers into counts, and an import's counts into a printed
 * summary and a final status. AddDocumentBatch reports on one batch and ImportStopError picks out
 * the failure that should end the whole import. Carrying a BatchCounts over into the ImportCounts
 * is left to the caller, who then hands the total to FinishImport once. No state is kept between
 * calls.
 */
#include "cmd/import/common.h"

#include <unistd.h>

#include <iostream>

#include <fmt/format.h>

#include "client/client.h"
#include "cmd/output.h"
#include "cmd/style.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;

namespace {

// The server's refusal of a file URL that none of its watched directories
// holds.
constexpr std::string_view kFileURLNotAllowed = "file URL is not allowed";

}  // namespace

DocumentLabelOverride NewDocumentLabelOverride(const cli::Command& cmd) {
  DocumentLabelOverride o;
  if (const cli::Flag* f = cmd.LookupFlag("label"); f != nullptr) {
    o.value = f->text();
    // The text alone cannot tell an explicit empty label from an absent flag, so resolve() relies
    // on this bit.
    o.set = f->changed();
  }
  return o;
}

BatchCounts AddDocumentBatch(const client::Client& c, std::vector<client::Document>& docs) {
  BatchCounts counts;
  if (docs.empty()) return counts;
  const client::Client::BatchOutcome outcome = c.AddDocumentsJSON(docs);
  for (std::size_t i = 0; i < outcome.results.size(); ++i) {
    const client::AddDocumentResult& r = outcome.results[i];
    if (r.Status >= 200 && r.Status <= 299) {
      ++counts.imported;
      continue;
    }
    // Both tests matter: a 400 with any other message is a real failure and falls through to the
    // count below. Matching the prefix lets the server append details.
    if (r.Status == 400 && std::string_view(r.Error).starts_with(kFileURLNotAllowed)) {
      ++counts.unwatched;
      logging::Debug().Str("url", i < docs.size() ? std::string_view(docs[i].URL) : std::string_view())
          .Msg("Local file outside the server's watched directories, skipping");
      continue;
    }
    ++counts.failed;
    logging::Warn()
        .Int("status", r.Status)
        .Str("error", r.Error)
        .Str("url", i < docs.size() ? std::string_view(docs[i].URL) : std::string_view())
        .Msg("Failed to add document");
  }
  if (outcome.error) {
    // Results pair with documents by index, so the shortfall is what got no answer: 100 documents
    // with 60 results, 3 of them failures, give 3 + 40 = 43 failed.
    const std::int64_t missing =
        static_cast<std::int64_t>(docs.size()) - static_cast<std::int64_t>(outcome.results.size());
    logging::Warn().Err(*outcome.error).Int("documents", missing).Msg("Failed to add document batch");
    counts.failed += missing;
    counts.fatal = ImportStopError(c, *outcome.error);
  }
  return counts;
}

std::optional<Error> ImportStopError(const client::Client& c, const Error& err) {
  if (!err.Is(client::ErrConnectionRefused)) return std::nullopt;
  return c.Unreachable(err);
}

Status WriteImportSummary(std::ostream& out, std::string_view format, const ImportCounts& counts, bool styled,
                          bool finished) {
  VESKO_ASSIGN_OR_RETURN(platform::record::Writer w, NewRecordWriter(out, format, {"imported", "skipped", "errors"}));
  const platform::record::Record record = {
      {"imported", counts.imported}, {"skipped", counts.skipped}, {"errors", counts.errors}};
  VESKO_RETURN_IF_ERROR(w.Write(record, [&](std::ostream& o) -> Status {
    std::string line = finished ? kSuccessStyle.Render("\xE2\x9C\x93", styled) + " " : std::string();
    line += fmt::format("Imported {} document(s)", counts.imported);
    // With 3 imported, 2 skipped and no errors the line reads "Imported 3 document(s) (2
    // skipped)".
    if (counts.skipped >= 1) line += fmt::format(" ({} skipped)", counts.skipped);
    if (counts.errors > 0) line += fmt::format(" ({} errors)", counts.errors);
    line += '\n';
    o << line;
    // Flushing first makes a buffered write error show up in the stream state tested next.
    o.flush();
    if (!o) return Fail("write error");
    return Ok();
  }));
  return w.Close();
}

Status FinishImport(const cli::Command& cmd, const ImportCounts& counts, Status err) {
  std::ostream& out = cmd.Out();
  // StylesEnabled looks at the process's stdout, which says nothing about a stream set in its
  // place, hence the address comparison.
  const bool styled = &out == &std::cout && StylesEnabled(STDOUT_FILENO);
  if (counts.unwatched > 0) {
    logging::Warn()
        .Int("documents", counts.unwatched)
        .Msg("Skipped documents of local files that this server does not watch. To add those files, run vesko "
             "import file DIR, with DIR their directory, on the computer that holds them");
  }
  if (counts.held > 0) {
    logging::Warn()
        .Int("files", counts.held)
        .Msg("Skipped files that the server already indexes from a directory it watches, with the same content");
  }
  // Must precede the summary, which drops its success mark when `err` holds a failure. An error
  // passed in by the caller wins over the fatal one.
  if (err && counts.fatal) err = Fail(*counts.fatal);
  if (Status st = WriteImportSummary(out, CommandOutputFormat(cmd), counts, styled, err.has_value());
      !st) {
    return FailWrap("write import summary", std::move(st).error());
  }
  if (!err) return err;
  // Skipped documents alone still end in success.
  if (counts.errors > 0) return Fail(cli::PartialFailure(static_cast<int>(counts.errors)));
  return Ok();
}

}  // namespace vesko::cmd
