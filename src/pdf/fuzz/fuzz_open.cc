// Fuzz target: open a PDF from the input bytes, then walk its pages and
// extract their text (fonts, encodings and character maps included). Any
// raised failure or returned error is a normal outcome; a crash, a hang or
// runaway memory is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "pdf/failure.h"
#include "pdf/page.h"
#include "pdf/reader.h"

namespace {

void Walk(const pdf::Reader& r) {
  pdf::Value info = r.Trailer().Key("Info");
  for (const std::string& k : info.Keys()) {
    (void)info.Key(k).String();
    (void)info.Key(k).Text();
  }
  const std::int64_t n = std::min<std::int64_t>(r.NumPage(), 64);
  for (std::int64_t i = 1; i <= n; ++i) {
    pdf::Page page = r.Page(i);
    for (const std::string& name : page.Fonts()) {
      pdf::Font f = page.Font(name);
      (void)f.BaseFont();
      (void)f.Widths();
    }
    (void)page.GetPlainText(nullptr);
    try {
      (void)page.Content();
    } catch (const pdf::Failure&) {
    }
    (void)page.GetTextByColumn();
    (void)page.GetTextByRow();
  }
  (void)r.Outline();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto f = std::make_shared<pdf::MemoryReaderAt>(std::string(reinterpret_cast<const char*>(data), size));
  try {
    auto r = pdf::Reader::NewReader(f, f->size());
    if (r) Walk(**r);
  } catch (const pdf::Failure&) {
  }
  return 0;
}
