// The positioned view of a page: one record per decoded character with its
// font, size, position and width, the rectangles the page draws, and runs
// of text merged by font, size and line.
#ifndef VESKO_PDF_CONTENT_H_
#define VESKO_PDF_CONTENT_H_

#include <array>
#include <string>
#include <vector>

namespace pdf {

struct Point {
  double X = 0;
  double Y = 0;
};

struct Rect {
  Point Min;
  Point Max;
};

// One positioned piece of text.
struct Text {
  std::string Font;  // BaseFont without its subset tag
  double FontSize = 0;
  double X = 0;
  double Y = 0;
  double W = 0;
  std::string S;

  bool operator==(const Text&) const = default;
};

struct Content {
  std::vector<pdf::Text> Text;
  std::vector<pdf::Rect> Rect;
};

// An affine transformation [[a b 0] [c d 0] [e f 1]], rows first.
struct matrix {
  std::array<std::array<double, 3>, 3> m{};

  static matrix identity() {
    matrix r;
    r.m[0][0] = r.m[1][1] = r.m[2][2] = 1;
    return r;
  }
  // this × n
  matrix mul(const matrix& n) const {
    matrix r;
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += m[i][k] * n.m[k][j];
        r.m[i][j] = v;
      }
    }
    return r;
  }
};

// Whether `next` continues the run `prev`: same font, a size within 0.1, a
// line within 5 units, and a run that holds text.
bool IsSameSentence(const Text& prev, const Text& next);

}  // namespace pdf

#endif  // VESKO_PDF_CONTENT_H_
