/*
 * Builds an expression tree from a token list by recursive descent, simplifies such trees and
 * prints them as plain text for embedding. parseOr calls parseAnd, which calls parseUnary, which
 * returns to parseOr for a group; so AND binds tighter than OR, and a prefix tighter than both.
 * The three share one cursor, and the first error ends the parse. RemoveStandaloneWildcards runs
 * the whole chain, from lexing to printing, and hands back its input when lexing or parsing fails.
 */
#include <fmt/format.h>

#include "base/quote.h"
#include "server/indexer/querybuilder/internal.h"

namespace vesko::server::indexer::querybuilder {
namespace {

// Good for one pass: the cursor only moves forward. The token list is held by reference and must
// outlive the parser.
class expressionParser {
 public:
  explicit expressionParser(const std::vector<Token>& tokens) : tokens(tokens) {}

  QueryResult<expression> parseOr();
  QueryResult<expression> parseAnd();
  QueryResult<expression> parseUnary();
  std::optional<QueryError> requireOperand(const Token& op) const;

  const Token& peek() const {
    if (pos < tokens.size()) return tokens[pos];
    return eof;
  }
  bool atEnd() const { return pos >= tokens.size(); }

  // Declared before eof, whose initializer reads it; members are initialized in declaration order.
  const std::vector<Token>& tokens;
  std::size_t pos = 0;
  // Number of parseUnary calls now open.
  int depth = 0;
  // Stands in for the token past the end, so peek needs no bounds check by its callers. It sits at
  // the end of the last token, or at 0 for an empty list.
  Token eof{TokenEOF, "", tokens.empty() ? 0 : tokens.back().end, tokens.empty() ? 0 : tokens.back().end};
};

expression Node(expressionKind kind, std::string value = {}, std::vector<expression> children = {}) {
  return expression{kind, std::move(value), std::move(children)};
}

QueryResult<expression> expressionParser::parseOr() {
  std::vector<expression> operands;
  auto first = parseAnd();
  if (!first) return first;
  operands.push_back(*std::move(first));
  while (peek().Type == TokenOr) {
    const Token& op = tokens[pos++];
    // Checked before descending so that the error points at the operator and not at what follows:
    // "a OR OR b" is reported at 3, the first OR.
    if (auto err = requireOperand(op)) return std::unexpected(*std::move(err));
    auto next = parseAnd();
    if (!next) return next;
    operands.push_back(*std::move(next));
  }
  // A lone operand is passed up unwrapped, so an OR or AND node from the parser has at least two
  // children.
  if (operands.size() == 1) return std::move(operands.front());
  return Node(exprOr, "", std::move(operands));
}

QueryResult<expression> expressionParser::parseAnd() {
  std::vector<expression> operands;
  auto first = parseUnary();
  if (!first) return first;
  operands.push_back(*std::move(first));
  for (;;) {
    const Token& next = peek();
    // These tokens belong to the callers: parseOr consumes the OR, and the group case in
    // parseUnary the closing parenthesis. Anything else starts another operand, which is how "a b"
    // comes to mean "a AND b".
    if (next.Type == TokenOr || next.Type == TokenRParen || next.Type == TokenEOF) break;
    if (next.Type == TokenAnd) {
      ++pos;
      // The reference still names the AND token here, as advancing the cursor does not rebind it.
      if (auto err = requireOperand(next)) return std::unexpected(*std::move(err));
    }
    auto operand = parseUnary();
    if (!operand) return operand;
    operands.push_back(*std::move(operand));
  }
  if (operands.size() == 1) return std::move(operands.front());
  return Node(exprAnd, "", std::move(operands));
}

// Looks one token ahead without consuming it. A word, quote, field, NOT or opening parenthesis can
// begin an operand; the end of input shows up as the eof token from peek.
std::optional<QueryError> expressionParser::requireOperand(const Token& op) const {
  const TokenType t = peek().Type;
  if (t != TokenAnd && t != TokenOr && t != TokenRParen && t != TokenEOF) return std::nullopt;
  if (op.Type == TokenField) return diagnostic(op, fmt::format("expected a value after {}:", op.Value));
  return diagnostic(op, fmt::format("expected a term after {}", op.Value));
}

QueryResult<expression> expressionParser::parseUnary() {
  // Every group, field and NOT costs one level, and so does the word inside. The bound limits the
  // recursion here and also in simplifyExpression and embeddingText, which descend the finished
  // tree.
  if (depth >= kMaxQueryDepth) {
    return std::unexpected(diagnostic(peek(), ErrQueryNestingTooDeep.text(), ErrQueryNestingTooDeep));
  }
  ++depth;
  // Lowers the depth on every return path, so neighbours do not add up: in "a b c" each term
  // starts again from the same depth.
  struct Leave {
    int& d;
    ~Leave() { --d; }
  } leave{depth};

  if (atEnd()) return std::unexpected(diagnostic(eof, "expected a term at end of query"));
  const Token& tok = tokens[pos++];
  switch (tok.Type) {
    case TokenWord:
      return Node(exprTerm, tok.Value);
    case TokenQuoted:
      if (tok.Value.empty()) return std::unexpected(diagnostic(tok, "empty quoted value; add text between the quotes"));
      return Node(exprPhrase, tok.Value);
    case TokenField:
    case TokenNot: {
      if (auto err = requireOperand(tok)) return std::unexpected(*std::move(err));
      // Takes a single operand, not the rest of the query: "title:a b" puts only a under title,
      // while "title:(a | b)" covers the group.
      auto operand = parseUnary();
      if (!operand) return operand;
      std::vector<expression> children;
      children.push_back(*std::move(operand));
      return Node(tok.Type == TokenField ? exprField : exprNot, tok.Value, std::move(children));
    }
    case TokenLParen: {
      if (atEnd()) return std::unexpected(diagnostic(tok, "unclosed group; add a term and a closing parenthesis"));
      if (peek().Type == TokenRParen) {
        return std::unexpected(diagnostic(tok, "empty group; add a term between the parentheses"));
      }
      auto inner = parseOr();
      if (!inner) return inner;
      // parseOr stops at a closing parenthesis or at the end, so this is the end of input. The
      // error points at the opening parenthesis.
      if (peek().Type != TokenRParen) {
        return std::unexpected(diagnostic(tok, "unclosed group; add a closing parenthesis"));
      }
      ++pos;
      return inner;
    }
    // Reached by an operator that opens the query or a group, as in "AND a", or by a closing
    // parenthesis that opens the query.
    default:
      return std::unexpected(diagnostic(tok, fmt::format("expected a term, found {}", Quote(tok.Value))));
  }
}

bool IsConstant(const expression& e, expressionKind kind) { return e.kind == kind; }

}  // namespace

QueryResult<expression> parseExpression(const std::vector<Token>& tokens) {
  if (tokens.empty()) return Node(exprMatchNone);
  expressionParser p(tokens);
  auto result = p.parseOr();
  if (!result) return result;
  // What is left can only start with a closing parenthesis that no group claimed, as in "a)".
  if (!p.atEnd()) {
    return std::unexpected(
        diagnostic(p.peek(), "unexpected closing parenthesis; remove it or add an opening parenthesis"));
  }
  return result;
}

// Works from the leaves up and returns a new tree, so each operator sees children that are already
// reduced. `field` is the name of the nearest enclosing field, empty outside one: a lone * becomes
// match-all, but the one in title:* stays a term.
expression simplifyExpression(const expression& node, std::string_view field) {
  std::vector<expression> children;
  children.reserve(node.children.size());
  const std::string_view child_field = node.kind == exprField ? std::string_view(node.value) : field;
  for (const expression& c : node.children) children.push_back(simplifyExpression(c, child_field));

  switch (node.kind) {
    case exprTerm:
      if (node.value == "*" && field.empty()) return Node(exprMatchAll);
      return node;
    case exprAnd: {
      std::vector<expression> kept;
      for (expression& c : children) {
        // Match-none decides an AND and match-all has no effect in it; the OR case below is the
        // mirror image.
        if (IsConstant(c, exprMatchNone)) return Node(exprMatchNone);
        if (!IsConstant(c, exprMatchAll)) kept.push_back(std::move(c));
      }
      // Every operand was match-all, as in "* *".
      if (kept.empty()) return Node(exprMatchAll);
      if (kept.size() == 1) return std::move(kept.front());
      return Node(exprAnd, node.value, std::move(kept));
    }
    case exprOr: {
      std::vector<expression> kept;
      for (expression& c : children) {
        if (IsConstant(c, exprMatchAll)) return Node(exprMatchAll);
        if (!IsConstant(c, exprMatchNone)) kept.push_back(std::move(c));
      }
      if (kept.empty()) return Node(exprMatchNone);
      if (kept.size() == 1) return std::move(kept.front());
      return Node(exprOr, node.value, std::move(kept));
    }
    case exprNot: {
      // The parser gives NOT and field nodes exactly one child. For "-(-*) b" the star is
      // match-all, the inner NOT makes it match-none, the outer one match-all again, and the AND
      // drops it, leaving b.
      expression& child = children.front();
      if (child.kind == exprNot) return std::move(child.children.front());
      if (child.kind == exprMatchAll) return Node(exprMatchNone);
      if (child.kind == exprMatchNone) return Node(exprMatchAll);
      return Node(exprNot, node.value, std::move(children));
    }
    case exprField:
      return Node(exprField, node.value, std::move(children));
    default:
      return node;
  }
}

// Quotes and grouping parentheses are not printed, so the result is not meant to be parsed again:
// "(a | b) c" comes out as "a | b c".
std::string embeddingText(const expression& node) {
  switch (node.kind) {
    case exprTerm:
    case exprPhrase:
      return node.value;
    case exprField:
      return node.value + ":" + embeddingText(node.children.front());
    case exprAnd:
    case exprOr: {
      std::string out;
      const char* sep = node.kind == exprAnd ? " " : " | ";
      for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i > 0) out += sep;
        out += embeddingText(node.children[i]);
      }
      return out;
    }
    case exprNot:
      return "-" + embeddingText(node.children.front());
    // The match-all and match-none constants have no words, so the query * becomes empty text.
    default:
      return "";
  }
}

std::string RemoveStandaloneWildcards(std::string_view text) {
  auto tokens = Tokenize(text);
  if (!tokens) return std::string(text);
  auto parsed = parseExpression(*tokens);
  if (!parsed) return std::string(text);
  return embeddingText(simplifyExpression(*parsed, ""));
}

}  // namespace vesko::server::indexer::querybuilder
