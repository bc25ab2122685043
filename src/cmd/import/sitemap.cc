/*
 * Turns a sitemap, given as a file, standard input or a web URL, into a list of distinct page URLs
 * and runs a crawl job over them. Input passes through three stages: bytes become text (inflated
 * when they carry the gzip signature), the text becomes a ParsedSitemap, and
 * SitemapReader::Collect follows the sitemaps that an index names until pages remain. The stages
 * share one size limit: the readers stop one byte past it, and SitemapParseText turns that extra
 * byte into the error. URLs are normalized by SitemapURL while parsing, so Collect can find
 * duplicates by comparing strings.
 */
#include "cmd/import/sitemap.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <deque>
#include <iostream>
#include <iterator>
#include <span>
#include <unordered_set>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "base/file.h"
#include "base/path.h"
#include "base/quote.h"
#include "cmd/import/xml.h"
#include "cmd/index_command.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "config/config.h"
#include "server/crawler/http_client.h"
#include "server/crawler/robots.h"
#include "server/crawler/validator.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace crawler = ::vesko::server::crawler;

namespace {

constexpr std::size_t kSitemapChunk = 64 * 1024;
// A gzip body this much longer than the text limit cannot inflate to text
// within the limit (stored blocks add 5 bytes per 64 KiB).
constexpr std::int64_t kSitemapCompressedSlack = 1 << 20;

// Neither byte is zero, so the view built from the literal has both of them.
constexpr std::string_view kSitemapGzipMagic = "\x1f\x8b";

Error SitemapTooLarge() { return Error("sitemap exceeds the 50 MiB uncompressed size limit"); }

// The inflated text of gzip members read from `next` (a chunk at a time;
// empty at the end), at most kSitemapMaxBytes + 1 bytes. Inflated into
// pieces joined once at the end, so the text is never held twice over.
Result<std::string> SitemapGunzip(const std::function<Result<std::string_view>()>& next) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
  // wrapper.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Fail("read gzip sitemap: cannot start decompression");
  // Ends the inflater on every return below. It is declared after the successful start, so a
  // failed start is not ended.
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  // zlib keeps a pointer to this and sets `done` to 1 once the first header is complete. It has to
  // live as long as the inflate calls that fill it.
  gz_header head{};
  inflateGetHeader(&zs, &head);
  // One byte past the limit is enough to tell a text that is exactly full from one that is too
  // long, and it stops the inflating there however much more the input would yield.
  constexpr std::size_t kCap = static_cast<std::size_t>(kSitemapMaxBytes) + 1;
  constexpr std::size_t kPiece = 1 << 20;
  std::vector<std::string> pieces;
  std::size_t total = 0;
  bool first = true;       // still in the first member
  bool between = false;    // a member has ended, no byte of the next read
  bool input_end = false;
  // Words an error by how far the data got: "read gzip sitemap" while the first header is
  // incomplete, "read sitemap" after that.
  const auto fail = [&](std::string_view why) -> Result<std::string> {
    if (first && head.done == 0) return Fail(fmt::format("read gzip sitemap: {}", why));
    return Fail(fmt::format("read sitemap: {}", why));
  };
  while (total < kCap) {
    // A new chunk is asked for once zlib has used up the last one. The reader may therefore reuse
    // its buffer on each call, but must keep it unchanged until then.
    if (zs.avail_in == 0 && !input_end) {
      VESKO_ASSIGN_OR_RETURN(const std::string_view chunk, next());
      if (chunk.empty()) {
        input_end = true;
      } else {
        // zlib declares its input pointer without const, but inflate does not write through it.
        zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
        zs.avail_in = static_cast<uInt>(chunk.size());
      }
    }
    // The input may end right after a member. An end anywhere else, including an input with no
    // bytes, means that the data is cut short.
    if (zs.avail_in == 0 && input_end) {
      if (between) break;
      return fail("unexpected EOF");
    }
    // The reset waits until another byte is at hand, because a member may be the last one. It
    // leaves the input pointer alone, so the rest of the chunk opens the next member; bytes there
    // that are not a gzip header fail.
    if (between) {
      // Concatenated members read as one stream.
      inflateReset(&zs);
      between = false;
    }
    if (pieces.empty() || pieces.back().size() == kPiece) {
      pieces.emplace_back();
      pieces.back().reserve(kPiece);
    }
    std::string& out = pieces.back();
    const std::size_t used = out.size();
    // Bounded by the space left in the piece and by the space left under the cap. Both are above
    // zero here, so inflate always has room to write.
    const std::size_t room = std::min(kPiece - used, kCap - total);
    out.resize(used + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    zs.avail_out = static_cast<uInt>(room);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part that inflate did not fill; avail_out now holds the unused count. With 1000
    // bytes of room and 300 unused, 700 are kept and added to the total.
    out.resize(used + room - zs.avail_out);
    total += room - zs.avail_out;
    if (rc == Z_STREAM_END) {
      first = false;
      between = true;
      continue;
    }
    // No progress was possible with what zlib had. This is not fatal: the next round supplies
    // input or finds its end.
    if (rc == Z_BUF_ERROR) continue;  // more input needed
    if (rc != Z_OK) return fail(zs.msg != nullptr ? zs.msg : "invalid compressed data");
  }
  // A text of up to 1 MiB sits in one piece and is handed over without a copy.
  if (pieces.size() == 1) return std::move(pieces.front());
  std::string text;
  // One byte more for the parser's terminator.
  text.reserve(total + 1);
  for (std::string& p : pieces) {
    text += p;
    // Swapping with an empty string gives the piece's memory back at once, whereas clear() may
    // keep it.
    std::string().swap(p);
  }
  return text;
}

// The text of a sitemap document from `read`, inflated when it starts with
// the gzip signature.
Result<std::string> SitemapReadText(const ReadFn& read) {
  constexpr std::size_t kCap = static_cast<std::size_t>(kSitemapMaxBytes) + 1;
  std::string head;
  head.resize(4096);
  std::size_t have = 0;
  // At least the two signature bytes, unless the stream is shorter.
  while (have < 2) {
    // A read may return fewer bytes than asked for, even a single one, so the loop adds up until
    // the signature can be checked. Zero bytes mean the end.
    auto n = read(std::span<char>(head.data() + have, head.size() - have));
    if (!n) return FailWrap("read sitemap", std::move(n).error());
    if (*n == 0) break;
    have += *n;
  }
  head.resize(have);
  if (std::string_view(head).starts_with(kSitemapGzipMagic)) {
    std::vector<char> buf(kSitemapChunk);
    // The bytes read for the signature belong to the compressed data too, so they are the first
    // chunk; later chunks come from the stream.
    bool head_given = false;
    auto next = [&]() -> Result<std::string_view> {
      if (!head_given) {
        head_given = true;
        return std::string_view(head);
      }
      auto n = read(std::span<char>(buf));
      if (!n) return FailWrap("read sitemap", std::move(n).error());
      return std::string_view(buf.data(), *n);
    };
    return SitemapGunzip(next);
  }
  std::string text = std::move(head);
  while (text.size() < kCap) {
    const std::size_t used = text.size();
    const std::size_t room = std::min(kSitemapChunk, kCap - used);
    // Doubles the buffer to keep copying rare, but never past the cap. From a capacity of 4096
    // with 4096 bytes used, 69632 are needed and reserved; when those are full, doubling gives
    // 139264.
    if (text.capacity() < used + room) text.reserve(std::min(kCap, std::max(used + room, text.capacity() * 2)));
    text.resize(used + room);
    auto n = read(std::span<char>(text.data() + used, room));
    if (!n) return FailWrap("read sitemap", std::move(n).error());
    // Drops the part of the room that the read did not fill; a read of zero bytes restores the old
    // size and ends the loop.
    text.resize(used + *n);
    if (*n == 0) break;
  }
  return text;
}

// The same over bytes already in memory; plain text is taken over.
Result<std::string> SitemapBytesText(std::string bytes) {
  if (std::string_view(bytes).starts_with(kSitemapGzipMagic)) {
    // All the bytes form one chunk, and the empty view on the second call marks the end.
    bool given = false;
    auto next = [&]() -> Result<std::string_view> {
      if (given) return std::string_view();
      given = true;
      return std::string_view(bytes);
    };
    return SitemapGunzip(next);
  }
  return bytes;
}

// The one location URL of an entry element.
Result<std::string> SitemapEntryLocation(const pugi::xml_node& entry, std::string_view entry_local,
                                         std::string_view space) {
  pugi::xml_node loc;
  int count = 0;
  for (pugi::xml_node c = entry.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    const std::string_view name = c.name();
    const std::size_t colon = name.find(':');
    // Compares the name without its prefix first, so the namespace lookup, which can fail, runs
    // just for elements called loc.
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) != "loc") continue;
    auto resolved = ResolveImportXMLName(c);
    if (!resolved) return FailWrap("parse sitemap entry", std::move(resolved).error());
    // An element such as image:loc has the right local name but belongs to an extension namespace,
    // so it does not count as the entry's location.
    if (resolved->space != space) continue;
    loc = c;
    ++count;
  }
  // Covers both a missing loc and a repeated one.
  if (count != 1) return Fail(fmt::format("sitemap {} entry must contain exactly one loc", entry_local));
  auto text = ImportXMLDirectText(loc);
  if (!text) return FailWrap("parse sitemap entry", std::move(text).error());
  return SitemapURL(*text);
}

// Refuses character data that is not blank.
Status SitemapCheckText(const pugi::xml_node& node) {
  // CDATA is literal and is checked as it stands; other text goes through AppendImportXMLText
  // first, which can itself fail.
  if (node.type() == pugi::node_cdata) {
    if (!ImportXMLIsBlank(node.value())) return Fail("unexpected text outside sitemap entry");
    return Ok();
  }
  std::string text;
  if (Status st = AppendImportXMLText(node.value(), text); !st) {
    return FailWrap("parse sitemap XML", std::move(st).error());
  }
  if (!ImportXMLIsBlank(text)) return Fail("unexpected text outside sitemap entry");
  return Ok();
}

// Reads the root's children into `out`. The root decides the kind of document: a urlset lists
// pages in url elements, a sitemapindex lists further sitemaps in sitemap elements. Both are
// accepted with the sitemap namespace or with none, and entries and their loc must then be in the
// same namespace as the root. One bad entry fails the whole document.
Status SitemapReadRoot(const pugi::xml_node& root, ParsedSitemap& out) {
  auto name = ResolveImportXMLName(root);
  if (!name) return FailWrap("parse sitemap XML", std::move(name).error());
  if ((name->local != "urlset" && name->local != "sitemapindex") ||
      (!name->space.empty() && name->space != kSitemapNamespace)) {
    return Fail(fmt::format("expected sitemap urlset or sitemapindex root, got {}", Quote(name->local)));
  }
  out.index = name->local == "sitemapindex";
  const std::string_view entry_local = out.index ? "sitemap" : "url";
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    const pugi::xml_node_type type = c.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      VESKO_RETURN_IF_ERROR(SitemapCheckText(c));
      continue;
    }
    if (type != pugi::node_element) continue;
    const std::string_view raw = c.name();
    const std::size_t colon = raw.find(':');
    if ((colon == std::string_view::npos ? raw : raw.substr(colon + 1)) != entry_local) continue;
    auto entry = ResolveImportXMLName(c);
    if (!entry) return FailWrap("parse sitemap XML", std::move(entry).error());
    // Entries of another namespace, like any other child, are skipped.
    if (entry->space != name->space) continue;
    VESKO_ASSIGN_OR_RETURN(std::string url, SitemapEntryLocation(c, entry_local, name->space));
    // Checked before adding, so a document with exactly kSitemapMaxEntries entries passes and the
    // next entry fails. The count is per document, not per import.
    if (out.urls.size() >= kSitemapMaxEntries) return Fail(fmt::format("sitemap exceeds {} entries", kSitemapMaxEntries));
    out.urls.push_back(std::move(url));
  }
  return Ok();
}

// The parsing step that files, streams and downloads share. The size check comes first, so a text
// that a reader cut at the limit plus one byte is refused as too large instead of being parsed as
// broken XML.
Result<ParsedSitemap> SitemapParseText(std::string text) {
  if (text.size() > static_cast<std::size_t>(kSitemapMaxBytes)) return Fail(SitemapTooLarge());
  auto doc = ImportXMLDocument::Parse(std::move(text));
  if (!doc) return FailWrap("parse sitemap XML", std::move(doc).error());
  ParsedSitemap out;
  bool root_seen = false;
  for (pugi::xml_node c = (*doc)->top().first_child(); c; c = c.next_sibling()) {
    const pugi::xml_node_type type = c.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      VESKO_RETURN_IF_ERROR(SitemapCheckText(c));
    } else if (type == pugi::node_element) {
      // Blank text may stand before and after the root, but a second element may not.
      if (root_seen) return Fail("unexpected element after sitemap root");
      root_seen = true;
      VESKO_RETURN_IF_ERROR(SitemapReadRoot(c, out));
    }
  }
  if (!root_seen) return Fail("missing sitemap root element");
  return out;
}

// The input as an error message shows it: a password in a URL is masked.
std::string SitemapShownInput(std::string_view input) {
  auto parsed = boost::urls::parse_uri_reference(input);
  // Paths, "-" and URLs without a password are shown as typed; "user:pw@" becomes "user:xxxxx@".
  if (!parsed || !parsed->has_password()) return std::string(input);
  boost::urls::url u(*parsed);
  u.set_password("xxxxx");
  return std::string(u.buffer());
}

// Go's path.Base: the last element, trailing slashes ignored; "/" for the
// root and "." for nothing.
std::string SitemapBaseName(std::string_view path) {
  // For example "/maps/a.xml/" gives "a.xml" and "//" gives "/".
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "/";
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The stream is held by reference and has to outlive the returned reader.
ReadFn SitemapStreamReader(std::istream& in) {
  return [&in](std::span<char> buf) -> Result<std::size_t> {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    // A read that meets the end sets the fail bit as well, so that bit is no error here; gcount
    // has the bytes that did arrive, and 0 marks the end.
    if (in.bad()) return Fail("read error");
    return static_cast<std::size_t>(in.gcount());
  };
}

// Borrows the descriptor; the caller closes it. A read interrupted by a signal is repeated.
ReadFn SitemapFdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](std::span<char> buf) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
    }
  };
}

Result<std::vector<std::string>> SitemapReadInput(SitemapReader& reader, const std::string& input) {
  const CancelToken cancel;
  if (input.starts_with("http://") || input.starts_with("https://")) return reader.Fetch(cancel, input);
  if (input == "-") return reader.Read(cancel, std::cin);
  const std::string path = ExpandHome(input);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  // Reads the whole text first, so the file can be closed before the parsing. A read error is
  // reported ahead of a close error.
  auto parsed = SitemapReadText(SitemapFdReader(fd, path));
  const int closed = ::close(fd);
  if (!parsed) return Fail(std::move(parsed).error());
  if (closed != 0) return Fail(ErrnoError("close " + path, errno));
  auto doc = SitemapParseText(std::move(*parsed));
  if (!doc) return Fail(std::move(doc).error());
  // The document is already parsed, so it enters Collect directly. If a local file is an index,
  // the sitemaps it names are still fetched over HTTP.
  return reader.Collect(cancel, doc->index, std::move(doc->urls));
}

Status ImportSitemapHandler(cli::Command& cmd, cli::Args args) {
  cmd.set_usage_off(true);
  ApplyIndexCrawlerFlags(cmd);
  VESKO_ASSIGN_OR_RETURN(std::shared_ptr<crawler::RobotsCache> robots, IndexRobotsCache(cmd));
  VESKO_ASSIGN_OR_RETURN(SitemapReader reader, SitemapReader::New(ProcessConfig().crawler, robots));
  const std::string input = args.empty() ? std::string() : args.front();
  // The sitemap is read in full before the failure report and the database are opened, so a
  // sitemap that fails leaves both untouched.
  auto urls = SitemapReadInput(reader, input);
  if (!urls) return FailWrap(fmt::format("import sitemap {}", Quote(SitemapShownInput(input))), std::move(urls).error());
  VESKO_ASSIGN_OR_RETURN(FailedURLReport report, FailedURLReport::Open(cmd.FlagText("failed-urls")));
  InitDB(false);
  InitExtractor();
  crawler::ValidatorRules rules;
  rules.NoDepth = true;  // the listed pages only
  // The result is kept instead of being returned at once, so the report is closed after a failed
  // job too. A failure to close it takes precedence over the job's own result.
  Status result = RunURLInputJob(cmd, SitemapJobName(input), *urls, rules, std::move(robots), report);
  if (Status st = report.Close(); !st) return st;
  return result;
}

}  // namespace

Result<ParsedSitemap> ParseSitemap(std::istream& in) {
  VESKO_ASSIGN_OR_RETURN(std::string text, SitemapReadText(SitemapStreamReader(in)));
  return SitemapParseText(std::move(text));
}

Result<ParsedSitemap> ParseSitemapBytes(std::string bytes) {
  VESKO_ASSIGN_OR_RETURN(std::string text, SitemapBytesText(std::move(bytes)));
  return SitemapParseText(std::move(text));
}

// Returns the form of a URL that the rest of the import fetches and compares. The scheme is
// lowercased, so "HTTPS" passes the check below, and the fragment is dropped, so two locations
// that differ only after "#" count as one page. Relative references have no scheme and are
// refused.
Result<std::string> SitemapURL(std::string_view text) {
  const std::string_view trimmed = ImportXMLTrimSpace(text);
  const auto invalid = [&] {
    return Fail(fmt::format("invalid sitemap URL {}: expected an absolute HTTP or HTTPS URL", Quote(trimmed)));
  };
  // Blanks around the URL were trimmed above; one inside it is refused here, before the escaping.
  if (ImportXMLHasSpace(trimmed)) return invalid();
  const std::string escaped = ImportEscapeURLText(trimmed);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (!parsed) return invalid();
  // Checked first: the invalid-URL message would repeat the password.
  if (parsed->has_userinfo()) {
    return Fail("sitemap URL must not contain embedded credentials; use crawler headers or cookies");
  }
  boost::urls::url u(*parsed);
  u.normalize_scheme();
  if ((u.scheme() != "http" && u.scheme() != "https") || u.encoded_host().empty()) return invalid();
  u.remove_fragment();
  return std::string(u.buffer());
}

// A URL gives its host and the last part of its path: host h.test with path /maps/a.xml becomes
// "sitemap-h.test-a.xml". Other input gives the file name alone, so /tmp/b.xml becomes
// "sitemap-b.xml". The query takes no part in the name.
std::string SitemapJobName(std::string_view input) {
  if (input == "-") return "sitemap-stdin";
  const std::string escaped = ImportEscapeURLText(input);
  auto parsed = boost::urls::parse_uri_reference(escaped);
  if (parsed && parsed->has_authority() && !parsed->encoded_host().empty()) {
    return "sitemap-" + std::string(parsed->host_address()) + "-" + SitemapBaseName(parsed->path());
  }
  return "sitemap-" + SitemapBaseName(input);
}

// --- the reader ---

SitemapReader::SitemapReader(std::unique_ptr<crawler::HTTPClient> client, std::shared_ptr<crawler::RobotsCache> robots,
                             std::int64_t delay)
    : client_(std::move(client)),
      robots_(std::move(robots)),
      delay_(delay),
      wait_([](const CancelToken& cancel, std::chrono::seconds pause) { return !cancel.WaitFor(pause); }) {}

// Defaulted in this file, where crawler::HTTPClient is a complete type, which a unique_ptr needs
// to delete it.
SitemapReader::SitemapReader(SitemapReader&&) noexcept = default;
SitemapReader& SitemapReader::operator=(SitemapReader&&) noexcept = default;
SitemapReader::~SitemapReader() = default;

// The robots cache may be null, in which case no robots rules are checked. The delay is taken in
// seconds.
Result<SitemapReader> SitemapReader::New(const config::CrawlerConfig& cfg, std::shared_ptr<crawler::RobotsCache> robots) {
  VESKO_ASSIGN_OR_RETURN(crawler::HTTPClient client, crawler::NewHTTPClient(cfg));
  return SitemapReader(std::make_unique<crawler::HTTPClient>(std::move(client)), std::move(robots), cfg.delay);
}

Result<std::vector<std::string>> SitemapReader::Read(const CancelToken& cancel, std::istream& in) {
  VESKO_ASSIGN_OR_RETURN(ParsedSitemap doc, ParseSitemap(in));
  return Collect(cancel, doc.index, std::move(doc.urls));
}

// Treats the URL as the one entry of an index, so the loop in Collect does the fetching and the
// document may be either kind. This first sitemap counts towards kSitemapMaxFiles.
Result<std::vector<std::string>> SitemapReader::Fetch(const CancelToken& cancel, std::string_view url) {
  VESKO_ASSIGN_OR_RETURN(std::string first, SitemapURL(url));
  std::vector<std::string> urls;
  urls.push_back(std::move(first));
  return Collect(cancel, true, std::move(urls));
}

// Follows sitemaps in the order they are found, one at a time, and returns the pages in the order
// they were first seen. A sitemap is queued once, so indexes that name each other come to an end.
// One sitemap that cannot be read fails the whole import.
Result<std::vector<std::string>> SitemapReader::Collect(const CancelToken& cancel, bool index,
                                                        std::vector<std::string> urls) {
  // The deques never move their strings, so the sets can point into them.
  std::deque<std::string> pages;
  std::unordered_set<std::string_view> page_set;
  std::deque<std::string> queue;
  std::unordered_set<std::string_view> sitemap_set;
  const auto add = [&](bool is_index, std::vector<std::string>& found) -> Status {
    if (is_index) {
      for (std::string& u : found) {
        if (sitemap_set.contains(u)) continue;
        // Duplicates were passed over above, so the limit counts distinct sitemaps.
        if (sitemap_set.size() >= kSitemapMaxFiles) {
          return Fail(fmt::format("sitemap import exceeds {} sitemap files", kSitemapMaxFiles));
        }
        queue.push_back(std::move(u));
        // The view has to be taken from the string in the queue, after the move; one taken from
        // `u` would point at a string that has been moved from.
        sitemap_set.insert(queue.back());
      }
      return Ok();
    }
    if (page_set.empty()) page_set.reserve(found.size());
    for (std::string& u : found) {
      if (page_set.contains(u)) continue;
      pages.push_back(std::move(u));
      page_set.insert(pages.back());
    }
    return Ok();
  };
  VESKO_RETURN_IF_ERROR(add(index, urls));
  // The queue grows inside the loop, so its size is read anew each round.
  for (std::size_t k = 0; k < queue.size(); ++k) {
    if (auto err = cancel.Err()) return Fail(*err);
    // Pauses before every fetch but the first. A false result from wait_ leads to the cancel
    // check, which ends the import when the token was cancelled.
    if (k > 0 && delay_ > 0 && !wait_(cancel, std::chrono::seconds(delay_))) {
      if (auto err = cancel.Err()) return Fail(*err);
    }
    auto doc = FetchOne(cancel, queue[k]);
    if (!doc) return FailWrap(fmt::format("read sitemap {}", Quote(queue[k])), std::move(doc).error());
    VESKO_RETURN_IF_ERROR(add(doc->index, doc->urls));
  }
  // Catches a cancel that arrived during the last fetch, so a cancelled import does not return a
  // list.
  if (auto err = cancel.Err()) return Fail(*err);
  if (pages.empty()) return Fail("sitemap contains no page URLs");
  // The sets hold views into the strings that are moved out next, so they are emptied first.
  page_set.clear();
  sitemap_set.clear();
  return std::vector<std::string>(std::make_move_iterator(pages.begin()), std::make_move_iterator(pages.end()));
}

Result<ParsedSitemap> SitemapReader::FetchOne(const CancelToken& cancel, const std::string& url) {
  if (robots_ && !robots_->Allowed(cancel, url)) return Fail("disallowed by robots.txt");
  platform::http::Request request;
  request.url = url;
  // The slack lets a gzip body be somewhat longer than its text: at 50 MiB, 800 stored blocks add
  // about 4000 bytes, well within 1 MiB. Plain text that falls within the slack is still refused
  // by SitemapParseText.
  request.max_body = kSitemapMaxBytes + kSitemapCompressedSlack;
  VESKO_ASSIGN_OR_RETURN(platform::http::Response resp, client_->Do(cancel, std::move(request)));
  if (resp.status != 200) return Fail(fmt::format("unexpected HTTP status {}", resp.status));
  // A body cut at the limit is incomplete, so it is refused before any inflating or parsing.
  if (resp.body_too_large) return Fail(SitemapTooLarge());
  VESKO_ASSIGN_OR_RETURN(std::string text, SitemapBytesText(std::move(resp.body)));
  return SitemapParseText(std::move(text));
}

cli::Hook RunImportSitemap() { return ImportSitemapHandler; }

}  // namespace vesko::cmd
