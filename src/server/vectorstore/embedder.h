// The client of the outside embeddings service: turns search queries and
// whole documents into vectors over HTTP (an OpenAI-style "embeddings" API:
// a POST of {"model","input","dimensions"}, an answer of
// {"data":[{"embedding":[...]}, ...]}).
//
// For a document it builds the texts itself: one metadata card and one input
// per content chunk, each with short header lines, all within the service's
// context window; when the service still reports an input as too long, the
// document is chunked again with a smaller budget. Requests are limited by
// two slot pools (documents, queries), transient failures are retried twice,
// and every vector's size is checked.
//
// An Embedder is read-only once made and may be used from any number of
// threads at once. Nothing here logs; the API key travels only in the
// Authorization header and never appears in an error text.
#ifndef VESKO_SERVER_VECTORSTORE_EMBEDDER_H_
#define VESKO_SERVER_VECTORSTORE_EMBEDDER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancel.h"
#include "base/error.h"
#include "platform/http/client.h"

namespace vesko::config {
struct SemanticSearch;
}  // namespace vesko::config

namespace vesko::server::vectorstore {

// One embedded input of a document, as the vector store keeps it.
struct Chunk {
  std::int64_t Index = 0;  // position among the document's inputs, from 0
  std::string Text;        // the text stored beside the vector
  std::vector<float> Embedding;
};

// The metadata of a document that goes into its header lines.
struct DocumentContext {
  std::string Title;
  std::string URL;
  std::string Type;
  std::string Language;
  std::string Author;
  std::string Description;
  std::string Keywords;
};

// The service answered vectors of another size than configured.
struct DimensionMismatchError {
  std::int64_t Expected = 0;
  std::int64_t Got = 0;

  // "embedding dimension mismatch: expected %d, got %d; set
  // semantic_search.dimensions to ... before reindexing"
  std::string Text() const;
  // The failure as an error whose text is Text(); FindDimensionMismatch
  // recovers it through any wrapping.
  Error AsError() const;
};

// The first DimensionMismatchError in the chain of `err`, if any.
std::optional<DimensionMismatchError> FindDimensionMismatch(const Error& err);

// A counting semaphore whose waits end when a cancellation token does.
class SlotPool {
 public:
  explicit SlotPool(std::int64_t slots) : free_(slots) {}
  // Takes a slot, or fails with the token's error once it is done.
  Status Acquire(const CancelToken& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::int64_t free_;  // guarded by mu_
};

class Embedder {
 public:
  // An embedder for the `semantic_search` settings. Fails only when the HTTP
  // client cannot be set up.
  static Result<std::unique_ptr<Embedder>> New(const config::SemanticSearch& settings);

  Embedder(const Embedder&) = delete;
  Embedder& operator=(const Embedder&) = delete;

  // The vector of a search query: the query prefix goes in front, the query
  // pool limits concurrency, the query time-out bounds the whole call.
  Result<std::vector<float>> EmbedQuery(const CancelToken& ctx, std::string_view query) const;
  // The vector of one text as it stands (document pool).
  Result<std::vector<float>> Embed(const CancelToken& ctx, std::string_view text) const;
  // Vectors of `texts` in order, sent in groups of the batch size.
  Result<std::vector<std::vector<float>>> EmbedBatch(const CancelToken& ctx, const std::vector<std::string>& texts) const;
  // Chunks and embeds a document: its card (when it has any metadata) and its
  // content chunks. An empty document without metadata gives no chunk.
  Result<std::vector<Chunk>> ChunkAndEmbed(const CancelToken& ctx, std::string_view text,
                                           const DocumentContext& doc) const;

  // The token budget of one input, with headroom.
  std::int64_t maxContextLength() const { return maxContextLength_; }
  std::int64_t dimensions() const { return dimensions_; }

 private:
  // The texts of a document's inputs.
  struct DocumentInput {
    std::string embeddingText;  // what is sent
    std::string chunkText;      // what is stored
  };

  Embedder() = default;

  Result<std::vector<std::vector<float>>> doEmbeddingRequest(const CancelToken& ctx, SlotPool* pool,
                                                             const std::string& body) const;
  Result<std::vector<std::vector<float>>> doEmbeddingRequestOnce(const CancelToken& ctx, const std::string& body,
                                                                 bool* retryable) const;
  Result<std::vector<float>> embed(const CancelToken& ctx, SlotPool* pool, std::string_view input) const;
  Result<std::vector<std::vector<float>>> embedBatch(const CancelToken& ctx, const std::string* texts,
                                                     std::size_t count) const;
  std::vector<DocumentInput> documentEmbeddingInputsWithLimit(std::string_view text, std::int64_t budget,
                                                              const DocumentContext& doc) const;
  std::string encodeRequest(const std::string* texts, std::size_t count, bool single) const;

  std::string endpoint_;
  std::string model_;
  std::string apiKey_;
  platform::http::Headers headers_;  // the request's header fields, in order
  std::int64_t dimensions_ = 0;
  std::optional<platform::http::Client> client_;
  std::chrono::milliseconds requestTimeout_{0};
  std::int64_t maxContextLength_ = 1;
  std::int64_t chunkOverlap_ = 0;
  std::int64_t maxBatchSize_ = 8;
  std::string queryPrefix_;
  std::string documentPrefix_;
  mutable std::unique_ptr<SlotPool> sem_;  // none: no limit
  mutable std::unique_ptr<SlotPool> querySem_;
  std::chrono::milliseconds queryTimeout_{0};
};

// The steps of the embedder, exposed for tests.
namespace internal {

// The budget of one input for a context window of `length` tokens: 5%
// (rounded up) kept free, at least 1.
std::int64_t contextLengthWithHeadroom(std::int64_t length);

// Label-value lines within `budget` tokens (values cleaned of runs of white
// space, cut to what is left), joined by "\n".
std::string formatEmbeddingFields(const std::vector<std::pair<std::string_view, std::string_view>>& fields,
                                  std::int64_t budget);

// What a context-window error tells: prompt tokens and context length
// (either may be 0).
struct ContextErrorDetails {
  std::int64_t promptTokens = 0;
  std::int64_t contextLength = 0;
};
// The details when `err` is the service reporting an input too long for its
// context window.
std::optional<ContextErrorDetails> embeddingContextErrorDetails(const Error& err);

// The next, smaller budget after `err` for inputs whose embedding texts are
// `texts`, or none.
std::optional<std::int64_t> reducedEmbeddingContextLength(const Error& err, const std::vector<std::string>& texts,
                                                          std::int64_t budget);

// The error of a non-200 answer: "embedding endpoint returned %d: %s".
Error embeddingStatusError(int status, std::string body);

// "Content-Type" -> canonical form of a header name ("x-api-key" ->
// "X-Api-Key"); names with characters outside a token stay as they are.
std::string canonicalHeaderKey(std::string_view name);

}  // namespace internal

}  // namespace vesko::server::vectorstore

#endif  // VESKO_SERVER_VECTORSTORE_EMBEDDER_H_
