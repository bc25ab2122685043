/*
 * Turns a page's content stream into positioned characters and rectangles, and merges the
 * characters into styled runs. Page::Content feeds each operator to a Positioned, which keeps the
 * graphics and text state and appends records as strings are shown. Matrices act on row vectors,
 * so a new transformation is multiplied on the left of the one already in force. GetStyledTexts
 * then walks the pages and joins neighbouring records that IsSameSentence accepts.
 */
#include "pdf/content.h"

#include <cmath>
#include <map>

#include "base/utf8.h"
#include "pdf/failure.h"
#include "pdf/interpret.h"
#include "pdf/page.h"
#include "pdf/reader.h"
#include "pdf/text.h"

namespace pdf {

namespace {

// The graphics and text state.
struct gstate {
  double Tc = 0;
  double Tw = 0;
  // A factor, not a percentage: the operand 50 of Tz is stored as 0.5.
  double Th = 1;
  double Tl = 0;
  pdf::Font Tf;
  double Tfs = 0;
  std::int64_t Tmode = 0;
  double Trise = 0;
  // Tm advances with each character while Tlm stays at the start of the line, which is what the
  // line-moving operators build on. Both are all zeros until BT or Tm sets them.
  matrix Tm;
  matrix Tlm;
  matrix Trm;
  matrix CTM = matrix::identity();
  std::string fontName;  // the resource name behind Tf, for its cached widths
};

matrix fromOperands(const std::vector<Value>& a) {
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

matrix translation(double tx, double ty) {
  matrix r = matrix::identity();
  r.m[2][0] = tx;
  r.m[2][1] = ty;
  return r;
}

// Cuts through the first plus sign, so "ABCDEF+Helvetica" becomes "Helvetica"; a name without one
// is returned unchanged.
std::string withoutSubsetTag(std::string name) {
  auto plus = name.find('+');
  if (plus != std::string::npos) name.erase(0, plus + 1);
  return name;
}

// Interprets the operators of one page and collects its records. It holds a reference to the page,
// which must outlive it, and Take moves the result out, so it is called once, at the end.
class Positioned {
 public:
  explicit Positioned(const Page& page) : page_(page), enc_(std::make_shared<nopEncoder>()) {}

  void Operator(Stack& stk, std::string_view op) {
    args_.clear();
    // The stack gives the last operand first, so the list is reversed into the order of the
    // stream. Emptying it for every operator, even an unhandled one, keeps stray operands away
    // from the next.
    for (std::size_t n = stk.Len(); n > 0; --n) args_.push_back(stk.Pop());
    std::reverse(args_.begin(), args_.end());
    auto need = [&](std::size_t n, const char* msg) {
      if (args_.size() != n) Raise(msg);
    };

    if (op == "cm") {
      need(6, "bad g.Tm");
      // The new matrix goes first, so it acts inside the existing one: after "2 0 0 2 0 0 cm",
      // text at 10 20 lands at 20 40.
      g_.CTM = fromOperands(args_).mul(g_.CTM);
    } else if (op == "re") {
      need(4, "bad re");
      double x = args_[0].Float64(), y = args_[1].Float64();
      out_.Rect.push_back(pdf::Rect{{x, y}, {x + args_[2].Float64(), y + args_[3].Float64()}});
    } else if (op == "q") {
      saved_.push_back(g_);
    } else if (op == "Q") {
      // An unbalanced Q has nothing to restore and is ignored.
      if (!saved_.empty()) {
        g_ = std::move(saved_.back());
        saved_.pop_back();
      }
    } else if (op == "BT") {
      g_.Tm = matrix::identity();
      g_.Tlm = matrix::identity();
    } else if (op == "T*") {
      nextLine();
    } else if (op == "Tc") {
      need(1, "bad g.Tc");
      g_.Tc = args_[0].Float64();
    } else if (op == "TD") {
      need(2, "bad Td");
      // TD also sets the leading, with the sign turned: "0 -14 TD" moves down 14 and makes later
      // T* steps 14 as well.
      g_.Tl = -args_[1].Float64();
      moveLine(args_[0].Float64(), args_[1].Float64());
    } else if (op == "Td") {
      need(2, "bad Td");
      moveLine(args_[0].Float64(), args_[1].Float64());
    } else if (op == "Tf") {
      need(2, "bad Tf operator");
      std::string name = args_[0].Name();
      // Each font's dictionary, encoder and widths are read once per page.
      auto it = fonts_.find(name);
      if (it == fonts_.end()) {
        pdf::Font f = page_.Font(name);
        FontInfo info{f, f.Encoder(), f.FirstChar(), f.LastChar(), f.Widths()};
        it = fonts_.emplace(std::move(name), std::move(info)).first;
      }
      g_.Tf = it->second.font;
      // The encoder is kept outside gstate, so Q brings back the font, its size and its widths but
      // leaves this encoder in place.
      enc_ = it->second.enc;
      g_.fontName = it->first;
      g_.Tfs = args_[1].Float64();
    } else if (op == "Tj") {
      need(1, "bad Tj operator");
      show(args_[0]);
    } else if (op == "'") {
      need(1, "bad ' operator");
      nextLine();
      show(args_[0]);
    } else if (op == "\"") {
      need(3, "bad \" operator");
      g_.Tw = args_[0].Float64();
      g_.Tc = args_[1].Float64();
      nextLine();
      show(args_[2]);
    } else if (op == "TJ") {
      if (args_.empty()) Raise("bad TJ operator");
      Value a = args_[0];
      for (std::int64_t i = 0; i < a.Len(); ++i) {
        Value e = a.Index(i);
        if (e.Kind() == KindString) {
          show(e);
        } else {
          // Numbers are thousandths of the font size and move against their sign: -500 at size 10
          // and full scale shifts the next string right by 5.
          double tx = -e.Float64() / 1000 * g_.Tfs * g_.Th;
          g_.Tm = translation(tx, 0).mul(g_.Tm);
        }
      }
      // Each TJ ends with a line feed sent through the current encoder, so it yields a record only
      // if the encoder decodes that byte to something.
      showBytes("\n");
    } else if (op == "TL") {
      need(1, "bad TL");
      g_.Tl = args_[0].Float64();
    } else if (op == "Tm") {
      need(6, "bad g.Tm");
      g_.Tm = fromOperands(args_);
      g_.Tlm = g_.Tm;
    } else if (op == "Tr") {
      need(1, "bad Tr");
      g_.Tmode = args_[0].Int64();
    } else if (op == "Ts") {
      need(1, "bad Ts");
      g_.Trise = args_[0].Float64();
    } else if (op == "Tw") {
      need(1, "bad g.Tw");
      g_.Tw = args_[0].Float64();
    } else if (op == "Tz") {
      need(1, "bad Tz");
      g_.Th = args_[0].Float64() / 100;
    }
  }

  pdf::Content Take() { return std::move(out_); }

 private:
  void nextLine() {
    // Steps from the start of the line, not from where the last character ended.
    g_.Tlm = translation(0, -g_.Tl).mul(g_.Tlm);
    g_.Tm = g_.Tlm;
  }
  void moveLine(double tx, double ty) {
    g_.Tlm = translation(tx, ty).mul(g_.Tlm);
    g_.Tm = g_.Tlm;
  }
  void show(const Value& s) {
    if (s.Kind() != KindString) return;
    showBytes(s.RawString());
  }
  void showBytes(std::string_view raw) {
    std::string decoded = enc_->Decode(raw);
    const std::string font = withoutSubsetTag(g_.Tf.BaseFont());
    std::size_t n = 0;
    std::size_t len = 0;
    for (std::size_t i = 0; i < decoded.size(); i += len, ++n) {
      char32_t c;
      len = vesko::DecodeUTF8Lossy(decoded, i, &c);
      // Widths go by position: the nth decoded character takes the width of the nth raw byte.
      // Characters beyond the raw length, as when one code decodes to several, get 0.
      double w0 = n < raw.size() ? width(static_cast<unsigned char>(raw[n])) : 0;
      matrix scale;
      scale.m[0][0] = g_.Tfs * g_.Th;
      scale.m[1][1] = g_.Tfs;
      scale.m[2][1] = g_.Trise;
      scale.m[2][2] = 1;
      matrix trm = scale.mul(g_.Tm).mul(g_.CTM);
      std::string ch;
      vesko::AppendUTF8(ch, c);
      // With width 500, size 12 and identity matrices the record is 0.5 * 12 = 6 wide. FontSize is
      // the horizontal scale of the combined matrix, so Tz and cm change it too.
      out_.Text.push_back(pdf::Text{font, trm.m[0][0], trm.m[2][0], trm.m[2][1], w0 / 1000 * trm.m[0][0], ch});
      // The advance adds the character spacing: 6 + 2 = 8 for a Tc of 2.
      double tx = (w0 / 1000 * g_.Tfs + g_.Tc) * g_.Th;
      g_.Tm = translation(tx, 0).mul(g_.Tm);
    }
  }

  // Width of Font for code c, from the widths read at the font's selection.
  double width(std::int64_t c) const {
    auto it = fonts_.find(g_.fontName);
    if (it == fonts_.end()) return 0;
    const FontInfo* f = &it->second;
    if (c < f->first || c > f->last) return 0;
    // Subtracting as unsigned keeps the difference defined even for an extreme FirstChar; the
    // check above has already ruled out a negative one.
    std::uint64_t index = static_cast<std::uint64_t>(c) - static_cast<std::uint64_t>(f->first);
    return index < f->widths.size() ? f->widths[index] : 0;
  }

  struct FontInfo {
    pdf::Font font;
    std::shared_ptr<const TextEncoding> enc;
    std::int64_t first;
    std::int64_t last;
    std::vector<double> widths;
  };

  const Page& page_;
  std::map<std::string, FontInfo, std::less<>> fonts_;
  gstate g_;
  std::vector<gstate> saved_;
  std::shared_ptr<const TextEncoding> enc_;
  std::vector<Value> args_;
  pdf::Content out_;
};

}  // namespace

// A null page or one without Contents gives an empty result, while a bad operand count raises and
// abandons the page.
pdf::Content Page::Content() const {
  if (V.IsNull()) return {};
  Value contents = V.Key("Contents");
  if (contents.IsNull()) return {};
  Positioned p(*this);
  Interpret(contents, [&](Stack& stk, std::string_view op) { p.Operator(stk, op); });
  return p.Take();
}

bool IsSameSentence(const Text& prev, const Text& next) {
  return prev.Font == next.Font && std::fabs(prev.FontSize - next.FontSize) < 0.1 &&
         std::fabs(prev.Y - next.Y) < 5 && !prev.S.empty();
}

vesko::Result<std::vector<Text>> Reader::GetStyledTexts() const {
  std::vector<Text> out;
  // A declared page count larger than the cross-reference table is cut to the table's size, which
  // bounds the loop.
  const std::int64_t n = std::min<std::int64_t>(NumPage(), static_cast<std::int64_t>(xrefTable().size()));
  for (std::int64_t i = 1; i <= n; ++i) {
    pdf::Page p = Page(i);
    if (p.V.IsNull() || p.V.Key("Contents").IsNull()) continue;
    Text run;
    for (Text& t : p.Content().Text) {
      // An empty record means that no run is open. Only S grows when a run is extended, so later
      // records are compared with the font, size and Y of its first one.
      if (run == Text{}) {
        run = std::move(t);
      } else if (IsSameSentence(run, t)) {
        run.S += t.S;
      } else {
        out.push_back(std::move(run));
        run = std::move(t);
      }
    }
    // Closes the run at the end of each page, so no run spans two pages.
    if (!run.S.empty()) out.push_back(std::move(run));
  }
  return out;
}

}  // namespace pdf
