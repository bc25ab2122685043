// libFuzzer target: any bytes must tokenize with raw bytes that give back
// the input, parse, answer selectors, copy and serialise, and the
// serialisation must parse again; never crash, recurse without bound or
// hang.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "platform/html/dom.h"
#include "platform/html/selector.h"
#include "platform/html/tokenizer.h"

namespace html = vesko::platform::html;

namespace {

const html::Selector& Group() {
  static const html::Selector s = *html::Selector::Parse(
      "div.a > p, [data-x^=\"t3_\"], a[href$='.md'], [class*='-block'], :not(span) b, li, #id .c");
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Raw bytes: the tokens give back the input, except a tag cut off at
  // its end (valid UTF-8 only; other input is read repaired).
  for (bool decode : {true, false}) {
    std::string joined;
    html::Tokenizer tok(text, decode);
    while (tok.Next()) joined += tok.token().raw;
    if (vesko::ValidUTF8(text) && !text.starts_with(joined)) std::abort();
  }

  auto doc = html::Document::Parse(text);
  if (!doc) return 0;
  std::string out;
  for (html::Node* n : doc->FindAll(Group())) {
    n->AppendOuterHTML(out);
    (void)n->Closest(Group());
  }
  html::Document copy;
  html::Node* root = copy.Import(doc->root());
  if (root == nullptr) std::abort();
  out.clear();
  doc->root()->AppendInnerHTML(out);
  std::string again;
  root->AppendInnerHTML(again);
  if (again != out) std::abort();
  if (!html::Document::Parse(out)) std::abort();
  return 0;
}
