/*
 * Recognizes JSON exports and imports their documents into a server in batches. ImportJSONFile
 * opens a plain file or a JSON entry of a 7z archive as a ReadFn, and JSONExportReader cuts that
 * stream into lines and checks the layout around the documents. A line is then decoded, filtered,
 * relabelled and queued until a batch is full. The recognition functions are a separate path: they
 * feed the start of the input to a SAX handler that stops as soon as it can answer. Readers borrow
 * their file descriptor or archive, which must stay open until reading ends.
 */
#include "cmd/import/json.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <streambuf>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "client/client.h"
#include "logging/log.h"

namespace vesko::cmd {

namespace {

using ojson = nlohmann::ordered_json;

// The line buffer starts at this size and doubles when a line does not fit, up to
// kExportMaxLineBytes, so small exports do not pay for the largest line.
constexpr std::size_t kExportFirstBufferBytes = 64 << 10;
// A line that does not fit the line buffer.
const Error kExportLineTooLong = Error::Sentinel("token too long");
// Room for the opening bracket line and one longest document line.
constexpr std::size_t kExportRecognitionBytes = kExportMaxLineBytes + 2;

// The reader works on lines and not on JSON tokens, so a pretty-printed file gets this message
// even though it is valid JSON.
constexpr std::string_view kJSONImportLayoutError =
    "unsupported JSON export layout: each document must be on one line starting with '{', with array brackets and "
    "separating commas on their own lines. Use the original file produced by vesko export";

// A fixed ASCII set. Unlike std::isspace it does not depend on the locale, and it is defined for
// negative char values, which UTF-8 bytes can have.
bool JSONImportIsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// The result points into the caller's text and lives no longer than that text.
std::string_view JSONImportTrimSpace(std::string_view s) {
  while (!s.empty() && JSONImportIsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && JSONImportIsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Changes A to Z alone. Bytes of multi-byte UTF-8 characters pass through as they are.
std::string JSONImportLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Stops after the first element of the top-level array.
class JSONImportRecognitionSax {
 public:
  using number_integer_t = nlohmann::json::number_integer_t;
  using number_unsigned_t = nlohmann::json::number_unsigned_t;
  using number_float_t = nlohmann::json::number_float_t;
  using string_t = nlohmann::json::string_t;
  using binary_t = nlohmann::json::binary_t;

  // Read this and not the result of sax_parse: Decide stops the parser by returning false, so a
  // positive answer also looks like a failed parse there.
  bool answer() const { return answer_; }

  bool null() { return Scalar(false, false); }
  bool boolean(bool) { return Scalar(false, false); }
  bool number_integer(number_integer_t) { return Scalar(false, false); }
  bool number_unsigned(number_unsigned_t) { return Scalar(false, false); }
  bool number_float(number_float_t, const string_t&) { return Scalar(false, false); }
  // The one scalar that can satisfy the URL check, and only when it is not empty.
  bool string(string_t& s) { return Scalar(true, !s.empty()); }
  bool binary(binary_t&) { return Scalar(false, false); }
  // Depth 0 is outside everything, 1 is inside the top-level array and 2 is inside the first
  // document. An object at depth 0 means that there is no array around it, so the answer is no. An
  // object as the value of `url` does not count as a URL.
  bool start_object(std::size_t) {
    if (depth_ == 0) return Decide(false);
    if (depth_ == 2 && key_ == "url") url_ok_ = false;
    ++depth_;
    return true;
  }
  // Keys are noted at depth 2 only, so a `type` inside `metadata` does not count as the document's
  // own. For `type` and `processed` it is enough that the key is present; the value is not looked
  // at.
  bool key(string_t& k) {
    if (depth_ == 2) {
      key_ = k;
      if (k == "type") has_type_ = true;
      if (k == "processed") has_processed_ = true;
    }
    return true;
  }
  bool end_object() {
    --depth_;
    if (depth_ == 1) return Decide(url_ok_ && has_type_ && has_processed_);
    return true;
  }
  bool start_array(std::size_t) {
    if (depth_ == 1) return Decide(false);  // the first element is no object
    if (depth_ == 2 && key_ == "url") url_ok_ = false;
    ++depth_;
    return true;
  }
  bool end_array() {
    --depth_;
    // Reached for an array without elements, since a first element of any kind has already decided
    // the answer before the array ends.
    if (depth_ == 0) return Decide(true);  // an empty export
    return true;
  }
  // Covers input cut off by the recognition limit as well as malformed JSON.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return Decide(false); }

 private:
  bool Scalar(bool is_string, bool non_empty) {
    // A scalar at depth 0 or 1 is either the whole input or the first array element, and neither
    // is a document.
    if (depth_ <= 1) return Decide(false);
    // The last value wins when `url` occurs twice, so an empty second one takes back the yes of
    // the first.
    if (depth_ == 2 && key_ == "url") url_ok_ = is_string && non_empty;
    return true;
  }
  bool Decide(bool answer) {
    answer_ = answer;
    return false;  // stop reading
  }

  int depth_ = 0;
  std::string key_;
  bool url_ok_ = false;
  bool has_type_ = false;
  bool has_processed_ = false;
  bool answer_ = false;
};

// A stream buffer over a ReadFn that yields at most `limit` bytes.
class JSONImportBoundedReadBuf : public std::streambuf {
 public:
  // Keeps a reference to the ReadFn, which must outlive this buffer.
  JSONImportBoundedReadBuf(const ReadFn& read, std::size_t limit) : read_(read), left_(limit), buf_(64 << 10) {}

 protected:
  // A stream buffer has no way to hand on an Error, so a failed read ends the input just like a
  // real end or a used-up limit. The parser then sees truncated JSON.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    if (left_ == 0) return traits_type::eof();
    auto n = read_(std::span<char>(buf_.data(), std::min(buf_.size(), left_)));
    if (!n || *n == 0) return traits_type::eof();
    // Requests are capped at left_, so this subtraction cannot go below zero.
    left_ -= *n;
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  const ReadFn& read_;
  std::size_t left_;
  std::vector<char> buf_;
};

// Borrows the descriptor: the caller closes it, and not before the last read. The path is copied
// for use in error messages.
ReadFn JSONImportFdReader(int fd, std::string path) {
  return [fd, path = std::move(path)](std::span<char> buf) -> Result<std::size_t> {
    for (;;) {
      const ssize_t n = ::read(fd, buf.data(), buf.size());
      // Zero is passed on as the end of the input. An interrupted read has delivered nothing and
      // is simply repeated.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoError("read " + path, errno));
    }
  };
}

std::string_view JSONImportJSONTypeName(const ojson& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

Error JSONImportFieldTypeError(const ojson& v, std::string_view field, std::string_view want) {
  return Error(fmt::format("cannot decode {} into field {} of type {}", JSONImportJSONTypeName(v), field, want));
}

// Null leaves `out` as it was, and so do the integer and bool versions below. The text is moved
// out of `v`, which spares a copy of large HTML but leaves `v` without its value.
Status JSONImportTakeString(ojson& v, std::string_view field, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Fail(JSONImportFieldTypeError(v, field, "string"));
  out = std::move(v.get_ref<std::string&>());
  return Ok();
}

Status JSONImportTakeInt(const ojson& v, std::string_view field, std::int64_t& out) {
  if (v.is_null()) return Ok();
  // The parser stores non-negative integers as unsigned, so this branch handles ordinary
  // timestamps. The check refuses 9223372036854775808, one above the int64 maximum, which the cast
  // would turn into a negative number.
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return Fail(JSONImportFieldTypeError(v, field, "int64"));
    }
    out = static_cast<std::int64_t>(u);
    return Ok();
  }
  // Refuses every fraction form, so 3.0 is an error although its value is whole.
  if (!v.is_number_integer()) return Fail(JSONImportFieldTypeError(v, field, "int64"));
  out = v.get<std::int64_t>();
  return Ok();
}

Status JSONImportTakeUint(const ojson& v, std::string_view field, std::uint64_t& out) {
  if (v.is_null()) return Ok();
  // The parser stores negative integers as signed and 1.0 as a float, so both are refused here.
  if (!v.is_number_unsigned()) return Fail(JSONImportFieldTypeError(v, field, "uint64"));
  out = v.get<std::uint64_t>();
  return Ok();
}

Status JSONImportTakeBool(const ojson& v, std::string_view field, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_boolean()) return Fail(JSONImportFieldTypeError(v, field, "bool"));
  out = v.get<bool>();
  return Ok();
}

// Key names match in any ASCII letter case, and unknown keys are ignored. If a line holds both
// `url` and `URL`, the later non-null one wins, because ordered_json keeps the order of the file.
Status JSONImportDecodeField(const std::string& key, ojson& v, client::Document& d) {
  const std::string k = JSONImportLowerASCII(key);
  if (k == "id") return JSONImportTakeString(v, "id", d.ID);
  if (k == "url") return JSONImportTakeString(v, "url", d.URL);
  if (k == "domain") return JSONImportTakeString(v, "domain", d.Domain);
  if (k == "html") return JSONImportTakeString(v, "html", d.HTML);
  if (k == "html_key") return JSONImportTakeString(v, "html_key", d.HTMLKey);
  if (k == "title") return JSONImportTakeString(v, "title", d.Title);
  if (k == "text") return JSONImportTakeString(v, "text", d.Text);
  if (k == "favicon") return JSONImportTakeString(v, "favicon", d.Favicon);
  if (k == "favicon_key") return JSONImportTakeString(v, "favicon_key", d.FaviconKey);
  if (k == "language") return JSONImportTakeString(v, "language", d.Language);
  if (k == "language_override") return JSONImportTakeString(v, "language_override", d.LanguageOverride);
  if (k == "label") return JSONImportTakeString(v, "label", d.Label);
  if (k == "added") return JSONImportTakeInt(v, "added", d.Added);
  if (k == "updated") return JSONImportTakeInt(v, "updated", d.Updated);
  if (k == "user_id") return JSONImportTakeUint(v, "user_id", d.UserID);
  if (k == "add_count") return JSONImportTakeUint(v, "add_count", d.AddCount);
  if (k == "skip_sensitive_check") return JSONImportTakeBool(v, "skip_sensitive_check", d.SkipSensitiveCheck);
  if (k == "processed") return JSONImportTakeBool(v, "processed", d.Processed);
  if (k == "score") {
    if (v.is_null()) return Ok();
    if (!v.is_number()) return Fail(JSONImportFieldTypeError(v, "score", "float64"));
    d.Score = v.get<double>();
    return Ok();
  }
  if (k == "type") {
    // Starts from the current type, so a null value writes the same type back.
    std::int64_t t = static_cast<int>(d.Type);
    VESKO_RETURN_IF_ERROR(JSONImportTakeInt(v, "type", t));
    // The range is checked before narrowing; otherwise 4294967296 could turn into type 0 without
    // an error.
    if (t < std::numeric_limits<int>::min() || t > std::numeric_limits<int>::max()) {
      return Fail(JSONImportFieldTypeError(v, "type", "int"));
    }
    d.Type = static_cast<client::DocType>(static_cast<int>(t));
    return Ok();
  }
  if (k == "metadata") {
    // Unlike the other fields, null clears metadata instead of leaving it alone.
    if (v.is_null()) {
      d.Metadata.reset();
      return Ok();
    }
    if (!v.is_object()) return Fail(JSONImportFieldTypeError(v, "metadata", "map"));
    client::JSONMap m;
    for (auto& [mk, mv] : v.items()) m[mk] = nlohmann::json(std::move(mv));
    d.Metadata = std::move(m);
    return Ok();
  }
  return Ok();
}

// The 7z archive of an import: the first JSON entry as a stream.
class JSONImportSevenZipEntry {
 public:
  // archive_read_free also closes an archive that is still open, so the early returns in
  // ImportJSONFile need no Close of their own. The raw handle has one owner, so an object of this
  // class must not be copied.
  ~JSONImportSevenZipEntry() {
    if (a_ != nullptr) archive_read_free(a_);
  }

  // "open" failures are the archive's own; a missing entry gives an empty
  // name.
  Status Open(const std::string& path) {
    a_ = archive_read_new();
    if (a_ == nullptr) return Fail("cannot allocate archive reader");
    // No other format is enabled, so a file of another kind with a .7z name fails to open.
    archive_read_support_format_7zip(a_);
    if (archive_read_open_filename(a_, path.c_str(), 64 << 10) != ARCHIVE_OK) return Fail(LastError());
    return Ok();
  }
  // The first entry whose name ends in ".json" (any letter case); false
  // when there is none.
  Result<bool> FindJSON() {
    for (;;) {
      const int rc = archive_read_next_header(a_, &entry_);
      if (rc == ARCHIVE_EOF) return false;
      // ARCHIVE_WARN still delivers a usable entry, so only worse results end the search.
      if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) return Fail(LastError());
      const char* name = archive_entry_pathname(entry_);
      // libarchive may return no name, for instance when it cannot be converted to the locale. The
      // empty name does not end in .json, so the search goes on.
      name_ = name != nullptr ? name : "";
      if (JSONImportLowerASCII(name_).ends_with(".json")) return true;
    }
  }
  // The header of an encrypted entry can be readable while its data is not. Asking here gives a
  // clear message before the first read.
  Status OpenEntry() {
    if (archive_entry_is_data_encrypted(entry_) > 0) return Fail("entry is encrypted");
    return Ok();
  }
  const std::string& name() const { return name_; }
  // The function holds `this` and reads the entry the archive stands on. The object must not move
  // or go away while it is used, and FindJSON must not be called again before the reading is done.
  ReadFn Reader() {
    return [this](std::span<char> buf) -> Result<std::size_t> {
      const la_ssize_t n = archive_read_data(a_, buf.data(), buf.size());
      if (n < 0) return Fail(LastError());
      return static_cast<std::size_t>(n);
    };
  }
  // Closes but does not free; the handle stays with the destructor.
  Status Close() {
    const int rc = archive_read_close(a_);
    if (rc != ARCHIVE_OK) return Fail(LastError());
    return Ok();
  }

 private:
  std::string LastError() const {
    const char* e = archive_error_string(a_);
    return e != nullptr ? std::string(e) : std::string("archive error");
  }

  struct archive* a_ = nullptr;
  // Belongs to the archive and is overwritten by the next header read, so it is not freed here.
  struct archive_entry* entry_ = nullptr;
  std::string name_;
};

}  // namespace

// Unread bytes lie in buf_ from start_ up to end_, and the first scanned_ of them are known to
// hold no newline. The returned view points into buf_ and is valid until the next call, which may
// move or reallocate the bytes.
Result<std::optional<std::string_view>> JSONExportReader::ReadLine() {
  for (;;) {
    // Searches only the bytes added since the last attempt. Without scanned_, a long line would be
    // searched again from its start after each read.
    if (const void* nl = std::memchr(buf_.data() + start_ + scanned_, '\n', end_ - start_ - scanned_)) {
      const std::size_t at = static_cast<const char*>(nl) - buf_.data();
      std::string_view line(buf_.data() + start_, at - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = at + 1;
      scanned_ = 0;
      return line;
    }
    scanned_ = end_ - start_;
    // At the end of input a last line without a newline is still returned once; the call after
    // that finds start_ equal to end_ and reports the end.
    if (eof_) {
      if (start_ == end_) return std::optional<std::string_view>();
      std::string_view line(buf_.data() + start_, end_ - start_);
      if (line.ends_with('\r')) line.remove_suffix(1);
      start_ = end_;
      scanned_ = 0;
      return line;
    }
    // Moving the unfinished line to the front makes room before the buffer has to grow. scanned_
    // counts from start_, so it stays right.
    if (start_ > 0) {
      std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
      end_ -= start_;
      start_ = 0;
    }
    if (end_ == buf_.size()) {
      // The buffer has to hold the newline too, so the longest line that fits is one byte shorter
      // than kExportMaxLineBytes. A last line of exactly that size fails as well, because there is
      // no room left for the read that would find the end.
      if (buf_.size() >= kExportMaxLineBytes) return Fail(kExportLineTooLong);
      buf_.resize(buf_.empty() ? kExportFirstBufferBytes : std::min(buf_.size() * 2, kExportMaxLineBytes));
    }
    auto n = read_(std::span<char>(buf_.data() + end_, buf_.size() - end_));
    if (!n) return Fail(std::move(n).error());
    if (*n == 0) eof_ = true;
    end_ += *n;
  }
}

// Returns the next document line, or nothing at a proper end. Brackets, commas and blank lines are
// consumed here. For the lines `[`, `{..}`, `,`, `{..}`, `]` the states run first, separator,
// document, separator, closed, and two lines are returned.
Result<std::optional<std::string_view>> JSONExportReader::NextLine() {
  for (;;) {
    auto got = ReadLine();
    if (!got) {
      // The line that could not be read is counted as well, so the number in the caller's warning
      // points at it and not at the last good one.
      ++line_number_;
      if (got.error().Is(kExportLineTooLong)) {
        return Fail(Error::WithCause(
            fmt::format("{}: export line exceeds the {} byte limit. Each serialized document must fit on one line; "
                        "indexer.max_file_size_mb does not change this limit",
                        got.error().text(), kExportMaxLineBytes),
            got.error()));
      }
      return Fail(std::move(got).error());
    }
    if (!got->has_value()) {
      // Whether the input may end depends on the state. A missing `]` is noticed here, while in
      // the form without brackets the end is accepted after any complete line.
      switch (state_) {
        case State::kExpectArray:
          return Fail("export contains no documents or JSON array; an empty export must contain []");
        case State::kExpectFirst:
        case State::kExpectDocument:
        case State::kExpectSeparator:
          return Fail(
              "incomplete JSON export: missing closing ']' or document. The file may be truncated; create a new "
              "export and retry");
        case State::kLineDocuments:
        case State::kArrayClosed:
          return std::optional<std::string_view>();
      }
    }
    ++line_number_;
    const std::string_view line = **got;
    const std::string_view trimmed = JSONImportTrimSpace(line);
    // Blank lines are allowed anywhere, even after the closing bracket, but they do count in
    // line_number_.
    if (trimmed.empty()) continue;
    if (state_ == State::kArrayClosed) return Fail("unexpected content after the end of the export array");
    // Tests the untrimmed line, so an indented document is refused. front() is valid because a
    // line with a non-empty trimmed part is not empty itself.
    const bool document = line.front() == '{';
    switch (state_) {
      case State::kExpectArray:
        if (trimmed == "[") {
          state_ = State::kExpectFirst;
          continue;
        }
        // Accepts an empty array on one line, such as `[]` or `[ ]`. An array with documents on
        // one line does not match and ends in the layout error.
        if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']' &&
            JSONImportTrimSpace(trimmed.substr(1, trimmed.size() - 2)).empty()) {
          state_ = State::kArrayClosed;
          continue;
        }
        // A first line that is already a document selects the form without an array, where no
        // brackets or commas may follow.
        if (document) {
          state_ = State::kLineDocuments;
          return line;
        }
        break;
      case State::kExpectFirst:
        if (trimmed == "]") {
          state_ = State::kArrayClosed;
          continue;
        }
        // An array may close right after `[` but not after a comma: `]` in kExpectDocument falls
        // out to the layout error.
        [[fallthrough]];
      case State::kExpectDocument:
        if (document) {
          state_ = State::kExpectSeparator;
          return line;
        }
        break;
      case State::kExpectSeparator:
        if (trimmed == ",") {
          state_ = State::kExpectDocument;
          continue;
        }
        if (trimmed == "]") {
          state_ = State::kArrayClosed;
          continue;
        }
        break;
      case State::kLineDocuments:
        if (document) return line;
        break;
      case State::kArrayClosed:
        break;
    }
    return Fail(std::string(kJSONImportLayoutError));
  }
}

// Consumes input from `read`, so a caller who wants to import the same data must start again from
// the beginning.
bool IsVeskoJSONExportReader(const ReadFn& read) {
  JSONImportBoundedReadBuf buf(read, kExportRecognitionBytes);
  std::istream in(&buf);
  JSONImportRecognitionSax sax;
  try {
    nlohmann::json::sax_parse(in, &sax, nlohmann::json::input_format_t::json, /*strict=*/false);
  } catch (const std::exception&) {
    return false;
  }
  return sax.answer();
}

bool IsVeskoJSONExportBytes(std::string_view bytes) {
  // The same limit as for a stream, so the same content gets the same answer either way.
  bytes = bytes.substr(0, std::min(bytes.size(), kExportRecognitionBytes));
  JSONImportRecognitionSax sax;
  try {
    nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &sax, nlohmann::json::input_format_t::json,
                              /*strict=*/false);
  } catch (const std::exception&) {
    return false;
  }
  return sax.answer();
}

// Failing to open is an error, but a read that fails later only ends the input early and so leads
// to a plain no, unless the first document was already complete.
Result<bool> IsVeskoJSONExport(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoError("open " + path, errno));
  const bool answer = IsVeskoJSONExportReader(JSONImportFdReader(fd, path));
  ::close(fd);
  return answer;
}

// Fields missing from the line keep the value they have in `doc`, and a failure halfway leaves the
// earlier fields set. Pass a fresh document and drop it on error.
Status DecodeExportDocument(std::string_view line, client::Document& doc) {
  ojson j;
  try {
    // Parses the whole line strictly. A document followed by its comma, `{..},`, gets past
    // NextLine because it starts with a brace, and is refused here.
    j = ojson::parse(line);
  } catch (const ojson::exception& e) {
    return Fail(e.what());
  }
  if (!j.is_object()) return Fail(JSONImportFieldTypeError(j, "document", "object"));
  for (auto& [key, value] : j.items()) VESKO_RETURN_IF_ERROR(JSONImportDecodeField(key, value, doc));
  return Ok();
}

ImportCounts ImportJSONFile(const client::Client& c, const std::string& path, const JSONImportOptions& options) {
  ImportCounts counts;
  std::string entry_name;
  const auto warn = [&]() {
    logging::Event e = logging::Warn();
    e.Str("file", path);
    if (!entry_name.empty()) e.Str("entry", entry_name);
    return e;
  };

  // Declared before `reader`, so it is destroyed after it. The ReadFn inside the reader points at
  // this object, which is built in place and does not move.
  std::optional<JSONImportSevenZipEntry> archive;
  int fd = -1;
  ReadFn read;
  std::string lower = path;
  for (char& ch : lower) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  if (lower.ends_with(".7z")) {
    archive.emplace();
    if (Status st = archive->Open(path); !st) {
      logging::Warn().Err(st.error()).Str("file", path).Msg("Failed to open 7z archive, skipping");
      return {0, 0, 1};
    }
    auto found = archive->FindJSON();
    if (!found) {
      logging::Warn().Err(found.error()).Str("file", path).Msg("Failed to open 7z archive, skipping");
      return {0, 0, 1};
    }
    if (!*found) {
      logging::Warn().Str("file", path).Msg("No JSON file found inside 7z archive, skipping");
      if (Status st = archive->Close(); !st) logging::Error().Err(st.error()).Msg("Failed to close 7z archive");
      return {0, 0, 1};
    }
    entry_name = archive->name();
    if (Status st = archive->OpenEntry(); !st) {
      logging::Warn().Err(st.error()).Str("file", path).Msg("Failed to open JSON entry in 7z archive, skipping");
      return {0, 0, 1};
    }
    read = archive->Reader();
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      logging::Warn().Err(ErrnoError("open " + path, errno)).Str("file", path).Msg("Failed to open input file, skipping");
      return {0, 0, 1};
    }
    read = JSONImportFdReader(fd, path);
  }

  // Zero and negative sizes become 1 and large ones are cut to the maximum, so the cast to an
  // unsigned type cannot wrap.
  const std::size_t batch_size = static_cast<std::size_t>(std::clamp<std::int64_t>(options.batch_size, 1, kMaxImportBatchSize));
  std::vector<client::Document> batch;
  batch.reserve(batch_size);
  // Sends the queued documents and empties the queue whatever the result, so a failed batch is not
  // sent again. The unwatched ones count in `skipped` for the total and separately for the hint to
  // the user. Only the first fatal error is kept.
  const auto submit = [&] {
    if (batch.empty()) return;
    const BatchCounts b = AddDocumentBatch(c, batch);
    counts.imported += b.imported;
    counts.errors += b.failed;
    counts.skipped += b.unwatched;
    counts.unwatched += b.unwatched;
    if (b.fatal && !counts.fatal) counts.fatal = b.fatal;
    batch.clear();
  };

  JSONExportReader reader(std::move(read));
  for (;;) {
    auto line = reader.NextLine();
    if (!line) {
      warn().Err(line.error()).Int("line", reader.line_number()).Msg("Failed to read JSON export, stopping this file");
      ++counts.errors;
      // The reader cannot find its place again after this, so the file ends here. Documents
      // already queued are still sent after the loop.
      break;
    }
    if (!line->has_value()) break;
    client::Document doc;
    if (Status st = DecodeExportDocument(**line, doc); !st) {
      warn()
          .Err(st.error())
          .Int("line", reader.line_number())
          .Msg("Failed to parse document line, skipping; each document must be complete on one line");
      ++counts.errors;
      // One bad document costs only itself, because the next line starts a new one.
      continue;
    }
    doc.Processed = true;
    // A file cannot switch the server's checks off: only this command's
    // --allow-sensitive and --ignore-rules can.
    doc.SkipSensitiveCheck = false;
    if (doc.Metadata) {
      doc.Metadata->erase("ignore_skip_rules");
      // Metadata that held nothing but the removed key is dropped, so the document looks like one
      // that never had any.
      if (doc.Metadata->empty()) doc.Metadata.reset();
    }
    // Both ends are inclusive and zero means no limit. With start 100 and end 200, documents added
    // at 100 and 200 pass and one added at 201 is skipped.
    if ((options.start != 0 && doc.Added < options.start) || (options.end != 0 && doc.Added > options.end)) {
      logging::Debug().Str("url", doc.URL).Int("added", doc.Added).Msg("Skipping document outside of date range");
      ++counts.skipped;
      continue;
    }
    if (options.skip_existing) {
      // Asks the server once per document, before queueing. A second copy of a URL that is still
      // waiting in the batch is therefore not noticed here.
      auto exists = c.DocumentExistsContext(CancelToken(), doc.URL);
      if (!exists) {
        ++counts.errors;
        // The assignment is intended: an error that should stop the import is stored and ends the
        // loop, while any other costs just this document.
        if ((counts.fatal = ImportStopError(c, exists.error()))) break;
        logging::Warn().Err(exists.error()).Str("url", doc.URL).Msg("Failed to check if document exists, skipping");
        continue;
      }
      if (*exists) {
        logging::Debug().Str("url", doc.URL).Msg("Document already exists, skipping");
        ++counts.skipped;
        continue;
      }
    }
    doc.Label = options.label.resolve(doc.Label, kImportLabel);
    batch.push_back(std::move(doc));
    if (batch.size() >= batch_size) submit();
    // A server that takes no connection takes no later batch either.
    if (counts.fatal) break;
  }
  // Sends the last, partly filled batch. After a fatal error the server is not tried again, so
  // whatever is still queued is left unsent.
  if (!counts.fatal) submit();

  // Exactly one of the two sources is open here, as the failed opens returned earlier. Trouble on
  // closing is logged but does not change the counts, since the documents have been handled by
  // then.
  if (archive) {
    if (Status st = archive->Close(); !st) logging::Error().Err(st.error()).Msg("Failed to close 7z archive");
  } else if (::close(fd) != 0) {
    logging::Error().Err(ErrnoError("close " + path, errno)).Msg("Failed to close input file");
  }
  return counts;
}

}  // namespace vesko::cmd
