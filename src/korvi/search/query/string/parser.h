// The query-string grammar: clauses of an optional + or -, a body (word,
// phrase, number, field:value, field:>value ranges, word~fuzziness) and an
// optional ^boost, parsed into a BooleanQuery in query-string mode.
//
// The parser is hand-written; it accepts exactly the LALR(1) language of
// the syntax and runs each clause's action at the point where an LALR(1)
// parser with default reductions would, so that conversion failures and
// lexer failures are reported in the same order. Any mismatch is the single
// message "syntax error".
#ifndef KORVI_SEARCH_QUERY_STRING_PARSER_H_
#define KORVI_SEARCH_QUERY_STRING_PARSER_H_

#include <string_view>

#include "base/error.h"
#include "korvi/search/query/query.h"

namespace korvi::search::query::querystring {

// The empty text gives a MatchNoneQuery; any other text (white space only
// included) is parsed into a BooleanQuery, even for a single clause.
// Failures read "syntax error" or "parse error: <message>".
vesko::Result<QueryPtr> ParseQuerySyntax(std::string_view text);

// Converts a number, boost or fuzziness text to a finite double (an
// optional sign, decimal point and exponent; no hexadecimal, no infinity or
// not-a-number).
vesko::Result<double> ParseQueryNumber(std::string_view text);

}  // namespace korvi::search::query::querystring

#endif  // KORVI_SEARCH_QUERY_STRING_PARSER_H_
