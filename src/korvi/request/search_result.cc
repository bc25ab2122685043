/*
 * Combines search results, estimates their memory and converts them to plain text and to and from
 * JSON. String passes the hits to FormatHit, which uses AppendNestedHit for nested documents and
 * AppendValue for stored values. ToJSON fills an ordered object, so the order of its assignments
 * is the order of the output. FromJSON goes the other way: it starts from a default result and
 * fills it member by member, so an absent member keeps its default and the first failure ends the
 * call. String and ToJSON follow the Request pointer, which therefore has to be valid while they
 * run.
 */
#include "korvi/request/search_result.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/duration.h"
#include "base/size.h"
#include "korvi/request/json_internal.h"

namespace korvi {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Fixed record sizes of the memory estimate, taken from this build's
// layouts.
constexpr std::size_t kSizeOfSearchResult = sizeof(SearchResult);
constexpr std::size_t kSizeOfSearchStatus = sizeof(SearchStatus);

// Key in a hit's Fields that holds its nested hits. FormatHit keeps it out of the ordinary field
// listing and prints the list found there as a block of its own.
constexpr std::string_view kNestedFieldName = "_$nested";

// The default text form of a stored value: text as it is, lists as their
// items separated by blanks inside square brackets, objects likewise with
// name:value items inside braces.
void AppendValue(std::string& out, const search::FieldValue& v) {
  // Strings go out raw, without quotes or escapes, so the text can't be parsed back: a list of "x"
  // and "y" and a list of the one string "x y" both give [x y]. The last branch treats whatever
  // kind remains as an object, so a new kind of value needs its own test before it.
  if (v.IsNull()) {
    out += "null";
  } else if (v.IsBool()) {
    out += v.AsBool() ? "true" : "false";
  } else if (v.IsInt()) {
    fmt::format_to(std::back_inserter(out), "{}", v.AsInt());
  } else if (v.IsDouble()) {
    fmt::format_to(std::back_inserter(out), "{}", v.AsDouble());
  } else if (v.IsString()) {
    out += v.AsString();
  } else if (v.IsList()) {
    out += '[';
    bool first = true;
    for (const auto& e : v.AsList()) {
      if (!first) out += ' ';
      first = false;
      AppendValue(out, e);
    }
    out += ']';
  } else {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v.AsObject()) {
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      AppendValue(out, e);
    }
    out += '}';
  }
}

// Searches the members in order and returns the first match. The result is null both when obj is
// not an object and when the name is absent. Otherwise it points at a value inside obj, so it must
// not be used after obj is gone or changed.
const search::FieldValue* ObjectMember(const search::FieldValue& obj, std::string_view name) {
  if (!obj.IsObject()) return nullptr;
  for (const auto& [k, v] : obj.AsObject()) {
    if (k == name) return &v;
  }
  return nullptr;
}

// One nested hit as NestedDocumentMatch writes it into the root's fields:
// an object with "fields" and "fragments" objects.
void AppendNestedHit(std::string& out, const search::FieldValue& nested, std::size_t number) {
  fmt::format_to(std::back_inserter(out), "\t\tNested #{}:\n", number);
  const search::FieldValue* frags = ObjectMember(nested, "fragments");
  const search::FieldValue* fields = ObjectMember(nested, "fields");
  // The mere presence of a member counts here, so a field with an empty fragment list is also left
  // out of the field listing below.
  const auto has_fragments = [frags](std::string_view field) {
    return frags != nullptr && ObjectMember(*frags, field) != nullptr;
  };
  if (frags != nullptr && frags->IsObject()) {
    for (const auto& [field, list] : frags->AsObject()) {
      fmt::format_to(std::back_inserter(out), "\t\t\t{}\n", field);
      if (list.IsList()) {
        for (const auto& f : list.AsList()) {
          out += "\t\t\t\t";
          AppendValue(out, f);
          out += '\n';
        }
      } else {
        // A fragment entry that is not a list is printed as if it were the single item of one.
        out += "\t\t\t\t";
        AppendValue(out, list);
        out += '\n';
      }
    }
  }
  if (fields != nullptr && fields->IsObject()) {
    for (const auto& [field, value] : fields->AsObject()) {
      if (has_fragments(field)) continue;
      fmt::format_to(std::back_inserter(out), "\t\t\t{}\n\t\t\t\t", field);
      AppendValue(out, value);
      out += '\n';
    }
  }
}

void FormatHit(std::string& out, const search::DocumentMatch& hit, std::uint64_t number) {
  fmt::format_to(std::back_inserter(out), "{:5d}. {} ({:f})\n", number, hit.ID, hit.Score);
  for (const auto& [field, fragments] : hit.Fragments) {
    fmt::format_to(std::back_inserter(out), "\t{}\n", field);
    for (const auto& f : fragments) fmt::format_to(std::back_inserter(out), "\t\t{}\n", f);
  }
  for (const auto& [field, value] : hit.Fields) {
    // Without the first test the nested hits would appear twice, once flat through AppendValue and
    // once in the block below.
    if (field == kNestedFieldName || hit.Fragments.contains(field)) continue;
    fmt::format_to(std::back_inserter(out), "\t{}\n\t\t", field);
    AppendValue(out, value);
    out += '\n';
  }
  if (auto it = hit.Fields.find(kNestedFieldName); it != hit.Fields.end() && it->second.IsList()) {
    const auto& nested = it->second.AsList();
    fmt::format_to(std::back_inserter(out), "\t{} ({} nested documents)\n", kNestedFieldName, nested.size());
    for (std::size_t i = 0; i < nested.size(); ++i) AppendNestedHit(out, nested[i], i + 1);
  }
  if (!hit.DecodedSort.empty()) {
    out += "\t_sort: [";
    for (std::size_t i = 0; i < hit.DecodedSort.size(); ++i) {
      if (i > 0) out += ", ";
      out += hit.DecodedSort[i];
    }
    out += "]\n";
  }
}

// Null leaves out untouched, so the caller's default stands. Negative integers are accepted, and a
// number with a fraction part such as 1.0 is refused. The library keeps large positive values as
// unsigned, so 9223372036854775808 passes the integer test and needs the second check; without it
// the conversion would turn it negative.
vesko::Status ReadCount(const json& j, std::string_view key, std::int64_t& out) {
  if (j.is_null()) return vesko::Ok();
  if (!j.is_number_integer() ||
      (j.is_number_unsigned() && j.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))) {
    return vesko::Fail(request_json::KindError(key, "a signed 64-bit integer", j));
  }
  out = j.get<std::int64_t>();
  return vesko::Ok();
}

vesko::Status ReadUnsigned(const json& j, std::string_view key, std::uint64_t& out) {
  if (j.is_null()) return vesko::Ok();
  // The library's parser stores non-negative integers as unsigned, so 7 passes while -1 and 7.0
  // are refused.
  if (!j.is_number_unsigned()) return vesko::Fail(request_json::KindError(key, "an unsigned 64-bit integer", j));
  out = j.get<std::uint64_t>();
  return vesko::Ok();
}

// Writes straight into status, so after an error it may be partly filled; FromJSON then drops the
// whole result. Null or absent members leave the defaults.
vesko::Status ReadStatus(const json& j, SearchStatus& status) {
  if (j.is_null()) return vesko::Ok();
  if (!j.is_object()) return vesko::Fail(request_json::KindError("status", "an object", j));
  if (auto it = j.find("total"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadCount(*it, "total", status.Total));
  if (auto it = j.find("failed"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadCount(*it, "failed", status.Failed));
  if (auto it = j.find("successful"); it != j.end()) {
    VESKO_RETURN_IF_ERROR(ReadCount(*it, "successful", status.Successful));
  }
  if (auto it = j.find("errors"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return vesko::Fail(request_json::KindError("errors", "an object", *it));
    for (const auto& [index, message] : it->items()) {
      if (!message.is_string()) return vesko::Fail(request_json::KindError("errors", "an object of text", message));
      // Just the message text is in the JSON, so the error is rebuilt from that text alone.
      status.Errors.insert_or_assign(index, vesko::Error(message.get<std::string>()));
    }
  }
  return vesko::Ok();
}

}  // namespace

void SearchStatus::Merge(const SearchStatus& other) {
  Total += other.Total;
  Failed += other.Failed;
  Successful += other.Successful;
  // The error merged last wins for an index name that both sides hold.
  for (const auto& [index, err] : other.Errors) Errors.insert_or_assign(index, err);
}

// Hits are appended as they come, neither sorted again nor cut to a page size, so a caller that
// needs a ranked page has to do that after the last merge.
void SearchResult::Merge(SearchResult&& other) {
  Status.Merge(other.Status);
  Hits.reserve(Hits.size() + other.Hits.size());
  for (auto& h : other.Hits) Hits.push_back(std::move(h));
  // The moved-from entries are null pointers; clearing them leaves other with an empty list
  // instead of a list of nulls.
  other.Hits.clear();
  Total += other.Total;
  Cost += other.Cost;
  // One lower bound makes the sum a lower bound: 30 "eq" and 12 "gte" give 42 "gte". The reverse
  // never happens here, so a later exact result can't undo it.
  if (other.TotalRelation == kTotalRelationGte) TotalRelation = kTotalRelationGte;
  if (other.MaxScore > MaxScore) MaxScore = other.MaxScore;
  if (!Facets && other.Facets) {
    Facets = std::move(other.Facets);
    // Moving from an optional leaves it engaged with a moved-from value, so it is reset
    // explicitly.
    other.Facets.reset();
  } else if (Facets && other.Facets) {
    Facets->Merge(*other.Facets);
  }
}

// Adds the sizes reported by hits and facets to a fixed part. Null hits count nothing, and a
// facet's name counts as a string object plus its characters. Error texts, the request, synonyms
// and BM25 data add nothing beyond the fixed part.
std::size_t SearchResult::Size() const {
  std::size_t n = kSizeOfSearchResult + kSizeOfSearchStatus + vesko::size::SizeOfPtr;
  for (const auto& h : Hits) {
    if (h) n += h->Size();
  }
  if (Facets) {
    for (const auto& [name, facet] : Facets->results) n += vesko::size::SizeOfString + name.size() + facet.Size();
  }
  return n;
}

std::string SearchResult::String() const {
  std::string out;
  // Total decides, not Hits: with a total of zero no hit is printed even if some are present.
  // Facets still follow.
  if (Total == 0) {
    out = "No matches\n";
  } else if (Request != nullptr && Request->Size > 0) {
    // Positions count from 1 while From counts from 0: From 10 with two hits reads "showing 11
    // through 12".
    fmt::format_to(std::back_inserter(out), "{} matches, showing {} through {}, took {}\n", Total, Request->From + 1,
                   Request->From + static_cast<std::int64_t>(Hits.size()), vesko::FormatDuration(Took));
    for (std::size_t i = 0; i < Hits.size(); ++i) {
      // A null hit is skipped but keeps its number, so the hits after it still show their true
      // positions.
      if (Hits[i]) FormatHit(out, *Hits[i], static_cast<std::uint64_t>(Request->From) + i + 1);
    }
  } else if (Request != nullptr) {
    // The request asked for no hits, so the total stands alone and anything in Hits is ignored.
    fmt::format_to(std::back_inserter(out), "{} matches, took {}\n", Total, vesko::FormatDuration(Took));
  } else {
    fmt::format_to(std::back_inserter(out), "{} matches, took {}\n", Total, vesko::FormatDuration(Took));
    for (std::size_t i = 0; i < Hits.size(); ++i) {
      if (Hits[i]) FormatHit(out, *Hits[i], i + 1);
    }
  }
  if (Facets && !Facets->results.empty()) {
    out += "Facets:\n";
    for (const auto& [name, facet] : Facets->results) {
      fmt::format_to(std::back_inserter(out), "{}({})\n", name, facet.Total);
      if (facet.Terms) {
        for (const auto& t : facet.Terms->Terms()) fmt::format_to(std::back_inserter(out), "\t{}({})\n", t.Term, t.Count);
      }
      if (facet.NumericRanges) {
        for (const auto& r : facet.NumericRanges->ranges) {
          fmt::format_to(std::back_inserter(out), "\t{}({})\n", r.Name, r.Count);
        }
      }
      if (facet.DateRanges) {
        for (const auto& r : facet.DateRanges->ranges) {
          fmt::format_to(std::back_inserter(out), "\t{}({})\n", r.Name, r.Count);
        }
      }
      // The count outside the listed entries is shown just when there is one.
      if (facet.Other != 0) fmt::format_to(std::back_inserter(out), "\tOther({})\n", facet.Other);
    }
  }
  return out;
}

vesko::Result<std::string> SearchResult::ToJSON() const {
  ordered_json j = ordered_json::object();
  ordered_json status = ordered_json::object();
  status["total"] = Status.Total;
  status["failed"] = Status.Failed;
  status["successful"] = Status.Successful;
  // The member is left out when there are no errors. The map is sorted, so the names come out in
  // ascending order.
  if (!Status.Errors.empty()) {
    ordered_json errors = ordered_json::object();
    for (const auto& [index, err] : Status.Errors) errors[index] = err.text();
    status["errors"] = std::move(errors);
  }
  j["status"] = std::move(status);
  if (Request != nullptr) {
    VESKO_ASSIGN_OR_RETURN(j["request"], request_json::RequestToJSON(*Request));
  }
  VESKO_ASSIGN_OR_RETURN(j["hits"], request_json::ToOrdered(search::DocumentMatchListToJSON(Hits)));
  j["total_hits"] = Total;
  j["total_relation"] = TotalRelation;
  j["cost"] = Cost;
  j["max_score"] = MaxScore;
  j["took"] = static_cast<std::int64_t>(Took.count());
  if (Facets) {
    VESKO_ASSIGN_OR_RETURN(j["facets"], request_json::ToOrdered(Facets->ToJSON()));
  } else {
    // Absent facets are written as an explicit null, whereas absent synonyms and BM25 data leave
    // no member at all.
    j["facets"] = nullptr;
  }
  if (SynonymResult && !SynonymResult->empty()) {
    VESKO_ASSIGN_OR_RETURN(j["synonym_result"],
                           request_json::ToOrdered(search::query::FieldTermSynonymMapToJSON(*SynonymResult)));
  }
  if (BM25Stats) {
    VESKO_ASSIGN_OR_RETURN(j["bm25_stats"], request_json::ToOrdered(search::query::BM25StatsToJSON(*BM25Stats)));
  }
  return request_json::Dump(j);
}

vesko::Result<SearchResult> SearchResult::FromJSON(std::string_view input) {
  VESKO_ASSIGN_OR_RETURN(json j, request_json::Parse(input));
  // Checked first because the lookups below expect an object. Members with other names are
  // ignored.
  if (!j.is_object()) return vesko::Fail(request_json::KindError("search result", "an object", j));
  SearchResult r;
  if (auto it = j.find("status"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadStatus(*it, r.Status));
  if (auto it = j.find("request"); it != j.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto req, request_json::RequestFromJSON(*it));
    // The request lives on the heap, so its address stays the same when the result is moved, and
    // Request remains valid as long as the owning result does.
    r.owned_request_ = std::make_unique<SearchRequest>(std::move(req));
    r.Request = r.owned_request_.get();
  }
  if (auto it = j.find("hits"); it != j.end()) {
    VESKO_ASSIGN_OR_RETURN(r.Hits, search::DocumentMatchListFromJSON(*it));
  }
  if (auto it = j.find("total_hits"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadUnsigned(*it, "total_hits", r.Total));
  if (auto it = j.find("total_relation"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return vesko::Fail(request_json::KindError("total_relation", "text", *it));
    r.TotalRelation = it->get<std::string>();
  }
  if (auto it = j.find("cost"); it != j.end()) VESKO_RETURN_IF_ERROR(ReadUnsigned(*it, "cost", r.Cost));
  // Null keeps the default of 0. The library writes NaN and infinity as null, so such a score
  // would read back as 0.
  if (auto it = j.find("max_score"); it != j.end() && !it->is_null()) {
    if (!it->is_number()) return vesko::Fail(request_json::KindError("max_score", "a number", *it));
    r.MaxScore = it->get<double>();
  }
  if (auto it = j.find("took"); it != j.end()) {
    // Read into a plain integer first, since ReadCount knows nothing of durations. Absent or null
    // gives zero nanoseconds.
    std::int64_t took = 0;
    VESKO_RETURN_IF_ERROR(ReadCount(*it, "took", took));
    r.Took = std::chrono::nanoseconds(took);
  }
  if (auto it = j.find("facets"); it != j.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto facets, search::FacetResults::FromJSON(*it));
    r.Facets = std::move(facets);
  }
  if (auto it = j.find("synonym_result"); it != j.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto syns, search::query::FieldTermSynonymMapFromJSON(*it));
    r.SynonymResult = std::move(syns);
  }
  if (auto it = j.find("bm25_stats"); it != j.end() && !it->is_null()) {
    VESKO_ASSIGN_OR_RETURN(auto stats, search::query::BM25StatsFromJSON(*it));
    r.BM25Stats = std::move(stats);
  }
  return r;
}

}  // namespace korvi
