// Plain-text extraction of a page: the text the system indexes.
//
// Shown strings are decoded glyph by glyph through the current font's
// encoder and joined into one text. Besides the fixed rules of the text
// operators (a line feed at BT, T*, ' and ", and at a Td or TD that moves to
// another line), the extraction follows where each glyph is drawn: a glyph
// that starts on another line than the previous one ended gets a line end,
// and one that starts a gap of half a space width (as drawn, widened by Tc
// and Tw) or of a whole plain space width or more to the right of it gets a
// space. Distances are measured in the glyphs' own size, which for Type 3
// fonts comes from their widths rather than the font size alone. The gap
// counts TJ adjustments, character and word spacing (Tc, Tw) and space
// glyphs alike, so words that a page separates only by position (lines
// placed with Tm, table columns, font changes, letter spacing) stay apart,
// and a space glyph narrowed to nothing does not split a word. A glyph that repeats the same character where it was just drawn
// (fake bold, shadows) is left out. A spacing accent drawn over a letter
// before or after it (as TeX sets "\'a": the acute, a kern back, the "a")
// becomes one composed letter with it, so the word reads "Yucatán" and not
// "Yucat´an". Form XObjects drawn with Do are run in place, with their own
// resources and matrix.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>

#include "base/utf8.h"
#include "pdf/content.h"
#include "pdf/failure.h"
#include "pdf/interpret.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/std14.h"

namespace pdf {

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

// Forms nested deeper than this are not run; real files nest a few levels.
constexpr int kMaxFormDepth = 16;
// Forms run per page at most: forms that each draw several others would
// otherwise multiply the work with every level.
constexpr int kMaxFormRuns = 10000;
// Glyph width assumed for fonts that give none, in thousandths of an em.
constexpr double kDefaultGlyphWidth = 500;
// Glyphs remembered for finding text drawn twice over itself, and how close
// (in ems) a repeat of the same character must lie to count as one.
constexpr std::size_t kOverprintGlyphs = 16;
constexpr double kOverprintDistance = 0.15;
// A space glyph parts words unless Tc or Tw narrow its advance below this
// share of an em.
constexpr double kSpaceGlyphBreak = 0.04;

// A spacing accent covering at least this share of the narrower of its own
// box and a letter's, along the line, is drawn over that letter.
constexpr double kAccentOverLetter = 0.5;

// The combining mark of a spacing accent (acute, grave, circumflex, tilde,
// diaeresis, cedilla, ring, caron, macron, breve), or 0 for any other
// character.
char32_t combiningMark(char32_t c) {
  switch (c) {
    case 0xB4: case 0x2CA: return 0x301;
    case '`': case 0x2CB: return 0x300;
    case '^': case 0x2C6: return 0x302;
    case '~': case 0x2DC: return 0x303;
    case 0xA8: return 0x308;
    case 0xB8: return 0x327;
    case 0x2DA: return 0x30A;
    case 0x2C7: return 0x30C;
    case 0xAF: case 0x2C9: return 0x304;
    case 0x2D8: return 0x306;
    default: return 0;
  }
}

// Whether an accent may be drawn over c: a letter, and not itself one of the
// accents (several are modifier letters).
bool takesAccent(char32_t c) { return u_isalpha(static_cast<UChar32>(c)) && combiningMark(c) == 0; }

// `letter` under the combining `mark`, in NFC: one character where Unicode
// composes them, else the letter followed by the mark. A dotless i or j
// under a mark that composes with i or j is that letter (TeX sets "í" on a
// dotless i).
std::string composeAccent(char32_t letter, char32_t mark) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  std::string out;
  if (U_SUCCESS(status)) {
    for (char32_t base : {letter, letter == 0x131 ? U'i' : letter == 0x237 ? U'j' : letter}) {
      const UChar32 composed = nfc->composePair(static_cast<UChar32>(base), static_cast<UChar32>(mark));
      if (composed >= 0) {
        vesko::AppendUTF8(out, static_cast<char32_t>(composed));
        return out;
      }
    }
  }
  vesko::AppendUTF8(out, letter);
  vesko::AppendUTF8(out, mark);
  return out;
}

// What the extraction keeps of a selected font.
struct PlainFont {
  std::shared_ptr<const TextEncoding> enc;
  double spaceWidth = 250;  // thousandths of a unit of text space
  bool composite = false;   // two-byte codes
  bool utf16 = false;       // composite codes that are UTF-16 units
  double scale = 1;         // Type 3 glyph space to thousandths of text space
  // The size of the glyphs' em in units of the nominal one (a unit of text
  // space times the font size): 1 but for Type 3 fonts drawn in a glyph
  // space of their own, whose font size may hold only part of the scale.
  double em = 1;
  // Simple fonts: widths from FirstChar on.
  std::int64_t first = 0;
  std::vector<double> widths;
  // Composite fonts: widths of CID ranges, sorted by their first CID.
  struct CidRange {
    std::int64_t lo, hi;
    double w;
  };
  std::vector<CidRange> cidWidths;
  double defaultWidth = kDefaultGlyphWidth;

  double width(std::int64_t code) const {
    if (composite) {
      auto it = std::upper_bound(cidWidths.begin(), cidWidths.end(), code,
                                 [](std::int64_t c, const CidRange& r) { return c < r.lo; });
      if (it != cidWidths.begin() && code <= std::prev(it)->hi) return std::prev(it)->w;
      return defaultWidth;
    }
    if (code >= first && code - first < static_cast<std::int64_t>(widths.size())) {
      double w = widths[static_cast<std::size_t>(code - first)] * scale;
      if (w > 0) return w;
    }
    return defaultWidth;
  }
};

// The parts of the graphics state that place text and that q and Q save.
struct PlainGraphics {
  matrix ctm = matrix::identity();
  double Tc = 0, Tw = 0, Th = 1, Tl = 0, Tfs = 0;
  const PlainFont* font = nullptr;
  std::shared_ptr<const TextEncoding> enc;
};

matrix plainMatrix(const std::vector<Value>& a) {
  matrix r;
  r.m[0][0] = a[0].Float64();
  r.m[0][1] = a[1].Float64();
  r.m[1][0] = a[2].Float64();
  r.m[1][1] = a[3].Float64();
  r.m[2][0] = a[4].Float64();
  r.m[2][1] = a[5].Float64();
  r.m[2][2] = 1;
  return r;
}

// m moved by (tx, ty) in its own space: [[1 0 0] [0 1 0] [tx ty 1]] × m.
void plainTranslate(matrix& m, double tx, double ty) {
  m.m[2][0] += tx * m.m[0][0] + ty * m.m[1][0];
  m.m[2][1] += tx * m.m[0][1] + ty * m.m[1][1];
}

class PlainText {
 public:
  PlainText(const Page& page, const FontTable* callerFonts) : callerFonts_(callerFonts) {
    resources_ = page.Resources();
    g_.enc = std::make_shared<nopEncoder>();
  }

  void Run(const Value& contents) {
    Interpret(contents, [this](Stack& stk, std::string_view op) { Operator(stk, op); });
  }

  std::string Take() { return std::move(out_); }

 private:
  void Operator(Stack& stk, std::string_view op) {
    // Each Interpret call of a nested form has its own stack, so the
    // argument list is local to the call.
    std::vector<Value> args;
    args.reserve(stk.Len());
    for (std::size_t n = stk.Len(); n > 0; --n) args.push_back(stk.Pop());
    std::reverse(args.begin(), args.end());
    if (op.empty()) return;

    switch (op[0]) {
      case 'B':
        if (op == "BT") {
          write("\n");
          tm_ = tlm_ = matrix::identity();
        }
        return;
      case 'T':
        textOperator(op, args);
        return;
      case '\'':
        if (op.size() == 1) {
          if (args.size() != 1) Raise("bad ' operator");
          nextLine();
          write("\n");
          show(args[0]);
        }
        return;
      case '"':
        if (op.size() == 1) {
          if (args.size() != 3) Raise("bad \" operator");
          g_.Tw = args[0].Float64();
          g_.Tc = args[1].Float64();
          nextLine();
          write("\n");
          show(args[2]);
        }
        return;
      case 'c':
        if (op == "cm" && args.size() == 6) g_.ctm = plainMatrix(args).mul(g_.ctm);
        return;
      case 'q':
        if (op == "q" && saved_.size() < 4096) saved_.push_back(g_);
        return;
      case 'Q':
        if (op == "Q" && !saved_.empty()) {
          g_ = std::move(saved_.back());
          saved_.pop_back();
        }
        return;
      case 'D':
        if (op == "Do" && args.size() == 1) runForm(args[0]);
        return;
      default:
        return;
    }
  }

  void textOperator(std::string_view op, const std::vector<Value>& args) {
    if (op == "Tj") {
      if (args.size() != 1) Raise("bad Tj operator");
      show(args[0]);
    } else if (op == "TJ") {
      if (args.size() != 1 || args[0].Kind() != KindArray) Raise("bad TJ operator");
      const Value& a = args[0];
      for (std::int64_t i = 0; i < a.Len(); ++i) {
        Value e = a.Index(i);
        switch (e.Kind()) {
          case KindString:
            show(e);
            break;
          case KindInteger:
          case KindReal: {
            // Only moves the pen: the next glyph's gap test sees it. Without
            // a size to measure by, it counts in spaces of the font.
            double n = e.Float64();
            if (!measurable(place())) gap_ -= n / spaceWidth();
            plainTranslate(tm_, -n / 1000 * g_.Tfs * g_.Th, 0);
            break;
          }
          default:
            Raise("bad TJ array element");
        }
      }
    } else if (op == "Td" || op == "TD") {
      if (args.size() != 2) Raisef("bad {} operator", op);
      double tx = args[0].Float64(), ty = args[1].Float64();
      if (op == "TD") g_.Tl = -ty;
      plainTranslate(tlm_, tx, ty);
      tm_ = tlm_;
      if (ty != 0 && !out_.empty() && last_ != '\n') write("\n");
    } else if (op == "Tf") {
      if (args.size() != 2) Raise("bad Tf operator");
      selectFont(args[0].Name());
      g_.Tfs = args[1].Float64();
    } else if (op == "T*") {
      nextLine();
      write("\n");
    } else if (op == "Tm") {
      if (args.size() == 6) tm_ = tlm_ = plainMatrix(args);
    } else if (op == "Tc") {
      if (args.size() == 1) g_.Tc = args[0].Float64();
    } else if (op == "Tw") {
      if (args.size() == 1) g_.Tw = args[0].Float64();
    } else if (op == "Tz") {
      if (args.size() == 1) g_.Th = args[0].Float64() / 100;
    } else if (op == "TL") {
      if (args.size() == 1) g_.Tl = args[0].Float64();
    }
  }

  double spaceWidth() const { return g_.font != nullptr ? g_.font->spaceWidth : 250; }

  void nextLine() {
    plainTranslate(tlm_, 0, -g_.Tl);
    tm_ = tlm_;
  }

  // The font named `name` in the current resources (or the caller's table,
  // for the page's own resources), read once per extraction.
  void selectFont(const std::string& name) {
    auto key = std::make_pair(scopeKey(scope_), name);
    auto it = selected_.find(key);
    if (it == selected_.end()) it = selected_.emplace(key, loadFont(name)).first;
    g_.font = it->second;
    g_.enc = it->second != nullptr ? it->second->enc : std::make_shared<nopEncoder>();
  }

  const PlainFont* loadFont(const std::string& name) {
    pdf::Font f;
    if (scope_ == objptr{} && callerFonts_ != nullptr) {
      auto it = callerFonts_->find(name);
      if (it == callerFonts_->end()) return nullptr;
      f = it->second;
    } else {
      Value dict = resources_.Key("Font");
      f = pdf::Font{dict.Key(name), nullptr};
      if (f.V.IsNull()) return nullptr;
      // A font shared by reference is read once, whichever resources name it.
      if (const objptr* ref = dict.data().get(name).asPtr()) {
        auto shared = byRef_.find(std::make_pair(ref->id, ref->gen));
        if (shared != byRef_.end()) return shared->second.get();
        auto pf = makeFont(f);
        const PlainFont* p = pf.get();
        byRef_.emplace(std::make_pair(ref->id, ref->gen), std::move(pf));
        return p;
      }
    }
    auto pf = makeFont(f);
    owned_.push_back(std::move(pf));
    return owned_.back().get();
  }

  static std::unique_ptr<PlainFont> makeFont(const pdf::Font& f) {
    auto pf = std::make_unique<PlainFont>();
    pf->enc = f.Encoder();
    pf->utf16 = dynamic_cast<const utf16Encoder*>(pf->enc.get()) != nullptr;
    pf->composite = f.V.Key("Subtype").Name() == "Type0";
    if (pf->composite) {
      Value cid = f.V.Key("DescendantFonts").Index(0);
      Value dw = cid.Key("DW");
      pf->defaultWidth = dw.IsNull() ? 1000 : dw.Float64();
      Value w = cid.Key("W");
      const std::int64_t n = w.Len();
      for (std::int64_t i = 0; i + 1 < n;) {
        Value a = w.Index(i), b = w.Index(i + 1);
        if (b.Kind() == KindArray) {
          std::int64_t lo = a.Int64();
          for (std::int64_t k = 0; k < b.Len(); ++k) pf->cidWidths.push_back({lo + k, lo + k, b.Index(k).Float64()});
          i += 2;
        } else if (i + 2 < n) {
          pf->cidWidths.push_back({a.Int64(), b.Int64(), w.Index(i + 2).Float64()});
          i += 3;
        } else {
          break;
        }
      }
      std::sort(pf->cidWidths.begin(), pf->cidWidths.end(),
                [](const PlainFont::CidRange& x, const PlainFont::CidRange& y) { return x.lo < y.lo; });
      pf->spaceWidth = 250;
      return pf;
    }
    const bool type3 = f.V.Key("Subtype").Name() == "Type3";
    if (type3) {
      double fm = std::abs(f.V.Key("FontMatrix").Index(0).Float64());
      if (fm > 0 && std::isfinite(fm)) pf->scale = fm * 1000;
    }
    pf->first = f.FirstChar();
    pf->widths = f.Widths();
    if (pf->widths.empty() && !type3) standardWidths(f, *pf);
    double w = 0;
    if (32 >= pf->first && 32 - pf->first < static_cast<std::int64_t>(pf->widths.size())) {
      w = pf->widths[static_cast<std::size_t>(32 - pf->first)] * pf->scale;
    }
    // Type 3 glyphs are drawn in a space of the font's own, often far from
    // thousandths of an em: the mean glyph width, in thousandths of text
    // space, tells how large they are.
    double mean = 0;
    if (type3) {
      double sum = 0;
      int n = 0;
      for (double g : pf->widths) {
        if (g > 0 && std::isfinite(g)) {
          sum += g;
          ++n;
        }
      }
      if (n > 0) mean = sum / n * pf->scale;
    }
    if (w > 0 && pf->enc->Decode(" ") == " ") {
      pf->spaceWidth = w;
    } else if (mean > 0) {
      // Many such fonts have no space glyph: half the mean glyph width
      // stands for the space.
      pf->spaceWidth = mean / 2;
    }
    // A glyph space other than thousandths of text space may carry part of
    // the glyphs' scale that the font size then lacks (bitmap fonts set at
    // a size of 0.12 in a space of pixels): the em is taken from the glyphs
    // themselves, twice their mean width as with an em of 1000 whose mean
    // glyph is 500 wide.
    if (mean > 0 && std::abs(pf->scale - 1) > 1e-9) pf->em = mean * 2 / 1000;
    return pf;
  }

  // The widths of a standard font named without its widths, by code
  // through the font's encoding (its own, built-in one for a font that
  // names none).
  static void standardWidths(const pdf::Font& f, PlainFont& pf) {
    const Std14Metrics* m = FindStd14(f.BaseFont());
    if (m == nullptr) return;
    const bool builtin = f.V.Key("Encoding").IsNull();
    pf.first = 0;
    pf.widths.assign(256, 0);
    for (int c = 0; c < 256; ++c) {
      const char byte = static_cast<char>(c);
      std::string t = pf.enc->Decode(std::string_view(&byte, 1));
      double w = 0;
      if (!t.empty()) {
        char32_t cp;
        vesko::DecodeUTF8Lossy(t, 0, &cp);
        w = m->Width(cp);
      }
      if (w == 0 && builtin) w = m->byCode[c];
      pf.widths[static_cast<std::size_t>(c)] = w;
    }
  }

  // Runs the form XObject that `nameArg` names, in place, with its own
  // resources and matrix; a form already running (a cycle) or nested too
  // deep is left out.
  void runForm(const Value& nameArg) {
    Value xobj = resources_.Key("XObject").Key(nameArg.Name());
    if (xobj.Kind() != KindStream || xobj.Key("Subtype").Name() != "Form") return;
    const objptr ref = xobj.data().asStream()->ptr;
    if (formRuns_ >= kMaxFormRuns || active_.size() >= static_cast<std::size_t>(kMaxFormDepth) ||
        !active_.insert({ref.id, ref.gen}).second) {
      return;
    }
    ++formRuns_;

    PlainGraphics saved = g_;
    const std::size_t depth = saved_.size();
    Value savedResources = resources_;
    objptr savedScope = scope_;
    matrix savedTm = tm_, savedTlm = tlm_;

    Value m = xobj.Key("Matrix");
    if (m.Kind() == KindArray && m.Len() == 6) {
      std::vector<Value> a;
      for (std::int64_t i = 0; i < 6; ++i) a.push_back(m.Index(i));
      g_.ctm = plainMatrix(a).mul(g_.ctm);
    }
    Value res = xobj.Key("Resources");
    if (!res.IsNull()) {
      resources_ = res;
      scope_ = ref;
    }
    Interpret(xobj, [this](Stack& stk, std::string_view op) { Operator(stk, op); });

    g_ = std::move(saved);
    saved_.resize(std::min(saved_.size(), depth));
    resources_ = savedResources;
    scope_ = savedScope;
    tm_ = savedTm;
    tlm_ = savedTlm;
    active_.erase({ref.id, ref.gen});
  }

  // Where text space lies on the page: the origin, the page vector of one
  // text-space unit along the line, and the lengths along and across it.
  struct Place {
    double x, y;     // origin
    double ax, ay;   // one unit of text space along the line
    double ux, uy;   // unit vector of the text direction
    double along;    // length of one text-space unit along the line
    double size;     // the glyphs' em across the line, in page units
  };

  Place place() const {
    matrix m = tm_.mul(g_.ctm);
    Place p{};
    p.x = m.m[2][0];
    p.y = m.m[2][1];
    p.ax = m.m[0][0];
    p.ay = m.m[0][1];
    p.along = std::hypot(p.ax, p.ay);
    if (p.along > 0) {
      p.ux = p.ax / p.along;
      p.uy = p.ay / p.along;
    } else {
      p.ux = 1;
      p.uy = 0;
    }
    const double em = g_.font != nullptr ? g_.font->em : 1;
    p.size = std::abs(g_.Tfs) * em * std::hypot(m.m[1][0], m.m[1][1]);
    return p;
  }

  // Whether distances on the page can be told at all (a font size and a
  // matrix that does not flatten the text).
  static bool measurable(const Place& p) {
    return p.size > 0 && p.along > 0 && std::isfinite(p.size) && std::isfinite(p.along);
  }

  // The width of a space of the current font on the page: `drawn` as a
  // space glyph would be drawn, widened by letter and word spacing, and
  // `plain` the font's own.
  struct Space {
    double drawn, plain;
  };
  Space spaceOnPage(const Place& p) const {
    const double plain = spaceWidth() / 1000 * std::abs(g_.Tfs) * g_.Th * p.along;
    const double drawn = plain + std::max(0.0, g_.Tc + g_.Tw) * g_.Th * p.along;
    const double fallback = 0.25 * p.size;
    return {drawn > 0 ? drawn : fallback, plain > 0 ? plain : fallback};
  }

  // Decides, from where the next glyph starts (x, y), whether a line end or
  // a space separates it from the text before it.
  //
  // Letter spacing (Tc) widens the spaces with the letters, so a gap under
  // half a space as drawn stays inside a word; but a gap of a whole space of
  // the font or more parts words whatever made it, since letters are not
  // set that far apart: a page that leaves out the space glyphs and makes
  // the word spaces with Tc (or with Td) still reads as words.
  void separate(double x, double y, const Place& p, Space space) {
    if (!havePen_ || out_.empty()) return;
    const double size = std::max(p.size, penSize_);
    if (!(size > 0) || !std::isfinite(size)) return;
    const double dx = x - penX_, dy = y - penY_;
    const double along = dx * p.ux + dy * p.uy;
    const double across = -dx * p.uy + dy * p.ux;
    if (!std::isfinite(along) || !std::isfinite(across)) return;
    if (std::abs(across) > 0.5 * size) {
      if (last_ != '\n') write("\n");
      return;
    }
    // The narrower space of the fonts on either side of the gap: a word in
    // a wide font right after one in a narrow font is still a word apart.
    auto narrower = [size](double pen, double here) {
      if (pen > 0 && (!(here > 0) || pen < here)) here = pen;
      return here > 0 ? here : 0.25 * size;
    };
    const double drawn = narrower(penSpace_.drawn, space.drawn);
    const double plain = narrower(penSpace_.plain, space.plain);
    if (spaceGlyph_ && along >= kSpaceGlyphBreak * size) {
      gap_ += 1;
    } else if (along >= 0.5 * drawn) {
      gap_ += along / drawn;
    } else if (along >= plain) {
      gap_ += 1;
    } else if (along < -size) {
      // Back to the left on the same line: a new column or piece of text.
      gap_ += 1;
    }
  }

  void show(const Value& s) {
    if (s.Kind() != KindString) return;
    const std::string raw = s.RawString();
    const PlainFont* f = g_.font;
    const Place p = place();
    const Space space = spaceOnPage(p);
    const double scale = g_.Tfs * g_.Th / 1000;
    double tx = 0;  // the pen's advance from the string's start, in text space
    if (f == nullptr) {
      // No font to split the codes by: the bytes are one piece of text.
      double w = 0;
      for (char ch : raw) w += (kDefaultGlyphWidth * scale + g_.Tc + (ch == ' ' ? g_.Tw : 0)) * g_.Th;
      glyph(g_.enc->Decode(raw), p, 0, w, space);
      plainTranslate(tm_, w, 0);
      return;
    }
    for (std::size_t i = 0; i < raw.size();) {
      std::size_t len = 1;
      std::int64_t code = static_cast<unsigned char>(raw[i]);
      double w = 0;
      if (f->composite) {
        if (i + 1 < raw.size()) {
          len = 2;
          code = code << 8 | static_cast<unsigned char>(raw[i + 1]);
          w = f->width(code) * scale;
          // A character beyond the basic plane is one glyph of two units.
          if (f->utf16 && code >= 0xD800 && code < 0xDC00 && i + 3 < raw.size()) len = 4;
        }
      } else {
        w = f->width(code) * scale;
      }
      const double extra = (g_.Tc + (len == 1 && code == 32 ? g_.Tw : 0)) * g_.Th;
      glyph(g_.enc->Decode(std::string_view(raw).substr(i, len)), p, tx, w, space);
      tx += w + extra;
      i += len;
    }
    plainTranslate(tm_, tx, 0);
  }

  // Writes one glyph's text `t`, drawn `tx` text-space units along the line
  // from `p` and `w` units wide.
  void glyph(std::string t, const Place& p, double tx, double w, Space space) {
    // Control characters are no text: an unmapped glyph code that decodes
    // to one is left out, and tab and line ends count as spaces.
    bool blank = true;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < t.size();) {
      char32_t c;
      std::size_t len = vesko::DecodeUTF8Lossy(t, i, &c);
      if (c == '\t' || c == '\n' || c == '\r') c = ' ';
      if (c < 0x20 || (c >= 0x7F && c < 0xA0)) {
        i += len;
        continue;
      }
      if (!isWhiteSpace(c)) blank = false;
      if (c == ' ') {
        t[keep++] = ' ';
      } else {
        std::memmove(t.data() + keep, t.data() + i, len);
        keep += len;
      }
      i += len;
    }
    t.resize(keep);
    // A space glyph only moves the pen: whether it parts two words is for
    // the gap before the next glyph to say, so a space narrowed to nothing
    // by Tc or Tw joins the letters around it.
    if (!t.empty() && blank && measurable(p)) {
      spaceGlyph_ = true;
      return;
    }

    const double x = p.x + tx * p.ax, y = p.y + tx * p.ay;
    char32_t only = 0;  // the glyph's one character, when it is one
    if (!t.empty()) {
      char32_t c;
      if (vesko::DecodeUTF8Lossy(t, 0, &c) == t.size() && c != 0xFFFD) only = c;
      const double near = kOverprintDistance * p.size;
      for (const Drawn& d : drawn_) {
        if (d.c == c && d.len == t.size() && std::hypot(x - d.x, y - d.y) < near) return;
      }
      drawn_[drawnNext_] = Drawn{c, t.size(), x, y};
      drawnNext_ = (drawnNext_ + 1) % kOverprintGlyphs;
    }
    const Box box{x, y, x + w * p.ax, y + w * p.ay};
    const char32_t mark = combiningMark(only);
    if (mark != 0 && lastAt_ != std::string::npos && out_.size() == lastEnd_ && takesAccent(lastChar_) &&
        overShare(lastBox_, box, p) >= kAccentOverLetter) {
      // Drawn back over the letter just written, which it joins; the pen
      // stays after the letter.
      const std::string composed = composeAccent(lastChar_, mark);
      out_.resize(lastAt_);
      out_ += composed;
      lastEnd_ = out_.size();
      lastChar_ = singleChar(composed);
      if (lastChar_ != 0) {
        last_ = lastChar_;
      } else {
        beforeLast_ = last_;
        last_ = mark;
      }
      accentAt_ = std::string::npos;
      return;
    }
    if (takesAccent(only) && accentAt_ != std::string::npos && out_.size() == accentEnd_ &&
        overShare(accentBox_, box, p) >= kAccentOverLetter) {
      // The accent just written stands over this letter: one character.
      out_.resize(accentAt_);
      last_ = accentLast_;
      beforeLast_ = accentBeforeLast_;
      t = composeAccent(only, accentMark_);
      only = singleChar(t);
    }
    separate(x, y, p, space);
    spaceGlyph_ = false;
    const char32_t lastBefore = last_, beforeLastBefore = beforeLast_;
    write(t);
    // A glyph of one character may yet take an accent (a letter) or be
    // one (an accent): where its text lies and its box.
    lastAt_ = only != 0 ? out_.size() - t.size() : std::string::npos;
    lastEnd_ = out_.size();
    lastChar_ = only;
    lastBox_ = box;
    accentAt_ = std::string::npos;
    if (mark != 0) {
      accentAt_ = lastAt_;
      accentEnd_ = lastEnd_;
      accentMark_ = mark;
      accentBox_ = box;
      accentLast_ = lastBefore;
      accentBeforeLast_ = beforeLastBefore;
    }
    // The pen rests at the glyph's own end; Tc and Tw after it are part of
    // the next gap.
    penX_ = x + w * p.ax;
    penY_ = y + w * p.ay;
    penSize_ = p.size;
    penSpace_ = space;
    havePen_ = true;
  }

  // A glyph's advance on the page: where it starts and where it ends.
  struct Box {
    double x0, y0, x1, y1;
  };

  // The share of the narrower of two glyph boxes that the other covers
  // along the line of `p`; 0 for boxes on different lines or without width.
  static double overShare(const Box& a, const Box& b, const Place& p) {
    auto along = [&](double x, double y) { return (x - a.x0) * p.ux + (y - a.y0) * p.uy; };
    const double across = -(b.x0 - a.x0) * p.uy + (b.y0 - a.y0) * p.ux;
    if (!(std::abs(across) <= 0.5 * p.size)) return 0;
    double a0 = 0, a1 = along(a.x1, a.y1), b0 = along(b.x0, b.y0), b1 = along(b.x1, b.y1);
    if (a1 < a0) std::swap(a0, a1);
    if (b1 < b0) std::swap(b0, b1);
    const double narrower = std::min(a1 - a0, b1 - b0);
    const double covered = std::min(a1, b1) - std::max(a0, b0);
    if (!(narrower > 0) || !(covered > 0)) return 0;
    return covered / narrower;
  }

  // The one character of `t`, or 0 when it holds more or none.
  static char32_t singleChar(std::string_view t) {
    if (t.empty()) return 0;
    char32_t c;
    return vesko::DecodeUTF8Lossy(t, 0, &c) == t.size() ? c : 0;
  }

  static bool isLetter(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= 0xC0 && c != 0xD7 && c != 0xF7);
  }

  void write(std::string_view t) {
    if (t.empty()) return;
    char32_t first;
    std::size_t len = vesko::DecodeUTF8Lossy(t, 0, &first);
    if (hyphenAt_ != std::string::npos) {
      // A word broken by a hyphen at the end of a line and going on in
      // small letters on the next is one word.
      const bool small = (first >= 'a' && first <= 'z') || (first >= 0xDF && first != 0xF7);
      if (small && out_.size() == hyphenEnd_) {
        out_.resize(hyphenAt_);
        last_ = hyphenBefore_;
        gap_ = 0;
      }
      hyphenAt_ = std::string::npos;
    }
    if (t == "\n" && (last_ == '-' || last_ == 0xAD) && isLetter(beforeLast_)) {
      hyphenAt_ = out_.size() - (last_ == '-' ? 1 : 2);
      hyphenEnd_ = out_.size() + 1;
      hyphenBefore_ = beforeLast_;
    }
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
      beforeLast_ = last_;
      last_ = c;
    }
  }

  const FontTable* callerFonts_;
  Value resources_;
  objptr scope_;  // the form whose resources are current; 0 0 for the page
  static std::uint64_t scopeKey(objptr p) { return std::uint64_t{p.id} << 16 | p.gen; }

  std::map<std::pair<std::uint64_t, std::string>, const PlainFont*> selected_;
  std::map<std::pair<std::uint32_t, std::uint16_t>, std::unique_ptr<PlainFont>> byRef_;
  std::vector<std::unique_ptr<PlainFont>> owned_;
  std::set<std::pair<std::uint32_t, std::uint16_t>> active_;
  int formRuns_ = 0;

  PlainGraphics g_;
  std::vector<PlainGraphics> saved_;
  matrix tm_ = matrix::identity();
  matrix tlm_ = matrix::identity();

  bool havePen_ = false;
  double penX_ = 0, penY_ = 0, penSize_ = 0;
  Space penSpace_{0, 0};
  // The last glyphs drawn, for text drawn twice over itself.
  struct Drawn {
    char32_t c = 0;
    std::size_t len = 0;
    double x = 0, y = 0;
  };
  std::array<Drawn, kOverprintGlyphs> drawn_{};
  std::size_t drawnNext_ = 0;
  double gap_ = 0;
  bool spaceGlyph_ = false;  // a space glyph was drawn since the pen was set
  // The last glyph written, when it was one character: where its text
  // starts and ends in out_, the character and its box.
  std::size_t lastAt_ = std::string::npos, lastEnd_ = 0;
  char32_t lastChar_ = 0;
  Box lastBox_{0, 0, 0, 0};
  // The last glyph written when it was a spacing accent that the next
  // letter may stand under: its place in out_, its combining mark, its box,
  // and the last code points written before it.
  std::size_t accentAt_ = std::string::npos, accentEnd_ = 0;
  char32_t accentMark_ = 0;
  Box accentBox_{0, 0, 0, 0};
  char32_t accentLast_ = 0, accentBeforeLast_ = 0;
  std::string out_;
  char32_t last_ = 0;
  char32_t beforeLast_ = 0;
  // A line end just written after a hyphen ending a word: where the hyphen
  // starts, where the line end ends, and the letter before the hyphen.
  std::size_t hyphenAt_ = std::string::npos, hyphenEnd_ = 0;
  char32_t hyphenBefore_ = 0;
};

}  // namespace

vesko::Result<std::string> Page::GetPlainText(const FontTable* fonts) const {
  try {
    if (V.IsNull()) return std::string();
    Value contents = V.Key("Contents");
    if (contents.IsNull()) return std::string();
    PlainText pt(*this, fonts);
    pt.Run(contents);
    return pt.Take();
  } catch (const Failure& f) {
    return vesko::Fail(std::string(f.what()));
  }
}

}  // namespace pdf
