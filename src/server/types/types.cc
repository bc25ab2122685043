/*
 * Binds the update, purge, diagnostic and preview records to their JSON form. Each `JsonFields`
 * table drives both directions: the `ToJSON` overloads pass it to `EncodeRecord`, and the
 * `FromJSON` functions to `DecodeRecord`. These plain functions keep the binding templates, and
 * the JSON library they bring in, inside this source file. Decoding checks only the shape and
 * types of the input; whether a purge request makes sense is left to `PurgeRequest::Validate`,
 * which the caller has to run separately.
 */
#include "server/types/types.h"

#include <tuple>

#include <nlohmann/json.hpp>

#include "server/types/json_binding.h"

namespace vesko::server::types {

// The fields of every record, in the order they are written.

template <>
struct JsonFields<DocumentChanges> {
  using R = DocumentChanges;
  // Every field may be left out, so a record whose fields all hold their empty value is written as
  // {}.
  static constexpr auto kFields = std::make_tuple(  //
      OmitEmpty("user_id", &R::UserID),             //
      OmitEmpty("label", &R::Label),                //
      OmitEmpty("title", &R::Title),                //
      OmitEmpty("language", &R::Language));
};

template <>
struct JsonFields<UpdateDocumentsRequest> {
  using R = UpdateDocumentsRequest;
  // `query` and `changes` are written even when empty; `dry_run` appears only when set. When it is
  // missing from the input, the record's default stays.
  static constexpr auto kFields = std::make_tuple(  //
      Field("query", &R::Query),                    //
      Field("changes", &R::Changes),                //
      OmitEmpty("dry_run", &R::DryRun));
};

template <>
struct JsonFields<UpdateDocumentsResult> {
  using R = UpdateDocumentsResult;
  // No field is omitted, so a run that matched nothing still reports each number as 0.
  static constexpr auto kFields = std::make_tuple(  //
      Field("matched", &R::Matched),                //
      Field("updated", &R::Updated),                //
      Field("unchanged", &R::Unchanged),            //
      Field("conflicts", &R::Conflicts));
};

template <>
struct JsonFields<PurgeRequest> {
  using R = PurgeRequest;
  // Only the selected kinds are written: a request for history alone carries `before` and
  // `history`. `before` is written whatever it holds.
  static constexpr auto kFields = std::make_tuple(  //
      Field("before", &R::Before),                  //
      OmitEmpty("versions", &R::Versions),          //
      OmitEmpty("history", &R::History),            //
      OmitEmpty("crawl_jobs", &R::CrawlJobs),       //
      OmitEmpty("dry_run", &R::DryRun));
};

template <>
struct JsonFields<PurgeResult> {
  using R = PurgeResult;
  // Unlike in the request, `dry_run` is written here even when false, so a reader can tell a real
  // purge from a trial without knowing the default.
  static constexpr auto kFields = std::make_tuple(   //
      Field("dry_run", &R::DryRun),                  //
      Field("versions", &R::Versions),               //
      Field("history_entries", &R::HistoryEntries),  //
      Field("history_queries", &R::HistoryQueries),  //
      Field("history_urls", &R::HistoryURLs),        //
      Field("crawl_jobs", &R::CrawlJobs),            //
      Field("crawl_urls", &R::CrawlURLs));
};

template <>
struct JsonFields<DiagnosticCheck> {
  using R = DiagnosticCheck;
  // An empty message is still written as a key.
  static constexpr auto kFields = std::make_tuple(  //
      Field("name", &R::Name),                      //
      Field("status", &R::Status),                  //
      Field("message", &R::Message));
};

template <>
struct JsonFields<PreviewDocumentDetails> {
  using R = PreviewDocumentDetails;
  // This table also serves records that nest these details, since the binding looks it up by
  // member type.
  static constexpr auto kFields = std::make_tuple(  //
      Field("type", &R::Type),                      //
      Field("language", &R::Language),              //
      Field("label", &R::Label),                    //
      Field("visits", &R::Visits),                  //
      Field("user_id", &R::UserID),                 //
      Field("metadata", &R::Metadata));
};

template <>
struct JsonFields<DocumentPreviewResponse> {
  using R = DocumentPreviewResponse;
  // The last four fields are dropped one by one, each when its own value is empty, so a reader
  // must not take the presence of one as proof of another.
  static constexpr auto kFields = std::make_tuple(             //
      Field("title", &R::Title),                               //
      Field("content", &R::Content),                           //
      Field("template", &R::Template),                         //
      Field("added", &R::Added),                               //
      Field("updated", &R::Updated),                           //
      Field("details", &R::Details),                           //
      OmitEmpty("meta", &R::Meta),                             //
      OmitEmpty("version_id", &R::VersionID),                  //
      OmitEmpty("version_created_at", &R::VersionCreatedAt),  //
      OmitEmpty("version_count", &R::VersionCount));
};

// `EncodeRecord` accepts only types that have a `kFields` table, so the table of a new record must
// stand above its overload here. Encoding returns plain JSON and has no error result.
nlohmann::ordered_json ToJSON(const DocumentChanges& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const UpdateDocumentsRequest& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const UpdateDocumentsResult& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const PurgeRequest& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const PurgeResult& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const DiagnosticCheck& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const PreviewDocumentDetails& v) { return EncodeRecord(v); }
nlohmann::ordered_json ToJSON(const DocumentPreviewResponse& v) { return EncodeRecord(v); }

// Keys that the table does not list are ignored, and null counts as absent.
Result<DocumentChanges> DocumentChangesFromJSON(const nlohmann::json& j) { return DecodeRecord<DocumentChanges>(j); }
// The first field that fails ends the decoding, and its error is the one returned: {"dry_run":
// "yes"} gives "field dry_run has the wrong type".
Result<UpdateDocumentsRequest> UpdateDocumentsRequestFromJSON(const nlohmann::json& j) {
  return DecodeRecord<UpdateDocumentsRequest>(j);
}
Result<UpdateDocumentsResult> UpdateDocumentsResultFromJSON(const nlohmann::json& j) {
  return DecodeRecord<UpdateDocumentsResult>(j);
}
// An object without `before` still decodes, with the field at its default; only `Validate` looks
// at the value.
Result<PurgeRequest> PurgeRequestFromJSON(const nlohmann::json& j) { return DecodeRecord<PurgeRequest>(j); }
Result<PurgeResult> PurgeResultFromJSON(const nlohmann::json& j) { return DecodeRecord<PurgeResult>(j); }
Result<DiagnosticCheck> DiagnosticCheckFromJSON(const nlohmann::json& j) { return DecodeRecord<DiagnosticCheck>(j); }
Result<DocumentPreviewResponse> DocumentPreviewResponseFromJSON(const nlohmann::json& j) {
  return DecodeRecord<DocumentPreviewResponse>(j);
}

Status PurgeRequest::Validate() const {
  // Tested first, so a request that selects nothing and also has a bad timestamp reports the
  // missing selection.
  if (!Versions && !History && !CrawlJobs) return Fail("select versions, history, or crawl_jobs to purge");
  // The zero time needs its own test because the comparison rejects only future moments. A
  // `Before` equal to the current time passes. The clock is read on each call, so a timestamp
  // slightly ahead can fail now and pass later.
  if (IsZeroTime(Before) || Before > Now()) return Fail("before must be a nonzero timestamp in the past");
  return Ok();
}

}  // namespace vesko::server::types
