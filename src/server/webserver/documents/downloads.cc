// GET /api/favicon and GET /api/file: bytes from the content store and from
// configured local directories, fenced by sandboxing and no-sniffing headers.
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/path.h"
#include "config/config.h"
#include "files/files.h"
#include "logging/log.h"
#include "server/document/document.h"
#include "server/indexer/indexer.h"
#include "server/model/user.h"
#include "server/webserver/documents/documents.h"

namespace vesko::server::webserver {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kFaviconCSP = "sandbox; default-src 'none'; style-src 'unsafe-inline'";
constexpr std::string_view kFileCSP = "sandbox; default-src 'none'";

int downloadHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; "+" stays as it is.
Result<std::string> downloadPercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    const int hi = i + 1 < s.size() ? downloadHexValue(s[i + 1]) : -1;
    const int lo = i + 2 < s.size() ? downloadHexValue(s[i + 2]) : -1;
    if (hi < 0 || lo < 0) {
      std::string_view bad = s.substr(i, 3);
      return Fail("invalid URL escape \"" + std::string(bad) + "\"");
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}


void setFaviconSecurityHeaders(httpd::Headers& h) {
  h.Set("Content-Security-Policy", kFaviconCSP);
  h.Set("X-Content-Type-Options", "nosniff");
}

// --- local files ---

// The file path and configured directory a file download may read.
struct authorizedFile {
  std::string path;
  const config::Directory* dir = nullptr;
};

std::optional<authorizedFile> authorizedFilePath(const WebContext& ctx, std::string_view id,
                                                 const std::optional<document::Document>& doc) {
  if (!doc || doc->Type != document::DocType::Local) return std::nullopt;
  if (doc->ID() != id) return std::nullopt;
  if (doc->UserID != 0 && doc->UserID != ctx.UserID) return std::nullopt;
  const std::string_view url = doc->URL;
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos || !EqualFoldASCII(url.substr(0, colon), "file")) return std::nullopt;
  const std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  const fs::path path = fs::path(FileURLToPath("file:" + std::string(rest))).lexically_normal();
  if (!path.is_absolute()) return std::nullopt;
  authorizedFile out;
  out.path = path.string();
  const auto& dirs = ctx.Config->indexer.directories;
  out.dir = files::FindMatchingDir(dirs, out.path);
  if (out.dir == nullptr || !files::DirectoryMatchesPath(out.dir, out.path)) return std::nullopt;
  auto owner = files::FindDirUser(dirs, out.path, [](std::string_view name) -> Result<std::uint64_t> {
    VESKO_ASSIGN_OR_RETURN(model::User user, model::GetUser(name));
    return user.common.id;
  });
  if (!owner || *owner != doc->UserID) return std::nullopt;
  return out;
}

std::optional<std::string> downloadRealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

bool downloadWithin(std::string_view path, std::string_view dir) {
  if (path == dir) return true;
  if (dir == "/") return path.starts_with('/');
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

// An owned descriptor.
class downloadFD {
 public:
  explicit downloadFD(int fd) : fd_(fd) {}
  ~downloadFD() {
    if (fd_ >= 0) ::close(fd_);
  }
  downloadFD(const downloadFD&) = delete;
  downloadFD& operator=(const downloadFD&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens `real` (a path without links) for reading without following any
// link and without blocking on a FIFO or device.
int downloadOpenNoLinks(const std::string& real) {
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  int fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, real.c_str(), &how, sizeof(how)));
  if (fd < 0 && errno == ENOSYS) {
    // Kernels before openat2: the last element at least is not followed,
    // and the descriptor's real path is checked below in any case.
    fd = ::open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW);
  }
  return fd;
}

// The path the kernel reports for an open descriptor.
std::optional<std::string> downloadDescriptorPath(int fd) {
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof(buf)) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

}  // namespace

Result<std::pair<std::string, std::string>> decodeFaviconDataURI(std::string_view stored) {
  std::string bytes;
  if (stored.starts_with("data:")) {
    const std::string_view rest = stored.substr(5);
    const std::size_t comma = rest.find(',');
    if (comma == std::string_view::npos) return Fail("invalid data URI");
    std::string_view meta = rest.substr(0, comma);
    bool is_base64 = false;
    // The media type comes first; the sniffed type replaces it.
    std::size_t semi = meta.find(';');
    while (semi != std::string_view::npos) {
      meta.remove_prefix(semi + 1);
      semi = meta.find(';');
      if (EqualFoldASCII(meta.substr(0, semi), "base64")) is_base64 = true;
    }
    VESKO_ASSIGN_OR_RETURN(bytes, downloadPercentDecode(rest.substr(comma + 1)));
    if (is_base64) {
      VESKO_ASSIGN_OR_RETURN(bytes, DecodeBase64(bytes, Base64LineBreaks::kSkip));
    }
  } else {
    bytes = std::string(stored);
  }
  std::string type = faviconContentType(bytes);
  if (type.empty()) return Fail("unsupported favicon content");
  return std::pair{std::move(type), std::move(bytes)};
}

std::string attachmentDisposition(std::string_view name) {
  std::string out = "attachment; filename=\"";
  bool plain = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c >= 0x80) {
      plain = false;
      // One stand-in per code point: skip the continuation bytes.
      out.push_back('_');
      while (i + 1 < name.size() && (static_cast<unsigned char>(name[i + 1]) & 0xC0) == 0x80) ++i;
    } else if (c < 0x20 || c == 0x7F) {
      plain = false;
      out.push_back('_');
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  if (!plain) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    out += "; filename*=UTF-8''";
    for (const char ch : name) {
      const auto c = static_cast<unsigned char>(ch);
      // RFC 5987 attr-char.
      const bool keep = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
      if (keep) {
        out.push_back(static_cast<char>(c));
      } else {
        out.push_back('%');
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 0xF]);
      }
    }
  }
  return out;
}

void serveStoredFavicon(WebContext& ctx) {
  httpd::Headers& h = ctx.Response->Header();
  setFaviconSecurityHeaders(h);
  h.Set("Cache-Control", "no-store");
  if (!parseRequestForm(ctx)) return;
  const std::string key(ctx.FormValue("key"));
  auto stored = ctx.Indexer != nullptr ? ctx.Indexer->ReadFavicon(key) : Fail("no indexer");
  if (!stored) {
    writePlainText(*ctx.Response, 404, "favicon not found");
    return;
  }
  auto decoded = decodeFaviconDataURI(*stored);
  if (!decoded) {
    writePlainText(*ctx.Response, 415, "invalid favicon data");
    return;
  }
  h.Set("Content-Type", decoded->first);
  h.Set("Cache-Control", "public, max-age=604800, immutable");
  h.Set("ETag", "\"" + key + "\"");
  if (Status st = ctx.Response->Write(decoded->second); !st) {
    logging::Warn().Err(st.error()).Str("key", key).Msg("failed to write stored favicon response");
  }
}

void serveFile(WebContext& ctx) {
  if (!parseRequestForm(ctx)) return;
  const std::string id(ctx.FormValue("id"));
  if (id.empty()) {
    writePlainText(*ctx.Response, 400, "missing id parameter");
    return;
  }
  const auto notFound = [&ctx] { writePlainText(*ctx.Response, 404, "file not found"); };
  if (ctx.Indexer == nullptr) return notFound();
  const std::optional<document::Document> doc = ctx.Indexer->GetByDocID(id);
  const std::optional<authorizedFile> file = authorizedFilePath(ctx, id, doc);
  if (!file) return notFound();

  // The real locations of the directory and the file; the file must lie in
  // the directory after every link is resolved.
  const auto real_dir = downloadRealPath(fs::path(ExpandHome(file->dir->path)).lexically_normal().string());
  const auto real_file = downloadRealPath(file->path);
  if (!real_dir || !real_file || !downloadWithin(*real_file, *real_dir)) return notFound();
  // A link inside the directory must not lead to what the directory's rules
  // leave out (hidden or excluded folders, other file types).
  if (*real_file != file->path) {
    std::string root = fs::absolute(fs::path(ExpandHome(file->dir->path))).lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    const std::string mapped = root + real_file->substr(real_dir->size() == 1 ? 0 : real_dir->size());
    if (!files::DirectoryMatchesPath(file->dir, mapped)) return notFound();
  }

  // Opened without following links: a component swapped for a link after
  // the check above fails here. The descriptor itself must then be a
  // regular file that still lies in the directory.
  const downloadFD fd(downloadOpenNoLinks(*real_file));
  if (fd.get() < 0) return notFound();
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return notFound();
  const auto opened = downloadDescriptorPath(fd.get());
  if (!opened || !downloadWithin(*opened, *real_dir)) return notFound();
  // The reads below must wait for data like any regular file read.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return notFound();

  // Read the first chunk before answering, so that a read error still
  // gives the 404 and not a partial download.
  std::string buf(64 * 1024, '\0');
  ssize_t n = ::read(fd.get(), buf.data(), buf.size());
  if (n < 0) return notFound();

  httpd::Headers& h = ctx.Response->Header();
  h.Set("Content-Type", "application/octet-stream");
  h.Set("Content-Disposition", attachmentDisposition(fs::path(file->path).filename().string()));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Security-Policy", kFileCSP);
  ctx.Response->WriteHeader(200);
  while (n > 0) {
    if (Status w = ctx.Response->Write(std::string_view(buf.data(), static_cast<std::size_t>(n))); !w) {
      logging::Warn().Err(w.error()).Msg("failed to write file response");
      return;
    }
    n = ::read(fd.get(), buf.data(), buf.size());
  }
  if (n < 0) {
    logging::Warn().Str("error", std::strerror(errno)).Msg("failed to write file response");
  }
}

}  // namespace vesko::server::webserver
