/*
 * Turns a feed address into a list of article URLs and hands that list to a crawl job. The handler
 * calls FetchFeedURLs, which checks the address, downloads the body and passes it to
 * ParseFeedLinks, where the first significant byte picks the JSON or the XML reader. The readers
 * return raw link text, with an empty string for an item that has none, so an item's place in the
 * list is its place in the feed. FetchFeedURLs then resolves, filters and de-duplicates those
 * strings. The database is opened only after this has succeeded.
 */
#include "cmd/import/feed.h"

#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/quote.h"
#include "cmd/import/xml.h"
#include "cmd/index_command.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "config/config.h"
#include "logging/log.h"
#include "server/crawler/http_client.h"
#include "server/crawler/robots.h"
#include "server/crawler/validator.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace crawler = ::vesko::server::crawler;

namespace {

bool FeedWebScheme(const boost::urls::url_view& u) {
  return u.scheme_id() == boost::urls::scheme::http || u.scheme_id() == boost::urls::scheme::https;
}

// Folds ASCII letters only, so the result does not depend on the locale and bytes of multi-byte
// characters stay as they are.
std::string FeedLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The raw local part of an element name.
std::string_view FeedLocalName(const pugi::xml_node& n) {
  // The view points into the document's own memory and must not outlive it. "atom:link" gives
  // "link"; the prefix is dropped, not checked, so callers that care resolve the namespace
  // afterwards.
  const std::string_view name = n.name();
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The text of the first child element named `local` in the namespace
// `space`; empty when there is none.
Result<std::string> FeedChildText(const pugi::xml_node& parent, std::string_view local, std::string_view space) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    // The cheap name test comes first, so the namespace is resolved only for candidates. A match
    // in another namespace does not end the search; the loop goes on to the next sibling.
    if (c.type() != pugi::node_element || FeedLocalName(c) != local) continue;
    VESKO_ASSIGN_OR_RETURN(ImportXMLName name, ResolveImportXMLName(c));
    if (name.space == space) return ImportXMLDirectText(c);
  }
  return std::string();
}

// Adds one string per item, empty when the item has no link. Element names are compared with case
// here; only the root name is folded.
Status FeedRSSItems(const pugi::xml_node& parent, std::vector<std::string>& links) {
  for (pugi::xml_node c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view local = FeedLocalName(c);
    if (local == "channel") {
      // RSS 0.9x and 2.0 keep the items in the channel; RSS 1.0 beside it.
      VESKO_RETURN_IF_ERROR(FeedRSSItems(c, links));
    } else if (local == "item") {
      // The item's own namespace is the yardstick for its link, so the same code serves RSS 2.0,
      // usually without a namespace, and RSS 1.0 with one.
      VESKO_ASSIGN_OR_RETURN(ImportXMLName item, ResolveImportXMLName(c));
      // The item's own link, not one of another vocabulary (atom:link).
      VESKO_ASSIGN_OR_RETURN(std::string link, FeedChildText(c, "link", item.space));
      links.push_back(std::move(link));
    }
  }
  return Ok();
}

// `space` is the namespace of the root; entries and links in another one are passed over.
Status FeedAtomEntries(const pugi::xml_node& root, std::string_view space, std::vector<std::string>& links) {
  for (pugi::xml_node entry = root.first_child(); entry; entry = entry.next_sibling()) {
    if (entry.type() != pugi::node_element || FeedLocalName(entry) != "entry") continue;
    VESKO_ASSIGN_OR_RETURN(ImportXMLName name, ResolveImportXMLName(entry));
    if (name.space != space) continue;
    std::string href;
    for (pugi::xml_node l = entry.first_child(); l; l = l.next_sibling()) {
      if (l.type() != pugi::node_element || FeedLocalName(l) != "link") continue;
      VESKO_ASSIGN_OR_RETURN(ImportXMLName link, ResolveImportXMLName(l));
      if (link.space != space) continue;
      std::string rel;
      if (pugi::xml_attribute a = l.attribute("rel")) VESKO_RETURN_IF_ERROR(AppendImportXMLText(a.value(), rel));
      // An empty rel counts as absent. The value is trimmed for the comparison, so " alternate "
      // is accepted too.
      if (!rel.empty() && ImportXMLTrimSpace(rel) != "alternate") continue;
      if (pugi::xml_attribute a = l.attribute("href")) VESKO_RETURN_IF_ERROR(AppendImportXMLText(a.value(), href));
      // The first accepted link ends the search even if it has no href; the entry then yields an
      // empty string instead of a later link.
      break;
    }
    links.push_back(std::move(href));
  }
  return Ok();
}

Result<std::vector<std::string>> FeedXMLLinks(std::string body) {
  // The body is moved into the document, and the nodes below are handles into it, so `doc` has to
  // stay alive until the links are copied out as strings.
  VESKO_ASSIGN_OR_RETURN(std::unique_ptr<ImportXMLDocument> doc, ImportXMLDocument::Parse(std::move(body)));
  pugi::xml_node root;
  // A declaration, comment or doctype may stand before the root, so take the first node that is an
  // element.
  for (pugi::xml_node c = doc->top().first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element) {
      root = c;
      break;
    }
  }
  if (!root) return Fail("no feed root element");
  VESKO_ASSIGN_OR_RETURN(ImportXMLName name, ResolveImportXMLName(root));
  // Folding the case lets the "RDF" of RSS 1.0 match "rdf" below.
  const std::string kind = FeedLower(name.local);
  std::vector<std::string> links;
  if (kind == "rss" || kind == "rdf") {
    VESKO_RETURN_IF_ERROR(FeedRSSItems(root, links));
  } else if (kind == "feed") {
    VESKO_RETURN_IF_ERROR(FeedAtomEntries(root, name.space, links));
  } else {
    return Fail(fmt::format("unsupported feed root element {}", Quote(name.local)));
  }
  return links;
}

Result<std::vector<std::string>> FeedJSONLinks(std::string_view body) {
  // With exceptions turned off, a syntax error comes back as a discarded value, which the next
  // line turns into a failure.
  const nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid JSON feed");
  std::vector<std::string> links;
  const auto items = j.find("items");
  // Missing or null items are an empty feed, not a malformed one; FetchFeedURLs reports the empty
  // result later.
  if (items == j.end() || items->is_null()) return links;
  if (!items->is_array()) return Fail("JSON feed items must be an array");
  links.reserve(items->size());
  for (const nlohmann::json& item : *items) {
    std::string url;
    if (item.is_object()) {
      // The type test matters because get<std::string>() throws on a number; {"url":7} therefore
      // counts as an item without a link.
      if (auto u = item.find("url"); u != item.end() && u->is_string()) url = u->get<std::string>();
    }
    links.push_back(std::move(url));
  }
  return links;
}

// The checked feed URL: http or https with a host, no white space, no
// user information.
Result<boost::urls::url> FeedCheckURL(std::string_view text) {
  const auto invalid = [] { return Fail("feed requires an absolute HTTP or HTTPS URL"); };
  if (ImportXMLHasSpace(text)) return invalid();
  const std::string escaped = ImportEscapeURLText(text);
  // A relative reference such as "/feed.xml" parses here, then fails the scheme test below with
  // the same message as unparsable text.
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return invalid();
  // The parse result is only a view into `escaped`; the copy owns its text and can be returned.
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if (!FeedWebScheme(u) || u.encoded_host().empty()) return invalid();
  if (u.has_userinfo()) return Fail("feed URL must not contain embedded credentials; use crawler headers or cookies");
  return u;
}

Status ImportRSSHandler(cli::Command& cmd, cli::Args args) {
  cmd.set_usage_off(true);
  ApplyIndexCrawlerFlags(cmd);
  VESKO_ASSIGN_OR_RETURN(std::shared_ptr<crawler::RobotsCache> robots, IndexRobotsCache(cmd));
  const std::string feed = args.empty() ? std::string() : args.front();
  // Fetch before the report and the database are opened, so a refused feed creates no database.
  // The robots cache is only lent here; the job takes it over below.
  auto urls = FetchFeedURLs(CancelToken(), feed, ProcessConfig().crawler, robots.get());
  if (!urls) return FailWrap("import RSS feed", std::move(urls).error());
  VESKO_ASSIGN_OR_RETURN(FailedURLReport report, FailedURLReport::Open(cmd.FlagText("failed-urls")));
  InitDB(false);
  InitExtractor();
  crawler::ValidatorRules rules;
  rules.NoDepth = true;  // the articles only
  Status result = RunURLInputJob(cmd, FeedJobName(feed), *urls, rules, std::move(robots), report);
  // The report is closed even when the job failed, and an error from closing it takes precedence
  // over the job's result.
  if (Status st = report.Close(); !st) return st;
  return result;
}

}  // namespace

Result<std::vector<std::string>> ParseFeedLinks(std::string body) {
  std::size_t i = 0;
  for (;;) {
    // Byte order marks and white space are skipped in any order. `i` never passes the end, so
    // compare cannot throw, and at the end it simply finds no match.
    if (body.compare(i, 3, "\xEF\xBB\xBF") == 0) {
      i += 3;
    } else if (i < body.size() && (body[i] == ' ' || body[i] == '\t' || body[i] == '\r' || body[i] == '\n')) {
      ++i;
    } else {
      break;
    }
  }
  // Only the JSON reader gets the text from `i` on; the XML reader below receives the whole body,
  // including a leading mark.
  if (i < body.size() && body[i] == '{') return FeedJSONLinks(std::string_view(body).substr(i));
  // In UTF-16 the first byte is part of the mark, not '<', so the mark itself has to select the
  // XML reader.
  const bool wide_bom =
      body.size() >= 2 && ((body[0] == '\xFE' && body[1] == '\xFF') || (body[0] == '\xFF' && body[1] == '\xFE'));
  if ((i < body.size() && body[i] == '<') || wide_bom) return FeedXMLLinks(std::move(body));
  return Fail("unrecognized feed format");
}

Result<std::vector<std::string>> FetchFeedURLs(const CancelToken& cancel, std::string_view feed_url,
                                               const config::CrawlerConfig& cfg, crawler::RobotsCache* robots) {
  VESKO_ASSIGN_OR_RETURN(const boost::urls::url checked, FeedCheckURL(feed_url));
  if (auto err = cancel.Err()) return Fail(*err);
  const std::string target(checked.buffer());
  if (robots != nullptr && !robots->Allowed(cancel, target)) return Fail("feed disallowed by robots.txt");
  VESKO_ASSIGN_OR_RETURN(const crawler::HTTPClient client, crawler::NewHTTPClient(cfg));
  platform::http::Request request;
  request.url = target;
  // One byte above the limit: a body of 16777216 bytes passes, while one of 16777217 can still be
  // seen to be too large.
  request.max_body = kFeedMaxBytes + 1;
  VESKO_ASSIGN_OR_RETURN(platform::http::Response resp, client.Do(cancel, std::move(request)));
  if (resp.status != 200) return Fail(fmt::format("unexpected HTTP status {}", resp.status));
  if (resp.body_too_large || static_cast<std::int64_t>(resp.body.size()) > kFeedMaxBytes) {
    return Fail("feed exceeds the 16 MiB size limit");
  }
  auto links = ParseFeedLinks(std::move(resp.body));
  if (!links) return FailWrap("parse feed", std::move(links).error());

  // `base` is a view into resp.url or `target`, and both outlive the loop. The fallback has
  // already passed FeedCheckURL, so it is absolute.
  auto base = boost::urls::parse_uri(resp.url);
  if (!base) base = boost::urls::parse_uri(target);
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  std::int64_t item = 0;
  for (const std::string& raw : *links) {
    // Counted from 1 and before the empty check, so the number in a warning is the item's position
    // in the feed.
    ++item;
    const std::string_view link = ImportXMLTrimSpace(raw);
    if (link.empty()) continue;
    boost::urls::url resolved;
    bool parsed = false;
    if (!ImportXMLHasSpace(link)) {
      const std::string escaped = ImportEscapeURLText(link);
      auto ref = boost::urls::parse_uri_reference(escaped);
      parsed = ref && boost::urls::resolve(*base, *ref, resolved).has_value();
    }
    if (!parsed) {
      logging::Warn().Int("item", item).Msg("Skipping invalid feed article URL");
      continue;
    }
    resolved.normalize_scheme();
    if (!FeedWebScheme(resolved) || resolved.encoded_host().empty() || resolved.has_userinfo()) {
      logging::Warn().Int("item", item).Msg("Skipping feed article URL without HTTP or HTTPS or with embedded credentials");
      continue;
    }
    // Drop the fragment before comparing, so "a.html" and "a.html#comments" become one article.
    resolved.remove_fragment();
    std::string text(resolved.buffer());
    // The set compares exact text, so hosts that differ in case stay distinct. The order of first
    // appearance is kept.
    if (seen.insert(text).second) out.push_back(std::move(text));
  }
  // Checked before the empty test, so a cancelled run is reported as cancelled.
  if (auto err = cancel.Err()) return Fail(*err);
  if (out.empty()) return Fail("feed contains no article URLs");
  return out;
}

std::string FeedJobName(std::string_view feed_url) {
  const std::string escaped = ImportEscapeURLText(feed_url);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  // The address is not validated here; text that does not parse still gives a usable prefix.
  if (!parsed) return "rss-";
  return "rss-" + std::string(parsed->host_address());
}

cli::Hook RunImportRSS() { return ImportRSSHandler; }

}  // namespace vesko::cmd
