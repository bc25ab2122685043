// The leaves of a compiled query: a word or a phrase, with or without a
// field prefix, becomes an engine query chosen by the field table.
#include <unicode/uchar.h>

#include <charconv>
#include <filesystem>
#include <limits>
#include <system_error>

#include "base/path.h"
#include "base/utf8.h"
#include "korvi/search/query/compound_query.h"
#include "korvi/search/query/match_none_query.h"
#include "korvi/search/query/match_phrase_query.h"
#include "korvi/search/query/match_query.h"
#include "korvi/search/query/numeric_range_query.h"
#include "korvi/search/query/regexp_query.h"
#include "korvi/search/query/string/query_string_query.h"
#include "korvi/search/query/term_query.h"
#include "korvi/search/query/wildcard_query.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

using searchschema::FieldDefinition;

constexpr std::string_view kMetadataPrefix = "metadata.";

// Accepts decimal digits only and the whole text: "12x" stops short of the end, a sign is no
// digit, and a number beyond 64 bits sets an error, so each gives nullopt.
std::optional<std::uint64_t> ParseUint(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Searches text without a usable field. Quoted text becomes a phrase over the default fields;
// other text goes to each default field as typed and to each wildcard field as a pattern, and a
// match in one field is enough.
q::QueryPtr DefaultSearch(std::string_view text, bool quoted) {
  if (quoted) return createMatchPhraseQuery(text, 1);
  std::string wildcard;
  // Adds only the stars that are missing: "tea" and "*tea" both become "*tea*", and empty text
  // becomes "**".
  if (!text.starts_with('*')) wildcard.push_back('*');
  wildcard += text;
  if (!text.ends_with('*') || text.empty()) wildcard.push_back('*');
  std::vector<q::QueryPtr> parts;
  for (const FieldDefinition& row : searchschema::FieldTable()) {
    if (row.DefaultSearch) {
      parts.push_back(buildFieldQuery(row.Name, text));
    } else if (row.DefaultWildcard) {
      // The added stars make buildFieldQuery take its pattern branch for an ordinary field; a
      // field flagged for both uses gets only the plain text above.
      parts.push_back(buildFieldQuery(row.Name, wildcard));
    }
  }
  return q::NewDisjunctionQuery(std::move(parts));
}

}  // namespace

// Puts a backslash before each regexp metacharacter, so "a.b" matches a literal dot. Working on
// bytes is sound for UTF-8, where no byte of a multi-byte character equals an ASCII one.
std::string escapeRegexp(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 4);
  for (char c : text) {
    switch (c) {
      case '\\': case '.': case '+': case '*': case '?': case '(': case ')': case '|':
      case '[': case ']': case '{': case '}': case '^': case '$':
        out.push_back('\\');
        break;
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Maps one code point to one code point, whatever the locale; the byte length may still change, so
// the reserve is only a hint.
std::string lowerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : decodeText(text)) AppendUTF8(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(c))));
  return out;
}

// Turns * into ".*" and ? into "." and escapes the rest: "*.txt" becomes "(?i).*\.txt". It adds no
// anchors of its own.
std::string caseInsensitiveWildcardRegexp(std::string_view value) {
  std::string out = "(?i)";
  for (char c : value) {
    if (c == '*') {
      out += ".*";
    } else if (c == '?') {
      out.push_back('.');
    } else {
      out += escapeRegexp(std::string_view(&c, 1));
    }
  }
  return out;
}

// A pattern or a value that already has a scheme stays as typed. Anything else is taken as a path,
// and a relative one is resolved against the working directory of this process, so the same value
// can give another URL elsewhere.
std::string normalizeFileURL(std::string_view value) {
  if (value.starts_with('*') || value.find("://") != std::string_view::npos) return std::string(value);
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::path(value), ec);
  return PathToFileURL(ec ? std::string(value) : abs.string());
}

q::QueryPtr createMatchQuery(std::string_view text, double boost) {
  std::vector<q::QueryPtr> parts;
  for (const FieldDefinition& row : searchschema::FieldTable()) {
    if (!row.DefaultSearch) continue;
    auto m = q::NewMatchQuery(std::string(text));
    m->FieldVal = row.IndexField;
    // Asks for every word within the one field; words spread over two fields do not satisfy either
    // part.
    m->SetOperator(q::MatchQueryOperator::kAnd);
    m->SetBoost(row.Weight);
    parts.push_back(std::move(m));
  }
  auto d = q::NewDisjunctionQuery(std::move(parts));
  d->SetBoost(boost);
  return d;
}

q::QueryPtr createMatchPhraseQuery(std::string_view text, double boost) {
  std::vector<q::QueryPtr> parts;
  for (const FieldDefinition& row : searchschema::FieldTable()) {
    if (!row.DefaultSearch) continue;
    auto m = q::NewMatchPhraseQuery(std::string(text));
    m->FieldVal = row.IndexField;
    m->SetBoost(row.Weight);
    parts.push_back(std::move(m));
  }
  auto d = q::NewDisjunctionQuery(std::move(parts));
  d->SetBoost(boost);
  return d;
}

q::QueryPtr createCombinedMatchQuery(std::string_view text, double boost) {
  // With a boost of 1 the phrase part carries 10 and the plain match 1, which favours documents
  // that hold the words together and in order.
  auto d = q::NewDisjunctionQuery({createMatchPhraseQuery(text, 10 * boost), createMatchQuery(text, boost)});
  d->SetBoost(boost);
  return d;
}

// Builds the query of an unquoted value, and the order of the tests decides: language comes before
// the star test, so its values never become patterns here, and the star test comes before the
// field's kind, so a pattern works on keyword and text fields alike. A name outside the table goes
// to the query string query, without the name.
q::QueryPtr buildFieldQuery(std::string_view field, std::string_view value) {
  const FieldDefinition* row = searchschema::FieldByName(field);
  if (row == nullptr) return q::NewQueryStringQuery(std::string(value));
  if (row->Name == "language") return buildLanguageQuery(value, *row);
  // Only a * opens this branch. A ? acts as a wildcard beside a *, but a value with just a ? goes
  // on to the branches below.
  if (value.find('*') != std::string_view::npos) {
    if (row->NormalizeFilePath) {
      // The value keeps its case here and the (?i) prefix makes the match ignore it, where the
      // other fields lower the pattern instead.
      auto re = q::NewRegexpQuery(caseInsensitiveWildcardRegexp(value));
      re->FieldVal = row->IndexField;
      re->SetBoost(row->Weight);
      return re;
    }
    auto w = q::NewWildcardQuery(lowerText(value));
    w->FieldVal = row->IndexField;
    w->SetBoost(row->Weight);
    return w;
  }
  if (row->Kind == searchschema::kKindKeyword) {
    auto t = q::NewTermQuery(row->NormalizeFilePath ? normalizeFileURL(value) : std::string(value));
    t->FieldVal = row->IndexField;
    t->SetBoost(row->Weight);
    return t;
  }
  // Where the field keeps word positions, a word its analysis splits is
  // searched as the one word it was typed as.
  if (row->Phrase) return std::make_shared<wholeWordQuery>(std::string(value), row->IndexField, row->Weight);
  auto m = q::NewMatchQuery(std::string(value));
  m->FieldVal = row->IndexField;
  // One word of the value is enough here, unlike in createMatchQuery, which asks for all of them.
  m->SetOperator(q::MatchQueryOperator::kOr);
  m->SetBoost(row->Weight);
  return m;
}

q::QueryPtr buildQuotedFieldQuery(std::string_view field, std::string_view value) {
  const FieldDefinition* row = searchschema::FieldByName(field);
  if (row != nullptr && row->Kind == searchschema::kKindRegexp) return buildURLRegexpQuery(value, *row);
  // On a phrase field a * inside quotes is part of the phrase text. Other fields fall through to
  // buildFieldQuery, where a * makes a pattern even in quotes.
  if (row != nullptr && row->Phrase) {
    auto m = q::NewMatchPhraseQuery(std::string(value));
    m->FieldVal = row->IndexField;
    m->SetBoost(row->Weight);
    return m;
  }
  return buildFieldQuery(field, value);
}

// Chooses the query by the field's kind. Time, enum, integer and numeric range leave the result
// null when the value does not fit, which leads to the text search at the end; the other kinds
// return what their builder gives, without that fallback.
q::QueryPtr buildValueQuery(std::string_view field, std::string_view value, bool quoted, Clock::time_point now) {
  // Metadata names are not looked up in the field table: the whole name, prefix included, is the
  // index field. The size test keeps a bare "metadata." out, since it names no key.
  if (field.size() > kMetadataPrefix.size() && field.starts_with(kMetadataPrefix)) {
    auto t = q::NewTermQuery(std::string(value));
    t->FieldVal = std::string(field);
    return t;
  }
  const FieldDefinition* row = field.empty() ? nullptr : searchschema::FieldByName(field);
  if (row != nullptr) {
    const std::string_view kind = row->Kind;
    q::QueryPtr built;
    if (kind == searchschema::kKindText || kind == searchschema::kKindKeyword) {
      return quoted ? buildQuotedFieldQuery(field, value) : buildFieldQuery(field, value);
    } else if (kind == searchschema::kKindTime) {
      built = buildTimeQuery(row->Name, value, now);
    } else if (kind == searchschema::kKindEnum) {
      if (auto v = searchschema::Value(row->ValueSet, value)) {
        auto r = q::NewNumericRangeInclusiveQuery(v->Min, v->Max, std::nullopt, std::nullopt);
        r->FieldVal = row->IndexField;
        built = r;
      }
    } else if (kind == searchschema::kKindSite) {
      return buildSiteQuery(value, *row);
    } else if (kind == searchschema::kKindExists) {
      return buildPresenceQuery(value);
    } else if (kind == searchschema::kKindRegexp) {
      return buildURLRegexpQuery(value, *row);
    } else if (kind == searchschema::kKindInteger) {
      if (auto n = ParseUint(value)) {
        const double d = static_cast<double>(*n);
        // A range from n to n needs both ends included, or it would match nothing.
        auto r = q::NewNumericRangeInclusiveQuery(d, d, true, true);
        r->FieldVal = row->IndexField;
        built = r;
      }
    } else if (kind == searchschema::kKindNumericRange) {
      built = buildNumericRangeQuery(value, *row);
    }
    if (built != nullptr) return built;
    // The value does not fit the field: search the text as typed.
    std::string text(field);
    // Puts the typed form back together, so an integer field with the value "12x" is searched as
    // the name, a colon and "12x", still as a phrase if it was quoted.
    text.push_back(':');
    text += value;
    return DefaultSearch(text, quoted);
  }
  return DefaultSearch(value, quoted);
}

}  // namespace vesko::server::indexer::querybuilder
