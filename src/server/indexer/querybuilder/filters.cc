// The value syntaxes of the filters: language tags, numeric ranges, time
// filters, sites and presence.
#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>

#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/regexp_query.h"
#include "languages/languages.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

using searchschema::FieldDefinition;

// Accepts a number only if it uses up the whole text, so `3x` is refused. from_chars ignores the
// locale and takes neither leading spaces nor a plus sign.
std::optional<double> ParseFloat(std::string_view s) {
  double v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Splits a leading comparison operator off `value`.
std::string_view TakeOperator(std::string_view& value) {
  // The two-character operators come first; otherwise `<=24h` would yield `<` and leave `=24h`
  // behind.
  for (std::string_view op : {"<=", ">=", "<", ">"}) {
    if (value.starts_with(op)) {
      value.remove_prefix(op.size());
      return op;
    }
  }
  return {};
}

// Refusing signs keeps an age like `<-5d` away from from_chars, which would accept the minus.
bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

// Matches the stored forms of a language. A plain tag also covers its regional variants: `en`
// becomes `(?i)en(-.*)?`, which takes `en-US` but not `eng`, since a hyphen must follow. A plain
// tag that can't be resolved matches nothing.
q::QueryPtr buildLanguageQuery(std::string_view value, const FieldDefinition& row) {
  std::vector<std::string> expressions;
  if (value.find_first_of("*?") == std::string_view::npos) {
    auto resolved = languages::Resolve(value);
    if (!resolved) return q::NewMatchNoneQuery();
    for (const std::string& tag : languages::StoredTags(resolved->Tag)) {
      expressions.push_back("(?i)" + escapeRegexp(tag) + "(-.*)?");
    }
  } else {
    const std::string lower = lowerText(value);
    const std::size_t dash = lower.find('-');
    // Only the part before the hyphen is resolved, and the rest is put back on each stored tag:
    // `pt-*` resolves `pt` and searches `pt-*`. Without a hyphen substr takes the whole value.
    const std::string base = lower.substr(0, dash);
    auto resolved = languages::Resolve(base);
    if (!resolved) {
      expressions.push_back(caseInsensitiveWildcardRegexp(value));
    } else {
      for (std::string tag : languages::StoredTags(resolved->Tag)) {
        if (dash != std::string::npos) tag += lower.substr(dash);
        expressions.push_back(caseInsensitiveWildcardRegexp(tag));
      }
    }
  }
  std::vector<q::QueryPtr> parts;
  for (std::string& e : expressions) {
    auto re = q::NewRegexpQuery(std::move(e));
    re->FieldVal = row.IndexField;
    re->SetBoost(row.Weight);
    parts.push_back(std::move(re));
  }
  return q::NewDisjunctionQuery(std::move(parts));
}

// Both ends are inclusive: `2..4` is 2 to 4, `10..` has no upper end, and `3` is the range from 3
// to 3. Null means the value is no range, which differs from a query that matches nothing.
q::QueryPtr buildNumericRangeQuery(std::string_view value, const FieldDefinition& row) {
  std::optional<double> min, max;
  if (const std::size_t dots = value.find(".."); dots != std::string_view::npos) {
    const std::string_view left = value.substr(0, dots);
    const std::string_view right = value.substr(dots + 2);
    if (left.empty() && right.empty()) return nullptr;
    if (!left.empty() && !(min = ParseFloat(left))) return nullptr;
    if (!right.empty() && !(max = ParseFloat(right))) return nullptr;
  } else {
    min = ParseFloat(value);
    if (!min) return nullptr;
    max = min;
  }
  auto r = q::NewNumericRangeInclusiveQuery(min, max, true, true);
  r->FieldVal = row.IndexField;
  return r;
}

std::optional<timeFilter> parseRelativeTimeFilter(std::string_view value) {
  std::string_view rest = value;
  std::string op(TakeOperator(rest));
  if (op.empty() || rest.size() < 2) return std::nullopt;
  const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(rest.back())));
  rest.remove_suffix(1);
  if (!AllDigits(rest)) return std::nullopt;
  std::int64_t per = 0;
  switch (unit) {
    case 's': per = 1; break;
    case 'm': per = 60; break;
    case 'h': per = 3600; break;
    case 'd': per = 86400; break;
    case 'w': per = 604800; break;
    default: return std::nullopt;
  }
  std::int64_t n = 0;
  auto [p, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
  if (ec != std::errc() || p != rest.data() + rest.size()) return std::nullopt;
  // Dividing the limit first shows whether `n * per` fits without computing a product that could
  // overflow.
  if (n > std::numeric_limits<std::int64_t>::max() / per) return std::nullopt;
  // An age below N is a time after the instant N ago.
  if (op[0] == '<') {
    // Only the first character changes, so `<=2w` becomes `>=` with 1209600 seconds.
    op[0] = '>';
  } else {
    op[0] = '<';
  }
  return timeFilter{op, n * per};
}

std::optional<timeFilter> parseAbsoluteDateFilter(std::string_view value) {
  std::string_view rest = value;
  const std::string op(TakeOperator(rest));
  if (op.empty() || rest.size() != 10 || rest[4] != '-' || rest[7] != '-') return std::nullopt;
  if (!AllDigits(rest.substr(0, 4)) || !AllDigits(rest.substr(5, 2)) || !AllDigits(rest.substr(8, 2))) {
    return std::nullopt;
  }
  // The length, the hyphens and the digits are established by now, so the three from_chars calls
  // can't fail and go unchecked.
  int y = 0;
  unsigned m = 0, d = 0;
  std::from_chars(rest.data(), rest.data() + 4, y);
  std::from_chars(rest.data() + 5, rest.data() + 7, m);
  std::from_chars(rest.data() + 8, rest.data() + 10, d);
  const std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(m), std::chrono::day(d)};
  // Rejects days the calendar lacks, such as 2024-02-30.
  if (!ymd.ok()) return std::nullopt;
  const auto days = std::chrono::sys_days(ymd);
  return timeFilter{op, std::chrono::duration_cast<std::chrono::seconds>(days.time_since_epoch()).count()};
}

// Compares the field with one bound in Unix seconds. With now at 1706788800, `<24h` becomes later
// than 1706702400; a date stands for its midnight in UTC. No value fits both parsers, as one needs
// a unit letter at the end and the other a digit. Null means neither could read it.
q::QueryPtr buildTimeQuery(std::string_view field, std::string_view value, Clock::time_point now) {
  std::int64_t bound = 0;
  std::string op;
  if (auto rel = parseRelativeTimeFilter(value)) {
    bound = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() - rel->seconds;
    op = rel->op;
  } else if (auto abs = parseAbsoluteDateFilter(value)) {
    bound = abs->seconds;
    op = abs->op;
  } else {
    return nullptr;
  }
  if (op == "<") return BuildTimestampRange(field, std::nullopt, bound, false, false);
  if (op == "<=") return BuildTimestampRange(field, std::nullopt, bound, false, true);
  if (op == ">") return BuildTimestampRange(field, bound, std::nullopt, false, false);
  return BuildTimestampRange(field, bound, std::nullopt, true, false);
}

q::QueryPtr BuildTimestampRange(std::string_view field, std::optional<std::int64_t> min,
                                std::optional<std::int64_t> max, bool inclusive_min, bool inclusive_max) {
  const FieldDefinition* row = searchschema::FieldByName(field);
  // An unknown field, a field of another kind and a range without bounds all give null.
  if (row == nullptr || row->Kind != searchschema::kKindTime || (!min && !max)) return nullptr;
  std::optional<double> lo, hi;
  // A double holds whole numbers exactly up to 2^53, far beyond present Unix times in seconds.
  if (min) lo = static_cast<double>(*min);
  if (max) hi = static_cast<double>(*max);
  auto r = q::NewNumericRangeInclusiveQuery(lo, hi, inclusive_min, inclusive_max);
  r->FieldVal = row->IndexField;
  return r;
}

q::QueryPtr buildSiteQuery(std::string_view value, const FieldDefinition& row) {
  if (value.ends_with('.')) value.remove_suffix(1);
  if (value.empty()) return q::NewMatchNoneQuery();
  // The optional group must end in a dot, so `example.org` takes `sub.example.org` but not
  // `badexample.org`. A trailing dot is ignored both in the value and in the stored domain.
  auto re = q::NewRegexpQuery("(?i)(.+\\.)?" + escapeRegexp(value) + "\\.?");
  re->FieldVal = row.IndexField;
  return re;
}

q::QueryPtr buildPresenceQuery(std::string_view value) {
  auto field = searchschema::PresenceField(value);
  if (!field) return q::NewMatchNoneQuery();
  return std::make_shared<presenceQuery>(*std::move(field));
}

q::QueryPtr buildURLRegexpQuery(std::string_view value, const FieldDefinition& row) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(value, opts);
  // BuildValidatedAt refuses bad expressions before this point, but the function can also be
  // called directly, so it checks for itself.
  if (!re->ok()) return q::NewMatchNoneQuery();
  return std::make_shared<urlRegexpQuery>(row.IndexField, std::move(re), anchoredRegexpPrefix(value));
}

}  // namespace vesko::server::indexer::querybuilder
