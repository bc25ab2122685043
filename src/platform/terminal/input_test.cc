/*
 * Checks the input decoder against a table that pairs terminal bytes with the DescribeEvent text
 * they should give. The same table runs whole, cut in two and byte by byte, so a case added to it
 * also tests how the decoder keeps unfinished input between calls. Separate tests look at what the
 * text form does not show: the pending state around Flush, the characters a key types, and whether
 * a background colour counts as dark.
 */
#include "platform/terminal/input.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vesko::platform::terminal {
namespace {

struct InputCase {
  // Built from literals, so a case ends at its first NUL byte; input containing one would need an
  // explicit length.
  std::string bytes;
  std::vector<std::string> events;  // DescribeEvent of each
};

// A single decoder takes the chunks in order, so bytes left over from one chunk meet the next. The
// Flush comes after the last chunk: a cut behind an ESC must not yield an escape key, while an ESC
// that ends the input must.
std::vector<std::string> InputDecodeAll(const std::vector<std::string>& chunks) {
  InputDecoder d;
  std::vector<InputEvent> events;
  for (const std::string& c : chunks) d.Feed(c, events);
  d.Flush(events);
  std::vector<std::string> out;
  for (const InputEvent& e : events) out.push_back(DescribeEvent(e));
  return out;
}

const std::vector<InputCase>& InputCases() {
  // Literals such as "\x1b" "1" are split because a hex escape swallows the hex digits after it.
  // In the mouse cases, 20 is 16 + 4, ctrl and shift on the left button, hence mods 5; 35 is 32 +
  // 3, motion with no button held. The colour f/8/0 has one digit per channel, which is scaled to
  // ff, 88 and 00.
  static const std::vector<InputCase> cases = {
      {"j", {"key j"}},
      {"J", {"key J"}},
      {" ", {"key space"}},
      {"é漢", {"key é", "key 漢"}},
      {"\r", {"key enter"}},
      {"\t", {"key tab"}},
      {"\x7f", {"key backspace"}},
      {"\x04", {"key ctrl+d"}},
      {"\x03", {"key ctrl+c"}},
      {"\x1b", {"key esc"}},
      {"\x1b" "1", {"key alt+1"}},
      {"\x1b" "j", {"key alt+j"}},
      {"\x1b\x04", {"key ctrl+alt+d"}},
      {"\x1b[A\x1b[B\x1b[C\x1b[D", {"key up", "key down", "key right", "key left"}},
      {"\x1bOA\x1bOP", {"key up", "key f1"}},
      {"\x1b[Z", {"key shift+tab"}},
      {"\x1b[1;5D", {"key ctrl+left"}},
      {"\x1b[1;7D", {"key ctrl+alt+left"}},
      {"\x1b[1;3C", {"key alt+right"}},
      {"\x1b[1;2A", {"key shift+up"}},
      {"\x1b[5~\x1b[6~\x1b[3~", {"key pgup", "key pgdown", "key delete"}},
      {"\x1b[11~\x1b[15~\x1b[24~", {"key f1", "key f5", "key f12"}},
      {"\x1b[H\x1b[F", {"key home", "key end"}},
      {"\x1b[3;5~", {"key ctrl+delete"}},
      {"\x1b\x1b", {"key esc", "key esc"}},
      // Mouse, SGR form: presses, releases, motion with a button held,
      // the wheel, modifiers; coordinates become 0-based.
      {"\x1b[<0;10;5M", {"mouse press button 1 at 9,4 mods 0"}},
      {"\x1b[<0;10;5m", {"mouse release button 1 at 9,4 mods 0"}},
      {"\x1b[<2;1;1M", {"mouse press button 3 at 0,0 mods 0"}},
      {"\x1b[<1;3;4M", {"mouse press button 2 at 2,3 mods 0"}},
      {"\x1b[<32;12;6M", {"mouse motion button 1 at 11,5 mods 0"}},
      {"\x1b[<35;12;6M", {"mouse motion button 0 at 11,5 mods 0"}},
      {"\x1b[<64;80;24M", {"mouse wheel button 4 at 79,23 mods 0"}},
      {"\x1b[<65;1;2M", {"mouse wheel button 5 at 0,1 mods 0"}},
      {"\x1b[<20;5;5M", {"mouse press button 1 at 4,4 mods 5"}},
      {"\x1b[<128;5;5M", {"mouse press button 8 at 4,4 mods 0"}},
      {"\x1b[<0;300;200M", {"mouse press button 1 at 299,199 mods 0"}},
      // A paste is one event: escape bytes and line breaks stay text.
      {"\x1b[200~hi \x1b[31mred\x1b[0m\rtwo\r\nthree\x1b[201~", {"paste \"hi \\x1b[31mred\\x1b[0m\\ntwo\\nthree\""}},
      {"a\x1b[200~\x1b\x1b[201~b", {"key a", "paste \"\\x1b\"", "key b"}},
      // The terminal's background colour.
      {"\x1b]11;rgb:1e1e/1e1e/2e2e\x07", {"background #1e1e2e"}},
      {"\x1b]11;rgb:ffff/ffff/ffff\x1b\\", {"background #ffffff"}},
      {"\x1b]11;rgb:f/8/0\x07", {"background #ff8800"}},
      // Focus reports and unknown sequences are dropped.
      {"\x1b[I\x1b[O\x1b[?1;2cx", {"key x"}},
  };
  return cases;
}

TEST(InputDecoderTest, Table) {
  for (const InputCase& c : InputCases()) {
    EXPECT_EQ(InputDecodeAll({c.bytes}), c.events) << testing::PrintToString(c.bytes);
  }
}

// The same input split at every byte boundary gives the same events.
TEST(InputDecoderTest, SplitAtEveryByte) {
  for (const InputCase& c : InputCases()) {
    // Starting at 1 and stopping before the size keeps both halves non-empty. One-byte cases skip
    // this loop and are covered by the byte by byte run below.
    for (std::size_t cut = 1; cut < c.bytes.size(); ++cut) {
      EXPECT_EQ(InputDecodeAll({c.bytes.substr(0, cut), c.bytes.substr(cut)}), c.events)
          << testing::PrintToString(c.bytes) << " cut at " << cut;
    }
    std::vector<std::string> bytes;
    // The count and character constructor makes a string of one byte, so multi-byte characters
    // such as é are torn apart too.
    for (char b : c.bytes) bytes.emplace_back(1, b);
    EXPECT_EQ(InputDecodeAll(bytes), c.events) << testing::PrintToString(c.bytes) << " byte by byte";
  }
}

TEST(InputDecoderTest, EscapeWaitsForFlush) {
  InputDecoder d;
  std::vector<InputEvent> events;
  // At this point the byte could be the escape key or the start of a sequence, so no event may
  // come out yet.
  d.Feed("\x1b", events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(d.Pending());
  d.Flush(events);
  // ASSERT stops the test here on a wrong count, before events[0] is read.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]).name, "esc");
  // An unfinished paste is not cut short by a flush.
  events.clear();
  d.Feed("\x1b[200~abc", events);
  d.Flush(events);
  EXPECT_TRUE(events.empty());
  EXPECT_TRUE(d.InPaste());
  // The end marker arrives in a later Feed than the text, so "abc" must have survived both the
  // Flush and the call boundary.
  d.Feed("\x1b[201~", events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<PasteEvent>(events[0]).text, "abc");
}

TEST(InputDecoderTest, TypedTextCarriesItsCharacters) {
  InputDecoder d;
  std::vector<InputEvent> events;
  // Four keys: a, space, alt+b and up. The literal is split before b, which would otherwise be
  // read as a third hex digit.
  d.Feed("a \x1b" "b\x1b[A", events);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(std::get<KeyEvent>(events[0]), (KeyEvent{"a", "a"}));
  EXPECT_EQ(std::get<KeyEvent>(events[1]), (KeyEvent{"space", " "}));
  // With alt held the key types nothing, so its text is empty although b is a character.
  EXPECT_EQ(std::get<KeyEvent>(events[2]), (KeyEvent{"alt+b", ""}));
  EXPECT_EQ(std::get<KeyEvent>(events[3]), (KeyEvent{"up", ""}));
}

TEST(InputDecoderTest, BackgroundDarkness) {
  EXPECT_TRUE((BackgroundColorEvent{0x1e1e2e}).IsDark());
  EXPECT_FALSE((BackgroundColorEvent{0xeff1f5}).IsDark());
}

}  // namespace
}  // namespace vesko::platform::terminal
