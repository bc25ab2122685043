// Document versions: the HTML and text differences of earlier copies of a
// page, per URL and owner.
#ifndef VESKO_SERVER_MODEL_DOCUMENT_VERSION_H_
#define VESKO_SERVER_MODEL_DOCUMENT_VERSION_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/rfc3339.h"

namespace vesko::server::model {

struct DocumentVersion {
  std::uint64_t id = 0;  // a higher id is a later version
  TimePoint created_at = kZeroTime;
  std::string url;
  std::uint64_t user_id = 0;  // the owner; 0 for documents of nobody
  std::string html_diff;
  std::string text_diff;
};

// Records one replacement of (url, user_id): the patches that turn the
// earlier copy into the newer one. Created now.
Status CreateDocumentVersion(std::string_view url, std::uint64_t user_id, std::string_view html_diff,
                             std::string_view text_diff);
// Gives the versions of (url, from) to (url, to); nothing when from == to.
Status MoveDocumentVersions(std::string_view url, std::uint64_t from, std::uint64_t to);
Result<std::int64_t> CountDocumentVersions(std::string_view url, std::uint64_t user_id);
// Newest first.
Result<std::vector<DocumentVersion>> GetDocumentVersions(std::string_view url, std::uint64_t user_id);
// The versions with id >= version_id, highest id first: those to undo, in
// order, to get back to that version.
Result<std::vector<DocumentVersion>> GetDocumentVersionsUntil(std::string_view url, std::uint64_t user_id,
                                                              std::uint64_t version_id);

}  // namespace vesko::server::model

#endif  // VESKO_SERVER_MODEL_DOCUMENT_VERSION_H_
