// Helpers for tests that read whole documents.
#ifndef VESKO_PDF_PDF_TEST_UTIL_H_
#define VESKO_PDF_PDF_TEST_UTIL_H_

#include <set>
#include <string>

#include "base/file.h"
#include "pdf/reader.h"

namespace pdf::testing {

inline std::string TestdataPath(const std::string& name) {
  return std::string(VESKO_SOURCE_DIR) + "/src/pdf/testdata/" + name;
}

inline vesko::Result<std::unique_ptr<Reader>> OpenFile(const std::string& path, PasswordFunc pw = nullptr) {
  VESKO_ASSIGN_OR_RETURN(auto f, FileReaderAt::Open(path));
  std::int64_t size = f->size();
  return Reader::NewReaderEncrypted(std::move(f), size, std::move(pw));
}

// A text dump of everything reachable from v with references expanded
// (object numbers left out, so renumbered copies of a document compare
// equal), stream data decoded. Parent links are skipped to cut cycles.
inline void Dump(const Value& v, std::string& out, int depth = 0) {
  if (depth > 40) {
    out += "...";
    return;
  }
  switch (v.Kind()) {
    case KindDict:
    case KindStream: {
      out += "<<";
      for (const std::string& k : v.Keys()) {
        if (k == "Parent" || k == "P" || k == "Length") continue;
        out += "/" + k + " ";
        Dump(v.Key(k), out, depth + 1);
        out += " ";
      }
      out += ">>";
      if (v.Kind() == KindStream) {
        auto src = v.Reader();
        auto data = ReadAll(*src, 1 << 24);
        out += "stream{" + (data ? *data : "error: " + data.error().text()) + "}";
      }
      return;
    }
    case KindArray:
      out += "[";
      for (std::int64_t i = 0; i < v.Len(); ++i) {
        Dump(v.Index(i), out, depth + 1);
        out += " ";
      }
      out += "]";
      return;
    default:
      out += v.String();
  }
}

inline std::string DumpDocument(const Reader& r) {
  std::string out;
  Dump(r.Trailer().Key("Root"), out);
  out += "\n";
  Dump(r.Trailer().Key("Info"), out);
  return out;
}

// The number of page leaves below a page-tree node.
inline std::int64_t CountPages(const Value& node, int depth = 0) {
  if (depth > 64) return 0;
  if (node.Key("Type").Name() == "Page") return 1;
  std::int64_t n = 0;
  Value kids = node.Key("Kids");
  for (std::int64_t i = 0; i < kids.Len(); ++i) n += CountPages(kids.Index(i), depth + 1);
  return n;
}

}  // namespace pdf::testing

#endif  // VESKO_PDF_PDF_TEST_UTIL_H_
