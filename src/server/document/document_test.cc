/*
 * Pins what callers of Document and its helper functions can observe. The JSON tests cover the key
 * set, the way back through FromJSON, and byte equality between the two writers, ToJSONValue and
 * AppendJSON. The remaining tests set a few members and check one rule each for IDs, skip flags,
 * favicons, preview metadata, URL resolution and error identity. Each test builds its own
 * documents, so the tests share no state and can run in any order.
 */
#include "server/document/document.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace vesko::server::document {
namespace {

using nlohmann::json;

TEST(DocumentTest, IDAndTypeNames) {
  Document d;
  d.URL = "https://a.example/x";
  EXPECT_EQ(d.ID(), "https://a.example/x");
  d.UserID = 7;
  // With the user ID at its default the ID is the bare URL; a user ID of 7 puts "7:" in front of
  // it.
  EXPECT_EQ(d.ID(), "7:https://a.example/x");
  EXPECT_EQ(String(DocType::Web), "web");
  EXPECT_EQ(String(DocType::Local), "local");
  EXPECT_EQ(String(DocType::Remote), "remote");
  EXPECT_EQ(String(static_cast<DocType>(5)), "unknown");
}

TEST(DocumentTest, FreshJSONShape) {
  Document d;
  d.ExtraDocuments.emplace_back();
  d.SkipIndexing = true;
  d.SetFaviconURL("https://x/f.ico");
  d.SetTrustedLocalFile();
  d.Type = DocType::Local;
  const json j = json::parse(d.ToJSON());
  // An unset ID or language override leaves its key out altogether, while unset metadata keeps its
  // key with a null value.
  EXPECT_FALSE(j.contains("id"));
  EXPECT_FALSE(j.contains("language_override"));
  EXPECT_TRUE(j.at("metadata").is_null());
  EXPECT_EQ(j.at("type"), 1);
  for (const char* hidden : {"extra_documents", "ExtraDocuments", "skip_indexing", "favicon_url", "faviconURL",
                             "trusted_local_file", "trustedLocalFile"}) {
    EXPECT_FALSE(j.contains(hidden)) << hidden;
  }
  // The exact count also catches a newly serialized key that the list of hidden names doesn't
  // mention.
  EXPECT_EQ(j.size(), 19u);
}

TEST(DocumentTest, JSONRoundTrip) {
  Document d;
  d.DocumentID = "1:u";
  d.URL = "u";
  d.UserID = 1;
  d.Score = 1.5;
  d.Type = DocType::Remote;
  d.LanguageOverride = "sv";
  d.AddMetadata("author", "A");
  d.SetIgnoreSkipRules(true);
  auto back = Document::FromJSON(d.ToJSON());
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(back->ToJSON(), d.ToJSON());
  EXPECT_TRUE(back->IgnoreSkipRules());
  // Both inputs are well-formed JSON of the wrong shape: an array at the top, and a string where a
  // number belongs.
  EXPECT_FALSE(Document::FromJSON("[1]").has_value());
  EXPECT_FALSE(Document::FromJSON(R"({"user_id":"x"})").has_value());
}

// The text written straight from the members is the tree's, dumped with
// invalid UTF-8 replaced, whatever the strings, numbers and metadata hold.
TEST(DocumentTest, AppendedJSONIsTheDumpedTree) {
  Document plain;
  Document full;
  full.DocumentID = "k\x01y";
  full.URL = "http://x.test/a?b=\"c\"&d=\\e";
  full.Domain = "x.test";
  full.Title = "Caf\xc3\xa9 \xe2\x80\x94 na\xefve \xf0\x9f\x98\x80";  // one byte is not UTF-8
  full.Text = "line\none\ttab\x7f\x1f end";
  full.HTML = "<p>\xff\xfe</p>";
  full.Label = "\xe6\x97\xa5\xe6\x9c\xac";
  full.Language = "en";
  full.LanguageOverride = "fi";
  // The sum is not exactly 0.3, so both writers must agree on all the digits of
  // 0.30000000000000004.
  full.Score = 0.1 + 0.2;
  full.Added = -5;
  full.Updated = 1798469415;
  // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
  // change.
  full.UserID = 18446744073709551615u;
  full.AddCount = 3;
  full.SkipSensitiveCheck = true;
  full.Processed = true;
  full.Metadata.emplace();
  (*full.Metadata)["z\xc3\xa9"] = json::array({1, 2.5, "x\xc0"});
  (*full.Metadata)["a"] = json{{"b", nullptr}};
  Document empty_meta;
  empty_meta.Metadata.emplace();
  // JSON has no NaN; the library dumps it as null, and the direct writer has to do the same.
  empty_meta.Score = std::numeric_limits<double>::quiet_NaN();
  Document tiny;
  tiny.Score = 1e-300;
  for (const Document* d : {&plain, &full, &empty_meta, &tiny}) {
    // The leading bracket shows that AppendJSON adds to the string and keeps what it already
    // holds.
    std::string out = "[";
    d->AppendJSON(out);
    EXPECT_EQ(out, "[" + d->ToJSONValue().dump(-1, ' ', false, json::error_handler_t::replace));
  }
}

TEST(DocumentTest, IgnoreSkipRulesNeedsBooleanTrue) {
  Document d;
  EXPECT_FALSE(d.IgnoreSkipRules());
  d.AddMetadata("ignore_skip_rules", "true");
  EXPECT_FALSE(d.IgnoreSkipRules());
  d.SetIgnoreSkipRules(true);
  EXPECT_TRUE(d.IgnoreSkipRules());
}

TEST(DocumentTest, CopyFaviconFrom) {
  Document src;
  src.Favicon = "data:image/png;base64,AA==";
  src.SetFaviconURL("https://s/f.ico");
  Document d;
  d.CopyFaviconFrom(nullptr);
  EXPECT_EQ(d.Favicon, "");
  d.SetFaviconURL("https://own/f.ico");
  // Having its own favicon URL is enough to block the copy, even though the favicon data itself is
  // empty.
  d.CopyFaviconFrom(&src);
  EXPECT_EQ(d.Favicon, "");
  Document e;
  e.CopyFaviconFrom(&src);
  EXPECT_EQ(e.Favicon, src.Favicon);
  EXPECT_EQ(e.FaviconURL(), "https://s/f.ico");
}

TEST(DocumentTest, PreviewMeta) {
  Document d;
  d.AddMetadata("author", "");
  EXPECT_FALSE(d.GetPreviewMeta().has_value());
  d.AddMetadata("headline", "H");
  d.AddMetadata("jsonld", "[]");
  d.AddMetadata("videos", R"([{"src":"v.mp4"}])");
  d.AddMetadata("title", "T");
  d.AddMetadata("description", json(5));
  auto meta = d.GetPreviewMeta();
  ASSERT_TRUE(meta.has_value());
  // Of the six entries two survive: the empty author, the empty jsonld list, the title and the
  // numeric description are all left out.
  ASSERT_EQ(meta->size(), 2u);
  EXPECT_EQ(meta->at("headline"), "H");
  // The videos entry was stored as a string but comes back as parsed JSON.
  EXPECT_EQ(meta->at("videos"), json::parse(R"([{"src":"v.mp4"}])"));
  d.AddMetadata("jsonld", "[1]");  // not objects
  EXPECT_EQ(d.GetPreviewMeta()->count("jsonld"), 0u);
}

TEST(DocumentTest, FullURL) {
  EXPECT_EQ(fullURL("https://a.example/blog/post", "/favicon.ico"), "https://a.example/favicon.ico");
  EXPECT_EQ(fullURL("https://a.example/blog/post", "icon.png"), "https://a.example/blog/icon.png");
  // A data URL is complete in itself, so it is returned even when the base is unusable; a relative
  // reference then gives an empty string.
  EXPECT_EQ(fullURL("::bad", "data:image/png;base64,AA"), "data:image/png;base64,AA");
  EXPECT_EQ(fullURL("http://[bad", "/favicon.ico"), "");
}

TEST(DocumentTest, ReadFileError) {
  const Error e = ReadFileError("access denied");
  EXPECT_EQ(e.text(), "cannot read file: access denied");
  EXPECT_TRUE(e.Is(ErrCannotReadFile));
}

}  // namespace
}  // namespace vesko::server::document
