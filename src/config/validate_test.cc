#include <re2/re2.h>

#include <gtest/gtest.h>

#include "config/config.h"

namespace vesko::config {
namespace {

std::string ValidateText(Config c) {
  auto st = c.Validate();
  return st ? "" : st.error().text();
}

TEST(ValidateTest, DefaultsPass) {
  Config c = CreateDefaultConfig();
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.server.base_url, "http://127.0.0.1:4433");
  EXPECT_TRUE(c.ValidateFields().empty());
}

TEST(ValidateTest, Texts) {
  struct Case {
    std::string name;
    void (*mutate)(Config&);
    std::string want;
  };
  const Case cases[] = {
      {"batch size 0", [](Config& c) { c.server.max_batch_body_size = 0; },
       "server.max_batch_body_size must be between 1 and 8796093022207"},
      {"batch size over", [](Config& c) { c.server.max_batch_body_size = 8796093022208; },
       "server.max_batch_body_size must be between 1 and 8796093022207"},
      {"batch size 1", [](Config& c) { c.server.max_batch_body_size = 1; }, ""},
      {"batch size max", [](Config& c) { c.server.max_batch_body_size = 8796093022207; }, ""},
      {"no searches", [](Config& c) { c.server.max_concurrent_searches = 0; },
       "server.max_concurrent_searches must be between 1 and 4096"},
      {"searches over", [](Config& c) { c.server.max_concurrent_searches = 4097; },
       "server.max_concurrent_searches must be between 1 and 4096"},
      {"one search", [](Config& c) { c.server.max_concurrent_searches = 1; }, ""},
      {"no analysis room", [](Config& c) { c.server.max_analysis_size = 0; },
       "server.max_analysis_size must be between 1 and 8796093022207"},
      {"analysis room 1", [](Config& c) { c.server.max_analysis_size = 1; }, ""},
      {"blank pdf command", [](Config& c) { c.indexer.pdf_parser.command = "   "; },
       "indexer.pdf_parser.command must name an executable"},
      {"pdf args without command", [](Config& c) { c.indexer.pdf_parser.args = {"-q"}; },
       "indexer.pdf_parser.args requires a command"},
      {"pdf arg with NUL",
       [](Config& c) {
         c.indexer.pdf_parser.command = "pdftotext";
         c.indexer.pdf_parser.args = {std::string("a\0b", 3)};
       },
       "indexer.pdf_parser.args cannot contain NUL bytes"},
      {"pdf timeout 0", [](Config& c) { c.indexer.pdf_parser.timeout = 0; },
       "indexer.pdf_parser.timeout must be a positive number of seconds within the supported duration range"},
      {"public without protection", [](Config& c) { c.app.public_ = true; },
       "app.public requires app.access_token or app.user_handling"},
      {"public with token",
       [](Config& c) {
         c.app.public_ = true;
         c.app.access_token = "secret";
       },
       ""},
      {"one language", [](Config& c) { c.indexer.languages = {"en"}; },
       "indexer.languages needs at least two distinct languages, or none at all to detect every supported language"},
      {"same language twice", [](Config& c) { c.indexer.languages = {"no", "nb"}; },
       "indexer.languages needs at least two distinct languages, or none at all to detect every supported language"},
      {"undetectable language", [](Config& c) { c.indexer.languages = {"en", "ckb"}; },
       "unsupported language in indexer.languages: \"ckb\""},
      {"two languages", [](Config& c) { c.indexer.languages = {"en", "de-DE"}; }, ""},
      {"accuracy in capitals", [](Config& c) { c.indexer.language_detection_accuracy = "LOW"; },
       "invalid indexer.language_detection_accuracy \"LOW\": must be \"high\" or \"low\""},
      {"empty accuracy", [](Config& c) { c.indexer.language_detection_accuracy = ""; }, ""},
      {"search cache negative", [](Config& c) { c.indexer.search_cache_mb = -1; },
       "indexer.search_cache_mb: Use a search cache size between 0 and 8796093022207 MiB."},
      {"search cache off", [](Config& c) { c.indexer.search_cache_mb = 0; }, ""},
      {"regexp cache over", [](Config& c) { c.indexer.regexp_cache_size = 65537; },
       "indexer.regexp_cache_size: Use between 0 and 65536 compiled patterns."},
      {"regexp cache off", [](Config& c) { c.indexer.regexp_cache_size = 0; }, ""},
      {"regexp cache max", [](Config& c) { c.indexer.regexp_cache_size = 65536; }, ""},
      {"analysis cache over", [](Config& c) { c.indexer.analysis_cache_kb = 65537; },
       "indexer.analysis_cache_kb: Use an analysis cache size between 0 and 65536 KiB."},
      {"analysis cache off", [](Config& c) { c.indexer.analysis_cache_kb = 0; }, ""},
      {"file size 0", [](Config& c) { c.indexer.max_file_size_mb = 0; },
       "indexer.max_file_size_mb: Use a file size between 1 and 8796093022207 MiB."},
      {"bad directory glob",
       [](Config& c) {
         Directory d;
         d.path = "/srv";
         d.patterns = {""};
         c.indexer.directories = {d};
       },
       "indexer.directories: Use valid nonempty file name glob patterns."},
      {"unix socket without base url", [](Config& c) { c.server.address = "unix:/run/vesko.sock"; },
       "invalid server.address or server.base_url; set an explicit base URL when listening on all interfaces or a "
       "Unix socket"},
      {"postgres dimensions",
       [](Config& c) {
         c.semantic_search.enable = true;
         c.semantic_search.dimensions = 3000;
         c.server.database = "host=localhost dbname=vesko";
       },
       "semantic_search.dimensions: Embedding dimensions must not exceed 2000 when using PostgreSQL."},
      {"sqlite dimensions 3000",
       [](Config& c) {
         c.semantic_search.enable = true;
         c.semantic_search.dimensions = 3000;
       },
       ""},
      {"sqlite result limit",
       [](Config& c) {
         c.semantic_search.enable = true;
         c.semantic_search.result_limit = 1025;
       },
       "semantic_search.result_limit: Semantic result limit must not exceed 1024 when using SQLite."},
      {"overlap", [](Config& c) {
         c.semantic_search.enable = true;
         c.semantic_search.chunk_overlap = 512;
       },
       "semantic_search.chunk_overlap: Chunk overlap must be less than the maximum context length."},
      {"overlap without context length",
       [](Config& c) {
         c.semantic_search.enable = true;
         c.semantic_search.max_context_length = 0;
         c.semantic_search.chunk_overlap = 1000;
       },
       "semantic_search.max_context_length: Must be at least 1."},
      {"bad pattern", [](Config& c) { c.sensitive_content_patterns = {{"b", "x"}, {"a", "("}}; },
       "invalid sensitive content pattern \"a\""},
      {"unknown provider", [](Config& c) { c.server.oauth["gitlab"] = OAuthEntry{}; },
       "unknown oauth provider \"gitlab\": valid providers are github, google, oidc"},
  };
  for (const auto& tc : cases) {
    Config c = CreateDefaultConfig();
    tc.mutate(c);
    EXPECT_EQ(ValidateText(c), tc.want) << tc.name;
  }
}

TEST(ValidateTest, TrimsBaseURLSlash) {
  Config c = CreateDefaultConfig();
  c.server.base_url = "https://search.example/vesko/";
  ASSERT_TRUE(c.Validate());
  EXPECT_EQ(c.server.base_url, "https://search.example/vesko");
  EXPECT_FALSE(c.uses_default_base_url);
}

TEST(ValidateTest, LowAccuracy) {
  Indexer i;
  for (const auto& [value, low] : std::vector<std::pair<std::string, bool>>{{"", true}, {"low", true}, {"high", false}}) {
    i.language_detection_accuracy = value;
    EXPECT_EQ(i.LowAccuracyLanguageDetection(), low) << value;
  }
  Server s;
  s.max_batch_body_size = 5;
  EXPECT_EQ(s.MaxBatchBodyBytes(), 5242880);
}

TEST(ValidateFieldsTest, UnixSocketWithoutBaseURL) {
  Config c = CreateDefaultConfig();
  c.server.address = "unix:/run/vesko.sock";
  const auto errors = c.ValidateFields();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], (FieldError{"server.base_url", "invalid_configuration",
                                   "Set a valid base URL for the configured listen address."}));
  EXPECT_EQ(c.server.base_url, "");
}

TEST(ValidateFieldsTest, CollectsEveryFailure) {
  Config c = CreateDefaultConfig();
  c.app.public_ = true;
  c.indexer.languages = {"en"};
  c.indexer.pdf_parser.timeout = 0;
  c.sensitive_content_patterns = {{"a", "("}};
  c.server.oauth["gitlab"] = OAuthEntry{};
  const auto errors = c.ValidateFields();
  const std::vector<FieldError> want = {
      {"indexer.pdf_parser", "invalid_configuration", "Check the parser command, arguments, and positive timeout."},
      {"app.public", "invalid_configuration", "Public access requires a token or user handling."},
      {"indexer.languages", "invalid_configuration",
       "Choose at least two distinct supported languages, or no language restriction."},
      {"server.oauth", "invalid_configuration", "Check provider names, required credentials, and provider settings."},
      {"sensitive_content_patterns", "invalid_configuration", "Use valid regular expressions that can be combined."},
  };
  EXPECT_EQ(errors, want);
}

TEST(ValidateFieldsTest, DisabledSemanticSearchChecksOnlyEndpoint) {
  Config c = CreateDefaultConfig();
  c.semantic_search.embedding_endpoint = "not a url";
  c.semantic_search.embedding_model = "";
  c.semantic_search.similarity_threshold = 5;
  const auto errors = c.ValidateFields();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, "semantic_search.embedding_endpoint");
  EXPECT_EQ(errors[0].code, "invalid_value");
  EXPECT_EQ(errors[0].message, "Use an HTTP or HTTPS URL without a fragment.");
}

TEST(FieldErrorTest, TravelsInsideErrors) {
  const FieldError f{"indexer.languages", "invalid_configuration", "Choose."};
  const Error e = f.AsError();
  EXPECT_EQ(e.text(), "indexer.languages: Choose.");
  EXPECT_EQ(FindFieldError(Error::Wrap("load", e)), f);
  const Error v = ValidationError(f, "detail text");
  EXPECT_EQ(v.text(), "detail text");
  EXPECT_EQ(FindFieldError(v), f);
  EXPECT_EQ(FindFieldError(Error("plain")), std::nullopt);
  EXPECT_EQ(ToJSON(f), R"({"path":"indexer.languages","code":"invalid_configuration","message":"Choose."})");
}

TEST(SensitivePatternsTest, CombinesInNameOrder) {
  Config c = CreateDefaultConfig();
  c.sensitive_content_patterns = {{"b", "y"}, {"a", "x"}};
  auto re = c.CompileSensitiveContentPatterns();
  ASSERT_TRUE(re);
  EXPECT_EQ((*re)->pattern(), "((?:x)|(?:y))");
  c.sensitive_content_patterns.clear();
  re = c.CompileSensitiveContentPatterns();
  ASSERT_TRUE(re);
  EXPECT_EQ(*re, nullptr);
}

TEST(SensitivePatternsTest, DefaultsMatchRealisticSamples) {
  auto re = CreateDefaultConfig().CompileSensitiveContentPatterns();
  ASSERT_TRUE(re && *re);
  const std::string hits[] = {
      "key = \"AKIAIOSFODNN7EXAMPLE\"\n",
      "aws_secret_access_key = 'wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY'",
      "-----BEGIN RSA PRIVATE KEY-----\nMIIEpAIBAAKCAQEA\n",
      "-----BEGIN PRIVATE KEY-----",
      "token: ghp_1234567890abcdefghijABCDEFGHIJ123456",
      "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEA",
      "-----BEGIN PGP PRIVATE KEY BLOCK-----",
  };
  for (const auto& text : hits) EXPECT_TRUE(RE2::PartialMatch(text, **re)) << text;
  const std::string misses[] = {
      "the id XAKIAIOSFODNN7EXAMPLE is not a key",
      "AKIAIOSFODNN7EXAMPL",
      "aws secret is 'short'",
      "-----BEGIN PUBLIC KEY-----",
      "-----BEGIN PGP PUBLIC KEY BLOCK-----",
      "ghp_tooshort123",
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAI user@host",
  };
  for (const auto& text : misses) EXPECT_FALSE(RE2::PartialMatch(text, **re)) << text;
}

TEST(EmbeddingFingerprintTest, CoversShapingSettings) {
  SemanticSearch s = CreateDefaultConfig().semantic_search;
  EXPECT_EQ(s.EmbeddingFingerprint(), "");
  s.enable = true;
  const std::string base = s.EmbeddingFingerprint();
  EXPECT_EQ(base.size(), 64u);

  SemanticSearch same = s;
  same.api_key = "k";
  same.embedding_timeout = 9;
  same.result_limit = 3;
  same.query_prefix = "q";
  same.headers = {{"X-A", "b"}};
  EXPECT_EQ(same.EmbeddingFingerprint(), base);

  for (auto mutate : std::vector<void (*)(SemanticSearch&)>{
           [](SemanticSearch& x) { x.document_prefix = "passage: "; },
           [](SemanticSearch& x) { x.embedding_endpoint = "http://other:1/v1"; },
           [](SemanticSearch& x) { x.embedding_model = "m"; },
           [](SemanticSearch& x) { x.dimensions = 7; },
           [](SemanticSearch& x) { x.max_context_length = 7; },
           [](SemanticSearch& x) { x.chunk_overlap = 7; },
       }) {
    SemanticSearch changed = s;
    mutate(changed);
    EXPECT_NE(changed.EmbeddingFingerprint(), base);
  }

  // The digest of the exact compact JSON, with "&" written as \u0026:
  // {"version":1,"endpoint":"http://e/?a=1\u0026b=2","model":"m","dimensions":3,"max_context_length":4,
  //  "chunk_overlap":1,"document_prefix":""}
  SemanticSearch fixed;
  fixed.enable = true;
  fixed.embedding_endpoint = "http://e/?a=1&b=2";
  fixed.embedding_model = "m";
  fixed.dimensions = 3;
  fixed.max_context_length = 4;
  fixed.chunk_overlap = 1;
  fixed.document_prefix = "";
  EXPECT_EQ(fixed.EmbeddingFingerprint(), "5a3a25165f0a685527790c58328605d748649c3dd36ca1e4dbfc18abdaf01e28");
}

TEST(ExtractorSectionTest, EnabledAndClone) {
  Extractor e;
  e.enable_omitted = true;
  EXPECT_TRUE(e.Enabled(true));
  EXPECT_FALSE(e.Enabled(false));
  e.enable_omitted = false;
  e.enable = false;
  EXPECT_FALSE(e.Enabled(true));
  e.options["nested"] = Value(Value::Map{{"k", Value("v")}});
  Extractor copy = e.Clone();
  copy.options["nested"].as_map()["k"] = Value("changed");
  EXPECT_EQ(e.options["nested"].as_map().at("k"), Value("v"));
}

}  // namespace
}  // namespace vesko::config

namespace vesko::config {
namespace {

TEST(SearchURLTest, Table) {
  const std::string url_msg = "Use a public HTTP or HTTPS URL without credentials, spaces, or a fragment.";
  const std::string query_msg = "Use a valid URL query string.";
  const std::string placeholder_msg = "Include {query} exactly once in the URL path or query.";
  const std::pair<std::string, std::string> cases[] = {
      {CreateDefaultConfig().app.search_url, ""},
      {"https://search.example/?q={query}", ""},
      {"https://search.example/search/{query}", ""},
      {"ftp://search.example/?q={query}", url_msg},
      {"https://user@search.example/?q={query}", url_msg},
      {"https://search.example/?q={query}#top", url_msg},
      {"https://search.example/?q={query} now", url_msg},
      {"https:///?q={query}", url_msg},
      {"https://search.example/?q={query};x=1", query_msg},
      {"https://search.example/?q={query}&bad=%zz", query_msg},
      {"https://search.example/?q=x", placeholder_msg},
      {"https://search.example/{query}?q={query}", placeholder_msg},
  };
  for (const auto& [url, want] : cases) {
    App app;
    app.search_url = url;
    EXPECT_EQ(app.validateSearchURL(), want) << url;
  }
}

}  // namespace
}  // namespace vesko::config
