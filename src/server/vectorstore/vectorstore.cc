/*
 * Picks the store for a configuration and holds the steps that don't depend on which store it is.
 * A search runs through searchFlow, which asks the store's own per-user search for the user's and
 * then the public vectors, merges the two lists and thins them to a few chunks per document. The
 * two encoders at the end turn a vector into the form that each database takes. Nothing here keeps
 * state between calls.
 */
#include "server/vectorstore/vectorstore.h"

#include <algorithm>
#include <bit>
#include <filesystem>
#include <map>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "base/float_text.h"
#include "config/config.h"

namespace vesko::server::vectorstore {

std::string chunkKey(std::string_view docKey, std::int64_t index) { return fmt::format("{}#{}", docKey, index); }

std::string DefaultSQLiteVecLibrary() {
#ifdef VESKO_SQLITE_VEC_LIBRARY
  return VESKO_SQLITE_VEC_LIBRARY;
#else
  return "vec0.so";
#endif
}

std::vector<std::string> SQLiteVecLibraryPaths() {
  constexpr std::string_view kFile = "vec0.so";
  std::vector<std::string> paths;
  const auto add = [&](std::string p) {
    // A path already listed keeps its earlier place, so no library is tried twice.
    if (std::find(paths.begin(), paths.end(), p) == paths.end()) paths.push_back(std::move(p));
  };
  // The program may have been copied anywhere (a packager's /usr/bin, a
  // user's ~/bin): the library travels beside it.
  std::error_code ec;
  // With the error code a failed read doesn't throw, and the program's directory is just left out.
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) add((self.parent_path() / kFile).string());
  add(fmt::format("/usr/local/lib/{}", kFile));
#ifdef VESKO_LIBRARY_ARCHITECTURE
  add(fmt::format("/usr/lib/{}/{}", VESKO_LIBRARY_ARCHITECTURE, kFile));
#endif
  add(fmt::format("/usr/lib/{}", kFile));
  add(DefaultSQLiteVecLibrary());
  return paths;
}

Result<std::unique_ptr<VectorStore>> New(const config::Config& cfg) {
  const auto conn = cfg.DatabaseConnection();
  const std::int64_t dims = cfg.semantic_search.dimensions;
  if (conn.kind == config::DatabaseKind::kPostgreSQL) return internal::newPostgres(conn.target, dims);
  // Made absolute first because a bare "app.db" has no parent path; from /srv it gives
  // /srv/vectors.sqlite3.
  const std::filesystem::path db = std::filesystem::absolute(conn.target).lexically_normal();
  std::string path = (db.parent_path() / "vectors.sqlite3").string();
  return internal::newSQLite(std::move(path), SQLiteVecLibraryPaths(), dims);
}

namespace internal {

std::int64_t searchCandidateLimit(std::int64_t limit) { return limit > 0 ? limit * 4 : limit; }

std::vector<SearchResult> mergeSearchResults(std::int64_t limit, std::vector<std::vector<SearchResult>> lists) {
  // Empty lists go first, so that a single list with hits takes the short way below, unsorted.
  std::erase_if(lists, [](const auto& l) { return l.empty(); });
  if (lists.empty()) return {};
  if (lists.size() == 1) {
    auto out = std::move(lists.front());
    if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
    return out;
  }
  std::map<std::pair<std::string, std::int64_t>, std::size_t> index;
  std::vector<SearchResult> out;
  for (auto& list : lists) {
    for (auto& r : list) {
      // The map holds positions in out, which stay right because out only grows until the sort.
      auto [it, inserted] = index.try_emplace({r.DocID, r.ChunkIdx}, out.size());
      if (inserted) {
        out.push_back(std::move(r));
        continue;
      }
      // On equal similarity the hit from the earlier list stays.
      if (r.Similarity > out[it->second].Similarity) out[it->second] = std::move(r);
    }
  }
  // A stable sort keeps the user's own hits before public ones of equal similarity.
  std::stable_sort(out.begin(), out.end(),
                   [](const SearchResult& a, const SearchResult& b) { return a.Similarity > b.Similarity; });
  if (limit > 0 && static_cast<std::size_t>(limit) < out.size()) out.resize(static_cast<std::size_t>(limit));
  return out;
}

std::vector<SearchResult> diversifySearchResults(std::vector<SearchResult> results, std::int64_t limit,
                                                 std::int64_t perDocument) {
  std::vector<SearchResult> out;
  if (limit <= 0 || perDocument <= 0 || results.empty()) return out;
  std::map<std::string, std::int64_t, std::less<>> taken;
  for (auto& r : results) {
    auto it = taken.find(r.DocID);
    if (it == taken.end()) {
      // This goes on instead of stopping, because later hits may still belong to a document that
      // has its place.
      if (static_cast<std::int64_t>(taken.size()) >= limit) continue;
      it = taken.emplace(r.DocID, 0).first;
    }
    if (it->second >= perDocument) continue;
    ++it->second;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<SearchResult>> searchFlow(std::int64_t limit, std::uint64_t userID,
                                             const UserSearchFn& searchUser) {
  constexpr std::int64_t kChunksPerDocument = 2;
  // No document is wanted: nothing to ask either store for.
  if (limit <= 0) return std::vector<SearchResult>();
  const std::int64_t candidates = searchCandidateLimit(limit);
  auto own = searchUser(userID, candidates);
  if (!own) return Fail(std::move(own).error());
  // User 0 is the public set itself, so a second search would only repeat the first.
  if (userID == 0) return diversifySearchResults(*std::move(own), limit, kChunksPerDocument);
  auto pub = searchUser(0, candidates);
  if (!pub) return Fail(std::move(pub).error());
  std::vector<std::vector<SearchResult>> lists;
  lists.push_back(*std::move(own));
  lists.push_back(*std::move(pub));
  // The merge gets no limit, since a cut there could spend all places on chunks of one document.
  // With a limit of 5, up to 40 hits go in and at most 10 come out.
  return diversifySearchResults(mergeSearchResults(0, std::move(lists)), limit, kChunksPerDocument);
}

std::string float32ToBlob(std::span<const float> v) {
  std::string out(v.size() * 4, '\0');
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Shifting the bits gives the same bytes on any host: 1.0f is 0x3f800000 and becomes 00 00 80
    // 3f.
    std::uint32_t bits = std::bit_cast<std::uint32_t>(v[i]);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
  }
  return out;
}

std::string pgVectorLiteral(std::span<const float> v) {
  std::string out;
  // Only an estimate; longer numbers make the string grow.
  out.reserve(v.size() * 12 + 2);
  out.push_back('[');
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += FormatFloat32(v[i]);
  }
  out.push_back(']');
  return out;
}

}  // namespace internal

}  // namespace vesko::server::vectorstore
