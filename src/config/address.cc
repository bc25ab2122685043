// Listen addresses, the base URL and file paths of the data directory.
#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "config/config.h"

namespace vesko::config {
namespace {

namespace fs = std::filesystem;

// Splits at the last colon, or after "]" for a bracketed host, whose brackets are dropped:
// "[::1]:80" gives "::1" and "80". An unbracketed host with a colon is refused because the port
// would be ambiguous. Either part may come back empty, and the outputs may already be written when
// the result is false.
bool SplitHostPort(std::string_view addr, std::string& host, std::string& port) {
  if (!addr.empty() && addr.front() == '[') {
    const std::size_t end = addr.find(']');
    // The length test comes before the index, so "[::1]" without a port is refused and not read
    // past its end.
    if (end == std::string_view::npos || end + 1 >= addr.size() || addr[end + 1] != ':') return false;
    host = addr.substr(1, end - 1);
    port = addr.substr(end + 2);
    return port.find(':') == std::string::npos && port.find('[') == std::string::npos &&
           port.find(']') == std::string::npos;
  }
  const std::size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return false;
  if (addr.substr(0, colon).find_first_of(":[]") != std::string_view::npos) return false;
  host = addr.substr(0, colon);
  port = addr.substr(colon + 1);
  return port.find_first_of("[]") == std::string::npos;
}

// Five digits at most keep from_chars within an int: the largest input, 99999, still parses and is
// then refused by the final comparison. Signs and spaces fail the digit loop.
bool ParsePortNumber(std::string_view port, int& out) {
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  std::from_chars(port.data(), port.data() + port.size(), out);
  return out <= 65535;
}

bool IsKnownTCPService(const std::string& name) {
  struct servent entry;
  struct servent* result = nullptr;
  char buf[4096];
  // An unknown name can yield return code 0 with a null result, so both are tested. buf backs the
  // strings that entry points to.
  return ::getservbyname_r(name.c_str(), "tcp", &entry, buf, sizeof(buf), &result) == 0 && result != nullptr;
}

// Lexical cleaning of a slash-separated path, as URL paths need it.
std::string CleanSlashPath(std::string_view p) {
  const bool rooted = !p.empty() && p.front() == '/';
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // After the last segment i becomes size + 1 and the loop ends. With a trailing slash there is
  // one more round on an empty segment, which is dropped.
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view seg = p.substr(i, j - i);
    if (seg.empty() || seg == ".") {
    } else if (seg == "..") {
      // ".." removes the segment before it. At the root there is nothing to remove and it
      // vanishes, while a relative path keeps it: "/../a" becomes "/a" but "../a" stays.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back(seg);
      }
    } else {
      out.push_back(seg);
    }
    i = j + 1;
  }
  std::string result = rooted ? "/" : "";
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) result += '/';
    result += out[k];
  }
  if (result.empty()) result = ".";
  return result;
}

std::string CleanFilePath(const fs::path& p) {
  // Normalising leaves a trailing slash, as in "/data/b/", so it is trimmed below; the size test
  // there preserves "/" itself. Symbolic links are not resolved.
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s.empty() ? "." : s;
}

std::string LowerHost(std::string_view host) {
  std::string h = Lower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// "localhost", 127.0.0.0/8 and ::1 all name this machine.
bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4;
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6;
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

// Also takes relative references, which come back with an empty scheme and host; IsSameHost then
// rejects them on the scheme.
std::optional<ParsedURL> ParseAnyURL(std::string_view text) {
  auto r = boost::urls::parse_uri_reference(text);
  if (!r) return std::nullopt;
  const boost::urls::url_view& u = *r;
  ParsedURL p;
  p.scheme = Lower(std::string_view(u.scheme().data(), u.scheme().size()));
  // host loses the brackets of an IPv6 literal, as inet_pton needs, while authority keeps them for
  // building URLs.
  p.host = u.host_address();
  p.port = u.port();
  p.authority = std::string(u.encoded_host_and_port());
  p.path = std::string(u.encoded_path());
  return p;
}

}  // namespace

// Checks the text without opening a socket. A TCP address is returned as written, so its port may
// be a number, a service name or empty.
Result<ListenEndpointResult> Server::ListenEndpoint() const {
  if (address.size() >= 5 && address.starts_with("unix:")) {
    const std::string path = address.substr(5);
    if (!path.empty() && path.front() == '/' && path.find('\0') == std::string::npos) {
      return ListenEndpointResult{"unix", path};
    }
    return Fail("server.address: Unix sockets require an absolute path, such as unix:/run/vesko/vesko.sock");
  }
  std::string host, port;
  if (!SplitHostPort(address, host, port)) return Fail("server.address: use a TCP host:port address");
  int number = 0;
  // The service lookup runs only when the port is not a valid number, so "70000" is also tried as
  // a name before it fails.
  if (!port.empty() && !ParsePortNumber(port, number) && !IsKnownTCPService(port)) {
    return Fail("server.address: use a TCP port between 0 and 65535 or a known service name");
  }
  return ListenEndpointResult{"tcp", address};
}

Result<ParsedURL> parseBaseURL(std::string_view text) {
  static constexpr char kShape[] =
      "server.base_url must be an HTTP or HTTPS URL with a hostname and without credentials, a query, or a "
      "fragment";
  auto r = boost::urls::parse_uri(text);
  if (!r) return Fail(kShape);
  const boost::urls::url_view& u = *r;
  const std::string scheme = Lower(std::string_view(u.scheme().data(), u.scheme().size()));
  if ((scheme != "http" && scheme != "https") || u.host_address().empty() || u.has_userinfo() || u.has_query() ||
      u.has_fragment()) {
    return Fail(kShape);
  }
  int number = 0;
  if (u.has_port() && !u.port().empty() && !ParsePortNumber(u.port(), number)) {
    return Fail("server.base_url must use a port between 0 and 65535");
  }
  ParsedURL p;
  p.scheme = scheme;
  p.host = u.host_address();
  p.port = u.port();
  p.authority = std::string(u.encoded_host_and_port());
  p.path = std::string(u.encoded_path());
  return p;
}

Status Config::UpdateListenAddress(std::string_view new_address) {
  // Validation runs on a copy, so a malformed address leaves the configuration as it was.
  Server probe = server;
  probe.address = std::string(new_address);
  VESKO_RETURN_IF_ERROR(probe.ListenEndpoint());
  server.address = std::string(new_address);
  if (uses_default_base_url) return UpdateBaseURL("");
  return Ok();
}

// Non-empty text is taken as the configured URL; empty text derives one from the listen address.
// The flag set here decides whether a later UpdateListenAddress derives it again.
Status Config::UpdateBaseURL(std::string_view text) {
  VESKO_ASSIGN_OR_RETURN(const ListenEndpointResult endpoint, server.ListenEndpoint());
  if (!text.empty()) {
    if (text.back() == '/') text.remove_suffix(1);
    server.base_url = std::string(text);
    uses_default_base_url = false;
  } else {
    if (endpoint.network == "unix") return Fail("server.base_url must be specified when listening on a Unix socket");
    uses_default_base_url = true;
    std::string host, port;
    int number = 0;
    const bool split = SplitHostPort(server.address, host, port);
    in_addr v4;
    in6_addr v6;
    const bool is_v4 = split && ::inet_pton(AF_INET, host.c_str(), &v4) == 1;
    const bool is_v6 = split && !is_v4 && ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 &&
                       server.address.front() == '[';
    if (!split || (!is_v4 && !is_v6) || !ParsePortNumber(port, number)) {
      return Fail(Error::Wrap("failed to parse listen address",
                              Error("invalid IP address and port \"" + server.address + "\"")));
    }
    // A wildcard address can be listened on but does not tell clients where to connect.
    if (is_v4 && v4.s_addr == htonl(INADDR_ANY)) {
      return Fail("server: base_url must be specified when listening on 0.0.0.0");
    }
    if (is_v6 && IN6_IS_ADDR_UNSPECIFIED(&v6)) return Fail("server: base_url must be specified when listening on ::");
    server.base_url = "http://" + server.address;
  }
  VESKO_ASSIGN_OR_RETURN(parsed_base_url, parseBaseURL(server.base_url));
  return Ok();
}

// Falls back to parsing server.base_url when no parsed copy is stored, for example before
// UpdateBaseURL has run.
std::optional<ParsedURL> Config::baseURLParsed() const {
  if (parsed_base_url) return parsed_base_url;
  auto p = parseBaseURL(server.base_url);
  if (!p) return std::nullopt;
  return *p;
}

std::string Config::BaseURL(std::string_view path) const {
  const std::string& base = server.base_url;
  if (path.empty()) return base;
  const bool base_slash = !base.empty() && base.back() == '/';
  const bool path_slash = path.front() == '/';
  if (base_slash && path_slash) return base + std::string(path.substr(1));
  if (!base_slash && !path_slash) return base + "/" + std::string(path);
  return base + std::string(path);
}

bool Config::IsSameHost(std::string_view text) const {
  const auto base = baseURLParsed();
  if (!base) return false;
  const auto other = ParseAnyURL(text);
  if (!other) return false;
  if (other->scheme == "vesko" || other->scheme == "marvik") return true;
  if (other->scheme != base->scheme || other->port != base->port) return false;
  // Host names compare without regard to case or a trailing dot, and every
  // spelling of the loopback host is the same host.
  const std::string a = LowerHost(base->host);
  const std::string b = LowerHost(other->host);
  if (IsLoopbackHost(a)) return IsLoopbackHost(b);
  return a == b;
}

std::string Config::Host() const {
  const auto base = baseURLParsed();
  return base ? base->authority : std::string();
}

std::string Config::WebSocketURL() const {
  const auto base = baseURLParsed();
  if (!base) return {};
  std::string path = base->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  // With base path "/a/../b/" the slash is popped, "//a/../b/search" is built, and cleaning turns
  // it into "/b/search".
  path = CleanSlashPath("/" + path + "/search");
  return (base->scheme == "https" ? "wss://" : "ws://") + base->authority + path;
}

std::string Config::BasePathPrefix() const {
  const auto base = baseURLParsed();
  if (!base) return {};
  std::string path = base->path;
  if (!path.empty() && path.back() == '/') path.pop_back();
  if (path.empty() || path == "/") return {};
  return path;
}

// Absolute names return unchanged. "./" and "../" count from the executable's directory, and other
// names from app.directory. If the executable link cannot be read, the name is returned as given.
std::string Config::FullPath(std::string_view name) const {
  const fs::path p(name);
  if (p.is_absolute()) return std::string(name);
  if (name.starts_with("./") || name.starts_with("../")) {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::string(name);
    return CleanFilePath(exe.parent_path() / p);
  }
  return CleanFilePath(fs::path(app.directory) / p);
}

DatabaseConnectionInfo Config::DatabaseConnection() const {
  // An "=" marks key=value connection settings, so a SQLite file name must not contain one.
  if (server.database.find('=') != std::string::npos) return {DatabaseKind::kPostgreSQL, server.database};
  return {DatabaseKind::kSQLite, FullPath(server.database)};
}

std::string Config::Filename() const {
  if (fname.empty()) return "*Default Config*";
  return FullPath(fname);
}

}  // namespace vesko::config
