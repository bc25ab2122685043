// The segment checksum, shared with the other format versions.
#ifndef DRUX_V17_CRC32_H_
#define DRUX_V17_CRC32_H_

#include "drux/common/crc32.h"

namespace drux::v17 {

using common::Crc32;
using common::Crc32Portable;

}  // namespace drux::v17

#endif  // DRUX_V17_CRC32_H_
