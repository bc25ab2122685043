/*
 * Tests the hit type and its pool: how flat location records become sorted lists per field and
 * term, how pending location bytes are decoded, how values gather and are reset, and how hits are
 * reused. The replaced allocation operators serve the whole test program but count only while
 * g_counting is set, which lets one test show that a warm pool cycle allocates nothing. Describe
 * and PendingTestList turn locations into short strings, so that expected results can be written
 * as text.
 */
#include "korvi/search/document_match.h"

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "korvi/search/json.h"
#include "korvi/search/pool.h"
#include "korvi_index_api/index.h"

// Counts allocations while a test asks for it, to check that the hit path
// allocates nothing once warm.
namespace {
// Both are constant-initialised, so operator new can already read them while other static objects
// are being built. They are atomic because any thread may allocate.
std::atomic<bool> g_counting{false};
std::atomic<long> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that through
// inlining and warns about a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Reports failure as null, which the nothrow forms pass on and CountedAllocOrThrow turns into
// bad_alloc.
void* CountedAlloc(std::size_t n) noexcept {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
  // one byte.
  return std::malloc(n == 0 ? 1 : n);
}
void* CountedAllocOrThrow(std::size_t n) {
  if (void* p = CountedAlloc(n)) return p;
  throw std::bad_alloc();
}
}  // namespace

// These forms all take memory from malloc and give it back to free, so they have to stay replaced
// as a set. Only the new forms count.
void* operator new(std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new[](std::size_t n) { return CountedAllocOrThrow(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return CountedAlloc(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace korvi::search {
namespace {

FieldTermLocation FTL(std::string field, std::string term, std::uint64_t pos, std::uint64_t start,
                      std::uint64_t end, ArrayPositions ap = {}) {
  FieldTermLocation f;
  f.Field = std::move(field);
  f.Term = std::move(term);
  f.Location.Pos = pos;
  f.Location.Start = start;
  f.Location.End = end;
  f.Location.ArrayPositions = std::move(ap);
  return f;
}

// "pos:start-end[ap]" of each location of field/term.
std::vector<std::string> Describe(const DocumentMatch& m, const std::string& field, const std::string& term) {
  std::vector<std::string> out;
  auto f = m.Locations.find(field);
  if (f == m.Locations.end()) return out;
  auto t = f->second.find(term);
  if (t == f->second.end()) return out;
  for (const Location* l : t->second) {
    std::string s = std::to_string(l->Pos) + ":" + std::to_string(l->Start) + "-" + std::to_string(l->End);
    // Array positions follow behind slashes: pos 2, offsets 2 to 3 and positions {1, 0} give
    // "2:2-3/1/0".
    for (auto a : l->ArrayPositions) s += "/" + std::to_string(a);
    out.push_back(s);
  }
  return out;
}

// Array positions decide the order before pos does: {0} at pos 9 comes ahead of {1} at pos 1,
// which comes ahead of its extension {1, 0} at pos 2. Two records are merged only when their
// offsets agree as well, so 2:2-3 and 2:5-6 both stay.
TEST(DocumentMatch, CompleteBuildsLocationsAndDedupes) {
  struct Case {
    std::string name;
    std::vector<FieldTermLocation> in;
    std::vector<std::string> want_body_x;
  };
  const std::vector<Case> cases = {
      {"ascending kept", {FTL("body", "x", 1, 0, 1), FTL("body", "x", 3, 4, 5), FTL("body", "x", 7, 9, 10)},
       {"1:0-1", "3:4-5", "7:9-10"}},
      {"identical twice", {FTL("body", "x", 2, 2, 3), FTL("body", "x", 2, 2, 3)}, {"2:2-3"}},
      {"out of order sorted and deduped",
       {FTL("body", "x", 5, 6, 7), FTL("body", "x", 1, 0, 1), FTL("body", "x", 5, 6, 7)},
       {"1:0-1", "5:6-7"}},
      {"array positions order first",
       {FTL("body", "x", 1, 0, 1, {1}), FTL("body", "x", 9, 0, 1, {0}), FTL("body", "x", 2, 2, 3, {1, 0})},
       {"9:0-1/0", "1:0-1/1", "2:2-3/1/0"}},
      {"same pos different offsets both kept", {FTL("body", "x", 2, 2, 3), FTL("body", "x", 2, 5, 6)},
       {"2:2-3", "2:5-6"}},
  };
  for (const auto& c : cases) {
    DocumentMatch m;
    m.FieldTermLocations = c.in;
    // A second field in each case shows that sorting and deduplicating body/x leaves other terms
    // alone.
    m.FieldTermLocations.push_back(FTL("title", "y", 1, 0, 1));
    m.Complete();
    EXPECT_EQ(Describe(m, "body", "x"), c.want_body_x) << c.name;
    EXPECT_EQ(Describe(m, "title", "y"), std::vector<std::string>{"1:0-1"}) << c.name;
    // Complete uses up the flat records, so a later call handles only what was added since.
    EXPECT_TRUE(m.FieldTermLocations.empty()) << c.name;
  }
}

TEST(DocumentMatch, CompleteWithoutLocationsAndRepeatedCalls) {
  DocumentMatch m;
  m.Complete();
  EXPECT_TRUE(m.Locations.empty());

  // A second Complete that must grow the record storage keeps the earlier
  // references valid.
  m.FieldTermLocations = {FTL("f", "a", 1, 0, 1)};
  m.Complete();
  // Each record has its own pos, 1 to 50, so deduplication drops none and the count below stays
  // 50.
  for (int i = 0; i < 50; ++i) m.FieldTermLocations.push_back(FTL("f", "b", i + 1, 0, 1));
  m.Complete();
  EXPECT_EQ(Describe(m, "f", "a"), std::vector<std::string>{"1:0-1"});
  EXPECT_EQ(Describe(m, "f", "b").size(), 50u);
  nlohmann::json j = m;
  EXPECT_EQ(j["locations"]["f"]["a"][0]["array_positions"], nullptr);
}

TEST(ArrayPositions, Compare) {
  struct Case {
    ArrayPositions a, b;
    int want;
  };
  // The first differing element decides before the length does, so {2} is above {1, 9}; when one
  // list is a prefix of the other, the shorter is lower. The result is exactly -1, 0 or 1, and
  // equality has to agree with 0.
  for (const auto& c : {Case{{1}, {1, 0}, -1}, Case{{}, {}, 0}, Case{{1, 0}, {1}, 1}, Case{{2}, {1, 9}, 1},
                        Case{{0, 5}, {0, 5}, 0}, Case{{0, 4}, {0, 5}, -1}}) {
    EXPECT_EQ(CompareArrayPositions(c.a, c.b), c.want);
    EXPECT_EQ(ArrayPositionsEqual(c.a, c.b), c.want == 0);
  }
}

TEST(DocumentMatch, FieldValuesAndFragments) {
  DocumentMatch m;
  m.AddFieldValue("a", FieldValue("x"));
  EXPECT_EQ(m.Fields.at("a"), FieldValue("x"));
  // One value is stored bare; the second turns the member into a list of both, and further ones
  // are appended.
  m.AddFieldValue("a", FieldValue(2.5));
  m.AddFieldValue("a", FieldValue(true));
  EXPECT_EQ(m.Fields.at("a"), FieldValue(FieldValue::List{FieldValue("x"), FieldValue(2.5), FieldValue(true)}));
  // A first value that is itself a list is appended to.
  m.AddFieldValue("p", FieldValue(FieldValue::List{FieldValue(1.0), FieldValue(2.0)}));
  m.AddFieldValue("p", FieldValue(3.0));
  EXPECT_EQ(m.Fields.at("p").AsList().size(), 3u);

  m.AddFragments("body", {"one", "two"});
  // "two" is already there and is not added again; the others keep their order of first
  // appearance.
  m.AddFragments("body", {"two", "three"});
  EXPECT_EQ(m.Fragments.at("body"), (std::vector<std::string>{"one", "two", "three"}));
}

TEST(DocumentMatch, ResetKeepsBuffersAndClearsValues) {
  DocumentMatch m;
  m.ID = "doc";
  m.Index = "idx";
  m.IndexInternalID = IndexInternalID(7);
  m.Score = 3;
  m.Expl = NewExplanation(1, "x");
  m.Sort = {"a", "b", "c"};
  m.DecodedSort = {"a"};
  m.HitNumber = 4;
  m.ScoreBreakdown[1] = 2;
  m.FieldTermLocations = {FTL("f", "t", 1, 0, 1)};
  m.AddFieldValue("f", FieldValue("v"));
  m.AddFragments("f", {"frag"});
  m.Descendants.push_back(IndexInternalID(8));
  // Taken while the three sort keys are held. An equal capacity after Reset shows that the buffer
  // was emptied and not released, which the pool needs to reuse hits without allocating.
  const auto sort_cap = m.Sort.capacity();
  m.Reset();
  EXPECT_TRUE(m.ID.empty() && m.Index.empty() && m.IndexInternalID.empty());
  EXPECT_EQ(m.Score, 0);
  EXPECT_EQ(m.Expl, nullptr);
  EXPECT_TRUE(m.Sort.empty() && m.DecodedSort.empty() && m.Fields.empty() && m.Fragments.empty());
  EXPECT_TRUE(m.ScoreBreakdown.empty() && m.FieldTermLocations.empty() && m.Descendants.empty());
  EXPECT_EQ(m.HitNumber, 0u);
  EXPECT_EQ(m.Sort.capacity(), sort_cap);
}

TEST(DocumentMatch, StringAndJSON) {
  DocumentMatch m;
  m.ID = "a\xff";  // invalid UTF-8 must not fail the output
  m.Score = 1.5;
  // String keeps the raw bytes of the ID and prints the score with six decimals; only the JSON
  // output below replaces the invalid byte, with U+FFFD.
  EXPECT_EQ(m.String(), "[a\xff-1.500000]");
  nlohmann::json j = m;
  EXPECT_EQ(DumpJSON(j), "{\"id\":\"a\xEF\xBF\xBD\",\"score\":1.5}");
  m.Index = "i";
  m.Sort = {"s"};
  m.ScoreBreakdown[2] = 0.5;
  m.AddFieldValue("n", FieldValue(std::int64_t{3}));
  // This is 2^64 - 1, beyond int64, so it is held as a float; the unsigned 7 fits and stays an
  // integer.
  m.AddFieldValue("u", FieldValue(~std::uint64_t{0}));
  m.AddFieldValue("k", FieldValue(7u));
  // The conversion copies the hit's state, so j has to be assigned again to show the members set
  // since.
  j = m;
  EXPECT_EQ(j["index"], "i");
  EXPECT_EQ(j["sort"], nlohmann::json::array({"s"}));
  // JSON object keys are strings, so the integer key 2 is written as "2".
  EXPECT_EQ(j["score_breakdown"]["2"], 0.5);
  EXPECT_EQ(j["fields"]["n"], 3);
  EXPECT_EQ(j["fields"]["k"], 7);
  EXPECT_TRUE(j["fields"]["u"].is_number_float());
  EXPECT_FALSE(j.contains("decoded_sort"));
  EXPECT_FALSE(j.contains("explanation"));

  NestedDocumentMatch nested = NewNestedDocumentMatch({{"a", FieldValue("b")}}, {});
  nlohmann::json nj = nested;
  EXPECT_EQ(nj.dump(), "{\"fields\":{\"a\":\"b\"}}");
  // Both routes to JSON, directly and through a FieldValue, have to give the same object.
  nlohmann::json fv = nested.ToFieldValue();
  EXPECT_EQ(fv, nj);
}

TEST(DocumentMatchPool, HandsOutReusesAndGrows) {
  // Two hits to start with, each with room for three sort keys.
  DocumentMatchPool pool(2, 3);
  EXPECT_EQ(pool.FreeCount(), 2u);  // made up front, built when handed out
  DocumentMatch* a = pool.Get();
  EXPECT_EQ(pool.FreeCount(), 1u);
  DocumentMatch* b = pool.Get();
  EXPECT_EQ(pool.FreeCount(), 0u);
  EXPECT_EQ(pool.AllocatedCount(), 2u);
  EXPECT_NE(a, b);
  EXPECT_GE(a->Sort.capacity(), 3u);
  DocumentMatch* c = pool.Get();  // beyond the initial size
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(pool.AllocatedCount(), 3u);
  EXPECT_GE(c->Sort.capacity(), 3u);
  a->ID = "x";
  pool.Put(a);
  // Were the second Put to count, the free list would hold the same hit twice and two callers
  // could be handed one object. FreeCount below therefore stays at 1.
  pool.Put(a);  // already free: ignored
  pool.Put(nullptr);
  EXPECT_EQ(pool.FreeCount(), 1u);
  DocumentMatch* d = pool.Get();
  EXPECT_EQ(d, a);  // last in, first out
  // The ID "x" set before the Put is gone, so a reused hit carries nothing over from its last
  // holder.
  EXPECT_TRUE(d->ID.empty());

  DocumentMatchPool empty(0, 0);
  std::vector<DocumentMatch*> got;
  for (int i = 0; i < 40; ++i) got.push_back(empty.Get());
  // Sorting brings equal pointers together, so unique finds any hit that was handed out twice
  // while still held.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::unique(got.begin(), got.end()), got.end());
  EXPECT_EQ(empty.AllocatedCount(), 40u);
}

TEST(DocumentMatchPool, CustomTooSmall) {
  DocumentMatchPool pool(0, 0);
  int calls = 0;
  // Called when Get finds no free hit; what it returns is handed out.
  pool.TooSmall = [&](DocumentMatchPool& p) {
    ++calls;
    return p.Allocate();
  };
  // The first Get finds the pool empty and calls TooSmall; the Put frees that hit and the next Get
  // takes it, so the count stays at one.
  pool.Put(pool.Get());
  pool.Get();
  EXPECT_EQ(calls, 1);
}

TEST(DocumentMatchPool, SteadyStateAllocatesNothing) {
  DocumentMatchPool pool(4, 2);
  // Holds three of the four hits at once and fills them as a search would. The strings are short
  // enough for the inline buffer of the common std::string implementations, so what can allocate
  // is the growth of the hits' own vectors.
  auto cycle = [&] {
    DocumentMatch* held[3];
    for (auto*& h : held) {
      h = pool.Get();
      h->IndexInternalID = IndexInternalID(5);
      h->Score = 1;
      h->Sort.emplace_back("k1");
      h->Sort.emplace_back("k2");
      h->FieldTermLocations.push_back(FTL("f", "t", 1, 0, 1));
      h->ScoreBreakdown.clear();
    }
    for (auto* h : held) pool.Put(h);
  };
  // The first rounds let the vectors in the hits grow to the size they need; later rounds must
  // manage with that capacity.
  for (int i = 0; i < 3; ++i) cycle();  // warm up
  // The counter is cleared before counting starts, and counting stops before the checks, since the
  // test framework may itself allocate.
  g_allocations = 0;
  g_counting = true;
  for (int i = 0; i < 1000; ++i) cycle();
  g_counting = false;
  EXPECT_EQ(g_allocations.load(), 0);
  // Three hits held at a time never exhaust the initial four, so the pool did not grow.
  EXPECT_EQ(pool.AllocatedCount(), 4u);
}

TEST(MergeFieldTermLocations, AppendsCopiesAndSkipsAbsentHits) {
  DocumentMatch a, b;
  a.FieldTermLocations = {FTL("f", "x", 1, 0, 1, {2})};
  b.FieldTermLocations = {FTL("g", "y", 4, 5, 6), FTL("g", "z", 7, 8, 9)};
  std::vector<FieldTermLocation> dest = {FTL("d", "w", 1, 1, 1)};
  // The null entry stands for an absent hit and adds nothing: one record already in dest, one from
  // a and two from b make four.
  DocumentMatch* hits[] = {&a, nullptr, &b};
  MergeFieldTermLocations(dest, hits);
  ASSERT_EQ(dest.size(), 4u);
  EXPECT_EQ(dest[1].Field, "f");
  EXPECT_EQ(dest[1].Location.ArrayPositions, ArrayPositions{2});
  EXPECT_EQ(dest[3].Term, "z");
  MergeFieldTermLocationsFromMatch(dest, nullptr);
  EXPECT_EQ(dest.size(), 4u);
  // The destination may be one of the hits' own lists.
  DocumentMatch* self[] = {&a};
  // Appending can move the very records being read when the vector grows, so the merge has to cope
  // with source and destination being one list. One record becomes two.
  MergeFieldTermLocations(a.FieldTermLocations, self);
  ASSERT_EQ(a.FieldTermLocations.size(), 2u);
  EXPECT_EQ(a.FieldTermLocations[1].Term, "x");
}

// Location bytes in a readable form: "field pos start end [ap...];" per
// location; "bad" fails.
class PendingTestDecoder final : public korvi::TermVectorDecoder {
 public:
  // The term is not part of the bytes: the caller gives it to AddPendingLocations. "bad" is
  // refused before out is touched; otherwise out is cleared first, so empty bytes give an empty
  // list.
  vesko::Status DecodeVectors(std::string_view bytes, std::vector<korvi::TermFieldVector>& out) const override {
    if (bytes == "bad") return vesko::Fail("bad location bytes");
    out.clear();
    std::size_t pos = 0;
    while (pos < bytes.size()) {
      std::size_t end = bytes.find(';', pos);
      // The last location needs no closing semicolon. For "body 1 0 3", end becomes 10 and pos
      // then 11, past the size, which ends the loop.
      if (end == std::string_view::npos) end = bytes.size();
      std::vector<std::string> parts;
      std::string part;
      for (char c : bytes.substr(pos, end - pos)) {
        if (c == ' ') {
          parts.push_back(part);
          part.clear();
        } else {
          part += c;
        }
      }
      // No space follows the last part, so it is still in hand when the inner loop ends.
      parts.push_back(part);
      korvi::TermFieldVector& v = out.emplace_back();
      v.Field = parts[0];
      v.Pos = std::stoull(parts[1]);
      v.Start = std::stoull(parts[2]);
      v.End = std::stoull(parts[3]);
      // Whatever follows the four fixed parts is an array position: "body 9 20 23 1 0" gives {1,
      // 0}.
      for (std::size_t i = 4; i < parts.size(); ++i) v.ArrayPositions.push_back(std::stoull(parts[i]));
      pos = end + 1;
    }
    return vesko::Ok();
  }
};

// Gives one string per record in list order, such as "body/t@9:20-23/1/0", so a comparison also
// checks where decoded records were placed.
std::vector<std::string> PendingTestList(const std::vector<FieldTermLocation>& list) {
  std::vector<std::string> out;
  for (const auto& l : list) {
    std::string s = l.Field + "/" + l.Term + "@" + std::to_string(l.Location.Pos) + ":" +
                    std::to_string(l.Location.Start) + "-" + std::to_string(l.Location.End);
    for (auto a : l.Location.ArrayPositions) s += "/" + std::to_string(a);
    out.push_back(s);
  }
  return out;
}

TEST(PendingLocations, DecodedInPlaceAmongTheOthers) {
  const PendingTestDecoder decoder;
  // A step adds an eager location (pending empty) or pending bytes;
  // unstable bytes are overwritten once recorded, as a reader's buffer is.
  struct Step {
    // The term of an eager location, or the bytes handed to the decoder for a pending one.
    std::string eager_or_bytes;
    bool pending = false;
    bool stable = true;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
    std::vector<std::string> want;
    bool fails = false;
  };
  // Decoded records take the place where their bytes were recorded. In the interleaved case the
  // two body and title locations land between a and b, and the later body one between b and c. A
  // failing decode leaves out its own records but not the ones around it.
  const std::vector<Case> cases = {
      {"only pending", {{"body 1 0 3", true}}, {"body/t@1:0-3"}},
      {"empty bytes record nothing", {{"", true}, {"x"}}, {"f/x@1:0-1"}},
      {"interleaved",
       {{"a"}, {"body 2 4 7;title 1 0 3", true}, {"b"}, {"body 9 20 23 1 0", true, false}, {"c"}},
       {"f/a@1:0-1", "body/t@2:4-7", "title/t@1:0-3", "f/b@1:0-1", "body/t@9:20-23/1/0", "f/c@1:0-1"}},
      {"consecutive pending", {{"body 1 0 1", true, false}, {"body 2 2 3", true}}, {"body/t@1:0-1", "body/t@2:2-3"}},
      {"error keeps the decoded ones", {{"a"}, {"bad", true}, {"b"}}, {"f/a@1:0-1", "f/b@1:0-1"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DocumentMatch m;
    std::vector<std::string> buffers;
    // A hit may keep a view of stable bytes. Without the reserve, growing this vector would move
    // its strings, and short ones live inside the string object, so such views would dangle.
    buffers.reserve(c.steps.size());
    for (const Step& s : c.steps) {
      if (!s.pending) {
        m.FieldTermLocations.push_back(FTL("f", s.eager_or_bytes, 1, 0, 1));
        continue;
      }
      buffers.push_back(s.eager_or_bytes);
      m.AddPendingLocations({&decoder, buffers.back(), s.stable}, "t");
      // The same length keeps the buffer where it is, so a hit that had kept a view instead of
      // copying the bytes would now decode '#' characters.
      if (!s.stable) buffers.back().assign(buffers.back().size(), '#');
    }
    // Merged into another hit behind its own location, then decoded there.
    DocumentMatch into;
    into.FieldTermLocations.push_back(FTL("g", "first", 1, 0, 1));
    // Runs before m is decoded, so the pending bytes themselves have to be carried over, shifted
    // behind the record that the target already holds.
    into.AppendLocationsOf(m);
    // A failure is reported but still clears the pending state, so the bytes are not tried again.
    auto st = m.DecodePendingLocations();
    EXPECT_EQ(st.has_value(), !c.fails);
    EXPECT_EQ(PendingTestList(m.FieldTermLocations), c.want);
    EXPECT_FALSE(m.HasPendingLocations());

    // Complete decodes what is pending by itself; an error from that is kept in the hit and read
    // through LocationStatus.
    into.Complete();
    EXPECT_EQ(into.LocationStatus().has_value(), !c.fails);
    EXPECT_FALSE(into.HasPendingLocations());
    std::size_t n = 0;
    for (const auto& [field, terms] : into.Locations) {
      for (const auto& [term, list] : terms) n += list.size();
    }
    // Locations are grouped by field and term here, so only their number is compared. No case
    // holds duplicates, and the one extra is the target's own g/first.
    EXPECT_EQ(n, c.want.size() + 1);
    // Reset forgets the error with the rest.
    into.Reset();
    EXPECT_TRUE(into.LocationStatus().has_value());
  }
}

// A plain list cannot hold pending bytes, so the merge decodes them in the source hit first, then
// copies its records in order. The source is changed by this and has nothing pending afterwards.
TEST(PendingLocations, MergeIntoAListDecodesThem) {
  const PendingTestDecoder decoder;
  DocumentMatch a;
  a.FieldTermLocations = {FTL("f", "x", 1, 0, 1)};
  a.AddPendingLocations({&decoder, "g 3 4 5", true}, "y");
  std::vector<FieldTermLocation> dest = {FTL("d", "w", 1, 1, 1)};
  DocumentMatch* hits[] = {&a};
  MergeFieldTermLocations(dest, hits);
  EXPECT_EQ(PendingTestList(dest), (std::vector<std::string>{"d/w@1:1-1", "f/x@1:0-1", "g/y@3:4-5"}));
  EXPECT_FALSE(a.HasPendingLocations());
}

}  // namespace
}  // namespace korvi::search
