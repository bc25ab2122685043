// A PDF whose words are set apart only by character spacing, added to a real
// `vesko listen` on 127.0.0.1 with `vesko import file`: its words are found
// as words, and the glued forms the page never shows are not.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/file.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"

namespace vesko::cmd {
namespace {

nlohmann::json PdfRoadSearch(testcli::Sandbox& box, const std::string& server, const std::string& word) {
  const testcli::Outcome o = box.Run({"-u", server, "search", "-f", "json", word});
  EXPECT_EQ(o.status, 0) << o.err;
  return nlohmann::json::parse(o.out, nullptr, false);
}

TEST(PdfRoad, CharacterSpacingKeepsWordsApart) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  // "(an) (y) (other words)" with the y drawn under 3 Tc, and a footer
  // whose "RJ" is pulled apart by 190 Tc: "TAR" and "July".
  auto pdf = vesko::ReadFile(std::string(VESKO_SOURCE_DIR) + "/src/pdf/testdata/char-spacing.pdf");
  ASSERT_TRUE(pdf) << pdf.error().text();
  box.Write("work/spacing.pdf", *pdf);
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "file", "spacing.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 1 document(s)\n");

  for (const char* word : {"any", "other", "TAR", "July"}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), word);
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << word << ": " << hits;
    EXPECT_TRUE(hits[0]["url"].get<std::string>().ends_with("/spacing.pdf")) << word << ": " << hits;
  }
  for (const char* glued : {"anyother", "TARJ"}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), glued);
    ASSERT_TRUE(hits.is_array()) << glued << ": " << hits;
    EXPECT_TRUE(hits.empty()) << glued << ": " << hits;
  }
}

}  // namespace
}  // namespace vesko::cmd
