// The details pane: preview templates as text, dates, wrapping, the pane's
// content in its states, and the keys while the pane is open.
#include "cmd/tui/screen/details.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "base/rfc3339.h"
#include "cmd/tui/screen/handle.h"
#include "cmd/tui/screen/preview.h"
#include "cmd/tui/screen/render.h"
#include "platform/terminal/width.h"

namespace vesko::cmd::tui::screen {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
namespace term = ::vesko::platform::terminal;

// Binds its own hotkeys, so the key tests do not depend on the default ones. Both tab and esc map
// to "toggle_focus", which is why a handler has to look at the key's name to tell them apart. The
// tests check or drop the commands they get without running them, so nothing has to listen at this
// base URL.
config::Config DetailsConfig() {
  config::Config cfg = config::CreateDefaultConfig();
  EXPECT_TRUE(cfg.UpdateBaseURL("http://127.0.0.1:9").has_value());
  cfg.hotkeys.tui = {{"ctrl+c", "quit"},        {"f1", "toggle_help"},      {"tab", "toggle_focus"},
                     {"esc", "toggle_focus"},   {"up", "scroll_up"},        {"k", "scroll_up"},
                     {"down", "scroll_down"},   {"j", "scroll_down"},       {"enter", "open_result"},
                     {"y", "copy_result"},      {"v", "toggle_preview"},    {"l", "edit_label"},
                     {"ctrl+d", "delete_result"}, {"alt+1", "tab_search"},  {"alt+2", "tab_history"}};
  cfg.tui.color_scheme = "dark";
  return cfg;
}

// `cfg` must stay declared before `m`: members are initialised in declaration order and the model
// is built from the config.
struct DetailsFixture {
  config::Config cfg = DetailsConfig();
  Model m{cfg};
  // The width picks the layout: at 120 and 88 columns the pane docks beside the list, at 87 and 80
  // it does not.
  explicit DetailsFixture(int w = 120, int h = 30) {
    WindowSize(m, w, h);
    m.WsReady = true;
  }
  ~DetailsFixture() { m.Close(); }
  // Drops the styling so that expectations compare text alone. A test about the escape sequences
  // themselves has to call ResultDetailsContent directly.
  std::string Plain() const { return term::StripEscapes(ResultDetailsContent(m)); }
};

// Wall-clock time in Unix seconds. Ages such as "3d ago" are measured from the present, so the
// fixtures stamp their times relative to this value instead of using fixed dates.
std::int64_t DetailsNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DetailsPreviewText, Templates) {
  struct Case {
    const char* name;
    const char* tmpl;
    const char* content;
    const char* want;
  };
  // The fallbacks differ by template: "code" and "issue" give a fixed message when their JSON does
  // not decode, while "video" gives back the trimmed content. Code keeps its outer white space,
  // plain text loses it. A missing title or body in an issue still leaves its blank lines, an
  // empty author becomes "Unknown author" in the issue's own body, and a view count of 0 is left
  // out.
  const Case cases[] = {
      {"code", "code", R"({"text":"  fn main() {}\n"})", "  fn main() {}\n"},
      {"code that is not JSON", "code", "fn main() {}", "Code preview unavailable."},
      {"code of the wrong type", "code", R"({"text":5})", "Code preview unavailable."},
      {"issue",
       "issue",
       R"({"title":"Crash on start","number":"42","repository":"acme/app","state":"open","labels":["bug","p1"],)"
       R"("body":{"author":"","createdAt":"2024-03-05T10:00:00Z","bodyHTML":"<p>It <b>crashes</b>.</p><p>Always.</p>"},)"
       R"("comments":[{"author":"bob","createdAt":"","bodyHTML":"Same here"}]})",
       "acme/app #42 open\n\nCrash on start\n\nLabels: bug, p1\n\nUnknown author · 5 Mar 2024\nIt crashes.\n\nAlways."
       "\n\nComments (1) from the saved page\n\nbob\nSame here"},
      {"issue without title and comments", "issue", R"({"repository":"acme/app","body":{"author":"ann"}})",
       "acme/app\n\n\n\nann\n\n\nComments (0) from the saved page"},
      {"issue that does not decode", "issue", R"({"labels":"bug"})", "Issue preview unavailable."},
      {"issue that is not JSON", "issue", "<p>x</p>", "Issue preview unavailable."},
      {"video",
       "video",
       R"({"uploader":"Ann","uploadDate":"20240305","durationFormatted":"3:07","viewCount":1200,)"
       R"("description":"About it.","chapters":[{"title":"Intro","startTime":"0:00"},{"title":"End","startTime":"2:50"}],)"
       R"("transcript":"hello there"})",
       "Ann · 20240305 · 3:07 · 1200 views\n\nAbout it.\n\nChapters\n0:00  Intro\n2:50  End\n\nTranscript\nhello there"},
      {"video with only a description", "video", R"({"description":"Just this.","viewCount":0})", "Just this."},
      {"video that does not decode", "video", "  not json  ", "not json"},
      {"plain text", "", "  some prose \n", "some prose"},
      {"prose with a < is HTML", "article", "a < b and <b>c</b>", "a < b and c"},
      {"HTML", "readable", "<h1>Title</h1><p>One <i>two</i></p><script>x()</script><pre> a\n  b</pre>",
       "Title\n\nOne two\n\n a\n  b"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(previewPlainText(c.tmpl, c.content), c.want) << c.name;
}

TEST(DetailsPreviewText, Dates) {
  EXPECT_EQ(formatPreviewDate("2024-03-05T10:00:00Z"), "5 Mar 2024");
  // In UTC this is 01:30 on 1 January 2024, so a conversion would show the wrong day and year. The
  // next case crosses midnight the other way: 00:10 at +01:00 is 23:10 on 31 December in UTC.
  EXPECT_EQ(formatPreviewDate("2023-12-31T23:30:00.5-02:00"), "31 Dec 2023");  // its own offset, not UTC
  EXPECT_EQ(formatPreviewDate("2024-01-01T00:10:00+01:00"), "1 Jan 2024");
  // Text that is not an RFC 3339 time is shown as it came, and an empty date stays empty.
  EXPECT_EQ(formatPreviewDate("March 5, 2024"), "March 5, 2024");
  EXPECT_EQ(formatPreviewDate(""), "");
}

TEST(DetailsWrap, Cases) {
  struct Case {
    const char* name;
    const char* text;
    int width;
    const char* want;
  };
  const Case cases[] = {
      {"fits", "one two", 10, "one two"},
      {"words", "one two three four", 9, "one two\nthree\nfour"},
      {"a long URL breaks after a slash", "see https://example.org/some/long/path", 24,
       "see https://example.org/\nsome/long/path"},
      {"a hyphen is a break", "state-of-the-art", 10, "state-of-\nthe-art"},
      {"too long is cut", "abcdefghij", 4, "abcd\nefgh\nij"},
      {"wrapped lines lose their leading blanks", "aaaa     bbbb", 6, "aaaa\nbbbb"},
      {"a line's own indentation stays", "  code\n    more", 20, "  code\n    more"},
      {"blank lines stay", "a\n\nb", 5, "a\n\nb"},
      {"width below one is one", "ab", 0, "a\nb"},
      {"wide characters", "日本語テキスト", 6, "日本語\nテキス\nト"},
  };
  for (const Case& c : cases) EXPECT_EQ(wrapDetailsText(c.text, c.width), c.want) << c.name;
  // Escape sequences take no width and stay whole.
  const std::string styled = wrapDetailsText("\x1b[1mbold\x1b[0m word", 4);
  // "bold" alone fills the 4 cells. The reset sequence behind it adds no width and stays on the
  // first line, and the blank at the break is dropped.
  EXPECT_EQ(styled, "\x1b[1mbold\x1b[0m\nword");
}

client::Document DetailsDoc(std::string url, std::string title) {
  client::Document d;
  d.URL = std::move(url);
  d.Title = std::move(title);
  d.Domain = "x.test";
  d.Language = "en";
  d.Type = client::DocType::Local;
  // The blanks around the text let the failed-preview step show that it is trimmed.
  d.Text = "  The document's own text.  ";
  // Three days and a minute ago, so the age stays at "3d" however the seconds fall while the test
  // runs.
  d.Added = DetailsNow() - 3 * 86400 - 60;
  return d;
}

// Results with one history item and `docs` documents; the first document
// is selected and its details shown.
void DetailsShow(Model& m, int docs, int selected = 1) {
  // Rows count the history item first: index 0 is the visited page, index 1 is "Doc 0". That is
  // why the default selection of 1 means the first document. Results, state and selection are all
  // set before loadDetails, which opens the pane for the selected row.
  auto r = std::make_shared<client::SearchResults>();
  client::SearchHistoryItem h;
  h.URL = "http://h.test/visited";
  h.Title = "Visited";
  r->History.push_back(h);
  for (int i = 0; i < docs; ++i) r->Documents.push_back(DetailsDoc("http://x.test/" + std::to_string(i), "Doc " + std::to_string(i)));
  r->Total = static_cast<std::uint64_t>(docs);
  m.Results = r;
  m.State = ViewState::RESULTS;
  m.SelectedIdx = selected;
  (void)loadDetails(m, /*focus=*/false, /*open=*/true);
}

// Stands in for the server's answer. Tests put it straight into the model, so they also have to
// clear DetailsLoading and, where they look at the viewport, set its content themselves.
std::shared_ptr<client::PreviewResponse> DetailsPreview(std::string tmpl, std::string content) {
  auto p = std::make_shared<client::PreviewResponse>();
  p->Template = std::move(tmpl);
  p->Content = std::move(content);
  return p;
}

// One model is walked through the states, and each step builds on the one before: the label step,
// for instance, still shows the preview's age. Reordering the steps changes what they expect.
TEST(DetailsContent, States) {
  // 84 cells keep the facts on one line; the longest facts line here takes 72.
  DetailsFixture f(87, 30);  // the pane fills the body: 84 cells of text
  Model& m = f.m;
  DetailsShow(m, 3);
  ASSERT_EQ(m.DetailsURL, "http://x.test/0");
  std::string text = f.Plain();
  EXPECT_THAT(text, HasSubstr("Doc 0\nhttp://x.test/0\n\nx.test  ·  language en  ·  type local  ·  indexed 3d ago\n"));
  EXPECT_THAT(text, HasSubstr("\nContent\n\nLoading readable preview…"));

  // The preview: its title, metadata facts, description, versions.
  m.DetailsLoading = false;
  m.DetailsPreview = DetailsPreview("", "Readable body.");
  m.DetailsPreview->Title = "Preview title";
  // 7200 seconds read as "2h". The preview's time wins over the document's own, which would give
  // "3d".
  m.DetailsPreview->Added = DetailsNow() - 7200;
  m.DetailsPreview->VersionCount = 2;
  // "type" holds a number instead of a string and yields no entry, and the site name and
  // description are trimmed. As the metadata gives facts, the document's domain, language and type
  // are not shown.
  m.DetailsPreview->Meta = {{"author", "Ann"}, {"published", "2024-03-05T10:00:00Z"}, {"type", 7},
                            {"site_name", " Site "}, {"description", "  A summary. "}};
  text = f.Plain();
  EXPECT_EQ(text,
            "Preview title\nhttp://x.test/0\n\nAnn  ·  5 Mar 2024  ·  Site  ·  indexed 2h ago  ·  2 previous version(s)"
            "\n\nA summary.\n\nContent\n\nReadable body.");

  // Only a description among the metadata: the document's facts show.
  m.DetailsPreview->Meta = {{"description", "About."}};
  // With a count of zero the entry for earlier versions disappears. A description does not count
  // as a fact, so the document's domain, language and type come back, while the age still comes
  // from the preview.
  m.DetailsPreview->VersionCount = 0;
  text = f.Plain();
  EXPECT_THAT(text, HasSubstr("\n\nx.test  ·  language en  ·  type local  ·  indexed 2h ago\n\nAbout.\n\nContent"));

  // A label.
  std::const_pointer_cast<client::SearchResults>(m.Results)->Documents[0].Label = "reading";
  EXPECT_THAT(f.Plain(), HasSubstr("indexed 2h ago\nlabel: reading\n"));

  // A failed preview: the error and the document's own text.
  m.DetailsPreview.reset();
  // With an error and no preview, the pane shows the error first and then the document's indexed
  // text.
  m.DetailsErr = Error("resource not found (404)");
  EXPECT_THAT(f.Plain(),
              HasSubstr("Content\n\nReadable preview unavailable: resource not found (404)\n\nThe document's own text."));
  // A text of nothing but white space counts as no text, so the content ends with the error.
  std::const_pointer_cast<client::SearchResults>(m.Results)->Documents[0].Text = " \n ";
  EXPECT_THAT(f.Plain(), ::testing::EndsWith("Readable preview unavailable: resource not found (404)"));

  // No preview and no text.
  m.DetailsErr.reset();
  EXPECT_THAT(f.Plain(), ::testing::EndsWith("Content\n\nNo readable content is available for this result."));
}

TEST(DetailsContent, HistoryItemAndServerText) {
  DetailsFixture f;
  Model& m = f.m;
  DetailsShow(m, 2, /*selected=*/0);
  ASSERT_EQ(m.DetailsURL, "http://h.test/visited");
  m.DetailsLoading = false;
  m.DetailsPreview = DetailsPreview("code", R"({"text":"x = 1\u001b]52;c;aGk=\u0007\u001b[31m red"})");
  m.DetailsPreview->Added = DetailsNow() - 120;
  // The raw string is kept because StripEscapes would also remove a sequence that had leaked
  // through, and the last two checks would then prove nothing.
  const std::string raw = ResultDetailsContent(m);
  const std::string text = term::StripEscapes(raw);
  // No document matches: no domain, language or type; the age is the preview's.
  EXPECT_THAT(text, HasSubstr("Visited\nhttp://h.test/visited\n\nindexed 2m ago\n\nContent"));
  EXPECT_THAT(text, Not(HasSubstr("type ")));
  EXPECT_THAT(text, HasSubstr("x = 1 red"));
  EXPECT_THAT(raw, Not(HasSubstr("\x1b]52")));
  EXPECT_THAT(raw, Not(HasSubstr("\x1b[31m")));
}

// Checks that the text is wrapped to the docked pane's inner width, 38 of its 40 cells, and not to
// the width of the window.
TEST(DetailsContent, WrapsToThePane) {
  // At 88 columns the pane docks beside the list: 47 and 40 cells.
  DetailsFixture f(88, 30);
  Model& m = f.m;
  DetailsShow(m, 2);
  const SplitWidths s = SearchSplit(m);
  EXPECT_TRUE(s.docked);
  EXPECT_EQ(s.list, 47);
  EXPECT_EQ(s.details, 40);
  m.DetailsLoading = false;
  m.DetailsPreview = DetailsPreview("", "Read https://example.org/a/very/long/path/that/goes/on/and/on/index.html now");
  const std::string text = f.Plain();
  std::size_t start = 0;
  // The bound includes text.size(), so an empty last line after a trailing newline is checked too;
  // the break below ends the loop at the last line.
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    const std::string_view line =
        std::string_view(text).substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    EXPECT_LE(term::StringWidth(line), 38) << line;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  // The first line takes 37 cells and "path/" would make 42. The second takes 35, and " now" would
  // make 39, one too many.
  EXPECT_THAT(text, HasSubstr("Read https://example.org/a/very/long/\npath/that/goes/on/and/on/index.html\nnow"));
  // The viewport holds the same content.
  EXPECT_EQ(m.Details.width, 38);
}

TEST(DetailsKeysTest, DockedListAndPane) {
  DetailsFixture f(120, 30);
  Model& m = f.m;
  // A limit of 3 holds the history item and two of the five documents, at indexes 0 to 2; the
  // load-more row comes after them.
  m.Limit = 3;
  DetailsShow(m, 5, /*selected=*/1);  // rows: history, 2 documents, the load-more row
  ASSERT_EQ(m.State, ViewState::DETAILS);
  ASSERT_TRUE(SearchSplit(m).docked);
  ASSERT_FALSE(m.DetailsFocused);
  // The list has the focus: down moves the selection and reloads the pane.
  const Cmd moved = DetailsKeys(m, term::KeyEvent{"j", "j"});
  // The command that comes back shows that moving the selection asks for the new row's preview.
  EXPECT_FALSE(moved.empty());
  EXPECT_EQ(m.SelectedIdx, 2);
  EXPECT_EQ(m.DetailsURL, "http://x.test/1");
  EXPECT_TRUE(m.HintFlash.empty());
  // The row before the load-more row: nothing at all.
  EXPECT_TRUE(DetailsKeys(m, term::KeyEvent{"down", ""}).empty());
  EXPECT_EQ(m.SelectedIdx, 2);
  (void)DetailsKeys(m, term::KeyEvent{"k", "k"});
  (void)DetailsKeys(m, term::KeyEvent{"k", "k"});
  EXPECT_EQ(m.SelectedIdx, 0);
  // The selection stops at the top row instead of wrapping round, and no reload is asked for.
  EXPECT_TRUE(DetailsKeys(m, term::KeyEvent{"up", ""}).empty());
  EXPECT_EQ(m.SelectedIdx, 0);

  // Tab gives the pane the focus: down scrolls the text.
  (void)DetailsKeys(m, term::KeyEvent{"tab", ""});
  EXPECT_TRUE(m.DetailsFocused);
  m.DetailsLoading = false;
  std::string many;
  // 80 lines are more than the 30-row window can show, so the viewport has room to scroll.
  for (int i = 0; i < 80; ++i) many += "line " + std::to_string(i) + "\n";
  m.DetailsPreview = DetailsPreview("", many);
  m.Details.SetContent(ResultDetailsContent(m));
  // The same key that moved the selection before now scrolls the text by one line. The selection
  // stays and no command is needed.
  EXPECT_TRUE(DetailsKeys(m, term::KeyEvent{"j", "j"}).empty());
  EXPECT_EQ(m.SelectedIdx, 0);
  EXPECT_EQ(m.Details.YOffset(), 1);
  (void)DetailsKeys(m, term::KeyEvent{"pgdown", ""});  // the viewport's own key
  EXPECT_GT(m.Details.YOffset(), 1);

  // Keys without an effect here leave the pane as it is.
  EXPECT_TRUE(DetailsKeys(m, term::KeyEvent{"ctrl+d", ""}).empty());
  // ctrl+d is bound to "delete_result", yet in this view it opens no delete dialog.
  EXPECT_EQ(m.State, ViewState::DETAILS);
  EXPECT_EQ(m.ActiveTab, 0);

  // Help opens above the pane and returns to it.
  (void)DetailsKeys(m, term::KeyEvent{"f1", ""});
  EXPECT_EQ(m.State, ViewState::HELP);
  (void)Update(m, Msg(term::KeyEvent{"x", "x"}));
  EXPECT_EQ(m.State, ViewState::DETAILS);

  // y copies the selected URL.
  (void)DetailsKeys(m, term::KeyEvent{"y", "y"});
  EXPECT_EQ(m.Notice, "URL copied");

  // Esc closes the pane; v opens and closes it again.
  (void)DetailsKeys(m, term::KeyEvent{"esc", ""});
  EXPECT_EQ(m.State, ViewState::RESULTS);
  EXPECT_TRUE(m.DetailsURL.empty());
  (void)ResultsKeys(m, term::KeyEvent{"v", "v"});
  EXPECT_EQ(m.State, ViewState::DETAILS);
  // Opening with v puts the focus in the pane, unlike DetailsShow, which leaves it on the list.
  EXPECT_TRUE(m.DetailsFocused);
  (void)DetailsKeys(m, term::KeyEvent{"v", "v"});
  EXPECT_EQ(m.State, ViewState::RESULTS);
}

// At 80 columns there is no list beside the pane, so the scroll keys act on the text although
// DetailsFocused is false.
TEST(DetailsKeysTest, NarrowPaneScrollsItsText) {
  DetailsFixture f(80, 30);
  Model& m = f.m;
  DetailsShow(m, 3);
  ASSERT_FALSE(SearchSplit(m).docked);
  m.DetailsLoading = false;
  std::string many;
  for (int i = 0; i < 80; ++i) many += "line " + std::to_string(i) + "\n";
  m.DetailsPreview = DetailsPreview("", many);
  m.Details.SetContent(ResultDetailsContent(m));
  // Not docked: the scroll keys scroll the text, the selection stays, and
  // tab does not move the focus.
  (void)DetailsKeys(m, term::KeyEvent{"down", ""});
  EXPECT_EQ(m.SelectedIdx, 1);
  EXPECT_EQ(m.Details.YOffset(), 1);
  (void)DetailsKeys(m, term::KeyEvent{"tab", ""});
  EXPECT_FALSE(m.DetailsFocused);
}

}  // namespace
}  // namespace vesko::cmd::tui::screen
