/*
 * Extracts a page's text grouped into columns or rows, and reads a document's outline into a tree.
 * One walk over the content stream follows the current font encoder and the position last set by
 * Tm, and passes each string to a callback undecoded. The two grouping methods decode it, collect
 * it under a truncated coordinate, and sort once the walk is over. The outline is read separately,
 * by recursion over linked dictionaries.
 */
#include "pdf/blocks.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "base/utf8.h"
#include "pdf/failure.h"
#include "pdf/interpret.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/text.h"

namespace pdf {

namespace {

// x truncated toward zero, held within the 64-bit range (NaN gives 0).
std::int64_t truncatePosition(double x) {
  if (std::isnan(x)) return 0;
  // Just under 2^63 (about 9.223e18), so the casts stay in range; converting a larger double would
  // be undefined.
  constexpr double kMax = 9.2e18;
  if (x >= kMax) return static_cast<std::int64_t>(kMax);
  if (x <= -kMax) return -static_cast<std::int64_t>(kMax);
  return static_cast<std::int64_t>(x);
}

// Every byte that does not begin valid UTF-8 becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t len = 0;
  for (std::size_t i = 0; i < s.size(); i += len) {
    char32_t c;
    len = vesko::DecodeUTF8Lossy(s, i, &c);
    // A length of 1 marks a bad byte. A U+FFFD really present in the input takes three bytes and
    // is copied like any other character.
    if (c == 0xFFFD && len == 1) {
      vesko::AppendUTF8(out, c);
    } else {
      out.append(s.substr(i, len));
    }
  }
  return out;
}

// Bounds on the outline walk, so that links looping back end it.
constexpr int kMaxOutlineDepth = 64;
constexpr int kMaxOutlineItems = 100000;

// The budget is passed by reference and shared by the whole walk, so a Next link that loops stops
// after 100000 items in total. Depth alone would not end it, since siblings stay at the same
// depth. An item at depth 64 keeps its title but gets no children.
pdf::Outline build(const Value& item, int depth, int& budget) {
  pdf::Outline o;
  o.Title = item.Key("Title").Text();
  if (depth >= kMaxOutlineDepth) return o;
  for (Value cur = item.Key("First"); cur.Kind() == KindDict && budget > 0; cur = cur.Key("Next")) {
    --budget;
    o.Child.push_back(build(cur, depth + 1, budget));
  }
  return o;
}

}  // namespace

// PDF's y axis points up by default, so the larger Y comes first to read from top to bottom.
bool LessVertical(const Text& a, const Text& b) {
  if (a.Y != b.Y) return a.Y > b.Y;
  return a.X < b.X;
}

bool LessHorizontal(const Text& a, const Text& b) {
  if (a.X != b.X) return a.X < b.X;
  return a.Y > b.Y;
}

void Page::walkTextBlocks(const TextBlockWalker& walker) const {
  if (V.IsNull()) return;
  Value contents = V.Key("Contents");
  if (contents.IsNull()) return;
  FontTable fonts;
  for (const std::string& name : Fonts()) fonts.emplace(name, Font(name));
  // Used for strings shown before the first Tf.
  std::shared_ptr<const TextEncoding> enc = std::make_shared<nopEncoder>();
  // Each font's encoder is built once per page.
  std::map<std::string, std::shared_ptr<const TextEncoding>, std::less<>> encoders;
  double x = 0, y = 0;
  std::vector<Value> args;
  Interpret(contents, [&](Stack& stk, std::string_view op) {
    args.clear();
    // Popping yields the last operand first, hence the reversal: for "1 0 0 1 72 700 Tm" args[4]
    // is then 72 and args[5] is 700. The stack is emptied for unhandled operators too, so their
    // operands do not reach the next one.
    for (std::size_t n = stk.Len(); n > 0; --n) args.push_back(stk.Pop());
    std::reverse(args.begin(), args.end());
    if (op == "Tf") {
      if (args.size() != 2) Raise("bad Tf operator");
      std::string name = args[0].Name();
      auto cached = encoders.find(name);
      if (cached == encoders.end()) {
        auto it = fonts.find(name);
        std::shared_ptr<const TextEncoding> e =
            it == fonts.end() ? std::make_shared<nopEncoder>() : it->second.Encoder();
        cached = encoders.emplace(std::move(name), std::move(e)).first;
      }
      enc = cached->second;
    } else if (op == "Tm") {
      if (args.size() < 6) Raise("bad Tm operator");
      x = args[4].Float64();
      y = args[5].Float64();
    } else if (op == "Tj" || op == "'") {
      if (args.size() != 1) Raise(op == "Tj" ? "bad Tj operator" : "bad ' operator");
      walker(*enc, x, y, args[0].RawString());
    } else if (op == "\"") {
      if (args.size() != 3) Raise("bad \" operator");
      // The first two operands are word and character spacing; only the third is text.
      walker(*enc, x, y, args[2].RawString());
    } else if (op == "TJ") {
      if (args.empty()) Raise("bad TJ operator");
      Value a = args[0];
      for (std::int64_t i = 0; i < a.Len(); ++i) {
        Value e = a.Index(i);
        // Numbers between the strings are spacing adjustments and are skipped, so [(He) -20 (llo)]
        // gives two pieces at the same x and y.
        if (e.Kind() == KindString) walker(*enc, x, y, e.RawString());
      }
    } else if (op == "Td") {
      walker(*enc, x, y, "");
    }
  });
}

vesko::Result<Columns> Page::GetTextByColumn() const {
  Columns cols;
  try {
    walkTextBlocks([&](const TextEncoding& enc, double x, double y, std::string_view raw) {
      Text t;
      t.S = validUTF8(enc.Decode(raw));
      t.X = x;
      t.Y = y;
      // Pieces at x = 72.2 and 72.9 share column 72, while each keeps its exact X for sorting.
      std::int64_t pos = truncatePosition(x);
      auto it = std::find_if(cols.begin(), cols.end(), [&](const Column& c) { return c.Position == pos; });
      if (it == cols.end()) {
        cols.push_back(Column{pos, {std::move(t)}});
      } else {
        it->Content.push_back(std::move(t));
      }
    });
  } catch (const Failure& f) {
    // Columns gathered before the failure are discarded; the caller gets the message alone.
    return vesko::Fail(std::string(f.what()));
  }
  for (Column& c : cols) std::sort(c.Content.begin(), c.Content.end(), LessVertical);
  std::sort(cols.begin(), cols.end(), [](const Column& a, const Column& b) { return a.Position < b.Position; });
  return cols;
}

vesko::Result<Rows> Page::GetTextByRow() const {
  Rows rows;
  try {
    walkTextBlocks([&](const TextEncoding& enc, double x, double y, std::string_view raw) {
      Text t;
      t.S = validUTF8(enc.Decode(raw));
      t.X = x;
      t.Y = y;
      std::int64_t pos = truncatePosition(y);
      auto it = std::find_if(rows.begin(), rows.end(), [&](const Row& r) { return r.Position == pos; });
      if (it == rows.end()) {
        rows.push_back(Row{pos, {std::move(t)}});
      } else {
        it->Content.push_back(std::move(t));
      }
    });
  } catch (const Failure& f) {
    return vesko::Fail(std::string(f.what()));
  }
  for (Row& r : rows) std::sort(r.Content.begin(), r.Content.end(), LessHorizontal);
  // Descending, unlike the columns, so the row highest on the page comes first.
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.Position > b.Position; });
  return rows;
}

pdf::Outline buildOutline(const Value& item) {
  // Each call starts with a full budget, so one outline cannot use up another's.
  int budget = kMaxOutlineItems;
  return build(item, 0, budget);
}

pdf::Outline Reader::Outline() const { return buildOutline(Trailer().Key("Root").Key("Outlines")); }

}  // namespace pdf
