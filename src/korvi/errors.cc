/*
 * Keeps one sentinel error per code in a table built on first use, and maps codes to errors, to
 * messages and back. The enum value is the index into both the message array and the table. A
 * number out of range is handled differently by each lookup: ErrorOf falls back to the
 * corrupt-metadata error, while ErrorMessage returns an empty view.
 */
#include "korvi/errors.h"

#include <array>
#include <string>
#include <vector>

namespace korvi {
namespace {

// Must match the enumerators and the messages below. Extra messages fail to compile, but missing
// ones silently become empty views.
constexpr int kCodes = 13;

constexpr std::array<std::string_view, kCodes> kMessages = {
    "cannot create new index, path already exists",
    "cannot open index, path does not exist",
    "cannot open index, metadata missing",
    "cannot open index, metadata corrupt",
    "index is closed",
    "cannot perform single index operation on multiple index alias",
    "cannot perform operation on empty alias",
    "unknown index type",
    "document ID cannot be empty",
    "index read inconsistency detected",
    "2-phase search failed, likely due to an overlapping topology change",
    "synonym search not supported",
    // Train on a back end that cannot train.
    "index does not support training",
};

const std::vector<vesko::Error>& Table() {
  static const std::vector<vesko::Error> table = [] {
    std::vector<vesko::Error> t;
    t.reserve(kCodes);
    for (int i = 0; i < kCodes; ++i) {
      // The suffix is the index, so code 4 gets "korvi:4". ErrorCodeOf tells sentinels apart by
      // this code.
      t.push_back(vesko::Error::Sentinel(std::string(kMessages[static_cast<std::size_t>(i)]),
                                         "korvi:" + std::to_string(i)));
    }
    return t;
  }();
  return table;
}

}  // namespace

const vesko::Error& ErrorOf(ErrorCode code) {
  const int i = static_cast<int>(code);
  // A reference has to be returned, so an unknown number such as 13 needs some existing entry.
  if (i < 0 || i >= kCodes) return Table()[static_cast<std::size_t>(ErrorCode::kIndexMetaCorrupt)];
  return Table()[static_cast<std::size_t>(i)];
}

std::string_view ErrorMessage(ErrorCode code) {
  const int i = static_cast<int>(code);
  if (i < 0 || i >= kCodes) return {};
  return kMessages[static_cast<std::size_t>(i)];
}

std::optional<ErrorCode> ErrorCodeOf(const vesko::Error& err) {
  // The outermost numbered error wins.
  for (const vesko::Error* e = &err; e != nullptr; e = e->cause()) {
    for (int i = 0; i < kCodes; ++i) {
      const vesko::Error& sentinel = Table()[static_cast<std::size_t>(i)];
      // The code comparison ties the match to this link. If "korvi:4" wraps "korvi:2", Is alone
      // could match 2 first by looking down the chain; with both tests the answer is 4.
      if (e->code() == sentinel.code() && e->Is(sentinel)) return static_cast<ErrorCode>(i);
    }
  }
  return std::nullopt;
}

// These bind to table entries during static initialization, so an initializer in another source
// file may run earlier; ErrorOf has no such dependence.
const vesko::Error& ErrIndexPathExists = ErrorOf(ErrorCode::kIndexPathExists);
const vesko::Error& ErrIndexPathDoesNotExist = ErrorOf(ErrorCode::kIndexPathDoesNotExist);
const vesko::Error& ErrIndexMetaMissing = ErrorOf(ErrorCode::kIndexMetaMissing);
const vesko::Error& ErrIndexMetaCorrupt = ErrorOf(ErrorCode::kIndexMetaCorrupt);
const vesko::Error& ErrIndexClosed = ErrorOf(ErrorCode::kIndexClosed);
const vesko::Error& ErrAliasMulti = ErrorOf(ErrorCode::kAliasMulti);
const vesko::Error& ErrAliasEmpty = ErrorOf(ErrorCode::kAliasEmpty);
const vesko::Error& ErrUnknownIndexType = ErrorOf(ErrorCode::kUnknownIndexType);
const vesko::Error& ErrEmptyID = ErrorOf(ErrorCode::kEmptyID);
const vesko::Error& ErrIndexReadInconsistency = ErrorOf(ErrorCode::kIndexReadInconsistency);
const vesko::Error& ErrTwoPhaseSearchInconsistency = ErrorOf(ErrorCode::kTwoPhaseSearchInconsistency);
const vesko::Error& ErrSynonymSearchNotSupported = ErrorOf(ErrorCode::kSynonymSearchNotSupported);
const vesko::Error& ErrTrainingNotSupported = ErrorOf(ErrorCode::kTrainingNotSupported);

}  // namespace korvi
