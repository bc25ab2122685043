// A streaming HTML tokenizer for the places that must not build a tree: a
// tree builder moves content around (text after </body> into the body, a
// late <html lang> onto the root element), while these readers need the
// tokens as they stand in the page.
//
// It follows the tokenization rules of HTML closely enough for reading text
// and attributes: tag and attribute names in lower case, character
// references decoded in text and attribute values, CR LF and lone CR turned
// into LF, the content of script, style and the other raw-text elements
// kept as one text token, and input that is not valid UTF-8 read with
// U+FFFD in place of every invalid sequence. A tag cut off by the end of
// the input is dropped, as browsers do.
//
// Every token also carries its exact input bytes (`raw`), so a reader can
// copy markup through unchanged; the raw bytes of all tokens join back to
// the input (valid UTF-8 without a tag cut off at its end). Readers that
// only want raw text can turn reference decoding in text off.
//
//   Tokenizer tok(html);
//   while (tok.Next()) {
//     const Token& t = tok.token();
//     ...
//   }
//
// The token is reused by the next call to Next; copy what you keep.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vesko::platform::html {

enum class TokenKind : unsigned char {
  kText,
  kStartTag,
  kEndTag,
  kSelfClosingTag,
  kComment,
  kDoctype,
};

struct TokenAttribute {
  std::string name;   // lower case
  std::string value;  // references decoded
};

struct Token {
  TokenKind kind = TokenKind::kText;
  // Text: the characters, references decoded (not in script and style).
  // Tags: the name in lower case. Comment: its text. Doctype: the text
  // after "<!DOCTYPE" up to ">", trimmed.
  std::string data;
  // Start and self-closing tags: the attributes in source order; a repeated
  // name keeps its first value. Attributes after the 256th of a tag are
  // left out.
  std::vector<TokenAttribute> attrs;
  std::size_t attr_count = 0;
  // The exact input bytes of the token, including any markup dropped just
  // before it (such as "</>"). Valid until the next call to Next.
  std::string_view raw;

  // The value of attribute `name` (lower case), or null.
  const std::string* Attr(std::string_view name) const;
};

class Tokenizer {
 public:
  // `input` must outlive the tokenizer. With `decode_references` false,
  // text tokens keep character references as written (attribute values are
  // still decoded).
  explicit Tokenizer(std::string_view input, bool decode_references = true);

  // Reads the next token; false at the end of the input.
  bool Next();
  const Token& token() const { return token_; }
  // The attributes of the current tag (the vector keeps spare entries
  // between tokens, so iterate these, not token().attrs).
  const TokenAttribute* attrs_begin() const { return token_.attrs.data(); }
  const TokenAttribute* attrs_end() const { return token_.attrs.data() + token_.attr_count; }

 private:
  bool ReadToken();
  bool ReadTag(bool end_tag);
  bool ReadRawText();
  void ReadMarkupDeclaration();
  void ReadBogusComment(std::size_t from);
  void AppendText(std::string& out, std::string_view raw, bool decode, bool in_attribute);
  TokenAttribute& NewAttribute();

  std::string owned_;  // the input with invalid UTF-8 replaced, when needed
  std::string_view in_;
  std::size_t pos_ = 0;
  // After a start tag of a raw-text element: its name, and whether
  // references are decoded inside it.
  std::string raw_tag_;
  bool raw_decode_ = false;
  bool plaintext_ = false;
  bool decode_ = true;
  Token token_;
};

}  // namespace vesko::platform::html
