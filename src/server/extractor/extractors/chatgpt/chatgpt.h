// ChatGPT conversation pages (private, shared and custom-GPT ones) as one
// document of labelled user and assistant turns, read from the rendered
// page; a page captured before its conversation loaded is refused with
// advice on how to capture it.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_CHATGPT_CHATGPT_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_CHATGPT_CHATGPT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::chatgpt {

inline constexpr std::string_view kWebHost = "chatgpt.com";
inline constexpr std::string_view kWWWHost = "www.chatgpt.com";
// Element nesting below this is neither searched for roles nor written as
// text; the HTML parser flattens pages far above real ones anyway.
inline constexpr int kMaxTextDepth = 1024;

class ChatGPTExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Replaces the title and text with the conversation; aborts the chain
  // when the page holds no visible turn.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "ChatGPT"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

// The message given when a conversation page holds no visible turn.
std::string noTurnsMessage();

// Whether `url` is a conversation page: /c/<id>, /share/<id> or
// /g/<gpt>/c/<id> over https on one of the two hosts.
bool conversationURL(std::string_view url);
bool validConversationPathSegment(std::string_view segment);

struct conversationTurn {
  std::string role;                        // "user" or "assistant"
  platform::html::Node* content = nullptr;  // a cleaned, detached copy
};
// The visible turns of the page, in page order.
std::vector<conversationTurn> findConversationTurns(const platform::html::Document& page);
// "user", "assistant" or empty.
std::string conversationRole(const platform::html::Node* element);
// The plain text of a turn's element, lines kept, white space collapsed.
std::string conversationSelectionText(const platform::html::Node* element);
std::string normalizeConversationText(std::string_view text);
// "User:\n…\n\nAssistant:\n…"
std::string conversationText(const std::vector<conversationTurn>& turns);

}  // namespace vesko::server::extractor::chatgpt

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_CHATGPT_CHATGPT_H_
