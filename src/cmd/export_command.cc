#include "cmd/export_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <iostream>
#include <random>

#include <fmt/format.h>

#include "base/file.h"
#include "client/client.h"
#include "cmd/resources.h"
#include "cmd/root.h"
#include "cmd/style.h"
#include "logging/log.h"
#include "platform/record/record.h"

namespace vesko::cmd {

namespace cli = ::vesko::platform::cli;
namespace record = ::vesko::platform::record;

namespace {

constexpr std::string_view kExportTempPrefix = ".vesko-export-";

// Writes through a small buffer; writes of at least its size go straight
// through once the buffer is empty.
class ExportBuffer {
 public:
  explicit ExportBuffer(const ExportWriteFn& write) : write_(write) { buf_.reserve(kExportBufferBytes); }

  Status Write(std::string_view data) {
    if (buf_.size() + data.size() <= kExportBufferBytes) {
      buf_.append(data);
      return Ok();
    }
    VESKO_RETURN_IF_ERROR(Flush());
    if (data.size() >= kExportBufferBytes) return write_(data);
    buf_.append(data);
    return Ok();
  }
  Status Flush() {
    if (buf_.empty()) return Ok();
    Status st = write_(buf_);
    buf_.clear();
    return st;
  }

 private:
  const ExportWriteFn& write_;
  std::string buf_;
};

record::Value ExportMetadataValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return record::Value();
    case nlohmann::json::value_t::boolean:
      return record::Value(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return record::Value(v.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return record::Value(v.get<std::uint64_t>());
    case nlohmann::json::value_t::number_float:
      return record::Value(v.get<double>());
    case nlohmann::json::value_t::string:
      return record::Value(v.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      record::Value::List list;
      list.reserve(v.size());
      for (const nlohmann::json& e : v) list.push_back(ExportMetadataValue(e));
      return record::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      record::Value::Map map;
      map.reserve(v.size());
      for (const auto& [k, e] : v.items()) map.emplace_back(k, ExportMetadataValue(e));
      return record::Value::MapOf(std::move(map));
    }
    case nlohmann::json::value_t::binary:
      break;
  }
  return record::Value();
}

// The last path element's extension from its last "."; empty when none.
std::string_view ExportPathExtension(std::string_view path) {
  for (std::size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') return {};
    if (c == '.') return path.substr(i - 1);
  }
  return {};
}

bool ExportEqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Status ExportWriteFd(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

Error ExportJoinErrors(const Error& first, const std::vector<Error>& more) {
  if (more.empty()) return first;
  std::string text = first.text();
  for (const Error& e : more) text += "\n" + e.text();
  return Error::WithCause(std::move(text), first);
}

Status ExportHandler(cli::Command& cmd, cli::Args args) {
  const std::string path = ExportOutputPath(args[0]);
  std::string text;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (i > 1) text += ' ';
    text += args[i];
  }
  if (text.empty()) text = "*";
  DateRange dates;
  VESKO_RETURN_IF_ERROR(ParseDateRangeFlags(cmd, dates));
  cmd.set_usage_off(true);
  // An export takes as long as it takes, whatever --client-timeout says.
  const client::Client c = NewClientForConfig(ProcessConfig(), cmd, {client::WithTimeout(std::chrono::milliseconds(0))});
  client::SearchQuery query;
  query.Text = std::move(text);
  query.DateFrom = dates.start;
  query.DateTo = dates.end;
  query.IncludeHTML = true;
  query.IncludeText = true;
  std::int64_t count = 0;
  if (path == "-") {
    std::ostream& out = cmd.Out();
    return WriteExport(
        [&out](std::string_view data) -> Status {
          out.write(data.data(), static_cast<std::streamsize>(data.size()));
          if (!out) return Fail("write error");
          return Ok();
        },
        c, std::move(query), count);
  }
  if (!ExportEqualFoldASCII(ExportPathExtension(path), ".json")) {
    logging::Warn().Str("file", path).Msg(
        "Export format is JSON. Use a .json extension so vesko import file recognizes this export");
  }
  VESKO_RETURN_IF_ERROR(WriteExportFile(path, c, query, count));
  std::ostream& out = cmd.Out();
  const bool styled = &out == &std::cout && StylesEnabled(STDOUT_FILENO);
  out << kSuccessStyle.Render("\xE2\x9C\x93", styled) << " Exported " << count << " document(s) to "
      << kValueStyle.Render(path, styled) << "\n";
  out.flush();
  return Ok();
}

}  // namespace

std::string ExportOutputPath(std::string_view path) {
  if (path.empty() || path == "-") return std::string(path);
  if (path.back() == '/' || path.back() == '\\') return std::string(path);
  const std::size_t sep = path.find_last_of("/\\");
  const std::string_view last = sep == std::string_view::npos ? path : path.substr(sep + 1);
  if (last.find('.') != std::string_view::npos) return std::string(path);
  return std::string(path) + ".json";
}

Status AppendExportDocument(std::string& out, client::Document&& doc) {
  record::Record r;
  r.reserve(21);
  if (!doc.ID.empty()) r.emplace_back("id", std::move(doc.ID));
  r.emplace_back("url", std::move(doc.URL));
  r.emplace_back("domain", std::move(doc.Domain));
  r.emplace_back("html", std::move(doc.HTML));
  r.emplace_back("html_key", std::move(doc.HTMLKey));
  r.emplace_back("title", std::move(doc.Title));
  r.emplace_back("text", std::move(doc.Text));
  r.emplace_back("favicon", std::move(doc.Favicon));
  r.emplace_back("favicon_key", std::move(doc.FaviconKey));
  r.emplace_back("score", doc.Score);
  r.emplace_back("added", static_cast<long long>(doc.Added));
  r.emplace_back("updated", static_cast<long long>(doc.Updated));
  r.emplace_back("type", static_cast<int>(doc.Type));
  r.emplace_back("language", std::move(doc.Language));
  if (!doc.LanguageOverride.empty()) r.emplace_back("language_override", std::move(doc.LanguageOverride));
  r.emplace_back("user_id", static_cast<unsigned long long>(doc.UserID));
  r.emplace_back("label", std::move(doc.Label));
  r.emplace_back("add_count", static_cast<unsigned long long>(doc.AddCount));
  if (doc.Metadata) {
    record::Value::Map m;
    m.reserve(doc.Metadata->size());
    for (const auto& [k, v] : *doc.Metadata) m.emplace_back(k, ExportMetadataValue(v));
    r.emplace_back("metadata", record::Value::MapOf(std::move(m)));
  } else {
    r.emplace_back("metadata", nullptr);
  }
  r.emplace_back("skip_sensitive_check", doc.SkipSensitiveCheck);
  r.emplace_back("processed", doc.Processed);
  return record::AppendJSONInOrder(out, r);
}

Status WriteExport(const ExportWriteFn& write, const client::Client& c, client::SearchQuery query,
                   std::int64_t& count) {
  count = 0;
  ExportBuffer buf(write);
  VESKO_RETURN_IF_ERROR_WRAP(buf.Write("[\n"), "write export");
  std::string line;
  for (;;) {
    auto page = c.Search(query);
    if (!page) return FailWrap("search failed", std::move(page).error());
    if (!page->Error.empty()) return Fail("search failed: " + page->Error);
    for (client::Document& doc : page->Documents) {
      if (doc.URL.empty() && doc.ID.empty() && doc.Title.empty()) return Fail("search returned an empty document");
      if (count > 0) VESKO_RETURN_IF_ERROR_WRAP(buf.Write(",\n"), "write export");
      line.clear();
      VESKO_RETURN_IF_ERROR_WRAP(AppendExportDocument(line, std::move(doc)), "write export document");
      line += '\n';
      VESKO_RETURN_IF_ERROR_WRAP(buf.Write(line), "write export document");
      ++count;
    }
    if (page->PageKey.empty() || page->Documents.empty()) break;
    query.PageKey = std::move(page->PageKey);
  }
  VESKO_RETURN_IF_ERROR_WRAP(buf.Write("]\n"), "write export");
  VESKO_RETURN_IF_ERROR_WRAP(buf.Flush(), "flush export");
  return Ok();
}

Status WriteExportFile(const std::string& path, const client::Client& c, const client::SearchQuery& query,
                       std::int64_t& count) {
  count = 0;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return Fail("export destination must be a regular file; use '-' to stream to stdout");
  } else if (errno != ENOENT) {
    return FailWrap("inspect export destination", ErrnoError("lstat " + path, errno));
  }
  const std::filesystem::path dest(path);
  const std::filesystem::path dir = dest.has_parent_path() ? dest.parent_path() : std::filesystem::path(".");
  std::random_device rd;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    const std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) | rd();
    temp = (dir / (std::string(kExportTempPrefix) + std::to_string(n))).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return FailWrap("create temporary export", ErrnoError("open " + temp, errno));

  // Every way out before the rename removes the temporary file.
  const auto abandon = [&](Error err) -> Status {
    std::vector<Error> more;
    if (fd >= 0 && ::close(fd) != 0) more.push_back(Error::Wrap("close temporary export", ErrnoError("close " + temp, errno)));
    fd = -1;
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) {
      more.push_back(Error::Wrap("remove temporary export", ErrnoError("remove " + temp, errno)));
    }
    return Fail(ExportJoinErrors(err, more));
  };
  if (Status w = WriteExport([fd](std::string_view data) { return ExportWriteFd(fd, data); }, c, query, count); !w) {
    return abandon(std::move(w).error());
  }
  if (::fsync(fd) != 0) return abandon(Error::Wrap("sync export", ErrnoError("sync " + temp, errno)));
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(Error::Wrap("close export", ErrnoError("close " + temp, errno)));
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    return abandon(Error::Wrap("replace export", ErrnoError("rename " + temp + " " + path, errno)));
  }
  VESKO_RETURN_IF_ERROR_WRAP(SyncDirectory(dir), "sync export directory");
  return Ok();
}

cli::Hook RunExport() { return ExportHandler; }

}  // namespace vesko::cmd
