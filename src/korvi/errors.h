// The engine's numbered errors. Each code has one fixed message, and an error
// of a code prints that message alone. The errors are sentinels: callers test
// them with `err.Is(ErrIndexClosed)` (or read the code back with ErrorCodeOf)
// whatever context was wrapped around them.
#ifndef KORVI_ERRORS_H_
#define KORVI_ERRORS_H_

#include <optional>
#include <string_view>

#include "base/error.h"

namespace korvi {

enum class ErrorCode : int {
  kIndexPathExists = 0,
  kIndexPathDoesNotExist = 1,
  kIndexMetaMissing = 2,
  kIndexMetaCorrupt = 3,
  kIndexClosed = 4,
  kAliasMulti = 5,
  kAliasEmpty = 6,
  kUnknownIndexType = 7,
  kEmptyID = 8,
  kIndexReadInconsistency = 9,
  kTwoPhaseSearchInconsistency = 10,
  kSynonymSearchNotSupported = 11,
  kTrainingNotSupported = 12,
};

// The error of a code; every call returns the same sentinel.
const vesko::Error& ErrorOf(ErrorCode code);
// The fixed message of a code; empty for a number outside the table.
std::string_view ErrorMessage(ErrorCode code);
// The code of the first numbered error in `err`'s cause chain, if any.
std::optional<ErrorCode> ErrorCodeOf(const vesko::Error& err);

// The sentinels by name.
extern const vesko::Error& ErrIndexPathExists;           // 0 "cannot create new index, path already exists"
extern const vesko::Error& ErrIndexPathDoesNotExist;     // 1 "cannot open index, path does not exist"
extern const vesko::Error& ErrIndexMetaMissing;          // 2 "cannot open index, metadata missing"
extern const vesko::Error& ErrIndexMetaCorrupt;          // 3 "cannot open index, metadata corrupt"
extern const vesko::Error& ErrIndexClosed;               // 4 "index is closed"
extern const vesko::Error& ErrAliasMulti;                // 5
extern const vesko::Error& ErrAliasEmpty;                // 6
extern const vesko::Error& ErrUnknownIndexType;          // 7 "unknown index type"
extern const vesko::Error& ErrEmptyID;                   // 8 "document ID cannot be empty"
extern const vesko::Error& ErrIndexReadInconsistency;    // 9 "index read inconsistency detected"
extern const vesko::Error& ErrTwoPhaseSearchInconsistency;  // 10
extern const vesko::Error& ErrSynonymSearchNotSupported;    // 11 "synonym search not supported"
extern const vesko::Error& ErrTrainingNotSupported;         // 12 "index does not support training"

}  // namespace korvi

#endif  // KORVI_ERRORS_H_
