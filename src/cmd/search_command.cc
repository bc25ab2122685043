/*
 * Turns command-line terms and flags into a search query, runs it page by page and prints results
 * as they arrive. RunSearch checks the sort order and fields, decides whether page text and HTML
 * are requested, and gives WriteSearchResults a function that asks the server. That loop makes a
 * record of each document, cuts it to the chosen fields and hands it to the record writer with a
 * callback for the text layout. The page key of one answer goes into the next query until the
 * pages end or the limit is reached. An empty field list stands for the default output throughout.
 */
#include "cmd/search_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>

#include "base/ascii.h"
#include "base/float_text.h"
#include "base/quote.h"
#include "client/client.h"
#include "cmd/output.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/tui/screen/screen.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace record = ::vesko::platform::record;

namespace {

// An exact, case-sensitive match, so "URL" is not a field.
bool SearchFieldKnown(std::string_view name) {
  return std::find(kSearchResultFields.begin(), kSearchResultFields.end(), name) != kSearchResultFields.end();
}

bool SearchFieldsHave(const std::vector<std::string>& fields, std::string_view name) {
  return std::find(fields.begin(), fields.end(), name) != fields.end();
}

// The default text form of one field.
std::string SearchFieldText(const client::Document& doc, std::string_view name) {
  // These names must keep step with kSearchResultFields: a field added there but not here would
  // pass ParseSearchFields and print as an empty line.
  if (name == "id") return doc.Key();
  if (name == "url") return doc.URL;
  if (name == "title") return doc.Title;
  if (name == "domain") return doc.Domain;
  if (name == "score") return FormatFloat(doc.Score);
  if (name == "added") return std::to_string(doc.Added);
  if (name == "updated") return std::to_string(doc.Updated);
  if (name == "language") return doc.Language;
  if (name == "type") return std::string(client::String(doc.Type));
  if (name == "text") return doc.Text;
  if (name == "favicon") return doc.Favicon;
  if (name == "favicon_key") return doc.FaviconKey;
  if (name == "user_id") return std::to_string(doc.UserID);
  if (name == "html") return doc.HTML;
  return {};
}

// The default layout is title, URL and an empty line. Chosen fields print one per line, in the
// order given and with repeats. The text is built whole and written in one go.
Status WriteSearchText(std::ostream& out, const client::Document& doc, const std::vector<std::string>& fields) {
  std::string text;
  if (fields.empty()) {
    text.reserve(doc.Title.size() + doc.URL.size() + 3);
    text.append(doc.Title).append("\n").append(doc.URL).append("\n\n");
  } else {
    for (const std::string& f : fields) text.append(SearchFieldText(doc, f)).append("\n");
    // The empty line separates results of several lines. With a single field each result is one
    // line, so the output can be read line by line.
    if (fields.size() > 1) text.append("\n");
  }
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) return Fail("the output stream failed");
  return Ok();
}

// The record reduced to the chosen fields; a repeated field is kept once,
// since a record holds each key once (the columns keep the repeats).
record::Record ReduceSearchRecord(record::Record full, const std::vector<std::string>& fields) {
  record::Record out;
  out.reserve(fields.size());
  for (const std::string& f : fields) {
    // Skipping the repeat also matters for the move below: a second pass would find the value in
    // `full` already moved away.
    if (std::any_of(out.begin(), out.end(), [&](const record::Field& have) { return have.first == f; })) continue;
    for (record::Field& field : full) {
      if (field.first == f) {
        out.push_back(std::move(field));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Status SearchTUI(const config::Config& cfg) { return tui::screen::SearchTUI(cfg); }

// An empty result is a success and means relevance, while an empty argument is refused like any
// other unknown name.
Result<std::string> SearchSortValue(std::string_view sort) {
  if (sort == "relevance") return std::string();
  if (sort == "date" || sort == "domain" || sort == "visits") return std::string(sort);
  return Fail(fmt::format("unknown sort order: {} (valid values: relevance, date, domain, visits)", sort));
}

// " title , ,url,,title" gives title, url, title. An input of blanks and commas alone gives an
// empty list, which later means the default output, the same as no --fields.
Result<std::vector<std::string>> ParseSearchFields(std::string_view fields) {
  std::vector<std::string> out;
  if (fields.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const std::size_t comma = fields.find(',', start);
    const std::string_view piece =
        TrimASCIISpace(fields.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) {
      if (!SearchFieldKnown(piece)) {
        return Fail(
            fmt::format("unknown field: {} (valid fields: id, url, title, domain, score, added, updated, "
                        "language, type, text, favicon, favicon_key, user_id, html)",
                        piece));
      }
      out.emplace_back(piece);
    }
    // Checked only after the piece was handled, so the last piece needs no comma behind it.
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

// The keys must be spelled as in kSearchResultFields, because ReduceSearchRecord looks the chosen
// fields up by these names.
record::Record SearchDocToMap(const client::Document& doc, bool type_by_name) {
  record::Record r;
  r.reserve(kSearchResultFields.size());
  r.emplace_back("id", doc.Key());
  r.emplace_back("url", doc.URL);
  r.emplace_back("title", doc.Title);
  r.emplace_back("domain", doc.Domain);
  r.emplace_back("score", doc.Score);
  r.emplace_back("added", static_cast<long long>(doc.Added));
  r.emplace_back("updated", static_cast<long long>(doc.Updated));
  r.emplace_back("language", doc.Language);
  if (type_by_name) {
    r.emplace_back("type", std::string(client::String(doc.Type)));
  } else {
    r.emplace_back("type", static_cast<int>(doc.Type));
  }
  r.emplace_back("text", doc.Text);
  r.emplace_back("favicon", doc.Favicon);
  r.emplace_back("favicon_key", doc.FaviconKey);
  r.emplace_back("user_id", static_cast<unsigned long long>(doc.UserID));
  r.emplace_back("html", doc.HTML);
  return r;
}

Status WriteEmptySearchResults(std::ostream& out, std::string_view text, std::string_view suggestion) {
  std::string notice = fmt::format("No results found for {}.\n", Quote(text));
  const std::string_view hint = TrimASCIISpace(suggestion);
  // Both sides are trimmed for the comparison only: "  zzz " for the search "zzz" counts as no
  // suggestion, and a blank one is dropped too. The notice quotes the strings untrimmed.
  if (!hint.empty() && hint != TrimASCIISpace(text)) {
    notice += fmt::format("Did you mean {}?\n", Quote(suggestion));
  } else {
    notice += "Try fewer words or broader filters.\n";
  }
  out.write(notice.data(), static_cast<std::streamsize>(notice.size()));
  out.flush();
  if (!out) return Fail("write search result: the output stream failed");
  return Ok();
}

// Results are written as each page arrives, so when a later page fails the earlier results are
// already out and the error returns without closing the writer; a JSON array then has no closing
// bracket. `search` must return keys that move forward, since the loop ends only on an empty key,
// an empty page, the limit or an error.
Status WriteSearchResults(std::ostream& out, std::string_view format, const std::vector<std::string>& fields,
                          std::int64_t limit, const SearchFunc& search, client::SearchQuery query) {
  std::vector<std::string> columns = fields;
  if (columns.empty()) columns.assign(kDefaultSearchColumns.begin(), kDefaultSearchColumns.end());
  // Created before the first search, so a bad format is refused without a request.
  VESKO_ASSIGN_OR_RETURN(record::Writer writer, NewRecordWriter(out, format, std::move(columns)));
  const bool type_by_name = writer.format() == record::Format::kText || writer.format() == record::Format::kCSV;
  const auto close = [&]() -> Status {
    if (Status st = writer.Close(); !st) return FailWrap("write search result", st.error());
    out.flush();
    return Ok();
  };

  std::int64_t written = 0;
  while (true) {
    Result<client::SearchResults> page = search(query);
    if (!page) return FailWrap("search failed", page.error());
    for (const client::Document& doc : page->Documents) {
      record::Record rec = SearchDocToMap(doc, type_by_name);
      // Without chosen fields the record stays whole: JSON then shows all 14 fields, while CSV
      // keeps to the default columns.
      if (!fields.empty()) rec = ReduceSearchRecord(std::move(rec), fields);
      // The text callback reads `doc` and not the reduced record, so a field named twice is
      // printed twice in text.
      Status st = writer.Write(rec, [&](std::ostream& o) { return WriteSearchText(o, doc, fields); });
      if (!st) return FailWrap("write search result", st.error());
      ++written;
      // Tested right after each result, so a limit of 10 with pages of 10 ends on the first page
      // without asking for a second. Zero or a negative limit never stops the loop.
      if (limit > 0 && written >= limit) return close();
    }
    // A page without documents ends the search even if it carries a key, which keeps such answers
    // from being followed forever.
    if (page->PageKey.empty() || page->Documents.empty()) {
      // The notice is for a person at a terminal. Redirected text output stays empty, and the
      // other formats write their own empty form.
      if (written == 0 && writer.format() == record::Format::kText && IsTerminalWriter(out)) {
        return WriteEmptySearchResults(out, query.Text, page->QuerySuggestion);
      }
      return close();
    }
    // Only the key changes between requests, so the text, sort order and include flags stay the
    // same on each page.
    query.PageKey = std::move(page->PageKey);
  }
}

cli::Hook RunSearch() {
  return [](cli::Command& cmd, cli::Args args) -> Status {
    // Decided before a flag is read, so without terms the sort, field and format flags are not
    // checked here.
    if (args.empty()) return SearchTUI(ProcessConfig());
    std::string text;
    for (const std::string& a : args) {
      if (!text.empty()) text += ' ';
      text += a;
    }
    const std::string format = CommandOutputFormat(cmd);
    const cli::Flag* limit_flag = cmd.LookupFlag("limit");
    // A command without a "limit" flag counts as unlimited.
    const std::int64_t limit = limit_flag != nullptr ? limit_flag->integer() : 0;
    VESKO_ASSIGN_OR_RETURN(std::string sort, SearchSortValue(cmd.FlagText("sort")));
    VESKO_ASSIGN_OR_RETURN(std::vector<std::string> fields, ParseSearchFields(cmd.FlagText("fields")));

    client::SearchQuery query;
    query.Text = std::move(text);
    query.Sort = std::move(sort);
    query.IncludeHTML = SearchFieldsHave(fields, "html");
    // The default text layout prints only title and URL, so the page text is left out of the
    // request. The other formats print it by default and ask for it.
    query.IncludeText = SearchFieldsHave(fields, "text") || (fields.empty() && format != "text");

    const client::Client c = NewClientForConfig(ProcessConfig(), cmd);
    bool unreachable = false;
    Status st = WriteSearchResults(
        cmd.Out(), format, fields, limit,
        [&](const client::SearchQuery& q) -> Result<client::SearchResults> {
          // The flag records that no reply came, because the status returned below can also stand
          // for a server error or a failed write. It is read only after the loop has ended.
          auto page = c.Search(q);
          if (!page && page.error().code() == client::kCodeNoReply) {
            unreachable = true;
            return Fail(c.Unreachable(page.error()));
          }
          return page;
        },
        std::move(query));
    // A server that cannot be reached is no fault of the command line.
    if (unreachable) cmd.set_usage_off(true);
    return st;
  };
}

}  // namespace vesko::cmd
