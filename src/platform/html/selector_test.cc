#include "platform/html/selector.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/html/dom.h"

namespace vesko::platform::html {
namespace {

constexpr const char* kPage = R"(<!DOCTYPE html>
<html><head><title>t</title></head><body>
<div id=main class="post featured">
  <h1 id=h class="title">Title</h1>
  <p id=p1 class="lead text" data-x="t3_abc">one</p>
  <p id=p2 class=text data-x="t1_def" itemtype="https://schema.org/Comment">two</p>
  <section id=s>
    <p id=p3 title="a b c">three</p>
    <meta id=m itemprop=articleBody content=x>
    <span id=sp itemprop=articleBody>body</span>
  </section>
  <shreddit-post id=sh></shreddit-post>
</div>
<ul id=list><li id=l1>1</li><li id=l2>2</li><li id=l3>3</li><li id=l4>4</li><li id=l5>5</li><li id=l6>6</li></ul>
<svg id=g><clipPath id=cp></clipPath></svg>
</body></html>)";

// The matches named by id (or by tag when they have none), space-separated.
std::string Names(const std::vector<Node*>& nodes) {
  std::string out;
  for (const Node* n : nodes) {
    if (!out.empty()) out += ' ';
    out += std::string(n->AttrOr("id", n->tag()));
  }
  return out;
}

Selector ParsedSel(std::string_view text) {
  auto s = Selector::Parse(text);
  EXPECT_TRUE(s) << text << ": " << s.error().text();
  return std::move(*s);
}

class SelectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = Document::Parse(kPage);
    ASSERT_TRUE(d);
    doc_ = std::move(*d);
  }
  std::string All(std::string_view selector) { return Names(doc_.FindAll(ParsedSel(selector))); }
  Node* ById(std::string_view id) { return doc_.Find(ParsedSel("#" + std::string(id))); }
  Document doc_;
};

TEST_F(SelectorTest, MatchesEverySelectorKind) {
  struct Case {
    const char* selector;
    const char* matches;
  };
  const Case cases[] = {
      // type and universal
      {"p", "p1 p2 p3"},
      {"P", "p1 p2 p3"},
      {"shreddit-post", "sh"},
      {"clipPath", "cp"},
      {"clippath", "cp"},
      {"#list *", "l1 l2 l3 l4 l5 l6"},
      {"html", "html"},
      {"article", ""},
      // id and class
      {"#p2", "p2"},
      {"#P2", ""},
      {".text", "p1 p2"},
      {".TEXT", ""},
      {".lead.text", "p1"},
      {"p.title", ""},
      {"div.post.featured", "main"},
      {"#p\\31", "p1"},
      {"#p\\31 .x", ""},
      // attributes
      {"[data-x]", "p1 p2"},
      {"[DATA-X]", "p1 p2"},
      {"[data-x=t3_abc]", "p1"},
      {"[data-x='t3_abc']", "p1"},
      {"[data-x=\"T3_ABC\"]", ""},
      {"[ data-x = \"t1_def\" ]", "p2"},
      {"[data-x^=\"t3_\"]", "p1"},
      {"[data-x^=\"\"]", ""},
      {"[itemtype$=\"/Comment\"]", "p2"},
      {"[data-x$=def]", "p2"},
      {"[data-x$='']", ""},
      {"[data-x*=_]", "p1 p2"},
      {"[data-x*='']", ""},
      {"[title~=b]", "p3"},
      {"[title~='a b']", ""},
      {"[title~=ab]", ""},
      {"[class~=lead]", "p1"},
      {"[data-x=t3\\_abc]", "p1"},
      {"[id=\"p\\\"1\"]", ""},
      // combinators
      {"section p", "p3"},
      {"div p", "p1 p2 p3"},
      {"div > p", "p1 p2"},
      {"div>p", "p1 p2"},
      {"#main > section > p", "p3"},
      {"body > p", ""},
      {"body div > section span", "sp"},
      {"html > body > ul > li:nth-child(6)", "l6"},
      // groups: document order, each element once
      {"h1, #sp", "h sp"},
      {"#sp, h1", "h sp"},
      {"p, .text", "p1 p2 p3"},
      // :not
      {"[itemprop=articleBody]:not(meta)", "sp"},
      {"p:not(.lead)", "p2 p3"},
      {"p:not(.lead, [title])", "p2"},
      {"section :not(p)", "m sp"},
      {"li:not(:first-child)", "l2 l3 l4 l5 l6"},
      {":not(div) > p", "p3"},
      {"p:not(div p)", ""},
      {"li:not(:not(#l4))", "l4"},
      // :first-child
      {"li:first-child", "l1"},
      {"#main > :first-child", "h"},
      {"p:first-child", "p3"},
      // :nth-child
      {"li:nth-child(2)", "l2"},
      {"li:nth-child(odd)", "l1 l3 l5"},
      {"li:nth-child(even)", "l2 l4 l6"},
      {"LI:NTH-CHILD(ODD)", "l1 l3 l5"},
      {"li:nth-child(2n+1)", "l1 l3 l5"},
      {"li:nth-child( 2n - 1 )", "l1 l3 l5"},
      {"li:nth-child(3n)", "l3 l6"},
      {"li:nth-child(-n+3)", "l1 l2 l3"},
      {"li:nth-child(n+4)", "l4 l5 l6"},
      {"li:nth-child(-2n+5)", "l1 l3 l5"},
      {"li:nth-child(+5)", "l5"},
      {"li:nth-child(0)", ""},
      {"li:nth-child(-1)", ""},
      {"li:nth-child(0n+2)", "l2"},
      {"li:nth-child(n)", "l1 l2 l3 l4 l5 l6"},
      {"li:nth-child(N-2)", "l1 l2 l3 l4 l5 l6"},
      {"p:nth-child(3)", "p2"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(All(c.selector), c.matches) << c.selector;
  }
}

TEST_F(SelectorTest, ScopeClosestAndChildren) {
  Node* main = ById("main");
  Node* section = ById("s");
  Node* sp = ById("sp");
  // Only descendants are candidates; ancestors outside the scope still count
  // for combinators.
  EXPECT_EQ(Names({main->Find(ParsedSel("p"))}), "p1");
  EXPECT_EQ(Names(section->FindAll(ParsedSel("div p"))), "p3");
  EXPECT_EQ(Names(section->FindAll(ParsedSel("body > div > section > *"))), "p3 m sp");
  EXPECT_EQ(section->Find(ParsedSel("section")), nullptr);
  EXPECT_EQ(sp->Find(ParsedSel("*")), nullptr);

  EXPECT_EQ(sp->Closest(ParsedSel("div")), main);
  EXPECT_EQ(sp->Closest(ParsedSel("span")), sp);
  EXPECT_EQ(sp->Closest(ParsedSel("ul")), nullptr);
  EXPECT_EQ(sp->first_child()->Closest(ParsedSel("section")), section);  // from a text node

  EXPECT_TRUE(sp->Matches(ParsedSel("section > span[itemprop]")));
  EXPECT_FALSE(sp->Matches(ParsedSel("div > span")));
  EXPECT_FALSE(sp->first_child()->Matches(ParsedSel("*")));  // text is never matched
  EXPECT_FALSE(doc_.root()->Matches(ParsedSel("*")));

  EXPECT_EQ(Names(main->ChildrenMatching(ParsedSel("p, section"))), "p1 p2 s");
  EXPECT_EQ(Names(ById("list")->ChildrenMatching(ParsedSel(":nth-child(3n+1)"))), "l1 l4");
}

TEST(SelectorParseTest, Errors) {
  struct Case {
    std::string selector;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"", "invalid selector \"\": expected a selector at offset 0"},
      {"   ", "invalid selector \"   \": expected a selector at offset 3"},
      {"p,", "invalid selector \"p,\": expected a selector at offset 2"},
      {", p", "invalid selector \", p\": expected a selector at offset 0"},
      {"p >", "invalid selector \"p >\": expected a selector at offset 3"},
      {"p > > a", "invalid selector \"p > > a\": unexpected character \">\" at offset 4"},
      {"a + b", "invalid selector \"a + b\": unsupported combinator \"+\" at offset 2"},
      {"a ~ b", "invalid selector \"a ~ b\": unsupported combinator \"~\" at offset 2"},
      {"p!", "invalid selector \"p!\": unexpected character \"!\" at offset 1"},
      {"p)", "invalid selector \"p)\": unexpected character \")\" at offset 1"},
      {"ns|p", "invalid selector \"ns|p\": namespace prefixes are not supported at offset 2"},
      {"p:hover", "invalid selector \"p:hover\": unsupported pseudo-class \":hover\" at offset 2"},
      {"p:last-child", "invalid selector \"p:last-child\": unsupported pseudo-class \":last-child\" at offset 2"},
      {":first-child(1)",
       "invalid selector \":first-child(1)\": unsupported pseudo-class \":first-child()\" at offset 1"},
      {"p::before", "invalid selector \"p::before\": pseudo-elements are not supported at offset 2"},
      {"p:", "invalid selector \"p:\": expected a pseudo-class name at offset 2"},
      {"[a|=b]", "invalid selector \"[a|=b]\": unsupported attribute operator \"|=\" at offset 2"},
      {"[a=b", "invalid selector \"[a=b\": missing \"]\" at offset 4"},
      {"[a='b]", "invalid selector \"[a='b]\": unterminated string at offset 6"},
      {"[=b]", "invalid selector \"[=b]\": expected an attribute name at offset 1"},
      {"[a=]", "invalid selector \"[a=]\": expected an attribute value at offset 3"},
      {"[a!=b]", "invalid selector \"[a!=b]\": unexpected character \"!\" at offset 2"},
      {"[a=b i]", "invalid selector \"[a=b i]\": attribute flags are not supported at offset 5"},
      {".5", "invalid selector \".5\": expected a class name at offset 1"},
      {"#", "invalid selector \"#\": expected an id at offset 1"},
      {"p\\", "invalid selector \"p\\\\\": unexpected end after a backslash at offset 2"},
      {"li:nth-child(2n+)", "invalid selector \"li:nth-child(2n+)\": invalid :nth-child argument at offset 13"},
      {"li:nth-child(foo)", "invalid selector \"li:nth-child(foo)\": invalid :nth-child argument at offset 13"},
      {"li:nth-child()", "invalid selector \"li:nth-child()\": invalid :nth-child argument at offset 13"},
      {"li:nth-child(+ n)", "invalid selector \"li:nth-child(+ n)\": invalid :nth-child argument at offset 13"},
      {"li:nth-child(99999999999)",
       "invalid selector \"li:nth-child(99999999999)\": invalid :nth-child argument at offset 13"},
      {"li:nth-child(2", "invalid selector \"li:nth-child(2\": missing \")\" at offset 14"},
      {":not(p", "invalid selector \":not(p\": missing \")\" at offset 6"},
      {":not()", "invalid selector \":not()\": expected a selector at offset 5"},
      {":not(p,)", "invalid selector \":not(p,)\": expected a selector at offset 7"},
  };
  for (const Case& c : cases) {
    auto s = Selector::Parse(c.selector);
    ASSERT_FALSE(s) << c.selector;
    EXPECT_EQ(s.error().text(), c.error) << c.selector;
  }
  std::string deep;
  for (int i = 0; i < 40; ++i) deep += ":not(";
  deep += "p";
  for (int i = 0; i < 40; ++i) deep += ")";
  auto s = Selector::Parse(deep);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("selector nested too deeply"), std::string::npos);
}

TEST(SelectorParseTest, KeepsItsText) {
  auto s = Selector::Parse("a[href], img[src]");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text(), "a[href], img[src]");
}

TEST(SelectorMatchTest, DescendantChainsDoNotBacktrackOnDeepPages) {
  // Without giving up once the ancestors run out, this search would try every
  // choice of four ancestors out of two thousand for each element.
  std::string html;
  for (int i = 0; i < 2000; ++i) html += "<div>";
  html += "<span>x</span>";
  auto d = Document::Parse(html);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->FindAll(ParsedSel("article div div div div span")).empty());
  EXPECT_EQ(d->FindAll(ParsedSel("body div div div div span")).size(), 1u);
  EXPECT_EQ(d->FindAll(ParsedSel("body > div > div div > div span")).size(), 1u);
}

}  // namespace
}  // namespace vesko::platform::html
