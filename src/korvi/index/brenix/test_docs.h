// Test support only: documents of one stored text field, the shape most
// engine tests index.
#ifndef KORVI_INDEX_BRENIX_TEST_DOCS_H_
#define KORVI_INDEX_BRENIX_TEST_DOCS_H_

#include <memory>
#include <string>

#include "korvi/document/document.h"

namespace brenix::testing {

// Document `id` whose stored text field "body" holds `body`.
inline std::shared_ptr<korvi::Document> BodyDoc(const std::string& id, const std::string& body) {
  auto d = std::make_shared<korvi::document::Document>(id);
  d->AddField(korvi::document::TextField::FromStored("body", {}, body));
  return d;
}

}  // namespace brenix::testing

#endif  // KORVI_INDEX_BRENIX_TEST_DOCS_H_
