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

namespace {

// The encoding the font program itself defines, for simple fonts that name
// none: the Symbol font's, an embedded Type 1 program's own, WinAnsi for
// TrueType fonts, and StandardEncoding for the rest.
const std::array<char32_t, 256>& builtinTable(const Font& f, std::unique_ptr<std::array<char32_t, 256>>& own) {
  std::string base = f.BaseFont();
  if (auto plus = base.find('+'); plus != std::string::npos) base.erase(0, plus + 1);
  if (base == "Symbol" || base.starts_with("Symbol,")) return symbolEncoding();
  if (base == "ZapfDingbats") {
    static const std::array<char32_t, 256> kNothing{};
    return kNothing;
  }
  Value program = f.V.Key("FontDescriptor").Key("FontFile");
  if (program.Kind() == KindStream) {
    // The encoding sits in the clear-text part before "eexec", near the
    // start: only that much is decoded.
    constexpr std::size_t kClearTextLimit = 1 << 16;
    std::unique_ptr<ByteSource> src = program.Reader();
    std::string head;
    char buf[4096];
    while (head.size() < kClearTextLimit) {
      ReadResult rr = src->Read(buf);
      head.append(buf, rr.n);
      if (!rr.ok() || head.find("eexec") != std::string::npos) break;
    }
    if (auto t = type1ProgramEncoding(head)) {
      own = std::make_unique<std::array<char32_t, 256>>(*t);
      return *own;
    }
    return standardEncoding();
  }
  if (f.V.Key("Subtype").Name() == "TrueType") return winAnsiText();
  return standardEncoding();
}

const std::array<char32_t, 256>* namedTable(std::string_view n) {
  if (n == "WinAnsiEncoding") return &kWinAnsiEncoding;
  if (n == "MacRomanEncoding") return &kMacRomanEncoding;
  if (n == "StandardEncoding") return &standardEncoding();
  return nullptr;
}

}  // namespace

// The font's own encoding, without its ToUnicode map.
std::shared_ptr<const TextEncoding> Font::baseEncoder() const {
  const bool composite = V.Key("Subtype").Name() == "Type0";
  Value e = V.Key("Encoding");
  switch (e.Kind()) {
    case KindName: {
      std::string n = e.Name();
      if (const auto* t = namedTable(n)) return std::make_shared<byteEncoder>(*t);
      if (n == "Identity-H" || n == "Identity-V") return std::make_shared<byteEncoder>(kPDFDocEncoding);
      // The predefined Unicode CMaps of composite fonts carry UTF-16 codes.
      if (composite && n.starts_with("Uni") && (n.find("-UCS2-") != std::string::npos ||
                                                n.find("-UTF16-") != std::string::npos)) {
        return std::make_shared<utf16Encoder>();
      }
      return std::make_shared<nopEncoder>();
    }
    case KindDict: {
      Value be = e.Key("BaseEncoding");
      const std::array<char32_t, 256>* base = be.Kind() == KindName ? namedTable(be.Name()) : nullptr;
      if (base != nullptr) return std::make_shared<dictEncoder>(e.Key("Differences"), *base);
      std::unique_ptr<std::array<char32_t, 256>> own;
      const auto& t = builtinTable(*this, own);
      return std::make_shared<dictEncoder>(e.Key("Differences"), t);
    }
    case KindNull: {
      if (composite) return std::make_shared<byteEncoder>(kPDFDocEncoding);
      std::unique_ptr<std::array<char32_t, 256>> own;
      const auto& t = builtinTable(*this, own);
      if (own) return std::make_shared<dictEncoder>(Value(), t);
      return std::make_shared<byteEncoder>(t);
    }
    default:
      return std::make_shared<nopEncoder>();
  }
}

std::shared_ptr<const TextEncoding> Font::getEncoder() const {
  std::shared_ptr<const TextEncoding> base = baseEncoder();
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != KindStream) return base;
  // The ToUnicode map says what the glyphs mean and goes first; the font's
  // own encoding covers the codes it leaves out.
  const bool composite = V.Key("Subtype").Name() == "Type0";
  if (composite) {
    std::optional<cmap> m = readCmap(tu);
    if (!m) return std::make_shared<nopEncoder>();
    return std::make_shared<unicodeMapEncoder>(std::move(*m), nullptr);
  }
  try {
    std::optional<cmap> m = readCmap(tu);
    if (!m) return base;
    return std::make_shared<unicodeMapEncoder>(std::move(*m), base);
  } catch (const Failure&) {
    // A broken map of a simple font still leaves its own encoding.
    return base;
  }
}

std::shared_ptr<const TextEncoding> Font::charmapEncoding() const {
  Value tu = V.Key("ToUnicode");
  if (tu.Kind() != KindStream) return std::make_shared<byteEncoder>(kPDFDocEncoding);
  std::optional<cmap> m = readCmap(tu);
  if (!m) return std::make_shared<nopEncoder>();
  return std::make_shared<cmap>(std::move(*m));
}

}  // namespace pdf
