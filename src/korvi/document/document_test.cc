/*
 * Checks with GoogleTest how fields encode and analyse their values, how composites merge them and
 * how a document counts bytes. Most tests build a field directly, call Analyze and then read the
 * length and frequencies, which are empty before that call. Option bits are passed as plain
 * numbers, and the tests that read term locations pass 1 | 4. A small analyzer that splits at
 * spaces keeps the expected terms easy to work out by hand.
 */
#include "korvi/document/document.h"

#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "korvi/numeric/prefix_coded.h"

namespace korvi::document {
namespace {

using analysis::datetime::Instant;

// Splits at spaces; every piece is a token.
class SpaceAnalyzer final : public analysis::Analyzer {
 public:
  // For "x y", start 0 finds the space at 1 and gives x over [0, 1); start 2 finds none, so end
  // becomes 3 and gives y over [2, 3); start 4 is past the size and ends the loop. Positions rise
  // with tokens, not with spaces.
  analysis::TokenStream Analyze(std::string_view input) const override {
    analysis::TokenStream out;
    std::size_t start = 0;
    std::int64_t pos = 1;
    while (start <= input.size()) {
      std::size_t end = input.find(' ', start);
      if (end == std::string_view::npos) end = input.size();
      // Skips empty pieces from leading, trailing or doubled spaces, and the single pass made for
      // an empty input.
      if (end > start) {
        analysis::Token t;
        t.Start = static_cast<std::int64_t>(start);
        t.End = static_cast<std::int64_t>(end);
        t.Term.assign(input.substr(start, end - start));
        t.Position = pos++;
        out.push_back(std::move(t));
      }
      start = end + 1;
    }
    return out;
  }
};

// Needs a field whose frequency pointer is not null, so a synonym field cannot be passed. The
// terms keep the order of the frequency container.
std::vector<std::string> Terms(::korvi::Field& f) {
  std::vector<std::string> out;
  for (const auto& tf : *f.AnalyzedTokenFrequencies()) out.push_back(tf.Term);
  return out;
}

TEST(DocumentTest, PlainTextBytesCountIncludedFieldsTwice) {
  Document doc("d");
  doc.AddField(std::make_unique<TextField>("a", std::vector<std::uint64_t>{}, "abc", 1, nullptr));
  doc.AddField(std::make_unique<TextField>("b", std::vector<std::uint64_t>{}, "abcd", 1, nullptr));
  doc.AddField(std::make_unique<CompositeField>("_all", true, std::vector<std::string>{},
                                                std::vector<std::string>{}, 5));
  // Two and not three, because the composite went to its own list.
  EXPECT_EQ(doc.Fields().size(), 2u);
  EXPECT_TRUE(doc.HasComposite());
  // The texts have 3 + 4 = 7 bytes, and "_all" includes both, so they count again: 14.
  EXPECT_EQ(doc.NumPlainTextBytes(), 14u);
  auto child = std::make_unique<Document>("c");
  child->AddField(std::make_unique<BooleanField>("x", std::vector<std::uint64_t>{0}, false, 1));
  doc.AddNestedDocument(std::move(child));
  // The child's false field adds 5, giving 19. The parent's "_all" does not reach into children;
  // if it did, the total would be 24.
  EXPECT_EQ(doc.NumPlainTextBytes(), 19u);
  EXPECT_GT(doc.Size(), 0u);
}

TEST(DocumentTest, IDField) {
  Document doc("abcd");
  doc.AddIDField();
  ASSERT_EQ(doc.Fields().size(), 1u);
  auto& f = *doc.Fields()[0];
  EXPECT_EQ(f.Name(), "_id");
  EXPECT_EQ(f.Value(), "abcd");
  // Index and store bits together, with neither doc values nor term vectors.
  EXPECT_EQ(f.Options().bits(), 3u);
  EXPECT_EQ(f.NumPlainTextBytes(), 4u);
  f.Analyze();
  // The id field has no analyzer, so the whole id is one token.
  EXPECT_EQ(f.AnalyzedLength(), 1);
  EXPECT_EQ(Terms(f), std::vector<std::string>{"abcd"});
}

TEST(FieldTest, NumberAnalysesToSixteenTerms) {
  NumericField f("n", {}, 1, 1.0);
  EXPECT_EQ(f.EncodedFieldType(), 'n');
  EXPECT_EQ(f.NumPlainTextBytes(), 8u);
  // Exact comparison is right here, since the double goes through its integer form and back
  // without rounding.
  EXPECT_EQ(*f.Number(), 1.0);
  f.Analyze();
  // The full value plus 15 shifted forms.
  EXPECT_EQ(f.AnalyzedLength(), 16);
  auto terms = Terms(f);
  ASSERT_EQ(terms.size(), 16u);
  EXPECT_EQ(terms[0], f.Value());
  // Relies on the terms keeping the order in which they were made: term 0 has shift 0 and term 15
  // has shift 60.
  for (std::size_t i = 0; i < terms.size(); ++i) {
    EXPECT_EQ(*numeric::PrefixCodedShift(terms[i]), 4 * i);
  }
  // With term vectors each term is a token over the whole term, at 1.
  NumericField tv("n", {7}, 1 | 4, -2.5);
  tv.Analyze();
  ASSERT_NE(tv.AnalyzedTokenFrequencies(), nullptr);
  ASSERT_EQ(tv.AnalyzedTokenFrequencies()->size(), 16u);
  for (const TokenFreq& tf : *tv.AnalyzedTokenFrequencies()) {
    // Each term carries its own shift, so no two of the 16 merge, and each occurs once.
    EXPECT_EQ(tf.Frequency(), 1);
    ASSERT_EQ(tf.Locations.size(), 1u);
    const TokenLocation& loc = *tf.Locations[0];
    EXPECT_EQ(loc.Start, 0);
    EXPECT_EQ(loc.End, static_cast<std::int64_t>(tf.Term.size()));
    EXPECT_EQ(loc.Position, 1);
    EXPECT_EQ(std::vector<std::uint64_t>(loc.ArrayPositions.begin(), loc.ArrayPositions.end()),
              std::vector<std::uint64_t>{7});
  }
  // A value that does not decode is a single term.
  auto bad = NumericField::FromStored("n", {}, "xx");
  EXPECT_EQ(bad->Options().bits(), 11u);
  bad->Analyze();
  // Analyze accepts the malformed value as one term, while Number reports it as an error.
  EXPECT_EQ(bad->AnalyzedLength(), 1);
  EXPECT_FALSE(bad->Number().has_value());
}

TEST(FieldTest, DateTimeTermsLeaveOutTheLayout) {
  auto f = DateTimeField::New("d", {}, Instant{0, 0}, 1, "Q");
  ASSERT_TRUE(f.has_value());
  (*f)->Analyze();
  EXPECT_EQ((*f)->AnalyzedLength(), 16);
  // If the layout were indexed with the number, the separator or the Q would show up in a term.
  for (const auto& term : Terms(**f)) {
    EXPECT_EQ(term.find('\xFF'), std::string::npos);
    EXPECT_EQ(term.find('Q'), std::string::npos);
  }
  auto value = (*f)->DateTime();
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(value->time.time_since_epoch().count(), 0);
  EXPECT_EQ(value->layout, "Q");

  // Holds the number alone, with no separator, so the layout has to come back empty.
  auto plain = DateTimeField::FromStored("d", {}, std::string(numeric::MustNewPrefixCodedInt64(5, 0).bytes()));
  ASSERT_TRUE(plain->DateTime().has_value());
  EXPECT_EQ(plain->DateTime()->time.time_since_epoch().count(), 5);
  EXPECT_EQ(plain->DateTime()->layout, "");
}

TEST(FieldTest, DateTimeLimits) {
  // The smallest signed 64-bit nanosecond count, -9223372036854775808, written as whole seconds
  // rounded down plus a positive remainder: -9223372037 s + 145224192 ns.
  const Instant min{-9223372037, 145224192};
  EXPECT_TRUE(DateTimeField::New("d", {}, min, 1, "").has_value());
  // The largest count, 9223372036854775807 ns, still fits.
  EXPECT_TRUE(DateTimeField::New("d", {}, Instant{9223372036, 854775807}, 1, "").has_value());
  // One nanosecond below the minimum, so it must fail.
  auto early = DateTimeField::New("d", {}, Instant{-9223372037, 145224191}, 1, "");
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().text(), "cannot represent 1677-09-21 00:12:43.145224191 +0000 UTC in this type");
  // One nanosecond above the maximum.
  EXPECT_FALSE(DateTimeField::New("d", {}, Instant{9223372036, 854775808}, 1, "").has_value());
}

TEST(FieldTest, Boolean) {
  BooleanField t("b", {}, true, 1), f("b", {}, false, 1);
  EXPECT_EQ(t.Value(), "T");
  EXPECT_EQ(t.NumPlainTextBytes(), 4u);
  EXPECT_EQ(f.NumPlainTextBytes(), 5u);
  EXPECT_TRUE(*t.Boolean());
  EXPECT_FALSE(*f.Boolean());
  auto two = BooleanField::FromStored("b", {}, "TT");
  ASSERT_FALSE(two->Boolean().has_value());
  EXPECT_EQ(two->Boolean().error().text(), "boolean field has 2 bytes");
  // The empty value must be refused by its length, before its first byte is read.
  EXPECT_EQ(BooleanField::FromStored("b", {}, "")->Boolean().error().text(), "boolean field has 0 bytes");
}

TEST(FieldTest, IPv4IsMapped) {
  // The length is given because the address holds zero bytes; without it the view would end after
  // the first byte.
  IPField f("ip", {}, std::string_view("\x0a\x00\x00\x01", 4), 1);
  EXPECT_EQ(f.Value(), std::string_view("\0\0\0\0\0\0\0\0\0\0\xFF\xFF\x0a\x00\x00\x01", 16));
  f.Analyze();
  EXPECT_EQ(Terms(f), std::vector<std::string>{std::string(f.Value())});
  // Three bytes are neither form of an address, so the value is empty.
  EXPECT_EQ(IPField("ip", {}, "abc", 1).Value(), "");
}

TEST(FieldTest, TextWithoutAnalyzerKeepsOneLocation) {
  TextField f("t", {2}, "hello world", 1 | 4, nullptr);
  f.Analyze();
  auto* freq = f.AnalyzedTokenFrequencies();
  ASSERT_EQ(freq->size(), 1u);
  const auto& tf = *freq->begin();
  EXPECT_EQ(tf.Term, "hello world");
  ASSERT_EQ(tf.Locations.size(), 1u);
  EXPECT_EQ(tf.Locations[0]->Position, 1);
  // End is the byte length of the whole text, space included.
  EXPECT_EQ(tf.Locations[0]->End, 11);
  EXPECT_EQ(tf.Locations[0]->ArrayPositions.size(), 1u);
}

TEST(CompositeTest, ComposeRespectsIncludeAndExclude) {
  auto analyzer = std::make_shared<SpaceAnalyzer>();
  TextField a("a", {}, "x y", 1 | 4, analyzer);
  TextField b("b", {}, "y z", 1 | 4, analyzer);
  // Compose takes its length and frequencies from these results, so both fields are analysed
  // first.
  a.Analyze();
  b.Analyze();
  CompositeField all("_all", true, {}, {"b"}, 5);
  all.Compose("a", a.AnalyzedLength(), *a.AnalyzedTokenFrequencies());
  all.Compose("b", b.AnalyzedLength(), *b.AnalyzedTokenFrequencies());
  // Only "x y" is merged, as b is excluded despite the default of including: two tokens, two
  // terms.
  EXPECT_EQ(all.AnalyzedLength(), 2);
  EXPECT_EQ(all.AnalyzedTokenFrequencies()->size(), 2u);

  CompositeField both("c", false, {"a"}, {"a"}, 5);
  both.Compose("a", a.AnalyzedLength(), *a.AnalyzedTokenFrequencies());
  // The name is on both lists, and the exclusion wins.
  EXPECT_EQ(both.AnalyzedLength(), 0);
  EXPECT_TRUE(both.AnalyzedTokenFrequencies()->empty());

  CompositeField some("c", false, {"a", "b"}, {}, 5);
  some.Compose("a", a.AnalyzedLength(), *a.AnalyzedTokenFrequencies());
  some.Compose("b", b.AnalyzedLength(), *b.AnalyzedTokenFrequencies());
  // Two tokens from each field, added without regard to the y they share.
  EXPECT_EQ(some.AnalyzedLength(), 4);
  auto* y = some.AnalyzedTokenFrequencies()->Find("y");
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y->Frequency(), 2);
  ASSERT_EQ(y->Locations.size(), 2u);
  // Merged locations follow the order of the Compose calls and carry the name of their source
  // field.
  EXPECT_EQ(y->Locations[1]->Field, "b");
}

// Copies into a sorted map so that the comparisons do not depend on the field's unordered
// iteration.
std::map<std::string, std::vector<std::string>> SynonymMap(const SynonymField& f) {
  std::map<std::string, std::vector<std::string>> out;
  f.IterateSynonyms([&](std::string_view term, std::span<const std::string> list) {
    out[std::string(term)] = std::vector<std::string>(list.begin(), list.end());
  });
  return out;
}

TEST(SynonymTest, BothWays) {
  auto analyzer = std::make_shared<SpaceAnalyzer>();
  // "d e" gives two tokens and is dropped, so a maps to b and c only, and neither maps back to a.
  SynonymField one_way("s", analyzer, 1, {"a"}, {"b", "c", "d e"});
  one_way.Analyze();
  EXPECT_EQ(SynonymMap(one_way), (std::map<std::string, std::vector<std::string>>{{"a", {"b", "c"}}}));

  SynonymField both("s", analyzer, 1, {}, {"b", "c"});
  both.Analyze();
  EXPECT_EQ(SynonymMap(both), (std::map<std::string, std::vector<std::string>>{{"b", {"c"}}, {"c", {"b"}}}));

  // The only input splits in two, so no input term is left and the synonyms are mapped to each
  // other. The second b overwrites the entry of the first, leaving {b, c}.
  SynonymField dup("s", analyzer, 1, {"x y"}, {"b", "c", "b"});
  dup.Analyze();
  EXPECT_EQ(SynonymMap(dup)["b"], (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(dup.AnalyzedTokenFrequencies(), nullptr);

  Document doc("d");
  doc.AddField(std::make_unique<SynonymField>("s", analyzer, 1, std::vector<std::string>{},
                                              std::vector<std::string>{}));
  doc.AddField(std::make_unique<TextField>("t", std::vector<std::uint64_t>{}, "x", 1, nullptr));
  int seen = 0;
  doc.VisitSynonymFields([&](::korvi::SynonymField&) { ++seen; });
  // Both fields are in the same list, and only the synonym one reaches the visitor.
  EXPECT_EQ(seen, 1);
}

TEST(DocumentTest, DebugText) {
  Document doc("d");
  doc.AddField(std::make_unique<BooleanField>("b", std::vector<std::uint64_t>{}, true, 1));
  // The option text is taken from String(), so this checks the layout around it and not its
  // wording. With no composites, nothing follows the last label.
  EXPECT_EQ(doc.String(), "&document.Document{ID:d, Fields: &document.BooleanField{Name:b, Options: " +
                              FieldIndexingOptions(1).String() + ", Value: T}, CompositeFields: }");
}

}  // namespace
}  // namespace korvi::document
