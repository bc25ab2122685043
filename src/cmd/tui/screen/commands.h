// What the search screen asks of the server besides searching: each command
// captures its arguments on the update loop, calls the API client on a task
// of its own and reports back with a message. Also the debounce that keeps
// the details pane from fetching a preview for every row the cursor passes,
// and opening a URL in the system's browser.
#ifndef VESKO_CMD_TUI_SCREEN_COMMANDS_H_
#define VESKO_CMD_TUI_SCREEN_COMMANDS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "cmd/tui/screen/model.h"

namespace vesko::cmd::tui::screen {

// How long a row must stay selected before its preview is fetched.
inline constexpr std::chrono::milliseconds kPreviewDebounce{120};

// Records an opened result: the search input's whole value (untrimmed) as
// the query, `url` and the selected title. A failure is only logged.
Cmd PostHistoryCmd(Model& m, std::string url);
Cmd FetchServerConfigCmd(const Model& m);
Cmd FetchPreviewCmd(const Model& m, std::string url);
// Starts the debounce of `url`'s preview.
Cmd QueuePreviewCmd(Model& m, std::string url);
// The fetch of the pending preview when its debounce has passed and no
// other fetch runs; none otherwise.
Cmd StartPendingPreviewCmd(Model& m);

// Whether `url` may be handed to the system's URL opener: http, https and
// file URLs only, never one that could pass for an option.
bool OpenableURL(std::string_view url);
// Opens `url` with xdg-open (its only argument, no shell); the child is
// reaped in the background.
Status OpenURL(std::string_view url);

}  // namespace vesko::cmd::tui::screen

#endif  // VESKO_CMD_TUI_SCREEN_COMMANDS_H_
