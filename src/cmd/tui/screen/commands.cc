/*
 * Builds the commands that talk to the API client in the background, and starts the system's URL
 * opener. The closures hold a pointer to the model's client and their own copies of the strings,
 * so they do not read the model's fields while the loop changes them, but the client must outlive
 * them. A preview goes from QueuePreviewCmd, which notes the URL and starts a timer, to
 * StartPendingPreviewCmd, which fetches once the URL is marked ready and no other fetch runs.
 */
#include "cmd/tui/screen/commands.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "base/ascii.h"
#include "logging/log.h"

extern char** environ;

namespace vesko::cmd::tui::screen {

Cmd PostHistoryCmd(Model& m, std::string url) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, query = m.TextInput.Value(), url = std::move(url), title = m.GetSelectedTitle()]() -> Msg {
    if (auto st = c->PostHistory(query, url, title); !st) {
      logging::Warn().Err(st.error()).Msg("failed to post history");
    }
    return Msg();
  });
}

Cmd FetchServerConfigCmd(const Model& m) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c]() -> Msg {
    auto cfg = c->FetchConfig();
    if (!cfg) return ServerConfigFetchedMsg{std::nullopt, cfg.error()};
    return ServerConfigFetchedMsg{std::move(*cfg), std::nullopt};
  });
}

Cmd FetchPreviewCmd(const Model& m, std::string url) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, url = std::move(url)]() -> Msg {
    auto p = c->FetchPreview(url);
    // Both outcomes carry the URL, so a reply can be matched to the row it was asked for.
    if (!p) return PreviewFetchedMsg{url, nullptr, p.error()};
    return PreviewFetchedMsg{url, std::make_shared<client::PreviewResponse>(std::move(*p)), std::nullopt};
  });
}

Cmd QueuePreviewCmd(Model& m, std::string url) {
  // Each call takes a new id. A timer started for an earlier row reports an older id than
  // DetailsRequestID and can be told apart as stale.
  const std::uint64_t id = ++m.DetailsRequestID;
  m.DetailsPendingURL = url;
  m.DetailsPendingReady = false;
  return Cmd::Tick(kPreviewDebounce, [url = std::move(url), id] { return Msg(PreviewDebounceMsg{url, id}); });
}

Cmd StartPendingPreviewCmd(Model& m) {
  if (m.DetailsFetching || !m.DetailsPendingReady || m.DetailsPendingURL.empty()) return Cmd();
  std::string url = std::move(m.DetailsPendingURL);
  // A moved-from string has no specified value, and an empty one is what marks that nothing is
  // pending.
  m.DetailsPendingURL.clear();
  m.DetailsPendingReady = false;
  m.DetailsFetching = true;
  return FetchPreviewCmd(m, std::move(url));
}

bool OpenableURL(std::string_view url) {
  if (url.empty() || url.front() == '-') return false;
  for (char c : url) {
    // Without the cast, bytes of UTF-8 text could be negative chars and would be taken for control
    // characters.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view scheme = url.substr(0, colon);
  return EqualFoldASCII(scheme, "http") || EqualFoldASCII(scheme, "https") || EqualFoldASCII(scheme, "file");
}

Status OpenURL(std::string_view url) {
  if (!OpenableURL(url)) return Fail("open url: only http, https and file URLs are opened");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not draw over the screen or read its keys.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A process group of its own keeps the child out of the terminal's foreground group, so a ctrl+c
  // there does not signal it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string program = "xdg-open";
  std::string arg(url);
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) return Fail(fmt::format("start xdg-open: {}", std::strerror(rc)));
  // The wait would block the screen, so a detached thread does it, trying again when a signal
  // interrupts. The exit status is dropped: an opener that starts and then fails is not reported.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Ok();
}

}  // namespace vesko::cmd::tui::screen
