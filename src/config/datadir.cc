// Choosing, creating and preparing the data directory and its secret key.
#include <sys/stat.h>

#include <filesystem>

#include <openssl/rand.h>

#include "base/file.h"
#include "base/quote.h"
#include "config/config.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;

// A key file shorter than this is refused: it cannot protect sessions.
constexpr std::size_t kMinSecretKeyLength = 32;

// Tells whether a directory entry marks a data directory as in use. Besides the fixed names it
// accepts "index_*.db", such as index_en.db, and the first element of the configured database path
// with or without "-wal".
bool IsStoredName(const std::string& name, const std::string& db_first) {
  static const char* const kNames[] = {".secret_key", "data",       "index.db",      "db.sqlite3",
                                       "db.sqlite3-wal", "rules.json", "config.web.yml"};
  for (const char* n : kNames) {
    if (name == n) return true;
  }
  if (name.starts_with("index_") && name.ends_with(".db") && name.size() >= 9) return true;
  if (!db_first.empty() && (name == db_first || name == db_first + "-wal")) return true;
  return false;
}

// The first element of a relative SQLite path in server.database; empty for
// an absolute path or a PostgreSQL connection string.
std::string DatabaseFirstElement(const std::string& database) {
  // An equals sign is taken as the mark of a connection string. Otherwise "store/db.sqlite3" gives
  // "store" and "./db.sqlite3" normalizes to "db.sqlite3".
  if (database.empty() || database.find('=') != std::string::npos) return {};
  const fs::path p = fs::path(database).lexically_normal();
  if (p.is_absolute()) return {};
  auto it = p.begin();
  if (it == p.end()) return {};
  std::string first = it->string();
  if (first == ".") return {};
  return first;
}

// Creates `dir` and any missing parents with mode 0750 (less the umask).
Status MakeDirs0750(const std::string& dir) {
  fs::path cur;
  for (const auto& part : fs::path(dir).lexically_normal()) {
    // A trailing slash leaves an empty last element after normalizing, which is skipped.
    if (part.empty()) continue;
    cur /= part;
    // An existing element is accepted here whatever its type. If it is a file, either the next
    // mkdir fails or, for the last element, the directory test below does.
    if (::mkdir(cur.c_str(), 0750) != 0 && errno != EEXIST) return Fail(ErrnoError("mkdir " + cur.string(), errno));
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return Fail(ErrnoError("stat " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return Fail(ErrnoError("mkdir " + dir, ENOTDIR));
  return Ok();
}

// Two draws of 26 bytes give 52 characters of five random bits each, 260 bits in total. For
// example, byte 71 has low bits 7 and becomes "H". Returns an empty string when the random source
// fails, which the caller detects by length.
std::string NewSecretKey() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  std::string key;
  key.reserve(52);
  for (int draw = 0; draw < 2; ++draw) {
    unsigned char bytes[26];
    if (RAND_bytes(bytes, sizeof(bytes)) != 1) return {};
    // 256 is a multiple of 32: taking the low five bits is unbiased.
    for (unsigned char b : bytes) key.push_back(kAlphabet[b & 31]);
  }
  return key;
}

// Reads .secret_key, creating it exclusively when missing; refuses key files
// too short to be a key.
Result<std::string> ReadOrCreateSecretKey(const fs::path& path) {
  auto existing = ReadFile(path);
  if (!existing) {
    // Only a missing file leads to a new key. Any other read error stops here, so an existing but
    // unreadable key is not replaced.
    if (!existing.error().Is(ErrNotExist)) return FailWrap("read existing secret key file", existing.error());
    const std::string key = NewSecretKey();
    if (key.size() != 52) return Fail("failed to create secret key file: random source failed");
    if (auto st = WriteFileExclusive(path, key, 0600); !st && !st.error().Is(ErrFileExists)) {
      return FailWrap("failed to create secret key file", st.error());
    }
    // Another process may have won the race: its key is the one on disk.
    existing = ReadFile(path);
    if (!existing) return FailWrap("read existing secret key file", existing.error());
  }
  // Applies to old and new files alike and counts raw bytes; a generated key has 52. The message
  // gives the length, not the contents.
  if (existing->size() < kMinSecretKeyLength) {
    return Fail("secret key file " + Quote(path.string()) + " holds " + std::to_string(existing->size()) +
                " bytes, fewer than " + std::to_string(kMinSecretKeyLength) +
                "; restore the key or remove the file to create a new one");
  }
  return std::move(*existing);
}

}  // namespace

// Chooses only when app.directory still has its default source. A directory with stored files
// wins, then the first existing "marvik" directory, and otherwise the default stays. Nothing is
// created here.
Status Config::resolveDataDirectory() {
  if (Source("app.directory").kind != "default") {
    if (app.directory.empty()) return Fail("app.directory must not be empty");
    return Ok();
  }
  const auto roots = dataDirectoryRoots();
  std::vector<fs::path> candidates;
  // All "vesko" candidates come before all "marvik" ones, which fixes the order of the two paths
  // in the error for multiple directories.
  for (const char* word : {"vesko", "marvik"}) {
    for (const auto& root : roots) candidates.push_back(fs::path(root) / word);
  }
  const std::string db_first = DatabaseFirstElement(server.database);
  std::vector<struct stat> examined;
  std::string legacy, with_data;
  for (const auto& candidate : candidates) {
    const std::string c = candidate.string();
    const auto inspect_error = [&](const Error& cause) {
      return Fail("inspect data directory " + Quote(c) + ": " + cause.text() + "; set app.directory explicitly");
    };
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;
      return inspect_error(ErrnoError("stat " + c, errno));
    }
    bool same = false;
    // Device and inode identify a directory whatever its spelling. Without this, two roots naming
    // the same place would be reported as multiple data directories.
    for (const auto& e : examined) same = same || (e.st_dev == st.st_dev && e.st_ino == st.st_ino);
    if (same) continue;
    examined.push_back(st);
    std::error_code ec;
    fs::directory_iterator it(candidate, ec);
    if (ec) return inspect_error(Error("open " + c + ": " + ec.message()));
    if (legacy.empty() && candidate.filename() == "marvik") legacy = c;
    bool holds = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (IsStoredName(it->path().filename().string(), db_first)) {
        holds = true;
        break;
      }
    }
    // A failed increment sets ec and turns the iterator into the end iterator, so the loop ends
    // quietly and the error has to be picked up here.
    if (ec) return inspect_error(Error("read " + c + ": " + ec.message()));
    if (holds) {
      if (!with_data.empty()) {
        return Fail("multiple data directories contain stored files: " + Quote(with_data) + " and " + Quote(c) +
                    "; set app.directory or VESKO_DATA_DIR explicitly");
      }
      with_data = c;
    }
  }
  if (!with_data.empty()) {
    app.directory = with_data;
  } else if (!legacy.empty()) {
    app.directory = legacy;
  }
  return Ok();
}

// The directory has to exist before the key can be written into it. A failure at any step returns
// at once, so rules are loaded only once the key and hotkeys are good.
Status Config::init() {
  if (auto st = MakeDirs0750(app.directory); !st) {
    return Fail(Error::WithCause("cannot create data directory: " + st.error().text() +
                                     "; set VESKO_DATA_DIR or app.directory explicitly",
                                 st.error()));
  }
  VESKO_ASSIGN_OR_RETURN(secret_key, ReadOrCreateSecretKey(fs::path(app.directory) / ".secret_key"));
  LoadTUIConfig();
  VESKO_RETURN_IF_ERROR(hotkeys.Validate());
  return LoadRules();
}

Status Config::PrepareDataDirectory() {
  VESKO_RETURN_IF_ERROR(MakeDirs0750(app.directory));
  VESKO_ASSIGN_OR_RETURN(secret_key, ReadOrCreateSecretKey(fs::path(app.directory) / ".secret_key"));
  const fs::path rules_path = fs::path(app.directory) / "rules.json";
  // The exclusive write creates an empty rule set only when none exists; a file already there is
  // left as it is and then read.
  if (auto st = WriteFileExclusive(rules_path, "{}\n", 0600); !st && !st.error().Is(ErrFileExists)) {
    return st;
  }
  return ReadRules();
}

}  // namespace vesko::config
