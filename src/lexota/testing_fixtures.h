// Test helpers: model files written in the real file format, and the
// message of a raised FatalError.
#ifndef VESKO_LEXOTA_TESTING_FIXTURES_H_
#define VESKO_LEXOTA_TESTING_FIXTURES_H_

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lexota/fatal_error.h"
#include "lexota/language.h"
#include "lexota/model.h"

namespace lexota::testing {

// n-gram (UTF-8) to probability.
using NgramTable = std::map<std::string, double>;

// A SerializableLanguageModel message: n-grams grouped by probability into
// sets, fields in number order, zero values left out.
std::string EncodeModelMessage(Language language, int length, const NgramTable& ngrams);
// A ZIP archive (deflate) holding one member.
std::string ZipSingleMember(const std::string& name, const std::string& contents);
// A model file: the message of `ngrams` in an archive named for `length`.
std::string ModelArchive(Language language, int length, const NgramTable& ngrams);
// A file set holding one archive per given length.
ModelFileSet FixtureFileSet(Language language, const std::map<int, NgramTable>& models);

// Models of lengths 1 to `max_length` learnt from a sample text: relative
// letter frequencies for unigrams, the probability of the last character
// after the others for longer n-grams.
std::map<int, NgramTable> TrainModels(std::string_view text, int max_length = 5);

// The message of the FatalError that `f` raises, or "<no error>".
template <class F>
std::string FatalMessage(F f) {
  try {
    f();
  } catch (const FatalError& e) {
    return e.what();
  }
  return "<no error>";
}

}  // namespace lexota::testing

#endif  // VESKO_LEXOTA_TESTING_FIXTURES_H_
