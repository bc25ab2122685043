// The words of the product benchmark (scripts/bench-product): up to 30,000
// distinct lower-case ASCII words of 3 to 12 letters from the system's word
// list in a fixed shuffled order, drawn with a Zipf-like frequency, so that
// the benches that feed pages like its own see the same vocabulary.
#ifndef VESKO_BENCH_PRODUCT_WORDS_H_
#define VESKO_BENCH_PRODUCT_WORDS_H_

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace bench_words {

// Empty (or short) when /usr/share/dict/words is missing: callers skip.
inline std::vector<std::string> ProductWords() {
  std::ifstream in("/usr/share/dict/words");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (w.size() < 3 || w.size() > 12) continue;
    if (!std::all_of(w.begin(), w.end(), [](unsigned char c) { return c < 0x80 && std::isalpha(c); })) continue;
    std::transform(w.begin(), w.end(), w.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    words.push_back(std::move(w));
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  std::mt19937 rnd(7);
  std::shuffle(words.begin(), words.end(), rnd);
  if (words.size() > 30000) words.resize(30000);
  return words;
}

// Titles of 5 words and texts of 150 to 450, the same sequence in every run.
class ProductText {
 public:
  explicit ProductText(const std::vector<std::string>& words) : words_(words) {
    std::vector<double> weights(words.size());
    for (std::size_t i = 0; i < words.size(); ++i) weights[i] = 1.0 / static_cast<double>(i + 1);
    pick_ = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
  }

  std::string Title() { return Phrase(5); }
  std::string Text() { return Phrase(length_(rnd_)); }

 private:
  std::string Phrase(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i > 0) s += ' ';
      s += words_[pick_(rnd_)];
    }
    return s;
  }

  const std::vector<std::string>& words_;
  std::mt19937 rnd_{11};
  std::discrete_distribution<std::size_t> pick_;
  std::uniform_int_distribution<int> length_{150, 450};
};

}  // namespace bench_words

#endif  // VESKO_BENCH_PRODUCT_WORDS_H_
