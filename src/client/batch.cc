// Submission of many documents to the batch endpoint within the server's
// limits: at most kMaxBatchDocuments per request and a body no larger than
// the server's batch body limit. Each document is encoded once; a request
// refused as too large is split in halves from the same encodings.
#include <fmt/format.h>

#include "client/client.h"

namespace vesko::client {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// "{"ops":[" and "]}".
constexpr std::string_view kBatchOpen = "{\"ops\":[";
constexpr std::string_view kBatchClose = "]}";
// 8 + 2 = 10 bytes, the part of a request body that does not depend on its documents.
constexpr std::int64_t kBatchFrame = kBatchOpen.size() + kBatchClose.size();

// The encoded text is used both to measure a request and to build it, so the size computed while
// grouping matches the bytes sent.
Result<std::string> EncodeAddOperation(const Document& doc) {
  ordered_json j = ordered_json::object();
  j["op"] = "add";
  AppendFields(j, doc);
  try {
    // The replace handler swaps invalid UTF-8 for U+FFFD, where the default handler would throw
    // and fail the document.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
  } catch (const json::exception& e) {
    return Fail(fmt::format("encoding document {}: {}", doc.URL, e.what()));
  }
}

}  // namespace

// Joins encoded operations with commas inside the frame. The size is exact: operations of 20 and
// 30 bytes give 10 + 50 + 1 = 61, so the body is allocated once.
std::string Client::encodeBatch(std::span<const std::string> ops) {
  std::size_t size = kBatchFrame;
  for (const std::string& op : ops) size += op.size();
  // The guard matters because the size is unsigned: 0 - 1 would wrap to a huge reservation.
  if (!ops.empty()) size += ops.size() - 1;
  std::string body;
  body.reserve(size);
  body.append(kBatchOpen);
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) body += ',';
    body.append(ops[i]);
  }
  body.append(kBatchClose);
  return body;
}

// The limit is looked up once per shared batch_ state; concurrent first callers wait in call_once
// for the answer. The default is stored first, and since a failed look-up also completes the call,
// it is not tried again.
std::int64_t Client::MaxBatchBodyBytes() const {
  std::call_once(batch_->once, [this] {
    batch_->bytes = kDefaultBatchBodyBytes;
    // Any failure of the look-up leaves the default.
    (void)requestWithClient({}, false, "GET", "/api/config", [this](const platform::http::Response& resp) -> Status {
      if (resp.status < 200 || resp.status > 299) return Ok();
      try {
        // With exceptions off, malformed JSON gives a discarded value, which is not an object and
        // so keeps the default.
        const json j = json::parse(resp.body, nullptr, /*allow_exceptions=*/false);
        if (!j.is_object()) return Ok();
        auto it = j.find("maxBatchBodyBytes");
        if (it != j.end() && it->is_number_integer() && it->get<std::int64_t>() > 0) {
          batch_->bytes = it->get<std::int64_t>();
        }
      } catch (const json::exception&) {
      }
      return Ok();
    });
  });
  return batch_->bytes;
}

// Appends exactly n results to `out` on success and nothing on failure, which lets the caller
// resend the same operations in halves without duplicates.
Status Client::sendAddDocumentBatch(std::string body, std::size_t n, std::vector<AddDocumentResult>& out) const {
  return requestWithClient(
      {}, false, "POST", "/api/batch",
      [&](const platform::http::Response& resp) -> Status {
        if (resp.status < 200 || resp.status > 299) return Fail(MakeHTTPError(resp.status, resp.body).AsError());
        json j;
        try {
          j = json::parse(resp.body);
        } catch (const json::exception& e) {
          return Fail(fmt::format("decoding response: {}", e.what()));
        }
        if (!j.is_object()) return Fail("decoding response: expected a JSON object");
        std::vector<AddDocumentResult> results;
        if (auto it = j.find("results"); it != j.end() && !it->is_null()) {
          if (!it->is_array()) return Fail("decoding response: field results has the wrong type");
          results.reserve(it->size());
          for (const json& e : *it) {
            AddDocumentResult r;
            // A null entry still yields a default result, so later results keep their positions.
            if (!e.is_null()) VESKO_RETURN_IF_ERROR(FromJSON(e, r));
            results.push_back(std::move(r));
          }
        }
        // Results are matched to documents by position alone, so a different count makes the whole
        // response unusable. A missing or null list counts as zero.
        if (results.size() != n) {
          return Fail(fmt::format("batch response contained {} results for {} documents", results.size(), n));
        }
        out.insert(out.end(), std::make_move_iterator(results.begin()), std::make_move_iterator(results.end()));
        return Ok();
      },
      std::move(body), "application/json");
}

// Sends `ops`, which must not be empty, and splits them on a 413 until the pieces are accepted or
// a single document is left. Results land in document order; if a later piece fails, those of
// earlier pieces stay in `out`.
Status Client::submitAddDocumentBatch(std::span<const std::string> ops, std::vector<AddDocumentResult>& out) const {
  std::size_t body_size = 0;
  Status sent;
  {
    std::string body = encodeBatch(ops);
    // Taken before the move, after which the string's size can't be relied on.
    body_size = body.size();
    sent = sendAddDocumentBatch(std::move(body), ops.size(), out);
  }
  if (sent) return Ok();
  const std::optional<HTTPError> refused = FindHTTPError(sent.error());
  if (!refused || refused->StatusCode != 413) return sent;
  // A lone document can't be split, so its refusal becomes that document's result and the
  // remaining batches still go out.
  if (ops.size() == 1) {
    std::string message = fmt::format("server rejected encoded document request of {} bytes as too large", body_size);
    const json detail = json::parse(refused->Detail, nullptr, /*allow_exceptions=*/false);
    if (detail.is_object()) {
      if (auto it = detail.find("error"); it != detail.end() && it->is_string() && !it->get<std::string>().empty()) {
        message = it->get<std::string>();
      }
      if (auto it = detail.find("limit_bytes"); it != detail.end() && it->is_number_integer() &&
                                                it->get<std::int64_t>() > 0) {
        message = fmt::format("{}; encoded document request is {} bytes", message, body_size);
      }
    }
    out.push_back(AddDocumentResult{413, std::move(message)});
    return Ok();
  }
  // Five operations become two and then three. The first half must finish before the second
  // starts, or the results would lose document order.
  const std::size_t half = ops.size() / 2;
  VESKO_RETURN_IF_ERROR(submitAddDocumentBatch(ops.first(half), out));
  return submitAddDocumentBatch(ops.subspan(half), out);
}

// Gives one result per document in input order, unless an error stops it; the results then cover
// only the documents settled before. Every document is encoded before any is sent, so an encoding
// failure submits nothing.
Client::BatchOutcome Client::AddDocumentsJSON(std::vector<Document>& docs) const {
  BatchOutcome outcome;
  if (docs.empty()) return outcome;
  std::vector<std::string> ops;
  ops.reserve(docs.size());
  for (Document& doc : docs) {
    applySubmissionFlags(doc);
    auto op = EncodeAddOperation(doc);
    if (!op) {
      outcome.error = std::move(op).error();
      return outcome;
    }
    ops.push_back(std::move(*op));
  }
  const std::int64_t limit = MaxBatchBodyBytes();
  outcome.results.reserve(docs.size());
  const std::span<const std::string> all(ops);
  std::size_t i = 0;
  while (i < ops.size()) {
    std::int64_t body = kBatchFrame + static_cast<std::int64_t>(ops[i].size());
    // Too large even alone: it gets a local 413 in its place, without a request.
    if (body > limit) {
      outcome.results.push_back(AddDocumentResult{
          413, fmt::format("encoded document request is {} bytes and exceeds the {} byte server limit", body, limit)});
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    // The extra 1 is the comma. With a limit of 100 and operations of 40, 45 and 10 bytes, the
    // body grows from 50 to 96; the third would make 107, so it opens the next request.
    while (j < ops.size() && j - i < kMaxBatchDocuments &&
           body + 1 + static_cast<std::int64_t>(ops[j].size()) <= limit) {
      body += 1 + static_cast<std::int64_t>(ops[j].size());
      ++j;
    }
    if (Status s = submitAddDocumentBatch(all.subspan(i, j - i), outcome.results); !s) {
      outcome.error = std::move(s).error();
      return outcome;
    }
    i = j;
  }
  return outcome;
}

}  // namespace vesko::client
