// The run-time profiler routes under "/debug/pprof": plain-text reports of
// the process as the kernel sees it (status, memory, command line), symbol
// lookup of code addresses, and a CPU profile sampled by gperftools'
// profiler. Nothing in this program records an execution trace, so that
// route only says so.
#include <cxxabi.h>
#include <dlfcn.h>
#include <gperftools/profiler.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/file.h"
#include "logging/log.h"
#include "server/webserver/app/app.h"
#include "server/webserver/query_values.h"

namespace vesko::server::webserver {

namespace {

struct DebugReport {
  std::string_view name;
  std::string_view file;  // below /proc/self
  std::string_view description;
};

constexpr DebugReport kDebugReports[] = {
    {"status", "status", "the process status: state, threads, memory high-water marks, context switches"},
    {"memory", "smaps_rollup", "the process memory summed over its mappings (resident, shared, private, swap)"},
    {"maps", "maps", "the memory mappings of the process"},
    {"limits", "limits", "the resource limits of the process"},
};

Result<std::string> debugReadProc(std::string_view name) {
  const std::string path = "/proc/self/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("open " + path + ": cannot read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void debugWrite(WebContext& ctx, int status, std::string_view body) {
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  if (Status st = w.Write(body); !st) logging::Warn().Err(st.error()).Msg("failed to write profiler response");
}

void debugIndex(WebContext& ctx) {
  std::string body = "Process reports of this server (plain text):\n\n";
  for (const DebugReport& r : kDebugReports) body += fmt::format("  {:<8} {}\n", r.name, r.description);
  body +=
      "  cmdline  the command line of the process, one argument per line\n"
      "  symbol   the function at each code address (POST \"0x1234+0x5678\")\n"
      "  profile  a CPU profile of the whole process over ?seconds=N (default 30), for google-pprof\n"
      "  trace    execution trace: nothing in this program records an execution trace\n";
  debugWrite(ctx, 200, body);
}

void debugNamedReport(WebContext& ctx) {
  std::string_view name = ctx.Request->path;
  const std::size_t slash = name.rfind('/');
  name = slash == std::string_view::npos ? name : name.substr(slash + 1);
  if (name.empty()) {
    debugIndex(ctx);
    return;
  }
  for (const DebugReport& r : kDebugReports) {
    if (r.name != name) continue;
    auto text = debugReadProc(r.file);
    if (!text) {
      logging::Warn().Err(text.error()).Msg("failed to read process report");
      serve500(ctx);
      return;
    }
    debugWrite(ctx, 200, *text);
    return;
  }
  debugWrite(ctx, 404, "Unknown profile\n");
}

void debugCmdline(WebContext& ctx) {
  auto raw = debugReadProc("cmdline");
  if (!raw) {
    serve500(ctx);
    return;
  }
  std::string body = std::move(*raw);
  if (!body.empty() && body.back() == '\0') body.pop_back();
  for (char& c : body) {
    if (c == '\0') c = '\n';
  }
  body.push_back('\n');
  debugWrite(ctx, 200, body);
}

void debugNoTrace(WebContext& ctx) {
  debugWrite(ctx, 501, "no execution trace: nothing in this program records an execution trace\n");
}

// The profiler samples the whole process into one file, so one profile is
// taken at a time.
std::mutex debug_profile_mu;

// The sampling time of "?seconds=N": a positive whole number, else 30.
// Bounded so that the end of the wait stays within the clock's range.
std::chrono::seconds debugProfileSeconds(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || n <= 0) n = 30;
  return std::chrono::seconds(std::min<std::int64_t>(n, std::int64_t{1} << 30));
}

// GET /debug/pprof/profile: starts the CPU profiler, waits the sampling time
// (less when the client leaves or the server stops) and answers the profile
// file, which `google-pprof --text <program> <file>` reads. A second request
// while one runs is refused with 409.
void debugProfile(WebContext& ctx) {
  const std::chrono::seconds seconds = debugProfileSeconds(QueryValues(ctx.Request->raw_query).First("seconds"));
  std::unique_lock lock(debug_profile_mu, std::try_to_lock);
  if (!lock.owns_lock()) {
    debugWrite(ctx, 409, "a CPU profile is already being taken; ask again when it is done\n");
    return;
  }
  std::error_code ec;
  std::string path = (std::filesystem::temp_directory_path(ec) / "vesko-cpu-profile-XXXXXX").string();
  const int fd = ec ? -1 : ::mkstemp(path.data());
  if (fd < 0) {
    logging::Error().Str("error", ec ? ec.message() : std::strerror(errno)).Msg("failed to create the CPU profile file");
    serve500(ctx);
    return;
  }
  ::close(fd);  // the profiler opens the file by its name
  struct Unlink {
    const std::string& path;
    ~Unlink() { ::unlink(path.c_str()); }
  } unlink_file{path};
  if (ProfilerStart(path.c_str()) == 0) {
    debugWrite(ctx, 500, "cannot start the CPU profiler\n");
    return;
  }
  ctx.Request->request_context.WaitFor(seconds);
  ProfilerStop();
  auto profile = ReadFile(path);
  if (!profile) {
    logging::Error().Err(profile.error()).Msg("failed to read the CPU profile");
    serve500(ctx);
    return;
  }
  httpd::ResponseWriter& w = *ctx.Response;
  w.Header().Set("Content-Type", "application/octet-stream");
  w.Header().Set("Content-Disposition", "attachment; filename=\"profile\"");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(200);
  if (Status st = w.Write(*profile); !st) logging::Warn().Err(st.error()).Msg("failed to write profiler response");
}

// The name of the function holding `address`, from the dynamic symbol table.
std::string debugSymbolName(std::uintptr_t address) {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) == 0 || info.dli_sname == nullptr) return {};
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(info.dli_sname);
}

// GET: whether symbols can be looked up; POST: the body's addresses (hex,
// joined by "+"), one "address name" line per address that has a name.
void debugSymbol(WebContext& ctx) {
  if (ctx.Request->method != "POST") {
    debugWrite(ctx, 200, "num_symbols: 1\n");
    return;
  }
  std::string input;
  char buf[4096];
  constexpr std::size_t kDebugSymbolLimit = 1 << 16;
  while (input.size() < kDebugSymbolLimit) {
    auto n = ctx.Request->body->Read(buf, sizeof buf);
    if (!n) {
      debugWrite(ctx, 400, "cannot read the request body\n");
      return;
    }
    if (*n == 0) break;
    input.append(buf, *n);
  }
  std::string body;
  std::string_view rest = input;
  while (!rest.empty()) {
    const std::size_t plus = rest.find('+');
    std::string_view word = rest.substr(0, plus);
    rest = plus == std::string_view::npos ? std::string_view() : rest.substr(plus + 1);
    while (!word.empty() && (word.back() == '\n' || word.back() == '\r' || word.back() == ' ')) word.remove_suffix(1);
    if (word.starts_with("0x") || word.starts_with("0X")) word.remove_prefix(2);
    if (word.empty() || word.size() > 16) continue;
    std::uintptr_t address = 0;
    bool ok = true;
    for (char c : word) {
      const int d = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (d < 0) {
        ok = false;
        break;
      }
      address = address * 16 + static_cast<std::uintptr_t>(d);
    }
    if (!ok) continue;
    const std::string name = debugSymbolName(address);
    if (!name.empty()) body += fmt::format("{:#x} {}\n", address, name);
  }
  debugWrite(ctx, 200, body);
}

// The route's guard for the configuration of the request: the administrator
// check in user mode, else the access-token check when a token is set, else
// none. Off, the GET routes are client routes of the application.
EndpointHandler debugGuarded(EndpointHandler report) {
  auto admin = std::make_shared<EndpointHandler>(withAdminAuth(report));
  auto token = std::make_shared<EndpointHandler>(withTokenAuth(report));
  return [report = std::move(report), admin, token](WebContext& ctx) {
    const config::App& app = ctx.Config->app;
    if (!app.profiler) {
      if (ctx.Request->method == "POST") {
        ctx.Response->Header().Set("Allow", "GET, HEAD");
        writePlainText(*ctx.Response, 405, "Method Not Allowed");
        return;
      }
      serveSPA(ctx);
      return;
    }
    if (app.user_handling) {
      (*admin)(ctx);
    } else if (!app.access_token.empty()) {
      (*token)(ctx);
    } else {
      report(ctx);
    }
  };
}

}  // namespace

void registerDebugEndpoints(std::vector<Endpoint>& table) {
  AddAppRoute(table, "GET", "/debug/pprof", debugGuarded(debugIndex));
  AddAppRoute(table, "GET", "/debug/pprof/", debugGuarded(debugNamedReport));
  AddAppRoute(table, "GET", "/debug/pprof/cmdline", debugGuarded(debugCmdline));
  AddAppRoute(table, "GET", "/debug/pprof/profile", debugGuarded(debugProfile));
  AddAppRoute(table, "GET", "/debug/pprof/symbol", debugGuarded(debugSymbol));
  AddAppRoute(table, "POST", "/debug/pprof/symbol", debugGuarded(debugSymbol));
  AddAppRoute(table, "GET", "/debug/pprof/trace", debugGuarded(debugNoTrace));
}

}  // namespace vesko::server::webserver
