/*
 * Gives formatted and plain messages one common throw point.
 */
#include "pdf/failure.h"

namespace pdf {

void Raise(std::string msg) { throw Failure(msg); }

}  // namespace pdf
