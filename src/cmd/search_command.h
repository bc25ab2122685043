// The `search` command: one search against the running server, paged to the
// end (or to --limit results) and printed as text, JSON, JSON lines or CSV.
// Without terms it opens the terminal search interface instead.
#ifndef VESKO_CMD_SEARCH_COMMAND_H_
#define VESKO_CMD_SEARCH_COMMAND_H_

#include <array>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/cli/command.h"
#include "platform/record/record.h"

// The client's header brings the JSON library; these names suffice here.
namespace vesko::client {
struct Document;
struct SearchQuery;
struct SearchResults;
}  // namespace vesko::client

namespace vesko::cmd {

// Every field a result can print, in this order.
inline constexpr std::array<std::string_view, 14> kSearchResultFields = {
    "id",       "url",  "title", "domain",  "score",       "added",   "updated",
    "language", "type", "text",  "favicon", "favicon_key", "user_id", "html"};
// The columns printed when --fields is not given.
inline constexpr std::array<std::string_view, 8> kDefaultSearchColumns = {"title", "url",     "domain",   "score",
                                                                          "added", "updated", "language", "text"};

platform::cli::Hook RunSearch();

// The interactive terminal search on `cfg` until the user quits.
Status SearchTUI(const config::Config& cfg);

// --sort: "relevance" is the server's own order (empty); "date", "domain"
// and "visits" pass as they are; anything else is refused.
Result<std::string> SearchSortValue(std::string_view sort);
// --fields split at commas, blanks trimmed, empty pieces dropped; every
// piece must be a result field. Order and repeats are kept.
Result<std::vector<std::string>> ParseSearchFields(std::string_view fields);

// The record of one result. `type_by_name` writes the kind as its name
// (text and CSV) instead of its number (JSON).
platform::record::Record SearchDocToMap(const client::Document& doc, bool type_by_name);

using SearchFunc = std::function<Result<client::SearchResults>(const client::SearchQuery&)>;

// Pages through `query` with `search` and writes the results to `out`;
// `fields` empty prints the default columns, `limit` above 0 stops after
// that many results without asking for another page.
Status WriteSearchResults(std::ostream& out, std::string_view format, const std::vector<std::string>& fields,
                          std::int64_t limit, const SearchFunc& search, client::SearchQuery query);
// The notice of a search without results, with the server's suggestion
// when it says something other than the search itself.
Status WriteEmptySearchResults(std::ostream& out, std::string_view text, std::string_view suggestion);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_SEARCH_COMMAND_H_
