#include "pdf/page.h"

#include <limits>

#include "base/utf8.h"
#include "pdf/failure.h"
#include "pdf/interpret.h"
#include "pdf/reader.h"
#include "pdf/text.h"

namespace pdf {

namespace {

// Bounds on walks through the page tree, so that a damaged tree whose links
// lead back to an ancestor cannot keep a walk going for ever.
constexpr int kMaxTreeDepth = 256;
constexpr std::int64_t kMaxNodesVisited = std::int64_t{1} << 20;

}  // namespace

pdf::Page Reader::Page(std::int64_t num) const {
  Value node = Trailer().Key("Root").Key("Pages");
  std::int64_t k = num - 1;
  if (k < 0) return {};
  std::int64_t visited = 0;
  for (int depth = 0; node.Key("Type").Name() == "Pages"; ++depth) {
    if (depth > kMaxTreeDepth) return {};
    if (node.Key("Count").Int64() < k) return {};
    Value kids = node.Key("Kids");
    bool descended = false;
    for (std::int64_t i = 0; i < kids.Len(); ++i) {
      if (++visited > kMaxNodesVisited) return {};
      Value kid = kids.Index(i);
      std::string type = kid.Key("Type").Name();
      if (type == "Pages") {
        std::int64_t c = kid.Key("Count").Int64();
        if (k < c) {
          node = kid;
          descended = true;
          break;
        }
        k -= c;
      } else if (type == "Page") {
        if (k == 0) return pdf::Page{kid};
        --k;
      }
    }
    if (!descended) return {};
  }
  return {};
}

std::int64_t Reader::NumPage() const { return Trailer().Key("Root").Key("Pages").Key("Count").Int64(); }

vesko::Result<std::unique_ptr<ByteSource>> Reader::GetPlainText() const {
  // A page needs at least one object, so page numbers beyond the number of
  // objects cannot name a page; this keeps a forged /Count from looping on.
  const std::int64_t n = std::min<std::int64_t>(NumPage(), static_cast<std::int64_t>(xrefTable().size()));
  std::string all;
  for (std::int64_t i = 1; i <= n; ++i) {
    VESKO_ASSIGN_OR_RETURN(std::string text, Page(i).GetPlainText(nullptr));
    all += text;
  }
  return std::make_unique<StringSource>(std::move(all));
}

Value Page::findInherited(std::string_view key) const {
  Value v = V;
  for (int depth = 0; !v.IsNull() && depth <= kMaxTreeDepth; ++depth) {
    Value r = v.Key(key);
    if (!r.IsNull()) return r;
    v = v.Key("Parent");
  }
  return Value();
}

Value Page::Resources() const { return findInherited("Resources"); }

std::vector<std::string> Page::Fonts() const { return Resources().Key("Font").Keys(); }

pdf::Font Page::Font(std::string_view name) const { return pdf::Font{Resources().Key("Font").Key(name), nullptr}; }

std::string Font::BaseFont() const { return V.Key("BaseFont").Name(); }
std::int64_t Font::FirstChar() const { return V.Key("FirstChar").Int64(); }
std::int64_t Font::LastChar() const { return V.Key("LastChar").Int64(); }

std::vector<double> Font::Widths() const {
  std::vector<double> out;
  Value w = V.Key("Widths");
  out.reserve(static_cast<std::size_t>(w.Len()));
  for (std::int64_t i = 0; i < w.Len(); ++i) out.push_back(w.Index(i).Float64());
  return out;
}

double Font::Width(std::int64_t c) const {
  std::int64_t first = FirstChar();
  std::int64_t last = LastChar();
  if (c < first || c > last) return 0;
  // c - first in unsigned arithmetic: the bounds come from the file and may
  // lie far apart.
  std::uint64_t index = static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(first);
  if (index > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return 0;
  return V.Key("Widths").Index(static_cast<std::int64_t>(index)).Float64();
}

std::shared_ptr<const TextEncoding> Font::Encoder() const { return enc ? enc : getEncoder(); }

std::shared_ptr<const TextEncoding> Font::getEncoder() const {
  Value e = V.Key("Encoding");
  switch (e.Kind()) {
    case KindName: {
      std::string n = e.Name();
      if (n == "WinAnsiEncoding") return std::make_shared<byteEncoder>(kWinAnsiEncoding);
      if (n == "MacRomanEncoding") return std::make_shared<byteEncoder>(kMacRomanEncoding);
      if (n == "Identity-H") return charmapEncoding();
      return std::make_shared<nopEncoder>();
    }
    case KindDict:
      return std::make_shared<dictEncoder>(e.Key("Differences"));
    case KindNull:
      return charmapEncoding();
    default:
      return std::make_shared<nopEncoder>();
  }
}

std::shared_ptr<const TextEncoding> Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != KindStream) return std::make_shared<byteEncoder>(kPDFDocEncoding);
  std::optional<cmap> m = readCmap(tu);
  if (!m) return std::make_shared<nopEncoder>();
  return std::make_shared<cmap>(std::move(*m));
}

namespace {

bool isWhiteSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// The state of one page's plain-text extraction.
class PlainText {
 public:
  explicit PlainText(const FontTable& fonts) : fonts_(fonts), enc_(std::make_shared<nopEncoder>()) {}

  void Operator(Stack& stk, std::string_view op) {
    args_.clear();
    for (std::size_t n = stk.Len(); n > 0; --n) args_.push_back(stk.Pop());
    std::reverse(args_.begin(), args_.end());

    if (op == "BT" || op == "T*") {
      write("\n");
    } else if (op == "Td" || op == "TD") {
      if (args_.size() != 2) Raisef("bad {} operator", op);
      if (args_[1].Float64() != 0 && !out_.empty() && last_ != '\n') write("\n");
    } else if (op == "Tf") {
      if (args_.size() != 2) Raise("bad Tf operator");
      // The encoder and space width of a font are built once per page: a
      // character map is read and interpreted only at its first selection.
      std::string name = args_[0].Name();
      auto cached = selected_.find(name);
      if (cached == selected_.end()) {
        Selection sel{std::make_shared<nopEncoder>(), 250};
        auto it = fonts_.find(name);
        if (it != fonts_.end()) {
          sel.enc = it->second.Encoder();
          double w = it->second.Width(32);
          if (w > 0 && sel.enc->Decode(" ") == " ") sel.spaceWidth = w;
        }
        cached = selected_.emplace(std::move(name), std::move(sel)).first;
      }
      enc_ = cached->second.enc;
      spaceWidth_ = cached->second.spaceWidth;
    } else if (op == "Tj") {
      if (args_.size() != 1) Raise("bad Tj operator");
      show(args_[0]);
    } else if (op == "'") {
      if (args_.size() != 1) Raise("bad ' operator");
      write("\n");
      show(args_[0]);
    } else if (op == "\"") {
      if (args_.size() != 3) Raise("bad \" operator");
      write("\n");
      show(args_[2]);
    } else if (op == "TJ") {
      if (args_.size() != 1 || args_[0].Kind() != KindArray) Raise("bad TJ operator");
      Value a = args_[0];
      for (std::int64_t i = 0; i < a.Len(); ++i) {
        Value e = a.Index(i);
        switch (e.Kind()) {
          case KindString:
            show(e);
            break;
          case KindInteger:
          case KindReal:
            gap_ -= e.Float64() / spaceWidth_;
            break;
          default:
            Raise("bad TJ array element");
        }
      }
    }
  }

  std::string Take() { return std::move(out_); }

 private:
  void show(const Value& s) {
    if (s.Kind() != KindString) return;
    write(enc_->Decode(s.RawString()));
  }

  void write(std::string_view t) {
    if (t.empty()) return;
    std::size_t len = 0;
    char32_t first;
    len = vesko::DecodeUTF8Lossy(t, 0, &first);
    if (gap_ >= 0.5 && !out_.empty() && !isWhiteSpace(last_) && !isWhiteSpace(first)) out_ += ' ';
    gap_ = 0;
    for (std::size_t i = 0; i < t.size(); i += len) {
      char32_t c;
      len = vesko::DecodeUTF8Lossy(t, i, &c);
      if (c == 0xFFFD && len == 1) {
        vesko::AppendUTF8(out_, c);
      } else {
        out_.append(t.substr(i, len));
      }
      last_ = c;
    }
  }

  struct Selection {
    std::shared_ptr<const TextEncoding> enc;
    double spaceWidth;
  };

  const FontTable& fonts_;
  std::map<std::string, Selection, std::less<>> selected_;
  std::shared_ptr<const TextEncoding> enc_;
  double spaceWidth_ = 250;
  double gap_ = 0;
  std::string out_;
  char32_t last_ = 0;
  std::vector<Value> args_;
};

}  // namespace

vesko::Result<std::string> Page::GetPlainText(const FontTable* fonts) const {
  try {
    if (V.IsNull()) return std::string();
    Value contents = V.Key("Contents");
    if (contents.IsNull()) return std::string();
    FontTable own;
    if (fonts == nullptr) {
      for (const std::string& name : Fonts()) own.emplace(name, Font(name));
      fonts = &own;
    }
    PlainText pt(*fonts);
    Interpret(contents, [&](Stack& stk, std::string_view op) { pt.Operator(stk, op); });
    return pt.Take();
  } catch (const Failure& f) {
    return vesko::Fail(std::string(f.what()));
  }
}

}  // namespace pdf
