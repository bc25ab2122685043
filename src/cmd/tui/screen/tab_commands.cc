// The server commands of the History, Rules and Add tabs. Each captures
// what it sends on the update loop and runs the API client on a task of its
// own; the answer comes back as a message.
#include <utility>
#include <vector>

#include "cmd/tui/screen/tabs.h"

namespace vesko::cmd::tui::screen {

namespace {

// The newline goes between lines, with none at the end: a and b give "a\nb", and an empty list
// gives an empty string.
std::string TabCommandsJoin(const std::vector<std::string>& lines) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Calls the client directly, so it belongs inside a command's task and not on the update loop. A
// failure carries an empty list with the error.
Msg TabCommandsHistory(const client::Client* c) {
  std::vector<client::HistoryItem> items;
  if (auto st = c->FetchHistory(items); !st) return HistoryFetchedMsg{{}, st.error()};
  return HistoryFetchedMsg{std::move(items), std::nullopt};
}

// Turns a status into the form the messages carry, where no value means success.
std::optional<Error> TabCommandsErr(const Status& st) {
  if (st) return std::nullopt;
  return st.error();
}

}  // namespace

Cmd FetchHistoryCmd(const Model& m) {
  // Just the client's address goes into the task, not the model, which the update loop goes on
  // changing. The client has to outlive the task.
  const client::Client* c = &m.Client;
  return Cmd::Run([c]() -> Msg { return TabCommandsHistory(c); });
}

Cmd DeleteHistoryEntryCmd(const Model& m, std::string query, std::string url) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, query = std::move(query), url = std::move(url)]() -> Msg {
    // A failed deletion ends here without a new fetch and answers with the same message type as a
    // failed fetch.
    if (auto st = c->DeleteHistoryEntry(query, url); !st) return HistoryFetchedMsg{{}, st.error()};
    // The list as the server has it after the deletion.
    return TabCommandsHistory(c);
  });
}

Cmd FetchRulesCmd(const Model& m) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c]() -> Msg {
    RulesFetchedMsg msg;
    client::RulesResponse data;
    if (auto st = c->FetchRules(data); !st) {
      // On failure the data stays default-constructed, so the receiver should look at Err before
      // Data.
      msg.Err = st.error();
      return msg;
    }
    msg.Data = std::move(data);
    return msg;
  });
}

Cmd SaveRulesCmd(const Model& m) {
  const client::Client* c = &m.Client;
  const client::RulesResponse& r = m.RulesData;
  // The lists are joined here, while the command is being built, and the task owns the resulting
  // strings. Capturing `r` instead would let the task read the rules while the loop edits them.
  return Cmd::Run([c, skip = TabCommandsJoin(r.Skip), priority = TabCommandsJoin(r.Priority),
                   versioning = TabCommandsJoin(r.Versioning), allow = TabCommandsJoin(r.Allow)]() -> Msg {
    return RulesSavedMsg{TabCommandsErr(c->SaveRules(skip, priority, versioning, allow))};
  });
}

Cmd AddAliasCmd(const Model& m, std::string keyword, std::string value) {
  const client::Client* c = &m.Client;
  // The parameters are moved into the closure, since the task may run after the caller's strings
  // are gone.
  return Cmd::Run([c, keyword = std::move(keyword), value = std::move(value)]() -> Msg {
    return RulesSavedMsg{TabCommandsErr(c->AddAlias(keyword, value))};
  });
}

Cmd DeleteAliasCmd(const Model& m, std::string keyword) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, keyword = std::move(keyword)]() -> Msg {
    return RulesSavedMsg{TabCommandsErr(c->DeleteAlias(keyword))};
  });
}

Cmd RenameAliasCmd(const Model& m, std::string old_keyword, std::string keyword, std::string value) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, old_keyword = std::move(old_keyword), keyword = std::move(keyword),
                   value = std::move(value)]() -> Msg {
    // The new alias is added before the old one is deleted, so a failed add leaves the old alias
    // in place. If only the deletion fails, both exist and the error is reported.
    if (auto st = c->AddAlias(keyword, value); !st) return RulesSavedMsg{st.error()};
    return RulesSavedMsg{TabCommandsErr(c->DeleteAlias(old_keyword))};
  });
}

Cmd AddPageCmd(const Model& m, std::string url, std::string title, std::string text) {
  const client::Client* c = &m.Client;
  return Cmd::Run([c, url = std::move(url), title = std::move(title), text = std::move(text)]() -> Msg {
    // The answer holds just the error, if there is one; the page's text is not sent back.
    return AddResultMsg{TabCommandsErr(c->AddPage(url, title, text))};
  });
}

}  // namespace vesko::cmd::tui::screen
