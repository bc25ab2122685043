/*
 * Checks the validator's decisions and the JSON form of its rules. Make builds a validator from
 * rules and Check parses a URL and passes it on, so most tests are pairs of URL and expected
 * status. Validators count what they admit, so the order of calls matters wherever a link limit is
 * set. The JSON tests compare exact text when encoding, then read it back.
 */
#include "server/crawler/validator.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <gtest/gtest.h>

namespace vesko::server::crawler {
namespace {

URLStatus Check(Validator& v, std::string_view url, std::int64_t depth = 0) {
  auto u = boost::urls::parse_uri_reference(url);
  EXPECT_TRUE(u) << url;
  return v.Validate(*u, depth);
}

// Takes the rules by value, so a test can change its own copy afterwards and build a second
// validator from it.
std::shared_ptr<Validator> Make(ValidatorRules rules) {
  auto v = NewValidator(std::move(rules));
  EXPECT_TRUE(v) << v.error().text();
  return *v;
}

TEST(ValidatorTest, LinkLimitComesFirstAndCountsAdmittedOnly) {
  ValidatorRules r;
  r.MaxLinks = 3;
  r.ExcludeDomains = std::vector<std::string>{"skip.example"};
  auto v = Make(r);
  EXPECT_EQ(Check(*v, "https://a.example/1"), URLStatus::URLVisit);
  // The count is 1 before and after this call; the two visits that follow bring it to 3, the
  // limit.
  EXPECT_EQ(Check(*v, "https://skip.example/"), URLStatus::URLSkip) << "not counted";
  EXPECT_EQ(Check(*v, "https://a.example/2"), URLStatus::URLVisit);
  EXPECT_EQ(Check(*v, "https://a.example/3"), URLStatus::URLVisit);
  EXPECT_EQ(Check(*v, "https://a.example/4"), URLStatus::URLStop);
  // The same URL that was skipped above now stops the walk, which shows that the limit is tested
  // before the domains.
  EXPECT_EQ(Check(*v, "https://skip.example/"), URLStatus::URLStop);

  r.MaxLinks = 10;
  auto resumed = Make(r);
  // The count starts equal to MaxLinks, so the very first URL is turned away.
  resumed->SetVisited(10);
  EXPECT_EQ(Check(*resumed, "https://a.example/"), URLStatus::URLStop);
}

TEST(ValidatorTest, Depth) {
  ValidatorRules r;
  r.MaxDepth = 2;
  auto v = Make(r);
  // MaxDepth is inclusive: 2 is still visited and 3 is the first depth skipped.
  for (int d : {0, 1, 2}) EXPECT_EQ(Check(*v, "https://a/", d), URLStatus::URLVisit) << d;
  EXPECT_EQ(Check(*v, "https://a/", 3), URLStatus::URLSkip);
  // Default rules have MaxDepth 0, which means no limit and not "start page only".
  auto unlimited = Make({});
  EXPECT_EQ(Check(*unlimited, "https://a/", 1000), URLStatus::URLVisit);
}

TEST(ValidatorTest, Domains) {
  ValidatorRules r;
  // The cases below cover an equal host, a subdomain, a port that is ignored, a host that ends in
  // the same letters without a dot between, a host in another letter case, and a URL with no host
  // at all.
  r.AllowedDomains = std::vector<std::string>{"b.c"};
  auto v = Make(r);
  struct Case {
    const char* url;
    URLStatus want;
  } cases[] = {
      {"https://b.c/", URLStatus::URLVisit},      {"https://a.b.c/x", URLStatus::URLVisit},
      {"https://b.c:8443/", URLStatus::URLVisit}, {"https://ab.c/", URLStatus::URLSkip},
      {"https://B.C/", URLStatus::URLSkip},       {"mailto:someone", URLStatus::URLSkip},
  };
  for (const Case& c : cases) EXPECT_EQ(Check(*v, c.url), c.want) << c.url;

  // The allowed list is still set in r, so "b.c" is now on both lists.
  r.ExcludeDomains = std::vector<std::string>{"b.c"};
  auto both = Make(r);
  EXPECT_EQ(Check(*both, "https://b.c/"), URLStatus::URLSkip) << "exclusion beats admission";

  ValidatorRules v6;
  // The entry is written without brackets, because the host is compared without them.
  v6.AllowedDomains = std::vector<std::string>{"::1"};
  EXPECT_EQ(Check(*Make(v6), "http://[::1]:8080/"), URLStatus::URLVisit);
}

TEST(ValidatorTest, Patterns) {
  ValidatorRules r;
  r.AllowedPatterns = std::vector<std::string>{"/docs/"};
  r.ExcludePatterns = std::vector<std::string>{"\\.pdf$"};
  auto v = Make(r);
  EXPECT_EQ(Check(*v, "https://a/docs/x"), URLStatus::URLVisit);
  // The path is "/p"; the match comes from the query, since patterns are run over the whole URL.
  EXPECT_EQ(Check(*v, "https://a/p?next=/docs/"), URLStatus::URLVisit) << "query included";
  EXPECT_EQ(Check(*v, "https://a/other"), URLStatus::URLSkip);
  // This URL matches both patterns, so it also shows that the exclude pattern wins.
  EXPECT_EQ(Check(*v, "https://a/docs/x.pdf"), URLStatus::URLSkip);

  ValidatorRules bad;
  bad.AllowedPatterns = std::vector<std::string>{"("};
  auto e = NewValidator(bad);
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().text().starts_with(R"(invalid allowed pattern "(": )")) << e.error().text();
  ValidatorRules bad2;
  // The first pattern is valid and the second has a reversed range; the error must name the
  // second.
  bad2.ExcludePatterns = std::vector<std::string>{"a", "[z-a]"};
  auto e2 = NewValidator(bad2);
  ASSERT_FALSE(e2);
  EXPECT_TRUE(e2.error().text().starts_with(R"(invalid exclude pattern "[z-a]": )")) << e2.error().text();
}

// Patterns read the URL in its standard form: the scheme in lower case,
// the escapes as written. The host is compared as given.
TEST(ValidatorTest, PatternsSeeTheStandardForm) {
  struct Case {
    std::string_view url, pattern;
    URLStatus want;
  };
  // Upper-case schemes match a lower-case pattern and no longer an upper-case one. Escapes are
  // neither decoded nor changed in case: "%c3%a9" does not match "%C3%A9", nor "%7E" a plain "~".
  // The last case shows that host, path and query keep their capitals.
  const Case cases[] = {
      {"HTTPS://a.test/x", "^https://a\\.test/", URLStatus::URLVisit},
      {"HtTp://a.test/x", "^http:", URLStatus::URLVisit},
      {"HTTPS://a.test/x", "^HTTPS:", URLStatus::URLSkip},
      {"https://a.test/caf%c3%a9", "caf%c3%a9$", URLStatus::URLVisit},
      {"https://a.test/caf%c3%a9", "caf%C3%A9$", URLStatus::URLSkip},
      {"https://a.test/%7Euser", "/%7Euser", URLStatus::URLVisit},
      {"https://a.test/%7Euser", "/~user", URLStatus::URLSkip},
      {"HTTPS://A.test/X?Q=1", "://A\\.test/X\\?Q=1$", URLStatus::URLVisit},
  };
  for (const Case& c : cases) {
    ValidatorRules r;
    r.AllowedPatterns = std::vector<std::string>{std::string(c.pattern)};
    EXPECT_EQ(Check(*Make(r), c.url), c.want) << c.url << " " << c.pattern;
  }
  // The host keeps its letter case for the domain rules.
  ValidatorRules domains;
  // Lowering the scheme does not touch the host, so "A.test" still differs from the entry
  // "a.test".
  domains.AllowedDomains = std::vector<std::string>{"a.test"};
  EXPECT_EQ(Check(*Make(domains), "HTTPS://a.test/"), URLStatus::URLVisit);
  EXPECT_EQ(Check(*Make(domains), "https://A.test/"), URLStatus::URLSkip);
  // An exclude pattern sees the same text.
  ValidatorRules exclude;
  // The pattern is in lower case and the URL's scheme is not, so the skip depends on the lowered
  // copy.
  exclude.ExcludePatterns = std::vector<std::string>{"^http://"};
  EXPECT_EQ(Check(*Make(exclude), "HTTP://a.test/"), URLStatus::URLSkip);
  EXPECT_EQ(Check(*Make(exclude), "HTTPS://a.test/"), URLStatus::URLVisit);
}

TEST(ValidatorTest, OutsideAllowedDomainsSkipsStart) {
  ValidatorRules r;
  r.AllowedDomains = std::vector<std::string>{"elsewhere.example"};
  // The URL is checked at depth 0, the depth of a start URL, and gets no exemption from the domain
  // rules.
  EXPECT_EQ(Check(*Make(r), "https://start.example/"), URLStatus::URLSkip);
}

TEST(ValidatorRulesJSONTest, Encode) {
  ValidatorRules r;
  r.MaxDepth = 1;
  EXPECT_EQ(*MarshalValidatorRules(r),
            R"({"MaxDepth":1,"MaxLinks":0,"AllowedDomains":null,"ExcludeDomains":null,"AllowedPatterns":null,"ExcludePatterns":null,"NoDepth":false})");
  ValidatorRules full;
  full.MaxLinks = 5;
  // Set but empty: it must be written as [], while the unset ExcludePatterns is written as null.
  full.AllowedDomains = std::vector<std::string>{};
  full.ExcludeDomains = std::vector<std::string>{"x.example"};
  full.AllowedPatterns = std::vector<std::string>{"a\"b<c>&"};
  full.NoDepth = true;
  EXPECT_EQ(*MarshalValidatorRules(full),
            R"({"MaxDepth":0,"MaxLinks":5,"AllowedDomains":[],"ExcludeDomains":["x.example"],"AllowedPatterns":["a\"b\u003cc\u003e\u0026"],"ExcludePatterns":null,"NoDepth":true})");
  auto back = UnmarshalValidatorRules(*MarshalValidatorRules(full));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->MaxLinks, 5);
  // An empty list must come back as set and empty, not as unset.
  ASSERT_TRUE(back->AllowedDomains.has_value());
  EXPECT_TRUE(back->AllowedDomains->empty());
  EXPECT_EQ(*back->AllowedPatterns, std::vector<std::string>{"a\"b<c>&"});
  EXPECT_FALSE(back->ExcludePatterns.has_value());
  EXPECT_TRUE(back->NoDepth);
}

TEST(ValidatorRulesJSONTest, Decode) {
  // Covers keys in other letter cases, an unknown key whose value is ignored, and a null that
  // leaves NoDepth at its default.
  auto r = UnmarshalValidatorRules(R"({"maxdepth":2,"ALLOWEDDOMAINS":["a"],"unknown":[1],"NoDepth":null})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->MaxDepth, 2);
  EXPECT_EQ(*r->AllowedDomains, std::vector<std::string>{"a"});
  auto empty = UnmarshalValidatorRules("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->MaxDepth, 0);
  EXPECT_EQ(empty->MaxLinks, 0);
  EXPECT_FALSE(empty->AllowedDomains || empty->ExcludeDomains || empty->AllowedPatterns || empty->ExcludePatterns);
  // In turn: broken syntax, a string for a number, a number inside a string list, an array at the
  // top level, and a fraction for an integer. Syntax and type errors alike must carry the same
  // prefix.
  for (const char* bad : {"{", R"({"MaxDepth":"2"})", R"({"AllowedDomains":[1]})", "[1]", R"({"MaxLinks":1.5})"}) {
    auto e = UnmarshalValidatorRules(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().text().starts_with("unmarshal validator rules: ")) << e.error().text();
  }
}

}  // namespace
}  // namespace vesko::server::crawler
