// Value: one PDF object together with the open file that resolves the
// references met below it. Accessors never fail on a kind mismatch; they
// answer a neutral result (false, 0, empty text or a null Value).
#ifndef VESKO_PDF_VALUE_H_
#define VESKO_PDF_VALUE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pdf/object.h"
#include "pdf/source.h"

namespace pdf {

class Reader;

enum ValueKind {
  KindNull = 0,
  KindBool = 1,
  KindInteger = 2,
  KindReal = 3,
  KindString = 4,
  KindName = 5,
  KindDict = 6,
  KindArray = 7,
  KindStream = 8,
};

class Value {
 public:
  Value() = default;
  Value(const pdf::Reader* r, objptr ptr, Object data) : r_(r), ptr_(ptr), data_(std::move(data)) {}

  bool IsNull() const { return data_.isNull(); }
  ValueKind Kind() const;
  bool Bool() const;
  std::int64_t Int64() const;
  double Float64() const;
  std::string RawString() const;
  std::string Text() const;
  std::string TextFromUTF16() const;
  std::string Name() const;
  Value Key(std::string_view key) const;
  std::vector<std::string> Keys() const;
  Value Index(std::int64_t i) const;
  std::int64_t Len() const;
  std::string String() const { return objfmt(data_); }
  // The decoded data of a stream; for other values a source whose reads
  // fail with "stream not present". Raises for unsupported filters.
  std::unique_ptr<ByteSource> Reader() const;

  const pdf::Reader* reader() const { return r_; }
  objptr ptr() const { return ptr_; }
  const Object& data() const { return data_; }

 private:
  const pdf::Reader* r_ = nullptr;
  objptr ptr_;
  Object data_;
};

}  // namespace pdf

#endif  // VESKO_PDF_VALUE_H_
