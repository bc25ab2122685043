// PDFs whose words are set apart only by character spacing, or kept whole
// across kerns in a bitmap font set at a fraction of a point, added to a real
// `vesko listen` on 127.0.0.1 with `vesko import file`: their words are found
// as words, and the glued or split forms the pages never show are not. A
// PDF whose accents are drawn as glyphs of their own over the letters, added
// through /api/add_pdf, is found by its accented words with and without the
// accents.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "base/base64.h"
#include "base/file.h"
#include "cmd/cli_run_test.h"
#include "cmd/import/road_server_test.h"
#include "pdf/test_builder.h"
#include "platform/httpd/testing/raw_client.h"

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

TEST(PdfRoad, KernsAndCharacterSpacingGiveWholeWords) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  auto onePage = [](const std::string& font, const std::string& content) {
    return pdf::testing::BuildDoc({{1, "<</Type /Catalog /Pages 2 0 R>>"},
                                   {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
                                   {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
                                       "/Resources <</Font <</F1 5 0 R>>>>>>"},
                                   {4, "", content},
                                   {5, font},
                                   {6, "", "0 0 d0"}});
  };
  // A Type 3 font in a glyph space of pixels, set at 0.12: a backward kern
  // of a few pixels inside "manual" and "Version".
  std::string widths;
  for (int c = 86; c <= 117; ++c) widths += " 50";
  box.Write("work/bitmap.pdf",
            onePage("<</Type /Font /Subtype /Type3 /FontBBox [0 0 0 0] /FontMatrix [1 0 0 -1 0 0] "
                    "/CharProcs <</V 6 0 R /a 6 0 R /e 6 0 R /i 6 0 R /l 6 0 R /m 6 0 R /n 6 0 R /o 6 0 R "
                    "/r 6 0 R /s 6 0 R /u 6 0 R>> /Encoding <</Type /Encoding /Differences [86 /V 97 /a 101 /e "
                    "105 /i 108 /l 109 /m 110 /n 111 /o 114 /r 115 /s 117 /u]>> /FirstChar 86 /LastChar 117 "
                    "/Widths [" + widths + "] /Resources <<>>>>",
                    "BT /F1 0.12 Tf 1 0 0 -1 72 700 Tm [(man)3999(ual)]TJ 0 20 Td [(V)10998(ersion)]TJ ET"));
  // A justified line whose word space is made by Tc, as a manual page sets
  // it: "l" and "o" of "shell options" in one string 3.226 apart (more than
  // the font's space of 2.5), the other pieces placed end to end.
  box.Write("work/justified.pdf",
            onePage("<</Type /Font /Subtype /Type1 /BaseFont /Times-Roman /Encoding /WinAnsiEncoding>>",
                    "BT /F1 10 Tf 72 700 Td (shel)Tj 0.867 Tw 3.226 Tc (lo)Tj 0 Tc 27.116 0 Td (ptions)Tj ET"));
  const testcli::Outcome o = box.Run({"-u", server.URL(), "import", "file", "bitmap.pdf", "justified.pdf"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "\xE2\x9C\x93 Imported 2 document(s)\n");

  for (const auto& [word, file] : {std::pair{"manual", "/bitmap.pdf"}, std::pair{"Version", "/bitmap.pdf"},
                                   std::pair{"shell", "/justified.pdf"}, std::pair{"options", "/justified.pdf"}}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), word);
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << word << ": " << hits;
    EXPECT_TRUE(hits[0]["url"].get<std::string>().ends_with(file)) << word << ": " << hits;
  }
  for (const char* wrong : {"ual", "ersion", "shelloptions"}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), wrong);
    ASSERT_TRUE(hits.is_array()) << wrong << ": " << hits;
    EXPECT_TRUE(hits.empty()) << wrong << ": " << hits;
  }
}

TEST(PdfRoad, AccentsDrawnOverTheirLettersGiveWholeWords) {
  ImportRoadServer server;
  ASSERT_TRUE(server.up());
  testcli::Sandbox box;
  // As TeX sets accented letters in a font without them: the acute (code
  // 19), a kern back by its width, then the letter under it.
  std::string widths;
  for (int c = 19; c <= 122; ++c) widths += " 500";
  const std::string pdf = pdf::testing::BuildDoc(
      {{1, "<</Type /Catalog /Pages 2 0 R>>"},
       {2, "<</Type /Pages /Count 1 /Kids [3 0 R]>>"},
       {3, "<</Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
           "/Resources <</Font <</F1 5 0 R>>>>>>"},
       {4, "", "BT /F1 10 Tf 72 700 Td [(The)-333(Caste)-334(W)84(ar)-334(of)-333(Y)83(ucat\023)500(an)]TJ "
               "0 -12 Td [(the)-333(Paris)-333(M\023)500(etro)]TJ ET"},
       {5, "<</Type /Font /Subtype /Type1 /BaseFont /CMR10 /FirstChar 19 /LastChar 122 /Widths [" + widths +
               "] /Encoding <</Type /Encoding /Differences [19 /acute]>>>>"}});
  const nlohmann::json body = {{"document", {{"url", "https://history.example/caste-war.pdf"}, {"title", "History"}}},
                               {"pdf", EncodeBase64(pdf)}};
  auto r = platform::httpd::testing::Do(server.address(), "POST", "/api/add_pdf",
                                        {"Content-Type: application/json", "Origin: vesko://"}, body.dump());
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->status, 201) << r->body;

  for (const char* word : {"Yucat\u00E1n", "yucatan", "M\u00E9tro", "metro"}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), word);
    ASSERT_TRUE(hits.is_array() && hits.size() == 1) << word << ": " << hits;
    EXPECT_EQ(hits[0]["url"], "https://history.example/caste-war.pdf") << word;
  }
  // The pieces the accent used to leave are no words of the page.
  for (const char* piece : {"Yucat", "etro"}) {
    const nlohmann::json hits = PdfRoadSearch(box, server.URL(), piece);
    ASSERT_TRUE(hits.is_array()) << piece << ": " << hits;
    EXPECT_TRUE(hits.empty()) << piece << ": " << hits;
  }
}

}  // namespace
}  // namespace vesko::cmd
