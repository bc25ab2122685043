// The plain text of an article: infobox lines, headings, paragraphs, list
// items and data tables.
#include "server/extractor/extractors/wikipedia/internal.h"
#include "server/extractor/extractors/wikipedia/wikipedia.h"

namespace vesko::server::extractor::wikipedia {

namespace html = platform::html;

namespace {

// The text content of every element of `nodes`, concatenated and trimmed.
std::string joinedText(const std::vector<html::Node*>& nodes) {
  std::string all;
  for (const html::Node* n : nodes) n->AppendTextContent(all);
  return std::string(trimSpace(all));
}

bool isHeadingTag(std::string_view tag) {
  return tag.size() == 2 && tag[0] == 'h' && tag[1] >= '2' && tag[1] <= '6';
}

// The elements whose text makes a line of the article text.
bool isTextTag(std::string_view tag) {
  return isHeadingTag(tag) || tag == "p" || tag == "li" || tag == "dt" || tag == "dd";
}

}  // namespace

std::string joinKeyValue(std::string_view key, std::string_view value) {
  if (key.empty()) return std::string(value);
  if (value.empty()) return std::string(key);
  std::string out;
  out.reserve(key.size() + 2 + value.size());
  out += key;
  out += ": ";
  out += value;
  return out;
}

void writeInfoboxText(std::string& text, const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  for (const html::Node* table : body->FindAll(sel.infobox)) {
    for (const html::Node* row : table->FindAll(sel.row)) {
      const std::string line = joinKeyValue(joinedText(row->FindAll(sel.header)), joinedText(row->FindAll(sel.data)));
      if (line.empty()) continue;
      text += line;
      text += '\n';
    }
    text += '\n';
  }
}

void writeTableText(std::string& text, const html::Node* table) {
  const internal::Selectors& sel = internal::selectors();
  const std::string caption = joinedText(table->FindAll(sel.caption));
  if (!caption.empty()) {
    text += caption;
    text += '\n';
  }
  std::string cell;
  for (const html::Node* row : table->FindAll(sel.row)) {
    const std::vector<html::Node*> cells = row->FindAll(sel.cell);
    if (cells.empty()) continue;
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += '\t';
      cell.clear();
      cells[i]->AppendTextContent(cell);
      text += trimSpace(cell);
    }
    text += '\n';
  }
  text += '\n';
}

void writeArticleText(std::string& text, const html::Node* body) {
  const internal::Selectors& sel = internal::selectors();
  // How many data tables enclose the node being visited: text inside one is
  // already part of its rows. Counted on the way down, so that the test
  // costs nothing per element however deep the tables nest.
  int tables = 0;
  std::string content;
  auto enter = [&](const html::Node* n) {
    if (!n->IsElement()) return false;
    const std::string_view tag = n->tag();
    if (n->Is("table") && sel.dataTable.Matches(*n)) {
      writeTableText(text, n);
      ++tables;
      return true;
    }
    if (n->ns() != html::Namespace::kHTML || !isTextTag(tag)) return true;
    const bool heading = isHeadingTag(tag);
    if (!heading && tables > 0) return true;
    content.clear();
    n->AppendTextContent(content);
    const std::string_view line = trimSpace(content);
    if (line.empty()) return true;
    if (heading) text += '\n';
    text += line;
    text += '\n';
    return true;
  };
  auto leave = [&](const html::Node* n) {
    if (n->Is("table") && sel.dataTable.Matches(*n)) --tables;
  };
  internal::walkDescendants(body, enter, leave);
}

}  // namespace vesko::server::extractor::wikipedia
