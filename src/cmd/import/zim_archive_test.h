// ZIM archives for the import's tests: new-scheme archives through the
// archive library's writer, and old-scheme (6.0) archives with namespace
// "A" articles from a small writer of our own, with plain or xz clusters.
#ifndef VESKO_CMD_IMPORT_ZIM_ARCHIVE_TEST_H_
#define VESKO_CMD_IMPORT_ZIM_ARCHIVE_TEST_H_

#include <lzma.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <zim/writer/contentProvider.h>
#include <zim/writer/creator.h>
#include <zim/writer/item.h>

namespace vesko::cmd::zimtest {

// An item for WriteZIM. The path has no namespace prefix, unlike the target of an OldEntry.
struct Page {
  std::string path;
  std::string mime;
  std::string title;
  std::string content;
};
// `target` is the plain path of another entry, without a namespace.
struct Redirect {
  std::string path;
  std::string title;
  std::string target;
};

// An item whose content is produced in pieces, for large entries.
class RepeatItem : public zim::writer::Item {
 public:
  // `size` is the length of the whole content, head included.
  RepeatItem(std::string path, std::string mime, std::string head, std::size_t size)
      : path_(std::move(path)), mime_(std::move(mime)), head_(std::move(head)), size_(size) {}
  std::string getPath() const override { return path_; }
  std::string getTitle() const override { return path_; }
  std::string getMimeType() const override { return mime_; }
  zim::writer::Hints getHints() const override { return {{zim::writer::COMPRESS, 1}}; }
  std::unique_ptr<zim::writer::ContentProvider> getContentProvider() const override {
    std::string body = head_;
    // A head of 100 bytes and a size of 1000 give 900 filler bytes; a size below the head's length
    // cuts the head. Each call builds a new body.
    body.resize(size_, 'x');
    return std::make_unique<zim::writer::StringProvider>(std::move(body));
  }

 private:
  std::string path_, mime_, head_;
  std::size_t size_;
};

// A new-scheme archive (content in namespace "C") at `file`.
inline void WriteZIM(const std::string& file, const std::vector<Page>& pages, const std::vector<Redirect>& redirects,
                     const std::map<std::string, std::string>& metadata,
                     const std::vector<std::shared_ptr<zim::writer::Item>>& extra = {}) {
  zim::writer::Creator c;
  // Switches off the full-text index, so the archive gets no index entries beside those the test
  // asks for.
  c.configIndexing(false, "");
  c.configNbWorkers(1);
  // Configuration calls must come before this one, and items, redirects and metadata after it.
  c.startZimCreation(file);
  for (const Page& p : pages) {
    c.addItem(zim::writer::StringItem::create(p.path, p.mime, p.title, zim::writer::Hints(), p.content));
  }
  for (const auto& item : extra) c.addItem(item);
  for (const Redirect& r : redirects) c.addRedirection(r.path, r.title, r.target);
  for (const auto& [k, v] : metadata) c.addMetadata(k, v);
  // Completes the file; before this call it is not a readable archive.
  c.finishZimCreation();
}

// The counterpart of LoadLE: lowest byte first, so 0x0102 with n = 2 appends 02 01. Bits above the
// `n` bytes are dropped.
inline void PutLE(std::string& out, std::uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// One entry of an old-scheme archive: content (`mime` set) or a redirect
// (`target` set, the full "N/path" of its target).
struct OldEntry {
  // A single letter, stored apart from `path`, so the path must not repeat it.
  char ns = 'A';
  std::string path;
  std::string title;
  std::string mime;
  std::string content;
  std::string target;
};

// A version 6.0 archive: every content entry in one cluster, compressed
// with xz when `xz`.
inline std::string OldZIM(std::vector<OldEntry> entries, bool xz) {
  // Directory entries must lie in this order for lookup by path. From here on, a position in
  // `entries` is the entry number used by blob_of, redirect targets and the title list.
  std::sort(entries.begin(), entries.end(), [](const OldEntry& a, const OldEntry& b) {
    return std::string(1, a.ns) + a.path < std::string(1, b.ns) + b.path;
  });
  std::vector<std::string> mimes;
  for (const OldEntry& e : entries) {
    // Types are listed once, in order of first use; an entry later refers to its type by position.
    // Redirects have none.
    if (e.target.empty() && std::find(mimes.begin(), mimes.end(), e.mime) == mimes.end()) mimes.push_back(e.mime);
  }
  std::string mime_list;
  for (const std::string& m : mimes) mime_list += m + '\0';
  // An empty string ends the list.
  mime_list += '\0';

  // The cluster: offsets then blobs.
  std::vector<std::uint32_t> blob_of(entries.size(), 0);
  std::vector<std::string> blobs;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Redirects take no blob number. For content, redirect, content the blobs are 0 and 1, and the
    // redirect's slot in blob_of stays unused.
    if (!entries[i].target.empty()) continue;
    blob_of[i] = static_cast<std::uint32_t>(blobs.size());
    blobs.push_back(entries[i].content);
  }
  std::string body;
  // Offsets count from the start of the table, which has one more slot than there are blobs. Blobs
  // of 5 and 3 bytes give 12, 17 and 20.
  std::uint32_t offset = static_cast<std::uint32_t>(4 * (blobs.size() + 1));
  for (const std::string& b : blobs) {
    PutLE(body, offset, 4);
    offset += static_cast<std::uint32_t>(b.size());
  }
  // The extra offset marks the end of the last blob, whose length could not be found without it.
  PutLE(body, offset, 4);
  for (const std::string& b : blobs) body += b;
  std::string cluster;
  if (xz) {
    // The first byte of a cluster names its compression: 4 for xz here, 1 for plain data below. It
    // is not itself compressed.
    cluster += static_cast<char>(4);
    std::string packed(body.size() + 4096, '\0');
    std::size_t pos = 0;
    lzma_easy_buffer_encode(6, LZMA_CHECK_CRC32, nullptr, reinterpret_cast<const std::uint8_t*>(body.data()),
                            body.size(), reinterpret_cast<std::uint8_t*>(packed.data()), &pos, packed.size());
    // The buffer was made larger than the input, so it is cut to the bytes actually written.
    packed.resize(pos);
    cluster += packed;
  } else {
    cluster += static_cast<char>(1);
    cluster += body;
  }

  std::vector<std::string> dirents;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const OldEntry& e = entries[i];
    std::string d;
    if (!e.target.empty()) {
      // This value in place of a MIME number marks the entry as a redirect, and an entry number
      // follows instead of cluster and blob.
      PutLE(d, 0xFFFF, 2);
      d += '\0';
      d += e.ns;
      PutLE(d, 0, 4);
      std::uint32_t target = 0;
      for (std::size_t j = 0; j < entries.size(); ++j) {
        // Matches the full name: "A/Main" finds the entry with ns 'A' and path "Main".
        if (std::string(1, entries[j].ns) + "/" + entries[j].path == e.target) target = static_cast<std::uint32_t>(j);
      }
      PutLE(d, target, 4);
    } else {
      const auto mime = std::find(mimes.begin(), mimes.end(), e.mime) - mimes.begin();
      PutLE(d, static_cast<std::uint64_t>(mime), 2);
      d += '\0';
      d += e.ns;
      PutLE(d, 0, 4);
      // The cluster number is 0 because all content shares one cluster.
      PutLE(d, 0, 4);
      PutLE(d, blob_of[i], 4);
    }
    d += e.path + '\0' + e.title + '\0';
    dirents.push_back(std::move(d));
  }

  const std::uint64_t n = entries.size();
  // Positions are computed before anything is written, in the order of the output below. An
  // 11-byte MIME list and two entries put the path list at 91, the title list at 107 and the first
  // directory entry at 115.
  const std::uint64_t mime_pos = 80;
  const std::uint64_t path_pos = mime_pos + mime_list.size();
  const std::uint64_t title_pos = path_pos + 8 * n;
  std::uint64_t dirent_pos = title_pos + 4 * n;
  std::vector<std::uint64_t> dirent_at;
  for (const std::string& d : dirents) {
    dirent_at.push_back(dirent_pos);
    dirent_pos += d.size();
  }
  const std::uint64_t cluster_ptr_pos = dirent_pos;
  // Leaves room for a single 8-byte cluster pointer.
  const std::uint64_t cluster_pos = cluster_ptr_pos + 8;
  const std::uint64_t checksum_pos = cluster_pos + cluster.size();

  std::string out;
  PutLE(out, 0x044D495A, 4);
  PutLE(out, 6, 2);
  PutLE(out, 0, 2);
  out += std::string(16, '\x11');
  PutLE(out, n, 4);
  PutLE(out, 1, 4);
  PutLE(out, path_pos, 8);
  PutLE(out, title_pos, 8);
  PutLE(out, cluster_ptr_pos, 8);
  PutLE(out, mime_pos, 8);
  PutLE(out, 0xFFFFFFFF, 4);
  PutLE(out, 0xFFFFFFFF, 4);
  // The last header field; it brings the header to 80 bytes, the value of mime_pos. A changed
  // field width would shift every position.
  PutLE(out, checksum_pos, 8);
  out += mime_list;
  for (std::uint64_t at : dirent_at) PutLE(out, at, 8);
  std::vector<std::uint32_t> by_title(n);
  for (std::uint32_t i = 0; i < n; ++i) by_title[i] = i;
  std::sort(by_title.begin(), by_title.end(), [&](std::uint32_t a, std::uint32_t b) {
    // An entry without a title is sorted by its path, behind the same namespace letter.
    auto key = [&](std::uint32_t i) {
      return std::string(1, entries[i].ns) + (entries[i].title.empty() ? entries[i].path : entries[i].title);
    };
    return key(a) < key(b);
  });
  for (std::uint32_t i : by_title) PutLE(out, i, 4);
  for (const std::string& d : dirents) out += d;
  PutLE(out, cluster_pos, 8);
  out += cluster;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  // The digest covers everything written so far, so it must come last; its 16 bytes start at
  // checksum_pos.
  EVP_Digest(out.data(), out.size(), md, &md_len, EVP_md5(), nullptr);
  out.append(reinterpret_cast<const char*>(md), md_len);
  return out;
}

inline void WriteFile(const std::string& file, const std::string& data) {
  // The temporary stream is closed at the end of the statement, so the file can be opened right
  // after the call.
  std::ofstream(file, std::ios::binary) << data;
}

inline std::string ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace vesko::cmd::zimtest

#endif  // VESKO_CMD_IMPORT_ZIM_ARCHIVE_TEST_H_
