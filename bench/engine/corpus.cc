/*
 * Turns directories of installed HTML pages into a list of pages with title and visible text.
 * BuildCorpus first lists the files to use, then hashes the size limits and that listing into the
 * name of a cache file. A usable cache file is returned at once; otherwise each listed file is
 * read, passed through ExtractPage and the result saved under that name. The listing has to come
 * first because the key depends on it, so even a cached run needs the directories to be present.
 */
#include "corpus.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <utility>

#include "base/file.h"
#include "platform/html/dom.h"

namespace engine_bench {

namespace fs = std::filesystem;
namespace html = vesko::platform::html;

std::vector<fs::path> DefaultRoots() {
  return {"/usr/share/doc/libboost1.81-doc/doc/html", "/usr/share/doc/postgresql-doc-15/html",
          "/usr/share/doc/python3.11/html"};
}

namespace {

// Subtrees that are never shown.
bool Hidden(const html::Node* n) {
  // `head` is listed because ExtractPage takes the title from it separately; otherwise the title
  // would turn up in the text as well.
  return n->Is("script") || n->Is("style") || n->Is("noscript") || n->Is("template") || n->Is("head");
}

// Elements that separate words even without white space around them.
bool BreaksWords(const html::Node* n) {
  static constexpr std::array<std::string_view, 32> kBlocks = {
      "p",     "div",     "br",     "li",         "ul",   "ol",     "dl",     "dt",
      "dd",    "h1",      "h2",     "h3",         "h4",   "h5",     "h6",     "pre",
      "table", "tr",      "td",     "th",         "hr",   "section", "article", "header",
      "footer", "nav",    "aside",  "blockquote", "form", "option", "main",   "figure"};
  // An element from another namespace, such as SVG, does not separate words even if its tag name
  // is in the list.
  if (n->ns() != html::Namespace::kHTML) return false;
  return std::find(kBlocks.begin(), kBlocks.end(), n->tag()) != kBlocks.end();
}

// Only these five ASCII characters fold. A no-break space in UTF-8 is other bytes and stays in the
// text.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Appends `s` with runs of white space folded into one space.
void AppendCollapsed(std::string& out, std::string_view s) {
  for (char c : s) {
    if (IsSpace(c)) {
      // The test looks at `out`, not at `s`, so folding also works across text nodes: "a "
      // followed by " b" gives "a b". Leading white space is dropped because `out` is still empty.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
}

void Separate(std::string& out) {
  if (!out.empty() && out.back() != ' ') out.push_back(' ');
}

// Passing the previous result as `h` continues the hash over several strings. The unsigned loop
// variable keeps bytes above 127 from being sign-extended into the high bits.
std::uint64_t Fnv(std::uint64_t h, std::string_view s) {
  for (unsigned char c : s) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

struct Listing {
  fs::path path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
};

vesko::Result<std::vector<Listing>> ListFiles(const CorpusOptions& options) {
  std::vector<Listing> all;
  for (const fs::path& root : options.roots) {
    std::error_code ec;
    // A missing root fails the whole listing instead of quietly giving a smaller corpus, whose
    // results could not be compared with other runs.
    if (!fs::is_directory(root, ec)) {
      return vesko::Fail(fmt::format("corpus directory {} is missing (install the documentation packages)",
                                     root.string()));
    }
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::follow_directory_symlink, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const fs::path& p = it->path();
      if (p.extension() != ".html" && p.extension() != ".htm") continue;
      // Kept apart from `ec`: a file that cannot be queried is skipped, while an error in walking
      // the directories ends the loop and is reported after it.
      std::error_code fec;
      if (!it->is_regular_file(fec)) continue;
      const std::uint64_t size = it->file_size(fec);
      if (fec || size == 0 || size > options.max_file_bytes) continue;
      struct stat st {};
      const std::int64_t mtime = ::stat(p.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
      all.push_back({p, size, mtime});
    }
    if (ec) return vesko::Fail(fmt::format("list {}: {}", root.string(), ec.message()));
  }
  // Directory iteration has no fixed order. Sorting makes both the chosen pages and the cache key
  // repeatable.
  std::sort(all.begin(), all.end(), [](const Listing& a, const Listing& b) { return a.path < b.path; });
  std::vector<Listing> chosen;
  std::uint64_t total = 0;
  for (auto& l : all) {
    // Tested before adding, so the last file may pass the limit: with a limit of 100 and sizes 60,
    // 50 and 10, the first two are taken, 110 in all.
    if (total >= options.max_html_bytes) break;
    total += l.size;
    chosen.push_back(std::move(l));
  }
  return chosen;
}

// Writes the low byte first whatever the machine's byte order; 258 becomes 2, 1 and six zero
// bytes.
void PutU64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void PutStr(std::string& out, std::string_view s) {
  PutU64(out, s.size());
  out.append(s);
}

// Reads back what PutU64 and PutStr wrote. `pos_` never passes the end of the data, so the
// subtractions in the bounds checks cannot wrap.
class Cursor {
 public:
  explicit Cursor(std::string_view data) : data_(data) {}
  bool U64(std::uint64_t& v) {
    if (data_.size() - pos_ < 8) return false;
    v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(data_[pos_ + i])} << (8 * i);
    pos_ += 8;
    return true;
  }
  bool Str(std::string& s) {
    std::uint64_t n = 0;
    // Compares with the bytes left rather than adding `n` to `pos_`, a sum that a huge damaged
    // length could overflow.
    if (!U64(n) || data_.size() - pos_ < n) return false;
    s.assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Must change with the layout or the extraction rules: the cache key covers only the limits and
// the files, so an old cache would still be found and accepted.
constexpr std::string_view kCacheMagic = "vesko-engine-corpus-1";

// False means the cache is absent or unusable. By then `corpus` may be partly filled, so the
// caller has to reset it.
bool LoadCache(const fs::path& file, Corpus& corpus) {
  auto data = vesko::ReadFile(file.string());
  if (!data) return false;
  std::string_view view(*data);
  if (!view.starts_with(kCacheMagic)) return false;
  Cursor c(view.substr(kCacheMagic.size()));
  std::uint64_t n = 0, html_bytes = 0, skipped = 0;
  if (!c.U64(n) || !c.U64(html_bytes) || !c.U64(skipped)) return false;
  corpus.pages.resize(n);
  for (Page& p : corpus.pages) {
    std::uint64_t updated = 0;
    if (!c.Str(p.url) || !c.Str(p.title) || !c.Str(p.text) || !c.U64(updated)) return false;
    p.updated = static_cast<std::int64_t>(updated);
    // The text size is not stored in the file but summed again from the pages.
    corpus.text_bytes += p.title.size() + p.text.size();
  }
  corpus.html_bytes = html_bytes;
  corpus.skipped = skipped;
  corpus.from_cache = true;
  return true;
}

// The order of the fields here must match the reads in LoadCache.
void SaveCache(const fs::path& file, const Corpus& corpus) {
  std::string out(kCacheMagic);
  PutU64(out, corpus.pages.size());
  PutU64(out, corpus.html_bytes);
  PutU64(out, corpus.skipped);
  for (const Page& p : corpus.pages) {
    PutStr(out, p.url);
    PutStr(out, p.title);
    PutStr(out, p.text);
    PutU64(out, static_cast<std::uint64_t>(p.updated));
  }
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  // The cache only saves time: failing to write it is not an error.
  (void)vesko::WriteFileAtomic(file.string(), out);
}

}  // namespace

// Fails only if parsing fails. A page without visible text succeeds with an empty `text`, which
// BuildCorpus then counts as skipped.
vesko::Status ExtractPage(std::string_view markup, std::string& title, std::string& text) {
  title.clear();
  text.clear();
  auto doc = html::Document::Parse(markup);
  if (!doc) return vesko::FailWrap("parse page", doc.error());
  if (const html::Node* head = doc->Head()) {
    for (const html::Node* c : head->children()) {
      if (c->Is("title")) {
        title = c->CollapsedText();
        break;
      }
    }
  }
  // Depth-first walk without recursion: deep markup must not exhaust the stack.
  const html::Node* root = doc->root();
  const html::Node* n = root->first_child();
  while (n != nullptr) {
    bool descend = false;
    if (n->IsText()) {
      AppendCollapsed(text, n->data());
    } else if (n->IsElement() && !Hidden(n)) {
      if (BreaksWords(n)) Separate(text);
      // Stays false for hidden elements, which skips their whole subtree.
      descend = n->first_child() != nullptr;
    }
    if (descend) {
      n = n->first_child();
      continue;
    }
    // Climbs until a node with a next sibling is found. Each block left on the way separates words
    // too, so `a` in a paragraph followed by a bare `b` gives "a b".
    while (n != nullptr && n != root && n->next_sibling() == nullptr) {
      n = n->parent();
      if (n != nullptr && n->IsElement() && BreaksWords(n)) Separate(text);
    }
    if (n == nullptr || n == root) break;
    n = n->next_sibling();
  }
  while (!text.empty() && text.back() == ' ') text.pop_back();
  if (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return vesko::Ok();
}

vesko::Result<Corpus> BuildCorpus(const CorpusOptions& options) {
  VESKO_ASSIGN_OR_RETURN(std::vector<Listing> files, ListFiles(options));
  if (files.empty()) return vesko::Fail("no HTML pages found in the corpus directories");
  std::uint64_t key = 1469598103934665603ull;
  key = Fnv(key, fmt::format("{}:{}", options.max_html_bytes, options.max_file_bytes));
  // Size and modification time are part of the key, so an edited or replaced file leads to a new
  // cache file and a fresh extraction.
  for (const Listing& l : files) key = Fnv(key, fmt::format("{}\n{}\n{}\n", l.path.string(), l.size, l.mtime));
  fs::path cache_file;
  Corpus corpus;
  if (!options.cache_dir.empty()) {
    cache_file = options.cache_dir / fmt::format("corpus-{:016x}.bin", key);
    if (LoadCache(cache_file, corpus)) return corpus;
    // Drops whatever a failed load left behind, which would otherwise be added to the new pages
    // and totals.
    corpus = Corpus{};
  }
  corpus.pages.reserve(files.size());
  std::string title, text;
  for (const Listing& l : files) {
    auto markup = vesko::ReadFile(l.path.string());
    // An unreadable file fails the build, whereas one that does not parse or has no text is only
    // counted as skipped.
    if (!markup) return vesko::FailWrap(fmt::format("read {}", l.path.string()), markup.error());
    // Added before extraction, so skipped pages count towards the HTML size but not the text size.
    corpus.html_bytes += markup->size();
    if (!ExtractPage(*markup, title, text) || text.empty()) {
      ++corpus.skipped;
      continue;
    }
    Page p;
    p.url = "file://" + l.path.string();
    p.title = title;
    p.text = text;
    p.updated = l.mtime;
    corpus.text_bytes += p.title.size() + p.text.size();
    corpus.pages.push_back(std::move(p));
  }
  if (!cache_file.empty()) SaveCache(cache_file, corpus);
  return corpus;
}

}  // namespace engine_bench
