// The read endpoints: facet counts, one stored document, previews (also of
// earlier versions), the extractor list and index statistics.
#include <charconv>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/extractor/builtin.h"
#include "server/extractor/registry.h"
#include "server/indexer/file_queue.h"
#include "server/indexer/indexer.h"
#include "server/indexer/querybuilder/querybuilder.h"
#include "server/indexer/search.h"
#include "server/indexer/searchschema/searchschema.h"
#include "server/model/document_version.h"
#include "server/model/history.h"
#include "server/types/types.h"
#include "server/webserver/documents/documents.h"
#include "server/webserver/search/search.h"
#include "server/webserver/submit/submit.h"

namespace vesko::server::webserver {

namespace {

using ojson = nlohmann::ordered_json;

// A base-10 signed 64-bit number, optionally signed, and nothing else.
std::optional<std::int64_t> readParseInt(std::string_view s) {
  // std::from_chars reads a leading minus but refuses a plus, so the plus is taken off first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Both tests are needed: a number past 64 bits sets ec, while "2024-01-01" parses as 2024 and
  // leaves end at the first dash, so it is refused as a whole.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Decimal digits only, as an unsigned 64-bit number.
std::optional<std::uint64_t> readParseUint(std::string_view s) {
  // An empty value, "-1" and "+1" all give no number; servePreview then shows the current copy.
  if (s.empty() || s.front() < '0' || s.front() > '9') return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

bool readIsSchemaFacet(std::string_view name) {
  for (const auto& f : indexer::searchschema::FacetTable()) {
    if (f.Name == name) return true;
  }
  return false;
}

// ordered_json writes keys in the order they are added here. Explicit objects and arrays make an
// empty result come out as {} and [] instead of null.
ojson readFacetsJSON(const indexer::FacetsResult& facets) {
  ojson terms = ojson::object();
  for (const auto& [name, facet] : facets.Terms) {
    ojson list = ojson::array();
    for (const auto& t : facet.Terms) {
      ojson tc = {{"term", t.Term}, {"count", t.Count}};
      if (!t.Label.empty()) tc["label"] = t.Label;
      list.push_back(std::move(tc));
    }
    terms[name] = ojson{{"terms", std::move(list)}, {"other", facet.Other}};
  }
  ojson histogram = ojson::array();
  for (const auto& r : facets.DateHistogram) histogram.push_back({{"name", r.Name}, {"count", r.Count}});
  return ojson{{"terms", std::move(terms)}, {"date_histogram", std::move(histogram)}};
}

// The text with the five HTML special characters as character references.
std::string readEscapedText(std::string_view text) { return extractor::EscapeHTML(text); }

bool readTypeIsPDF(const document::Document& doc) {
  if (!doc.Metadata) return false;
  const auto it = doc.Metadata->find("type");
  // The is_string test has to come before get_ref, which throws when the stored value has another
  // type. Metadata such as {"type": 5} is therefore just not a PDF.
  return it != doc.Metadata->end() && it->second.is_string() && it->second.get_ref<const std::string&>() == "pdf";
}

}  // namespace

// Builds a facets-only query from the form, obtains a turn for searching and maps the outcome: 400
// for an invalid query, 500 for other failures, {} when the search returned no facets, else the
// counts.
void serveGetFacets(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  indexer::Query query;
  query.Text = std::string(ctx.FormValue("q"));
  query.Facets = true;
  query.FacetsOnly = true;
  // Numbers only, taken as they are: no dates and no end-of-day shift.
  if (auto v = readParseInt(ctx.FormValue("date_from"))) query.DateFrom = *v;
  if (auto v = readParseInt(ctx.FormValue("date_to"))) query.DateTo = *v;
  std::string_view previous;
  for (const auto& [key, value] : ctx.form) {
    // Equal keys follow each other in their order: only the first counts.
    if (key == previous) continue;
    previous = key;
    if (!key.starts_with("size_")) continue;
    const std::string name = key.substr(5);
    if (!readIsSchemaFacet(name)) continue;
    const auto size = readParseInt(value);
    // Zero, negative and unreadable sizes leave no entry, so the facet keeps its default size.
    if (size && *size > 0) query.FacetSizes[name] = *size;
  }
  if (ctx.Indexer == nullptr) {
    serve500(ctx);
    return;
  }
  // Without a turn the callee has already written the answer. The object must stay a local here so
  // that it lives until the search below is done.
  const auto turn = admitSearchOrAnswer(ctx, query.Text);
  if (!turn) return;
  query.Cancel = ctx.Request->request_context;
  auto res = doSearch(*ctx.Indexer, query, rulesInForce(ctx), ctx.UserID, historyAllowed(ctx));
  if (!res) {
    if (res.error().Is(indexer::querybuilder::ErrInvalidQuery)) {
      writePlainText(*ctx.Response, 400, res.error().text());
      return;
    }
    if (answerEndedSearch(ctx, res.error())) return;
    logging::Error().Err(res.error()).Msg("facet search failed");
    serve500(ctx);
    return;
  }
  if (!res->Facets) {
    ctx.JSON(ojson::object());
    return;
  }
  ctx.JSON(readFacetsJSON(*res->Facets));
}

void serveGet(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::optional<document::Document> doc = requestedDocument(ctx, ctx.FormValue("url"));
  if (!doc) {
    writePlainText(*ctx.Response, 404, "document not found");
    return;
  }
  // Tested after the lookup, so HEAD still answers 404 for a document that is not found; its JSON
  // is not built for a found one.
  if (ctx.Request->method == "HEAD") {
    ctx.Response->WriteHeader(200);
    return;
  }
  ctx.JSON(doc->ToJSONValue());
}

// Works in three steps: roll the document back when a version is asked for, render its content,
// then add title, dates, details and version count. Rendering comes after the rollback because it
// reads the HTML and Text the patches have changed.
void servePreview(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string url(ctx.FormValue("url"));
  std::optional<document::Document> found = requestedDocument(ctx, url);
  if (!found) {
    writePlainText(*ctx.Response, 404, "document not found");
    return;
  }
  document::Document& doc = *found;  // a copy of the stored document

  types::DocumentPreviewResponse out;
  if (auto version = readParseUint(ctx.FormValue("version"))) {
    // Looked up for the document's owner, doc.UserID, not for the caller. With rows 2, 4 and 7 and
    // version=3, the rows 7 and 4 come back and are undone in that order, and 4 becomes the
    // VersionID. A failed or empty lookup leaves the current copy.
    auto versions = model::GetDocumentVersionsUntil(url, doc.UserID, *version);
    if (versions && !versions->empty()) {
      // Newest first: each step undoes one replacement.
      for (const model::DocumentVersion& v : *versions) {
        doc.HTML = applyPatchReverse(v.html_diff, doc.HTML);
        doc.Text = applyPatchReverse(v.text_diff, doc.Text);
      }
      out.VersionID = versions->back().id;
      out.VersionCreatedAt = versions->back().created_at;
    }
  }

  // Web text without HTML is shown escaped and no extractor is asked, so the extractor field has
  // no effect here. A PDF goes to the extractors even when it has no HTML.
  if (doc.HTML.empty() && doc.Type == document::DocType::Web && !readTypeIsPDF(doc)) {
    out.Content = readEscapedText(doc.Text);
  } else {
    auto preview = extractor::PreviewContext(ctx.Request->context, doc, ctx.FormValue("extractor"));
    if (!preview) {
      // Covers a named extractor that is unknown or does not fit the document, which the caller
      // can change; other errors are logged and answered with a bare 500.
      if (preview.error().Is(extractor::ErrNoExtractorFound)) {
        writePlainText(*ctx.Response, 400, preview.error().text());
        return;
      }
      logging::Warn().Err(preview.error()).Str("url", url).Msg("failed to generate preview");
      serve500(ctx);
      return;
    }
    out.Content = std::move(preview->Content);
    out.Template = std::move(preview->Template);
  }

  if (auto count = model::CountDocumentVersions(url, doc.UserID)) out.VersionCount = *count;
  out.Title = doc.Title;
  out.Added = doc.Added;
  out.Updated = doc.Updated;
  out.Details.Type = document::String(doc.Type);
  out.Details.Language = doc.Language;
  out.Details.Label = doc.Label;
  out.Details.Visits = doc.AddCount;
  out.Details.UserID = doc.UserID;
  if (doc.Metadata) out.Details.Metadata = *doc.Metadata;
  if (auto meta = doc.GetPreviewMeta()) out.Meta = std::move(*meta);
  ctx.JSON(types::ToJSON(out));
}

void serveExtractors(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string_view url = ctx.FormValue("url");
  std::vector<extractor::ExtractorInfo> infos;
  if (!url.empty()) {
    // Which extractors match tells whether a document exists: only for
    // callers who are signed in.
    if (!ctx.Authenticated && ctx.UserID == 0) {
      serve403(ctx);
      return;
    }
    const std::optional<document::Document> doc = requestedDocument(ctx, url);
    if (!doc) {
      writePlainText(*ctx.Response, 404, "document not found");
      return;
    }
    infos = extractor::ListMatchingPreview(*doc);
  } else {
    infos = extractor::DefaultRegistry().ListForDisplay();
    if (!ctx.Config->app.display_extractor_config) {
      for (auto& info : infos) info.Options.clear();
    }
  }
  // The third argument turns parse exceptions off: malformed text yields a discarded value, which
  // ends in a 500.
  ojson list = ojson::parse(extractor::ToJSON(infos), nullptr, false);
  if (list.is_discarded()) {
    serve500(ctx);
    return;
  }
  ctx.JSON(list);
}

void serveStats(WebContext& ctx) {
  const config::Config& cfg = *ctx.Config;
  // Such a caller gets zero for rules and aliases and no recent_searches key at all, while the
  // document counts stay visible.
  const bool anonymous_public = cfg.app.public_ && !ctx.Authenticated;
  std::uint64_t docs = 0, files = 0;
  if (ctx.Indexer != nullptr) {
    // With user handling the totals are the caller's own, otherwise those of the whole index.
    // Without an index they stay 0.
    if (cfg.app.user_handling) {
      docs = ctx.Indexer->TotalByUser(ctx.UserID);
      files = ctx.Indexer->TotalFilesByUser(ctx.UserID);
    } else {
      docs = ctx.Indexer->Total();
      files = ctx.Indexer->TotalFiles();
    }
  }
  std::size_t rules = 0, aliases = 0;
  if (!anonymous_public) {
    if (const config::Rules* r = rulesInForce(ctx)) {
      rules = r->Count();
      aliases = r->aliases ? r->aliases->size() : 0;
    }
  }
  // A map on the wire: its keys in alphabetical order.
  ojson out = ojson::object();
  // ordered_json does not sort, so the order of these assignments is the order on the wire. A new
  // key belongs at its alphabetical place, as recent_searches does between file_queue_length and
  // rule_count.
  out["alias_count"] = aliases;
  out["doc_count"] = docs;
  out["file_count"] = files;
  // Local files waiting to be indexed: how far the watched directories are
  // from being searchable.
  out["file_queue_length"] = ctx.Indexer != nullptr ? indexer::FileIndexQueue::LengthFor(ctx.Indexer) : 0;
  if (historyAllowed(ctx) && !anonymous_public) {
    ojson recent = ojson::array();
    // When the history cannot be read the list stays empty and the other statistics are still
    // sent.
    if (auto items = model::GetLatestHistoryItems(ctx.UserID, 5, 0)) {
      for (const model::HistoryItem& item : *items) {
        recent.push_back({{"id", item.id},
                          {"query", item.query},
                          {"title", item.title},
                          {"url", item.url},
                          {"updated_at", FormatRFC3339Nano(item.updated_at)}});
      }
    }
    out["recent_searches"] = std::move(recent);
  }
  out["rule_count"] = rules;
  ctx.JSON(out);
}

}  // namespace vesko::server::webserver
