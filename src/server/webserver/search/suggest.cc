// GET /suggest and GET /opensearch.xml: the server as a browser's search
// engine, with suggestions as the user types in the address bar.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "logging/log.h"
#include "server/extractor/textutil/textutil.h"
#include "server/webserver/query_values.h"
#include "server/webserver/search/search.h"

namespace vesko::server::webserver {

namespace {

// Answers the address bar's suggestion requests and describes the server to the browser as a
// search engine. A suggestion request passes the fetch-site check, then admission, then one
// search, whose history entries and documents fill three parallel lists that go out as a single
// JSON array. Each result also gets an address to open, chosen by its document type, with history
// entries first turned into a minimal document so that both kinds share the same choice. The
// description document points the browser back at the search page and the suggestion address. This
// limit caps both the search and the combined lists.
constexpr std::size_t kSuggestionCount = 10;

// The scheme of `url` in lower case; empty when there is none.
std::string suggestURLScheme(std::string_view url) {
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  std::string scheme;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    // Digits, "+", "-" and "." count only after the first character: "h2:x" gives "h2", "2h:x"
    // gives an empty string.
    if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return {};
    scheme.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  }
  return scheme;
}

// The browser's address bar reads this content type; a few clients also
// want the compact JSON value on a line of its own.
void suggestWrite(WebContext& ctx, const nlohmann::json& answer) {
  std::string body;
  try {
    // The replace handler turns invalid UTF-8 into U+FFFD instead of throwing, so one title with
    // broken bytes does not cost the user the whole answer.
    body = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const std::exception& e) {
    logging::Warn().Err(Error(e.what())).Msg("failed to marshal suggest response");
    return;
  }
  body.push_back('\n');
  ctx.Response->Header().Set("Content-Type", "application/x-suggestions+json");
  if (Status st = ctx.Response->Write(body); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write suggest response");
  }
}

}  // namespace

std::string previewSuggestionURL(const config::Config& cfg, std::string_view url, std::string_view title) {
  std::string query = "id=";
  AppendQueryEscaped(query, url);
  // Trimmed before the test for empty, so a title made only of spaces adds no "title" parameter.
  title = server::extractor::textutil::TrimUnicodeSpace(title);
  if (!title.empty()) {
    query += "&title=";
    AppendQueryEscaped(query, title);
  }
  return cfg.BaseURL("/preview?" + query);
}

std::string suggestionURL(const config::Config& cfg, const document::Document& doc) {
  // A local document without an ID cannot be asked for by ID and falls through to the preview,
  // which goes by URL.
  if (doc.Type == document::DocType::Local && !doc.DocumentID.empty()) {
    std::string path = "/api/file?id=";
    AppendQueryEscaped(path, doc.DocumentID);
    return cfg.BaseURL(path);
  }
  if (doc.Type == document::DocType::Local || doc.Type == document::DocType::Remote) {
    return previewSuggestionURL(cfg, doc.URL, doc.Title);
  }
  return doc.URL;
}

std::string historySuggestionURL(const config::Config& cfg, const model::URLCount& entry) {
  document::Document doc;
  doc.DocumentID = entry.doc_id;
  doc.URL = entry.url;
  doc.Title = entry.title;
  // The entry carries no document type, so the scheme decides it. Schemes other than these two
  // leave the type as constructed.
  const std::string scheme = suggestURLScheme(entry.url);
  if (scheme == "file") {
    doc.Type = document::DocType::Local;
  } else if (scheme == "remote-file") {
    doc.Type = document::DocType::Remote;
  }
  return suggestionURL(cfg, doc);
}

void serveSuggest(WebContext& ctx) {
  const std::string_view site = ctx.Request->headers.Get("Sec-Fetch-Site");
  // A missing header passes, since not every client sends it; "none" is what a browser sends for a
  // request the user started. "cross-site" is refused before any search work is done.
  if (!site.empty() && site != "none" && site != "same-site" && site != "same-origin") {
    serve403(ctx);
    return;
  }
  const QueryValues params(ctx.Request->raw_query);
  const std::string_view q = params.First("q");
  // The three lists are parallel: index i in each of them describes the same suggestion.
  nlohmann::json completions = nlohmann::json::array();
  nlohmann::json descriptions = nlohmann::json::array();
  nlohmann::json urls = nlohmann::json::array();
  if (!q.empty() && ctx.Indexer != nullptr) {
    const auto turn = admitSearchOrAnswer(ctx, q);
    if (!turn) return;
    indexer::Query query;
    query.Text = std::string(q);
    query.Cancel = ctx.Request->request_context;
    query.Limit = static_cast<std::int64_t>(kSuggestionCount);
    auto res = doSearch(*ctx.Indexer, query, rulesInForce(ctx), ctx.UserID, historyAllowed(ctx));
    // A failed search is only logged. The client still gets a well-formed answer with three empty
    // lists.
    if (!res) {
      logging::Warn().Err(res.error()).Msg("suggest search failed");
    } else {
      const auto add = [&](std::string_view title, const std::string& url, std::string open) {
        title = server::extractor::textutil::TrimUnicodeSpace(title);
        completions.push_back(title.empty() ? url : std::string(title));
        descriptions.push_back(url);
        urls.push_back(std::move(open));
      };
      // History goes first and takes its slots from the documents: with 7 entries, at most 3
      // documents follow.
      for (const model::URLCount& entry : res->History) {
        if (urls.size() >= kSuggestionCount) break;
        add(entry.title, entry.url, historySuggestionURL(*ctx.Config, entry));
      }
      for (const document::Document& doc : res->Documents) {
        if (urls.size() >= kSuggestionCount) break;
        add(doc.Title, doc.URL, suggestionURL(*ctx.Config, doc));
      }
    }
  } else if (!q.empty()) {
    logging::Warn().Err(Error("no indexer")).Msg("suggest search failed");
  }
  nlohmann::json answer = nlohmann::json::array();
  // The order is fixed by the suggestions format: query, completions, descriptions, URLs. With no
  // results for "ab" the answer is ["ab",[],[],[]].
  answer.push_back(std::string(q));
  answer.push_back(std::move(completions));
  answer.push_back(std::move(descriptions));
  answer.push_back(std::move(urls));
  suggestWrite(ctx, answer);
}

void serveOpensearch(WebContext& ctx) {
  std::string base = ctx.Config->BaseURL("/");
  if (!base.empty() && base.back() == '/') base.pop_back();
  // The base address goes into attributes: escaped, so that a base URL
  // holding "&" or a quote keeps the document well-formed.
  std::string escaped;
  server::extractor::textutil::AppendEscapedHTML(escaped, base);
  std::string body;
  body.reserve(512 + 2 * escaped.size());
  body += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  body += "<OpenSearchDescription xmlns=\"http://a9.com/-/spec/opensearch/1.1/\">\n";
  body += "  <ShortName>Vesko</ShortName>\n";
  body += "  <Description>Search your history with Vesko</Description>\n";
  body += "  <Url type=\"text/html\" template=\"" + escaped + "/?q={searchTerms}\"/>\n";
  body += "  <Url type=\"application/x-suggestions+json\" template=\"" + escaped + "/suggest?q={searchTerms}\"/>\n";
  body += "</OpenSearchDescription>";
  ctx.Response->Header().Set("Content-Type", "application/opensearchdescription+xml");
  if (Status st = ctx.Response->Write(body); !st) {
    logging::Warn().Err(st.error()).Msg("failed to write opensearch response");
  }
}

}  // namespace vesko::server::webserver
