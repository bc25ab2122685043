// XML reading shared by the sitemap and feed imports. pugixml builds the
// tree; what it does not do is done here: namespace resolution (it knows
// none), strict decoding of references in the texts the imports use (no DTD
// is read and no entity beyond the five predefined and numeric character
// references is expanded), and the document-level checks that a strict
// reader makes (text or a second element beside the root).
#ifndef VESKO_CMD_IMPORT_XML_H_
#define VESKO_CMD_IMPORT_XML_H_

#include <memory>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "base/error.h"

namespace vesko::cmd {

// A parsed document. It owns its text: the tree points into it.
class ImportXMLDocument {
 public:
  // Parses `text` in place. Text and CDATA at document level are kept (so
  // that callers can refuse them); comments, processing instructions and
  // the document type declaration are dropped unread. A document without
  // any element is not an error here. Errors: the parser's description and
  // the byte offset, or "illegal NUL character".
  static Result<std::unique_ptr<ImportXMLDocument>> Parse(std::string text);

  // The document node: its children are the top-level nodes.
  pugi::xml_node top() const { return doc_.root(); }

 private:
  ImportXMLDocument() = default;
  std::string text_;
  pugi::xml_document doc_;
};

// An element's name with its namespace resolved.
struct ImportXMLName {
  std::string_view local;  // points into the document
  std::string space;       // the namespace URI; empty for none
};

// The element's local name and the namespace its prefix (or the default
// namespace) is bound to by the declarations on it and its ancestors.
// Error: "unbound namespace prefix \"p\"".
Result<ImportXMLName> ResolveImportXMLName(const pugi::xml_node& element);

// Appends raw character data with "&lt;", "&gt;", "&amp;", "&apos;",
// "&quot;", "&#N;" and "&#xH;" decoded. Any other "&" is an error
// ("undefined entity ..." or "invalid character reference ...").
Status AppendImportXMLText(std::string_view raw, std::string& out);

// The decoded text of the element's own text and CDATA children (not of
// nested elements).
Result<std::string> ImportXMLDirectText(const pugi::xml_node& element);

// Whether `text` holds only Unicode white space (or nothing).
bool ImportXMLIsBlank(std::string_view text);
// Whether `text` holds any Unicode white-space character.
bool ImportXMLHasSpace(std::string_view text);
// `text` without surrounding Unicode white space.
std::string_view ImportXMLTrimSpace(std::string_view text);

// A URL as a sitemap or feed writes it, with the bytes a URL cannot hold
// as they are (UTF-8 paths, quotes, brackets) percent-encoded before it is
// parsed. Control characters stay, so that parsing refuses them.
std::string ImportEscapeURLText(std::string_view text);

}  // namespace vesko::cmd

#endif  // VESKO_CMD_IMPORT_XML_H_
