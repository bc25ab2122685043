#include "pdf/interpret.h"

#include "pdf/failure.h"
#include "pdf/lex.h"

namespace pdf {

namespace {

// Skips inline image data after the ID operator: everything up to and
// including an EI that follows white space and is followed by white space,
// a delimiter or the end of data.
void skipInlineImage(buffer& b) {
  // One white-space byte separates ID from the data.
  b.readByte();
  unsigned char prev2 = ' ', prev1 = ' ';
  while (!b.atEOF()) {
    unsigned char c = b.readByte();
    if (b.atEOF()) return;
    if (isSpace(prev2) && prev1 == 'E' && c == 'I') {
      unsigned char next = b.readByte();
      if (b.atEOF() || isSpace(next) || isDelim(next)) {
        b.unreadByte();
        return;
      }
      b.unreadByte();
    }
    prev2 = prev1;
    prev1 = c;
  }
}

}  // namespace

void Interpret(const Value& content, const Operator& op) {
  Stack stk;
  std::vector<dict> dicts;
  const bool isArray = content.Kind() == KindArray;
  const std::int64_t n = isArray ? content.Len() : 1;
  for (std::int64_t i = 0; i < n; ++i) {
    Value strm = isArray ? content.Index(i) : content;
    buffer b(strm.Reader(), 0);
    b.eofAllowed = true;
    b.refsAllowed = false;
    b.streamsAllowed = false;
    for (;;) {
      Object tok = b.readToken();
      if (tok.kind() == ObjKind::kEndOfData) break;
      const keyword* kw = tok.asKeyword();
      if (kw == nullptr) {
        // A plain operand is already the object it stands for: content
        // streams have neither references nor string encryption.
        stk.Push(Value(nullptr, objptr{}, std::move(tok)));
        continue;
      }
      if (kw->s == "[" || kw->s == "]" || kw->s == "<<" || kw->s == ">>" || kw->s == "null") {
        b.unreadToken(std::move(tok));
        stk.Push(Value(nullptr, objptr{}, b.readObject()));
        continue;
      }
      const std::string& k = kw->s;
      if (k == "dict") {
        stk.Pop();
        stk.Push(Value(nullptr, objptr{}, Object(dict{})));
      } else if (k == "currentdict") {
        if (dicts.empty()) Raise("no current dictionary");
        stk.Push(Value(nullptr, objptr{}, Object(dicts.back())));
      } else if (k == "begin") {
        Value d = stk.Pop();
        if (d.Kind() != KindDict) Raise("cannot begin non-dict");
        dicts.push_back(*d.data().asDict());
      } else if (k == "end") {
        if (dicts.empty()) Raise("mismatched begin/end");
        dicts.pop_back();
      } else if (k == "def") {
        if (dicts.empty()) Raise("def without open dict");
        Value val = stk.Pop();
        Value key = stk.Pop();
        if (key.Kind() == KindName) dicts.back().insert_or_assign(key.Name(), val.data());
      } else if (k == "pop") {
        stk.Pop();
      } else {
        bool found = false;
        for (auto it = dicts.rbegin(); it != dicts.rend(); ++it) {
          auto e = it->find(k);
          if (e != it->end()) {
            stk.Push(Value(nullptr, objptr{}, e->second));
            found = true;
            break;
          }
        }
        if (found) continue;
        std::string name = k;  // the callback may read further tokens' storage
        op(stk, name);
        if (name == "ID") {
          skipInlineImage(b);
          op(stk, "EI");
        }
      }
    }
  }
}

}  // namespace pdf
