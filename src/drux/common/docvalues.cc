/*
 * Checks a Snappy block's claimed length against its compressed size before unpacking it into the
 * caller's string, and instantiates the doc-value reader for versions 11 to 16.
 */
#include "drux/common/docvalues.h"

#include "drux/common/docvalues_impl.h"

#include <snappy.h>

namespace drux::common {

std::size_t MaxSnappyExpansion(std::size_t compressed_len) { return compressed_len * 32 + 64; }

vesko::Status SnappyUncompress(std::string_view in, std::string& out) {
  std::size_t n = 0;
  if (!snappy::GetUncompressedLength(in.data(), in.size(), &n)) return vesko::Fail("snappy: corrupt input");
  // Checked before the resize, so a damaged length cannot force a huge allocation: 10 input bytes
  // may claim at most 384.
  if (n > MaxSnappyExpansion(in.size())) {
    return vesko::Fail(fmt::format("snappy: block of {} bytes claims {} bytes", in.size(), n));
  }
  // Written over without first being zeroed: a chunk is often
  // uncompressed for one document's value.
  bool ok = false;
  out.resize_and_overwrite(n, [&](char* p, std::size_t len) {
    ok = snappy::RawUncompress(in.data(), in.size(), p);
    // A failed block leaves `out` empty; the earlier returns leave it untouched.
    return ok ? len : 0;
  });
  if (!ok) return vesko::Fail("snappy: corrupt input");
  return vesko::Ok();
}

// Each line backs an `extern template` declaration in docvalues.h.
template class DocValueReader<V11Traits>;
template class DocValueReader<V12Traits>;
template class DocValueReader<V13Traits>;
template class DocValueReader<V14Traits>;
template class DocValueReader<V15Traits>;
template class DocValueReader<V16Traits>;

}  // namespace drux::common
