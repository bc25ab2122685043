// Recognising stored favicons: the byte signatures of the raster image types
// browsers sniff, and SVG by its namespaced root element.
#include <expat.h>

#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "platform/mime/sniff.h"
#include "server/webserver/documents/documents.h"

namespace vesko::server::webserver {

namespace {

constexpr std::string_view kSVGNamespace = "http://www.w3.org/2000/svg";
// Separates the namespace from the local name in the element names expat
// reports; a byte no namespace URI or XML name contains.
constexpr char kSniffNSSeparator = '\x01';

struct svgSniffState {
  XML_Parser parser = nullptr;
  bool decided = false;
  bool svg = false;
};

void svgSniffStop(svgSniffState& st, bool svg) {
  if (st.decided) return;
  st.decided = true;
  st.svg = svg;
  XML_StopParser(st.parser, XML_FALSE);
}

void XMLCALL svgSniffStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& st = *static_cast<svgSniffState*>(data);
  const std::string_view full(name);
  const std::size_t sep = full.find(kSniffNSSeparator);
  const bool svg = sep != std::string_view::npos && full.substr(0, sep) == kSVGNamespace &&
                   full.substr(sep + 1) == "svg";
  svgSniffStop(st, svg);
}

void XMLCALL svgSniffText(void* data, const XML_Char* s, int len) {
  auto& st = *static_cast<svgSniffState*>(data);
  for (int i = 0; i < len; ++i) {
    const char c = s[i];
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      svgSniffStop(st, false);
      return;
    }
  }
}

// An entity declaration before the root is no part of an icon; refusing it
// keeps entity expansion out of the check altogether.
void XMLCALL svgSniffEntity(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                            const XML_Char*, const XML_Char*, const XML_Char*) {
  svgSniffStop(*static_cast<svgSniffState*>(data), false);
}

bool isSVGDocument(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return false;
  XML_Parser parser = XML_ParserCreateNS("UTF-8", kSniffNSSeparator);
  if (parser == nullptr) return false;
  svgSniffState st;
  st.parser = parser;
  XML_SetUserData(parser, &st);
  XML_SetStartElementHandler(parser, svgSniffStart);
  XML_SetCharacterDataHandler(parser, svgSniffText);
  XML_SetEntityDeclHandler(parser, svgSniffEntity);
  // Comments, processing instructions and the document type are passed
  // over: expat reports them to handlers this check does not set.
  (void)XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
  XML_ParserFree(parser);
  return st.decided && st.svg;
}

}  // namespace

std::string faviconContentType(std::string_view bytes) {
  if (const std::string_view image = platform::mime::SniffImageType(bytes); !image.empty()) return std::string(image);
  if (isSVGDocument(bytes)) return "image/svg+xml";
  return {};
}

}  // namespace vesko::server::webserver
