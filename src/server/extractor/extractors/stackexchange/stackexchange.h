// Stack Exchange network question pages: the question with every answer on
// the page (the accepted one marked) as one text, the question's metadata,
// and a preview of the question and its numbered answers.
#ifndef VESKO_SERVER_EXTRACTOR_EXTRACTORS_STACKEXCHANGE_STACKEXCHANGE_H_
#define VESKO_SERVER_EXTRACTOR_EXTRACTORS_STACKEXCHANGE_STACKEXCHANGE_H_

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "base/rfc3339.h"
#include "server/extractor/sdk/sdk.h"

namespace vesko::platform::html {
class Document;
class Node;
}  // namespace vesko::platform::html

namespace vesko::server::extractor::stackexchange {

// The network's domains; each matches itself and its subdomains.
inline constexpr std::array<std::string_view, 7> kHosts = {
    "stackexchange.com", "stackoverflow.com", "serverfault.com", "superuser.com",
    "askubuntu.com",     "mathoverflow.net",  "stackapps.com"};

class StackExchangeExtractor final : public sdk::ConfiguredExtractor {
 public:
  sdk::Capabilities Capabilities() const override { return {.Enrich = false, .Extract = true, .Preview = true}; }
  std::string Description() const override;
  // Title, text and metadata of the question; the document is changed only
  // on success.
  sdk::ExtractResult Extract(document::Document& doc) const override;
  // A network host (any scheme and port) and a path "/questions/" followed
  // by a digit.
  bool Match(const document::Document& doc) const override;
  std::string Name() const override { return "StackExchange"; }
  sdk::PreviewResult Preview(const document::Document& doc) const override;
};

std::string questionTitle(const platform::html::Document& page);
std::string answerBodyText(const platform::html::Node* answer);
// "2024-03-05 14:07:09Z" or the same with "T", a fraction allowed, the zone
// required ("Z" or a signed hours-and-minutes offset).
std::optional<ZonedTime> parseSEDate(std::string_view text);
std::string postAuthor(const platform::html::Node* post);
std::string postScore(const platform::html::Node* post);
// The escaped, wrapped meta line of a post; empty when it has nothing to say.
std::string postMetaLine(std::string_view verb, std::string_view time_text, std::string_view author,
                         std::string_view score);
void setMetadata(document::Document& doc, const platform::html::Document& page);

}  // namespace vesko::server::extractor::stackexchange

#endif  // VESKO_SERVER_EXTRACTOR_EXTRACTORS_STACKEXCHANGE_STACKEXCHANGE_H_
