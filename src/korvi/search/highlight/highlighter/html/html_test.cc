/*
 * Builds the highlighter through the registry cache and runs it on a long field, checking the
 * marks, the escaping and the separators.
 */
#include "korvi/search/highlight/highlighter/html/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "korvi/document/document.h"
#include "korvi/registry/registry.h"

namespace korvi::search::highlight::highlighter::html {
namespace {

TEST(HTMLHighlighterTest, BuiltFromTheCache) {
  ASSERT_TRUE(RegisterHighlightComponents().has_value());
  // Repeated registration has to succeed as well.
  ASSERT_TRUE(RegisterHighlightComponents().has_value());
  registry::Cache cache;
  auto h = cache.HighlighterNamed(kName);
  ASSERT_TRUE(h.has_value()) << h.error().text();
  EXPECT_EQ((*h)->Separator(), "\xE2\x80\xA6");

  korvi::document::Document doc("d");
  doc.AddField(korvi::document::TextField::FromStored("body", {}, std::string(150, 'a') + " <term> " +
                                                                      std::string(150, 'z')));
  DocumentMatch hit;
  // 150 letters, a space and the angle bracket put the term at 152..156. The text is 308 bytes
  // long and the fragment is expected to reach neither end, hence a separator on both sides.
  hit.FieldTermLocations.push_back({"body", "term", Location{1, 152, 156, {}}});
  hit.Complete();
  const std::string got = (*h)->BestFragmentInField(hit, doc, "body");
  EXPECT_THAT(got, ::testing::HasSubstr("&lt;<mark>term</mark>&gt;"));
  EXPECT_THAT(got, ::testing::StartsWith("\xE2\x80\xA6"));
  EXPECT_THAT(got, ::testing::EndsWith("\xE2\x80\xA6"));
}

}  // namespace
}  // namespace korvi::search::highlight::highlighter::html
