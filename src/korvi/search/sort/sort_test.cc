/*
 * Drives the sort keys and orders from their string and JSON forms down to encoded values and hit
 * comparisons. Most tests are tables: a key is parsed or built, fed the doc-value terms of one hit
 * through UpdateVisitor, asked for its Value, and the bytes, the decoded text or the JSON form are
 * compared with the expected ones. The visited terms are state inside the key, so terms must be
 * fed before the Value call of the hit they belong to, and that call clears them for the next.
 * Small helpers build prefix-coded terms and feed them, so a table row holds just input and
 * expectation.
 */
#include "korvi/search/sort/sort.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/rfc3339.h"
#include "korvi/geo/geo.h"
#include "korvi/numeric/prefix_coded.h"

namespace korvi::search {
namespace {

using nlohmann::json;

// Maps the double to an integer with Float64ToInt64 before coding it, as terms of number fields
// are made. Shift 0 keeps full precision; a larger shift gives one of the coarser terms that a
// number key must pass over.
std::string Num(double v, unsigned shift = 0) {
  return std::string(numeric::MustNewPrefixCodedInt64(numeric::Float64ToInt64(v), shift).bytes());
}
// Codes the integer as it is, without the float mapping. Dates (ticks since the epoch) and geo
// points (Morton hashes) use this form, so a value built here must not be decoded as a number
// key's.
std::string Int(std::int64_t v, unsigned shift = 0) {
  return std::string(numeric::MustNewPrefixCodedInt64(v, shift).bytes());
}

// The kind, direction and field of a key, as one text.
std::string Describe(const SearchSort& key) {
  std::string dir = key.Descending() ? "desc" : "asc";
  // A pointer dynamic_cast gives null for another class, so a key falls through to its own kind.
  // The key classes are final, which makes the order of these checks irrelevant.
  if (dynamic_cast<const SortScore*>(&key)) return "score " + dir;
  if (dynamic_cast<const SortDocID*>(&key)) return "id " + dir;
  if (auto* f = dynamic_cast<const SortField*>(&key)) return "field[" + f->Field + "] " + dir;
  if (auto* g = dynamic_cast<const SortGeoDistance*>(&key)) return "geo[" + g->Field + "] " + dir;
  return "?";
}

// One leading sign is taken off and the rest is read literally: "--x" is a descending key on the
// field "-x", and "-" leaves an empty field name. The sign comes off before the special names are
// looked up, so "+_id" is still the id key.
TEST(ParseSearchSortStringTest, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"_id", "id asc"},       {"+_id", "id asc"},        {"-_id", "id desc"},
      {"_score", "score asc"}, {"-_score", "score desc"}, {"title", "field[title] asc"},
      {"-title", "field[title] desc"}, {"+title", "field[title] asc"}, {"-", "field[] desc"},
      {"", "field[] asc"},     {"--x", "field[-x] desc"},
  };
  // The string parser accepts any text and returns a plain pointer instead of a Result, so there
  // is no error case to test before dereferencing.
  for (const auto& c : cases) EXPECT_EQ(Describe(*ParseSearchSortString(c.in)), c.want) << c.in;
}

TEST(ParseSearchSortJSONTest, StringsAndObjects) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {R"("-_score")", "score desc"},
      {R"({"by":"id","desc":true})", "id desc"},
      {R"({"by":"score","desc":"yes"})", "score asc"},  // desc counts only as a boolean
      {R"({"by":"field","field":"title","desc":true})", "field[title] desc"},
      {R"({"by":"geo_distance","field":"loc","location":{"lat":1,"lon":2}})", "geo[loc] asc"},
  };
  for (const auto& c : cases) {
    auto key = ParseSearchSortJSON(c.in);
    // The streamed message is evaluated only when the assertion fails, so error() is never read
    // from a result that holds a value. ASSERT is needed here because the next line dereferences
    // the result.
    ASSERT_TRUE(key.has_value()) << c.in << ": " << key.error().text();
    EXPECT_EQ(Describe(**key), c.want) << c.in;
  }
}

// The messages are compared whole, so rewording one breaks this test. A "by" of the wrong JSON
// type counts as absent, location keys are case-sensitive ("Lat" is not "lat"), an array needs
// exactly two numbers, and "nan" is refused although common float parsers read it.
TEST(ParseSearchSortJSONTest, Errors) {
  struct Case {
    const char* in;
    const char* error;
  };
  const Case cases[] = {
      {R"({})", "search sort must specify by"},
      {R"({"by":5})", "search sort must specify by"},
      {R"({"by":"rank"})", "unknown search sort by: rank"},
      {R"({"by":"field"})", "search sort mode field must specify field"},
      {R"({"by":"field","field":"f","type":"float"})", "unknown sort field type: float"},
      {R"({"by":"field","field":"f","mode":"avg"})", "unknown sort field mode: avg"},
      {R"({"by":"field","field":"f","missing":"middle"})", "unknown sort field missing: middle"},
      {R"({"by":"geo_distance","location":"u4pruyd"})", "search sort mode geo_distance must specify field"},
      {R"({"by":"geo_distance","field":"p","location":[1,2,3]})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":{"Lat":1,"Lon":2}})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":"1,2,3"})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":"nan,5"})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":null})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":"12,x"})", "unable to parse geo_distance location"},
      {R"({"by":"geo_distance","field":"p","location":"1,2","unit":"parsec"})", "unknown distance unit: parsec"},
  };
  for (const auto& c : cases) {
    auto key = ParseSearchSortJSON(c.in);
    ASSERT_FALSE(key.has_value()) << c.in;
    EXPECT_EQ(key.error().text(), c.error) << c.in;
  }
  // Not JSON, or JSON of another kind.
  for (const char* in : {"{", "42", "[\"a\"]"}) {
    // The first input is broken JSON, the other two are well-formed but neither a string nor an
    // object. All must share the prefix; the text after it is left open.
    auto key = ParseSearchSortJSON(in);
    ASSERT_FALSE(key.has_value()) << in;
    EXPECT_THAT(key.error().text(), ::testing::StartsWith("decode search sort: ")) << in;
  }
}

TEST(ParseSearchSortJSONTest, FieldSettingsAndIgnoredNonStrings) {
  // Every setting except the direction differs from its default here, so a setting that the parser
  // dropped would show.
  auto key = ParseSearchSortJSON(
      R"({"by":"field","field":"n","type":"number","mode":"max","missing":"first","desc":false})");
  ASSERT_TRUE(key.has_value());
  // The raw pointer is borrowed: the key stays owned by the result. Assigning a new result below
  // destroys the old key, so the pointer has to be fetched again afterwards.
  auto* f = dynamic_cast<SortField*>(key->get());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Type, SortFieldType::kNumber);
  EXPECT_EQ(f->Mode, SortFieldMode::kMax);
  EXPECT_EQ(f->Missing, SortFieldMissing::kFirst);

  // A setting that is not a JSON string is ignored and keeps its default, whereas an unknown
  // string such as "avg" is an error.
  key = ParseSearchSortJSON(R"({"by":"field","field":"n","type":3,"mode":null,"missing":true})");
  ASSERT_TRUE(key.has_value());
  f = dynamic_cast<SortField*>(key->get());
  EXPECT_EQ(f->Type, SortFieldType::kAuto);
  EXPECT_EQ(f->Mode, SortFieldMode::kDefault);
  EXPECT_EQ(f->Missing, SortFieldMissing::kLast);
}

// A field key whose settings are all defaults is written as the short string, even if it was read
// from an object spelling them out. Any other setting forces the object form, and defaults are
// left out of it.
TEST(SearchSortJSONTest, WritersAndRoundTrip) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {R"("_score")", R"("_score")"},
      {R"("-_score")", R"("-_score")"},
      {R"("+_id")", R"("_id")"},
      {R"("-title")", R"("-title")"},
      {R"({"by":"field","field":"t","mode":"min"})", R"({"by":"field","field":"t","mode":"min"})"},
      {R"({"by":"field","field":"t","desc":true,"missing":"first","type":"date"})",
       R"({"by":"field","field":"t","desc":true,"missing":"first","type":"date"})"},
      {R"({"by":"field","field":"t","mode":"default","type":"auto","missing":"last"})", R"("t")"},
      // Names that the short form would read differently keep the object form.
      {R"({"by":"field","field":"_id"})", R"({"by":"field","field":"_id"})"},
      {R"({"by":"field","field":"-x"})", R"({"by":"field","field":"-x"})"},
      {R"({"by":"field","field":""})", R"({"by":"field","field":""})"},
      {R"({"by":"geo_distance","field":"p","location":{"lon":2.5,"lat":-1},"unit":"km","desc":true})",
       R"({"by":"geo_distance","field":"p","location":{"lon":2.5,"lat":-1.0},"unit":"km","desc":true})"},
  };
  for (const auto& c : cases) {
    auto key = ParseSearchSortJSON(c.in);
    ASSERT_TRUE(key.has_value()) << c.in;
    const json written = (*key)->ToJSON();
    // This compares JSON values, not text: member order does not matter, and -1 equals -1.0.
    EXPECT_EQ(written, json::parse(c.out)) << c.in;
    // The written text has to be a fixed point: parsing it and writing it again gives the same
    // JSON. For example "+_id" is written as "_id", which is then written as "_id" again.
    auto again = ParseSearchSortJSON(written.dump());
    ASSERT_TRUE(again.has_value()) << written.dump();
    EXPECT_EQ((*again)->ToJSON(), written) << c.in;
  }
}

TEST(SearchSortTest, ReverseTwiceIsIdentity) {
  const char* keys[] = {
      R"("_score")", R"("-_id")", R"("title")",
      R"({"by":"field","field":"t","missing":"first","mode":"max","type":"number"})",
      R"({"by":"geo_distance","field":"p","location":"1,2","unit":"mi"})",
  };
  for (const char* in : keys) {
    auto key = ParseSearchSortJSON(in);
    ASSERT_TRUE(key.has_value());
    const json before = (*key)->ToJSON();
    (*key)->Reverse();
    // Without this check a Reverse that did nothing would pass the test, since two such calls also
    // give back the starting form.
    EXPECT_NE((*key)->ToJSON(), before) << in;
    (*key)->Reverse();
    EXPECT_EQ((*key)->ToJSON(), before) << in;
  }
  // The JSON comparison would not tell which settings moved, so this checks directly that the
  // missing side flips together with the direction.
  SortField f("t", false, SortFieldType::kAuto, SortFieldMode::kDefault, SortFieldMissing::kLast);
  f.Reverse();
  EXPECT_TRUE(f.Desc);
  EXPECT_EQ(f.Missing, SortFieldMissing::kFirst);
}

// Feeds the terms of one hit and returns the key's value.
std::string ValueOf(SearchSort& key, const std::vector<std::string>& terms, std::string_view field = "f") {
  for (const auto& t : terms) key.UpdateVisitor(field, t);
  // A term of another field must leave the key untouched. If it were accepted, "zzz" would win for
  // instance the max of "b", "a" and "c".
  key.UpdateVisitor("other", "zzz");
  DocumentMatch hit;
  return key.Value(hit);
}

TEST(SortFieldTest, MissingValueSide) {
  struct Case {
    bool desc;
    SortFieldMissing missing;
    std::string_view want;
  };
  const Case cases[] = {
      {false, SortFieldMissing::kLast, kHighTerm},
      {true, SortFieldMissing::kLast, kLowTerm},
      {false, SortFieldMissing::kFirst, kLowTerm},
      {true, SortFieldMissing::kFirst, kHighTerm},
  };
  for (const auto& c : cases) {
    SortField key("f", c.desc, SortFieldType::kAuto, SortFieldMode::kDefault, c.missing);
    EXPECT_EQ(ValueOf(key, {}), c.want) << c.desc << " " << static_cast<int>(c.missing);
  }

  // Last in both directions: compared against a present value, under the
  // direction's comparison, the missing hit comes after it.
  for (bool desc : {false, true}) {
    SortOrder order;
    order.Append(std::make_unique<SortField>("f", desc));
    DocumentMatch with, without;
    // The hit without a value gets the smaller number, so a tie would put it first. The expected
    // -1 can therefore come only from the sort values. Ascending, "m" (0x6d) is below 0xf4, giving
    // -1; descending, "m" is above the zero byte, giving 1, which is turned to -1.
    with.HitNumber = 2;
    without.HitNumber = 1;
    order.UpdateVisitor("f", "m");
    order.Value(with);
    // No terms are fed for this hit. It counts as missing only because the Value call before it
    // cleared the "m".
    order.Value(without);
    EXPECT_EQ(order.Compare(order.CacheIsScore(), order.CacheDescending(), with, without), -1) << desc;
  }
}

TEST(SortFieldTest, TypeFilterAndMode) {
  struct Case {
    const char* name;
    SortFieldType type;
    SortFieldMode mode;
    std::vector<std::string> terms;
    std::string want;
  };
  // Auto narrows to full-precision terms only if every term is a valid coded number and one has
  // shift 0. With {shift 8, "text", shift 0}, the 't' (0x74) lies past the last shift byte 0x5f,
  // so all terms stay in play and the first visited wins. With {Int(3, 63), Int(3)} under max,
  // both are valid, so Int(3) wins although the other term is greater byte-wise.
  const Case cases[] = {
      {"single", SortFieldType::kAuto, SortFieldMode::kMax, {"only"}, "only"},
      {"default is first", SortFieldType::kAuto, SortFieldMode::kDefault, {"b", "a", "c"}, "b"},
      {"min", SortFieldType::kAuto, SortFieldMode::kMin, {"b", "a", "c"}, "a"},
      {"max", SortFieldType::kAuto, SortFieldMode::kMax, {"b", "a", "c"}, "c"},
      {"auto numbers keep shift 0", SortFieldType::kAuto, SortFieldMode::kDefault, {Num(5, 8), Num(5), Num(5, 16)},
       Num(5)},
      {"auto mixed keeps all", SortFieldType::kAuto, SortFieldMode::kDefault, {Num(5, 8), "text", Num(5)},
       Num(5, 8)},
      {"auto without shift 0 keeps all", SortFieldType::kAuto, SortFieldMode::kMax, {Num(1, 8), Num(9, 8)},
       Num(9, 8)},
      {"string keeps all", SortFieldType::kString, SortFieldMode::kDefault, {Num(5, 8), Num(5)}, Num(5, 8)},
      {"number min of shift 0", SortFieldType::kNumber, SortFieldMode::kMin, {Num(7), Num(-2), Num(-9, 4)},
       Num(-2)},
      {"number without valid term is missing", SortFieldType::kNumber, SortFieldMode::kDefault, {"abc"},
       std::string(kHighTerm)},
      {"date max", SortFieldType::kDate, SortFieldMode::kMax, {Int(10), Int(30), Int(20)}, Int(30)},
      // A date as indexed: all sixteen shifts, full precision first.
      {"auto date of sixteen terms", SortFieldType::kAuto, SortFieldMode::kDefault,
       {Int(1700000000), Int(1700000000, 4), Int(1700000000, 8), Int(1700000000, 12), Int(1700000000, 16),
        Int(1700000000, 20), Int(1700000000, 24), Int(1700000000, 28), Int(1700000000, 32), Int(1700000000, 36),
        Int(1700000000, 40), Int(1700000000, 44), Int(1700000000, 48), Int(1700000000, 52), Int(1700000000, 56),
        Int(1700000000, 60)},
       Int(1700000000)},
      {"auto two values, first full precision", SortFieldType::kAuto, SortFieldMode::kDefault,
       {Int(-4, 8), Int(7), Int(-4)}, Int(7)},
      {"auto min of two values", SortFieldType::kAuto, SortFieldMode::kMin, {Int(7), Int(-4, 8), Int(-4)}, Int(-4)},
      {"auto max of two values", SortFieldType::kAuto, SortFieldMode::kMax, {Int(-4), Int(7, 4), Int(7)}, Int(7)},
      // Terms that look numeric at first sight only: a shift byte with
      // the wrong length, a byte past the last shift, an empty term.
      {"auto shift byte, wrong length", SortFieldType::kAuto, SortFieldMode::kDefault, {std::string("\x20" "ab"), Int(3)},
       std::string("\x20" "ab")},
      {"auto byte past the shifts", SortFieldType::kAuto, SortFieldMode::kMin, {Int(3), std::string("\x60\x01")},
       Int(3)},
      {"auto last shift", SortFieldType::kAuto, SortFieldMode::kMax, {Int(3, 63), Int(3)}, Int(3)},
      {"auto empty term", SortFieldType::kAuto, SortFieldMode::kMax, {Int(3), ""}, Int(3)},
      {"number ignores the malformed", SortFieldType::kNumber, SortFieldMode::kMax,
       {std::string("\x20" "ab"), Int(2), std::string("\x20") + std::string(11, '\x7f')}, Int(2)},
      {"string min with empty", SortFieldType::kString, SortFieldMode::kMin, {"b", "", "a"}, ""},
  };
  for (const auto& c : cases) {
    SortField key("f", false, c.type, c.mode);
    // With no terms fed, an ascending key with the default missing side must give the high value.
    // Anything else would be a term left over from the hit before.
    EXPECT_EQ(ValueOf(key, c.terms), c.want) << c.name;
    // The visited terms are forgotten after each hit.
    EXPECT_EQ(ValueOf(key, {}), kHighTerm) << c.name;
    // A reader of the key's field alone gives the terms without looking at
    // the name: the same value.
    for (const auto& t : c.terms) key.UpdateOwnTerm(t);
    DocumentMatch hit;
    // Also shows that the key works normally again after a hit without a value, because the same
    // key object is used for all three rounds.
    EXPECT_EQ(key.Value(hit), c.want) << c.name << " (own terms)";
  }
}

// The library comparison serves as the reference for the word-at-a-time one. Word steps, the
// single-byte tail and the length rule all have to agree with it.
TEST(CompareSortValuesTest, OrdersAsStringViewCompare) {
  // Values of every length up to three words, differing at every place,
  // with bytes on both sides of 0x7f/0x80, and prefixes of each other.
  std::vector<std::string> values = {"", std::string(1, '\0'), std::string(kHighTerm), std::string(kLowTerm)};
  const std::string base = "https://site7.example/garden/page1234";
  // A length of 26 gives three eight-byte steps and two single bytes. Lengths below 8 run through
  // the byte loop alone.
  for (std::size_t len = 0; len <= 26; ++len) {
    const std::string v = base.substr(0, len);
    values.push_back(v);
    // Around the word boundaries, and the last byte.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{9},
                           std::size_t{15}, std::size_t{16}, std::size_t{23}, len - 1}) {
      // For an empty string len - 1 wraps around to the largest size_t. This check skips that
      // place along with those beyond the end, so it must come before the write below.
      if (at >= len) continue;
      // Bytes from 0x80 up would sort before 0x7f if they were compared as signed char. The pairs
      // around that boundary catch this.
      for (unsigned char b : {0x00, 0x01, 0x7f, 0x80, 0xfe, 0xff}) {
        std::string w = v;
        w[at] = static_cast<char>(b);
        values.push_back(std::move(w));
      }
    }
  }
  // A full-precision number is 11 bytes, so comparing two of them takes one word step and up to
  // three single bytes.
  values.push_back(Int(-5));
  values.push_back(Int(5));
  values.push_back(Int(1700000000));
  values.push_back(Int(1700000001));
  // std::string_view::compare promises only the sign of its result, while CompareSortValues
  // returns exactly -1, 0 or 1.
  auto sign = [](int c) { return c < 0 ? -1 : (c > 0 ? 1 : 0); };
  // Many values hold unprintable bytes, so failures are reported in hex. The loop variable is
  // unsigned, so a byte such as 0xf4 is formatted as f4 and not as a negative number.
  auto hex = [](const std::string& v) {
    std::string out;
    for (unsigned char ch : v) out += fmt::format("{:02x}", ch);
    return out;
  };
  // Each pair is tried in both orders, and each value against itself, so symmetry and equality are
  // covered too. ASSERT stops at the first mismatch instead of printing thousands.
  for (const auto& a : values) {
    for (const auto& b : values) {
      ASSERT_EQ(CompareSortValues(a, b), sign(std::string_view(a).compare(b))) << hex(a) << " " << hex(b);
    }
  }
}

TEST(SortFieldTest, DecodeValue) {
  const auto parsed = vesko::ParseRFC3339("2023-04-05T06:07:08.25Z");
  ASSERT_TRUE(parsed.has_value());
  const vesko::TimePoint t = parsed->time;
  struct Case {
    SortFieldType type;
    std::string value;
    std::string want;
  };
  // Numbers are written without an exponent: 1e21 becomes a 1 with 21 zeros. The missing-value
  // marker does not decode as a date, since its first byte 0xf4 names no shift, so it comes back
  // unchanged. Auto does not know whether a term is a number or a date and leaves the bytes alone.
  const Case cases[] = {
      {SortFieldType::kNumber, Num(2.5), "2.5"},
      {SortFieldType::kNumber, Num(100), "100"},
      {SortFieldType::kNumber, Num(-0.125), "-0.125"},
      {SortFieldType::kNumber, Num(1e21), "1000000000000000000000"},
      {SortFieldType::kNumber, Num(1e-7), "0.0000001"},
      {SortFieldType::kNumber, "not a number", "not a number"},
      {SortFieldType::kDate, Int(t.time_since_epoch().count()), "2023-04-05T06:07:08.25Z"},
      {SortFieldType::kDate, Int(0), "1970-01-01T00:00:00Z"},
      {SortFieldType::kDate, std::string(kHighTerm), std::string(kHighTerm)},
      {SortFieldType::kAuto, Num(2.5), Num(2.5)},
      {SortFieldType::kString, "abc", "abc"},
  };
  for (const auto& c : cases) {
    SortField key("f", false, c.type);
    EXPECT_EQ(key.DecodeValue(c.value), c.want) << c.want;
  }
}

TEST(SortGeoDistanceTest, DistanceInUnit) {
  // MortonHash takes the longitude first. The hash is coded at shift 0, the only precision from
  // which the key reads a point.
  const std::string paris = Int(static_cast<std::int64_t>(geo::MortonHash(2.3522, 48.8566)));
  // London to Paris is about 344 km.
  struct Case {
    const char* unit;
    double low, high;
  };
  // A null unit leaves the member out of the JSON, which means metres. The ranges describe one
  // distance: 344 km is about 214 miles.
  const Case cases[] = {{nullptr, 340000, 348000}, {"km", 340, 348}, {"mi", 211, 217}};
  for (const auto& c : cases) {
    // nlohmann reads a brace list as an object when each element is a pair starting with a string,
    // which is how the nested location becomes an object too.
    json obj = {{"by", "geo_distance"}, {"field", "loc"}, {"location", {{"lat", 51.5074}, {"lon", -0.1278}}}};
    if (c.unit) obj["unit"] = c.unit;
    auto key = ParseSearchSortObj(obj);
    ASSERT_TRUE(key.has_value());
    // The unreadable term is fed first on purpose: the key must pass over it and take the next
    // full-precision term as the point.
    const std::string value = ValueOf(**key, {"junk", paris}, "loc");
    const std::string decoded = (*key)->DecodeValue(value);
    const double d = std::stod(decoded);
    EXPECT_GT(d, c.low) << (c.unit ? c.unit : "m") << " " << decoded;
    EXPECT_LT(d, c.high) << (c.unit ? c.unit : "m") << " " << decoded;
  }
  SortGeoDistance key("loc", false, 0, 0, "", 1);
  // A hit without a point gets the largest int64 as its distance. It sorts last in ascending
  // order, but first in descending order, because this key has no missing setting and Reverse
  // flips only the direction.
  const std::string greatest = Int(std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(ValueOf(key, {}, "loc"), greatest);
  // This term is well formed, but its shift is 4, so it does not count as a point.
  EXPECT_EQ(ValueOf(key, {Num(1, 4)}, "loc"), greatest);
  // Unlike a field key, which returns an undecodable value unchanged, the distance key gives an
  // empty text.
  EXPECT_EQ(key.DecodeValue("bad"), "");
}

// The forms disagree on coordinate order: the string is "lat, lon" while the array is [lon, lat].
// Swapping them in either would move London far away and break both the distances and the city
// order.
TEST(SortGeoDistanceTest, LocationFormsGiveOneOrder) {
  struct City {
    const char* name;
    double lon, lat;
    double km;  // from London on the WGS84 ellipsoid, `GeodSolve -i`
  };
  const City cities[] = {
      {"Madrid", -3.7038, 40.4168, 1263.101},    {"Paris", 2.3522, 48.8566, 343.923},
      {"Berlin", 13.4050, 52.5200, 934.523},     {"Brussels", 4.3517, 50.8503, 321.601},
      {"Amsterdam", 4.9041, 52.3676, 358.969},
  };
  const char* want_order[] = {"Brussels", "Paris", "Amsterdam", "Berlin", "Madrid"};
  // London in every form a request may give it; the geohash's cell centre is
  // a few metres off.
  const json locations[] = {
      json{{"lat", 51.5074}, {"lon", -0.1278}},
      json{{"lng", -0.1278}, {"lat", 51.5074}},
      "51.5074, -0.1278",
      json::array({-0.1278, 51.5074}),
      "gcpvj0duq",
  };
  std::vector<std::string> first_values;
  for (const json& location : locations) {
    json obj = {{"by", "geo_distance"}, {"field", "loc"}, {"location", location}, {"unit", "km"}};
    auto key = ParseSearchSortObj(obj);
    ASSERT_TRUE(key.has_value()) << obj.dump() << ": " << key.error().text();
    std::vector<std::pair<std::string, std::string>> values;  // sort value, city
    for (const City& c : cities) {
      const std::string term = Int(static_cast<std::int64_t>(geo::MortonHash(c.lon, c.lat)));
      std::string value = ValueOf(**key, {term}, "loc");
      const double km = std::stod((*key)->DecodeValue(value));
      // The tolerance of 0.5% is about 1.7 km for Paris. The closest neighbours in the expected
      // order, Paris and Amsterdam, lie 15 km apart, so it cannot hide a wrong order.
      EXPECT_NEAR(km, c.km, c.km * 0.005) << c.name << " from " << location.dump();
      values.emplace_back(std::move(value), c.name);
    }
    // Sorts by the encoded bytes without decoding them, which checks that byte order follows
    // distance.
    std::sort(values.begin(), values.end(),
              [](const auto& a, const auto& b) { return CompareSortValues(a.first, b.first) < 0; });
    for (std::size_t i = 0; i < values.size(); ++i) {
      EXPECT_EQ(values[i].second, want_order[i]) << location.dump() << " " << i;
    }
    // The type is tested first because get<std::string> throws for a location that is an object or
    // an array.
    if (location.is_string() && location.get<std::string>() == "gcpvj0duq") continue;
    // The numeric forms name the same point: the same values, bit for bit.
    std::vector<std::string> raw;
    for (const auto& v : values) raw.push_back(v.first);
    // The first form sets the reference and the later ones are held to it. The vectors are
    // comparable because each was sorted by value.
    if (first_values.empty()) first_values = raw;
    EXPECT_EQ(raw, first_values) << location.dump();
  }
}

TEST(SortOrderTest, CompareAndFlags) {
  std::vector<std::string> strings = {"-_score", "title", "-_id"};
  SortOrder order = ParseSortOrderStrings(strings);
  EXPECT_TRUE(order.RequiresScore());
  EXPECT_TRUE(order.RequiresDocID());
  EXPECT_THAT(order.RequiredFields(), ::testing::ElementsAre("title"));
  EXPECT_THAT(order.CacheIsScore(), ::testing::ElementsAre(true, false, false));
  EXPECT_THAT(order.CacheDescending(), ::testing::ElementsAre(true, false, true));

  // All hits go through the one order captured by reference, so each hit's title must be fed right
  // before its Value call, or it would end up in another hit's sort values.
  auto hit = [&](double score, const char* title, const char* id, std::uint64_t number) {
    auto h = std::make_unique<DocumentMatch>();
    h->Score = score;
    h->ID = id;
    h->HitNumber = number;
    order.UpdateVisitor("title", title);
    order.Value(*h);
    return h;
  };
  // The initializers of one declaration run from left to right, so the four calls do not mix their
  // terms in the shared order.
  auto a = hit(2, "b", "x", 1), b = hit(1, "a", "y", 2), c = hit(2, "a", "z", 3), d = hit(2, "a", "z", 4);
  // The score key stores the constant "_score" instead of the number. Compare therefore needs the
  // score flags to know that it must read the hits' Score for that key.
  EXPECT_THAT(a->DecodedSort, ::testing::ElementsAre("_score", "b", "x"));
  // The two halves of Value give the same values.
  DocumentMatch split;
  split.ID = "x";
  order.UpdateVisitor("title", "b");
  order.EncodedValue(split);
  EXPECT_TRUE(split.DecodedSort.empty());
  order.Decode(split);
  EXPECT_EQ(split.Sort, a->Sort);
  EXPECT_EQ(split.DecodedSort, a->DecodedSort);
  // The flags are computed once and passed to each Compare call. They hold one entry per key in
  // key order, so they have to be taken again if the keys change.
  const auto s = order.CacheIsScore(), desc = order.CacheDescending();
  struct Case {
    const DocumentMatch *i, *j;
    int want;
  };
  // For the first pair, scores 2 and 1 compare as 1, which the descending key turns into -1. The
  // third pair ties on score, title and id, so the hit numbers 3 and 4 decide, and the descending
  // keys do not turn that around.
  const Case cases[] = {
      {a.get(), b.get(), -1},  // higher score first
      {c.get(), a.get(), -1},  // equal score: title ascending
      {c.get(), d.get(), -1},  // all equal: arrival order, never reversed
      {d.get(), c.get(), 1},
      {c.get(), c.get(), 0},
  };
  for (const auto& k : cases) EXPECT_EQ(order.Compare(s, desc, *k.i, *k.j), k.want);

  // A NaN score compares equal to any score.
  DocumentMatch nan, one;
  // NaN is neither less nor greater than 1, so the score gives no decision and the smaller hit
  // number goes first. Swapping the arguments must flip the result.
  nan.Score = std::numeric_limits<double>::quiet_NaN();
  nan.HitNumber = 1;
  one.Score = 1;
  one.HitNumber = 2;
  EXPECT_EQ(CompareScoreDescending(nan, one), -1);
  EXPECT_EQ(CompareScoreDescending(one, nan), 1);
}

TEST(SortOrderTest, CopyIsIndependentAndJSONListParses) {
  std::vector<std::string> raw = {R"("-_score")", R"({"by":"field","field":"n","type":"number"})"};
  auto order = ParseSortOrderJSON(raw);
  ASSERT_TRUE(order.has_value());
  SortOrder copy = order->Copy();
  // Reversing the copy must not show in the original, which would happen if the two shared key
  // objects. The field key gains both "desc" and "missing":"first", as Reverse changes both.
  copy.Reverse();
  EXPECT_EQ(order->ToJSON(), json::parse(R"(["-_score",{"by":"field","field":"n","type":"number"}])"));
  EXPECT_EQ(copy.ToJSON(),
            json::parse(R"(["_score",{"by":"field","field":"n","type":"number","desc":true,"missing":"first"}])"));

  // Two valid entries now precede the bad one. The call as a whole still fails with that entry's
  // error and does not return the keys parsed so far.
  raw.push_back(R"({"by":"x"})");
  auto bad = ParseSortOrderJSON(raw);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "unknown search sort by: x");

  // Short strings and objects may be mixed in one array, and each entry gives one key.
  auto arr = ParseSortOrderJSONArray(json::parse(R"(["_id", {"by":"score"}])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->size(), 2u);
}

}  // namespace
}  // namespace korvi::search
