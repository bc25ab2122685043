// The envelope, the normalisation, the windows and the search pages, built
// from records without a server.
#include <gtest/gtest.h>

#include "server/mcp/tools.h"

namespace vesko::server::mcp {
namespace {

// Exercises the tool helpers on hand-built values and compares exact results. Several checks
// compare dumped JSON as text, so they fix member order and omitted members as well as values. The
// paging tests act as a client would: they build a page, take next_page_key from its trusted
// values, parse it with FromJSON and pass the cursor to the next call. searchDoc and pageURLs
// serve those paging tests; otherwise each test stands alone.
TEST(MCPNormalize, Table) {
  // Invalid bytes are replaced per run: \xFF\xFE gives one U+FFFD, and the lone \xC3 at the end
  // gives another. In "a\r\r\nb" the first CR is a line end of its own and the CR LF pair is a
  // second, hence two LFs.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"a\r\nb\rc\nd", "a\nb\nc\nd"},
      {"a\r\r\nb", "a\n\nb"},
      {"zero\u200Bwidth soft\u00ADhyphen", "zerowidth softhyphen"},
      {"no\u00A0break\u2003em\u2028line", "no break em line"},
      {"bad \xFF\xFE bytes \xC3", "bad \uFFFD bytes \uFFFD"},
      {"bidi\u202Emark\uE000private", "bidimarkprivate"},
      {"tab\tkept, bell\a and del\x7F and c1\u0085 dropped", "tab\tkept, bell and del and c1 dropped"},
      {"  \t\r\n \u00A0\x01\u3000 ", ""},
      {"", ""},
      {"  trim me\n", "trim me"},
      {"ünïcödé 日本語 😀", "ünïcödé 日本語 😀"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpNormalizeUntrusted(c.in), c.out) << c.in;
}

TEST(MCPEnvelope, MembersInOrderAndEmptyList) {
  mcpStructuredResult r;
  r.Tool = "search";
  // An envelope with nothing filled in drops trusted and request, yet keeps untrusted_content as
  // an empty list, so a reader can iterate over it without checking for its presence.
  EXPECT_EQ(r.ToJSON().dump(),
            std::string(R"({"schema_version":"1.0","tool":"search","security":{"untrusted_path":"untrusted_content[*].fields","instruction":")") +
                std::string(kMCPSecurityInstruction) + R"("},"untrusted_content":[]})");
  r.Trusted["result_count"] = 1;
  r.Request["trust"] = "caller_supplied";
  r.UntrustedContent.push_back(mcpUntrustedRecord{"indexed_document", Json{{"title", "t"}}});
  const Json j = r.ToJSON();
  std::vector<std::string> keys;
  // Iterating yields the members in stored order, so comparing the vectors checks the sequence and
  // not merely the set of names.
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schema_version", "tool", "security", "trusted", "request", "untrusted_content"}));
  // source_type comes from the record, while trust and trust_scope are added by the serialisation,
  // so code that creates a record never sets them.
  EXPECT_EQ(j["untrusted_content"][0].dump(),
            R"({"trust":"untrusted","trust_scope":"all values in fields","source_type":"indexed_document","fields":{"title":"t"}})");
}

// Since additionalProperties is false, a member newly added to the envelope must be added to the
// schema too, or results would no longer validate.
TEST(MCPEnvelope, OutputSchema) {
  const Json s = mcpStructuredOutputSchema("get_preview");
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], Json::array({"schema_version", "tool", "security", "trusted", "untrusted_content"}));
  EXPECT_EQ(s["properties"]["tool"]["enum"], Json::array({"get_preview"}));
  EXPECT_EQ(s["properties"]["schema_version"]["enum"], Json::array({"1.0"}));
  EXPECT_EQ(s["properties"]["untrusted_content"]["items"]["required"],
            Json::array({"trust", "trust_scope", "source_type", "fields"}));
  EXPECT_EQ(s["properties"]["security"]["additionalProperties"], false);
  // Looks for the word in the dumped list, so it would also fail on a longer required name
  // containing "request". That member has to stay optional because the envelope leaves it out when
  // empty.
  EXPECT_FALSE(s["required"].dump().find("request") != std::string::npos);
}

TEST(MCPToolList, NamesSchemasAndSemanticWording) {
  // Both settings run through the same checks, which shows that names, order and required
  // arguments do not depend on the flag.
  for (bool semantic : {false, true}) {
    auto list = mcpToolList(semantic);
    ASSERT_EQ(list.size(), 4u);
    const char* names[] = {"search", "get_facets", "get_preview", "get_history"};
    for (std::size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(list[i].def["name"], names[i]);
      // Ties each output schema to its own entry: a definition built with another tool's name
      // would fail here even if the name check passed.
      EXPECT_EQ(list[i].def["outputSchema"]["properties"]["tool"]["enum"], Json::array({names[i]}));
      EXPECT_EQ(list[i].def["inputSchema"]["type"], "object");
    }
    const std::string word = semantic ? "enabled" : "disabled";
    const std::string desc = list[0].def["description"];
    EXPECT_NE(desc.find("Semantic search is currently " + word + " on this Vesko instance."), std::string::npos);
    const std::string sem = list[0].def["inputSchema"]["properties"]["semantic"]["description"];
    EXPECT_NE(sem.find("status: " + word + "."), std::string::npos);
    EXPECT_EQ(list[0].def["inputSchema"]["required"], Json::array({"query"}));
    EXPECT_EQ(list[2].def["inputSchema"]["required"], Json::array({"url"}));
  }
  const std::string q = mcpSearchQueryDescription();
  // Pins the start, two inner pieces and the end of the description. The text between them is free
  // to change, for example when a field filter is added.
  EXPECT_TRUE(q.starts_with("Search query. Supports plain keywords, \"exact phrases\", field filters (")) << q;
  EXPECT_NE(q.find("type:web/local/remote"), std::string::npos) << q;
  EXPECT_NE(q.find("metadata.KEY:), sorting (sort:"), std::string::npos) << q;
  EXPECT_TRUE(q.ends_with("negation (-term), wildcards (term*), and grouped alternatives ((a|b|c)).")) << q;
}

// The upper bound covers the whole named day: 1719791999 is one second before 2024-07-01T00:00:00Z
// (1719792000).
TEST(MCPDates, BoundsAndErrors) {
  indexer::Query q;
  ASSERT_TRUE(mcpSetQueryDates(q, "2024-01-15", "2024-06-30"));
  EXPECT_EQ(q.DateFrom, 1705276800);  // 2024-01-15T00:00:00Z
  EXPECT_EQ(q.DateTo, 1719791999);    // 2024-06-30T23:59:59Z
  // Empty strings are no error; they leave both bounds at 0.
  indexer::Query none;
  ASSERT_TRUE(mcpSetQueryDates(none, "", ""));
  EXPECT_EQ(none.DateFrom, 0);
  EXPECT_EQ(none.DateTo, 0);
  // The last row has two bad values and expects the date_from message, so date_from is checked
  // first. 2023-02-29 fails because 2023 is no leap year, and 2024-1-5 because month and day need
  // two digits.
  const struct {
    const char* from;
    const char* to;
    const char* err;
  } bad[] = {
      {"2024-1-5", "", "invalid date_from (expected YYYY-MM-DD): parsing time \"2024-1-5\": not in the form YYYY-MM-DD"},
      {"", "2024-13-01", "invalid date_to (expected YYYY-MM-DD): parsing time \"2024-13-01\": month out of range"},
      {"2023-02-29", "", "invalid date_from (expected YYYY-MM-DD): parsing time \"2023-02-29\": day out of range"},
      {"2024-01-01T00:00:00Z", "x", "invalid date_from (expected YYYY-MM-DD): parsing time \"2024-01-01T00:00:00Z\": not in the form YYYY-MM-DD"},
  };
  for (const auto& b : bad) {
    indexer::Query x;
    auto st = mcpSetQueryDates(x, b.from, b.to);
    ASSERT_FALSE(st) << b.from;
    EXPECT_EQ(st.error().text(), b.err);
  }
}

// Repeats collapse, so three names give a set of two. One unknown name fails the whole list, even
// next to a valid one, and the message quotes the offending name.
TEST(MCPSearchFields, KnownNamesOnly) {
  auto ok = mcpSearchFieldSet({"text", "score", "text"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->size(), 2u);
  auto bad = mcpSearchFieldSet({"domain", "body"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "unsupported search field \"body\"");
}

TEST(MCPPreviewWindows, CountsCodePoints) {
  const std::string thousand(1000, 'a');
  struct Case {
    std::int64_t offset, max;
    std::size_t len;
    bool truncated;
    std::optional<std::int64_t> next;
  };
  // From offset 800 only 200 of the 1000 characters remain, so the window is short and not
  // truncated. An offset past the end (5000) gives an empty window, not an error, and a max of 0
  // runs to the end. {400, 400} stops at 800, before the end, so 800 is the next offset.
  const Case cases[] = {{0, 400, 400, true, 400}, {800, 400, 200, false, {}}, {5000, 400, 0, false, {}},
                        {0, 0, 1000, false, {}},   {400, 400, 400, true, 800}};
  for (const Case& c : cases) {
    mcpStructuredResult r;
    const std::string w = mcpPreviewContent(r, "text", thousand, c.offset, c.max);
    EXPECT_EQ(w.size(), c.len) << c.offset;
    EXPECT_EQ(r.Trusted["text_total_chars"], 1000);
    EXPECT_EQ(r.Trusted["text_truncated"], c.truncated);
    // At the end the member is missing altogether, not null or 0, so a client can keep reading for
    // as long as it is present.
    if (c.next) {
      EXPECT_EQ(r.Trusted["next_text_offset"], *c.next);
    } else {
      EXPECT_FALSE(r.Trusted.contains("next_text_offset"));
    }
  }
  // Characters of two, three and four bytes are never split; counting
  // starts after normalisation (the soft hyphen is gone).
  mcpStructuredResult r;
  // Normalised, the text is the four code points é, 日, 😀 and x. Offset 1 with a max of 2 takes the
  // second and third, and x is left over, so the next offset is 3.
  EXPECT_EQ(mcpPreviewContent(r, "html", "é\u00AD日😀x", 1, 2), "日😀");
  EXPECT_EQ(r.Trusted["html_total_chars"], 4);
  EXPECT_EQ(r.Trusted["next_html_offset"], 3);
}

// The URL depends only on i, so two documents made with the same number stand for the same page;
// the duplicate checks below build on that.
document::Document searchDoc(int i) {
  document::Document d;
  d.URL = "https://example.com/" + std::to_string(i);
  d.Title = "Doc " + std::to_string(i);
  d.Text = "snippet " + std::to_string(i);
  d.Added = 1000 + i;
  return d;
}

// Keeps the records' order, so comparing the result with a list checks ranking as well as content.
std::vector<std::string> pageURLs(const mcpStructuredResult& r) {
  std::vector<std::string> out;
  for (const auto& rec : r.UntrustedContent) out.push_back(rec.Fields["url"]);
  return out;
}

// The same 25 documents are passed each time and only the cursor moves, to offsets 0, 10 and 20,
// giving pages of 10, 10 and 5.
TEST(MCPSearchPage, PagesWithinOneIndexerPage) {
  indexer::Results res;
  res.Total = 25;
  for (int i = 0; i < 25; ++i) res.Documents.push_back(searchDoc(i));
  std::set<std::string> seen;
  mcpSearchCursor cursor;
  std::vector<std::size_t> sizes;
  // The bound of five stops a cursor that never runs out; the extra pages would then show up in
  // the sizes check.
  for (int page = 0; page < 5; ++page) {
    mcpStructuredResult r = mcpBuildSearchPage("q", 10, res, {}, cursor);
    sizes.push_back(r.UntrustedContent.size());
    EXPECT_EQ(r.Trusted["result_count"], r.UntrustedContent.size());
    // The insert reports false for a URL already seen, so a record repeated across pages fails
    // here, while the final count of 25 catches skipped ones.
    for (const std::string& u : pageURLs(r)) EXPECT_TRUE(seen.insert(u).second) << u;
    if (!r.Trusted.contains("next_page_key")) break;
    const std::string key = r.Trusted["next_page_key"];
    if (page == 0) {
      // On the first indexer page with no semantic hits, page_key and seen_semantic are empty and
      // therefore left out of the cursor.
      EXPECT_EQ(key, R"({"offset":10})");
    }
    cursor = *mcpSearchCursor::FromJSON(key);
  }
  EXPECT_EQ(sizes, (std::vector<std::size_t>{10, 10, 5}));
  EXPECT_EQ(seen.size(), 25u);
}

TEST(MCPSearchPage, NextIndexerPageHistoryAndSemanticHits) {
  indexer::Results first;
  first.Total = 60;
  // A non-empty PageKey means the indexer has more keyword results, so the next cursor has to lead
  // there once this page's records are used up.
  first.PageKey = "[\"k50\"]";
  model::URLCount opened;
  opened.url = "https://example.com/opened";
  opened.title = "Opened";
  // Only white space, so normalisation leaves nothing and the record gets no snippet member, as
  // checked below.
  opened.text = "   ";
  first.History.push_back(opened);
  for (int i = 0; i < 50; ++i) first.Documents.push_back(searchDoc(i));
  indexer::SemanticHit among;  // its page is among the keyword hits
  among.DocID = "https://example.com/3";
  first.SemanticHits.push_back(among);
  indexer::SemanticHit early;  // carries a document but the indexer has more pages
  early.DocID = "https://example.com/s1";
  early.Document = searchDoc(100);
  first.SemanticHits.push_back(early);

  mcpSearchCursor cursor;
  cursor.Offset = 41;
  mcpStructuredResult fifth = mcpBuildSearchPage("q", 10, first, {}, cursor);
  EXPECT_EQ(fifth.UntrustedContent.size(), 10u);  // history + 50 documents, records 41 to 50
  const std::string key = fifth.Trusted["next_page_key"];
  // The window reached the last record, so the cursor switches to the indexer's next page and its
  // offset falls back to 0, which is omitted. Only /3 is noted as seen, as its page was among the
  // keyword hits; s1 has not been shown, so it must not be noted.
  EXPECT_EQ(key, R"({"page_key":"[\"k50\"]","seen_semantic":["https://example.com/3"]})");
  mcpStructuredResult front = mcpBuildSearchPage("q", 10, first, {}, mcpSearchCursor{});
  EXPECT_EQ(front.UntrustedContent[0].SourceType, "search_history");
  EXPECT_FALSE(front.UntrustedContent[0].Fields.contains("snippet"));
  // The indexer's 60 plus the one history item. The two semantic hits add nothing to the total.
  EXPECT_EQ(front.Trusted["reported_total"], 61);

  // The last indexer page: history again at the front (dropped), keyword
  // hits, then the semantic hits not seen and not listed.
  indexer::Results last;
  // PageKey stays empty here, which marks the last indexer page and lets the semantic hits be
  // listed.
  last.Total = 60;
  last.History.push_back(opened);
  for (int i = 50; i < 55; ++i) last.Documents.push_back(searchDoc(i));
  indexer::SemanticHit dup;  // same page as a keyword hit on this page
  // The DocID differs from the page's URL on purpose: the repeat can be recognised only by its
  // document's URL, /52, which is already on this page.
  dup.DocID = "dup";
  dup.Document = searchDoc(52);
  indexer::SemanticHit seen_before;
  // This page is not among the documents 50 to 54, so only the seen_semantic list carried in the
  // cursor can keep it out.
  seen_before.DocID = "https://example.com/3";
  seen_before.Document = searchDoc(3);
  indexer::SemanticHit fresh;
  fresh.DocID = "https://example.com/200";
  fresh.Document = searchDoc(200);
  // With the document's own text empty, the snippet has to come from MatchedChunk.
  fresh.Document->Text = "";
  fresh.MatchedChunk = "the matching chunk";
  fresh.Similarity = 0.75;
  last.SemanticHits = {dup, seen_before, fresh};
  mcpStructuredResult tail =
      mcpBuildSearchPage("q", 10, last, {"score", "type"}, *mcpSearchCursor::FromJSON(key));
  // Five keyword hits followed by the one remaining semantic hit; the opened history item is not
  // repeated. Six records fit into a page of ten, so no cursor follows.
  EXPECT_EQ(pageURLs(tail), (std::vector<std::string>{"https://example.com/50", "https://example.com/51",
                                                      "https://example.com/52", "https://example.com/53",
                                                      "https://example.com/54", "https://example.com/200"}));
  EXPECT_FALSE(tail.Trusted.contains("next_page_key"));
  const Json& sem = tail.UntrustedContent.back().Fields;
  // A semantic hit reports similarity and no score, even though "score" was requested, while the
  // keyword hit at the front does carry one. 0.75 is exact in binary, so comparing for equality is
  // sound.
  EXPECT_EQ(sem["similarity"], 0.75);
  EXPECT_FALSE(sem.contains("score"));
  EXPECT_EQ(sem["snippet"], "the matching chunk");
  EXPECT_EQ(sem["document_type"], "web");
  EXPECT_TRUE(tail.UntrustedContent.front().Fields.contains("score"));
}

// An empty object is a valid cursor for the first page, but empty text is not. Null is refused
// too, unlike in mcpDecodeArguments, where it counts as an empty object. Members of the wrong type
// and negative offsets fail the whole cursor instead of being ignored.
TEST(MCPSearchCursor, Forms) {
  EXPECT_TRUE(mcpSearchCursor::FromJSON("{}"));
  EXPECT_EQ(mcpSearchCursor{}.ToJSON(), "{}");
  for (const char* bad : {"", "[]", "null", "5", "{\"offset\":-1}", "{\"offset\":\"3\"}", "{\"page_key\":1}", "not json"}) {
    EXPECT_FALSE(mcpSearchCursor::FromJSON(bad)) << bad;
  }
}

TEST(MCPFacets, Record) {
  indexer::Results res;
  res.Total = 7;
  indexer::FacetsResult f;
  // The zero-width space in the second domain shows that facet terms are normalised like other
  // source text: it comes out as b.org.
  f.Terms["domains"] = indexer::TermFacet{{{"example.com", 5, ""}, {"b\u200B.org", 2, ""}}, 3};
  f.Terms["types"] = indexer::TermFacet{{{"web", 7, "Web page"}}, 0};
  f.Terms["languages"] = indexer::TermFacet{};
  f.DateHistogram = {{"today", 2}};
  res.Facets = f;
  mcpStructuredResult r = mcpBuildFacetsResult("*", &res);
  EXPECT_EQ(r.Trusted.dump(), R"({"result_count":1,"reported_total":7})");
  EXPECT_EQ(r.UntrustedContent[0].SourceType, "search_facets");
  // Empty parts are left out: "other" is missing for types because it is 0, and "label" is missing
  // for domains because it is "". A facet with no terms still appears, as {}. The facets come out
  // as domains, languages, types, although types was inserted before languages.
  EXPECT_EQ(r.UntrustedContent[0].Fields.dump(),
            R"({"terms":{"domains":{"terms":[{"term":"example.com","count":5},{"term":"b.org","count":2}],"other":3},)"
            R"("languages":{},"types":{"terms":[{"term":"web","count":7,"label":"Web page"}]}},)"
            R"("date_histogram":[{"name":"today","count":2}]})");
  // A null result is allowed and gives a count of 0 with no reported_total. Otherwise result_count
  // is 1, for the single facets record, however many documents matched.
  mcpStructuredResult none = mcpBuildFacetsResult("x", nullptr);
  EXPECT_EQ(none.Trusted.dump(), R"({"result_count":0})");
  EXPECT_TRUE(none.UntrustedContent.empty());
}

}  // namespace
}  // namespace vesko::server::mcp
