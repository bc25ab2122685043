/*
 * Turns a byte string into one or several tries and uses them to find and apply the edit command
 * for a word. buildTrieFromReader reads a header that selects the form, reads the tries from a
 * single ByteReader whose position moves through the data, and checks their indexes before handing
 * them out. After that GetLastOnPath walks a word through the rows to a command, and Diff applies
 * it. The walks index rows and commands without range checks of their own, so they depend on the
 * validation done at loading.
 */
#include "korvi/analysis/lang/pl/stem_table.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "base/bytes.h"
#include "base/utf8.h"

namespace korvi::analysis::pl {

namespace {

// Smallest encodings, for bounding counts by the bytes that remain.
constexpr std::size_t kCellBytes = 2 + 16;  // character and four integers
constexpr std::size_t kRowBytes = 4;        // an empty row
constexpr std::size_t kTextBytes = 2;       // an empty text
// The direction byte, the root, and the counts of commands and rows, both zero: 13 bytes.
constexpr std::size_t kTrieBytes = 1 + 4 + 4 + 4;

vesko::Error Wrap(std::string_view context, vesko::Error cause) { return vesko::Error::Wrap(context, std::move(cause)); }

// The bytes FF FF FF FF give -1, which in a cell means no command or no next row.
vesko::Result<std::int32_t> ReadI32(vesko::ByteReader& r) {
  VESKO_ASSIGN_OR_RETURN(std::uint32_t v, r.ReadU32BE());
  return static_cast<std::int32_t>(v);
}

// Checks that `count` elements of at least `min_bytes` each can still follow.
vesko::Status Bound(const vesko::ByteReader& r, std::int32_t count, std::size_t min_bytes, std::string_view what) {
  // The product is taken in 64 bits, so 0x7FFFFFFF texts of two bytes give 4294967294 and not a
  // wrapped value. A count of zero or less passes, and the callers' loops then read nothing.
  if (count > 0 && static_cast<std::uint64_t>(count) * min_bytes > r.remaining()) {
    return vesko::Fail(fmt::format("{} {} exceeds the {} bytes that remain", what, count, r.remaining()));
  }
  return vesko::Ok();
}

// A text: a 16-bit byte count, then modified UTF-8 giving 16-bit code units.
vesko::Result<Command> ReadText(vesko::ByteReader& r) {
  VESKO_ASSIGN_OR_RETURN(std::uint16_t n, r.ReadU16BE());
  VESKO_ASSIGN_OR_RETURN(std::string_view bytes, r.ReadString(n));
  Command out;
  // No form gives more code units than it has bytes, so this is enough for the whole text.
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    // Gives the low six bits of the k-th byte after the first, or -1 when the text ends before it
    // or the byte is not of the form 10xxxxxx.
    auto cont = [&](std::size_t k) -> int {
      if (i + k >= bytes.size()) return -1;
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    // A zero byte is refused below, since modified UTF-8 writes the character zero as C0 80.
    if (b0 < 0x80 && b0 != 0) {
      out.push_back(b0);
      i += 1;
    } else if ((b0 & 0xE0) == 0xC0) {
      const int c1 = cont(1);
      if (c1 < 0) return vesko::Fail(fmt::format("malformed input around byte {}", i));
      // For "ć" the bytes C4 87 give (4 << 6) | 7 = 0x107.
      out.push_back(static_cast<char16_t>(((b0 & 0x1F) << 6) | c1));
      i += 2;
    } else if ((b0 & 0xF0) == 0xE0) {
      const int c1 = cont(1), c2 = cont(2);
      if (c1 < 0 || c2 < 0) return vesko::Fail(fmt::format("malformed input around byte {}", i));
      out.push_back(static_cast<char16_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2));
      i += 3;
    } else {
      // Four-byte forms end here too: modified UTF-8 writes a character beyond 16 bits as two
      // surrogates of three bytes each.
      return vesko::Fail(fmt::format("malformed input around byte {}", i));
    }
  }
  return out;
}

vesko::Result<cell> newCell(vesko::ByteReader& r) {
  cell c;
  auto cmd = ReadI32(r);
  if (!cmd) return vesko::Fail(Wrap("error reading cell cmd", cmd.error()));
  auto cnt = ReadI32(r);
  if (!cnt) return vesko::Fail(Wrap("error reading cell cnt", cnt.error()));
  auto ref = ReadI32(r);
  if (!ref) return vesko::Fail(Wrap("error reading cell ref", ref.error()));
  // cnt and skip are read to move past their bytes and then dropped; the walk needs only cmd and
  // ref.
  auto skip = ReadI32(r);
  if (!skip) return vesko::Fail(Wrap("error reading cell skip", skip.error()));
  c.cmd = *cmd;
  c.ref = *ref;
  return c;
}

vesko::Result<row> newRow(vesko::ByteReader& r) {
  auto n = ReadI32(r);
  if (!n) return vesko::Fail(Wrap("error reading num cells", n.error()));
  if (auto s = Bound(r, *n, kCellBytes, "cell count"); !s) return vesko::Fail(Wrap("error reading num cells", s.error()));
  row out;
  if (*n > 0) out.cells.reserve(static_cast<std::size_t>(*n));
  for (std::int32_t i = 0; i < *n; ++i) {
    auto ch = r.ReadU16BE();
    if (!ch) return vesko::Fail(Wrap("error reading cell char", ch.error()));
    auto c = newCell(r);
    if (!c) return vesko::Fail(Wrap("error reading cell", c.error()));
    // A character that occurs twice in a row's data keeps its last cell.
    out.cells[*ch] = *c;
  }
  return out;
}

// The fields must be read in this order: direction, root, commands, rows. Indexes stay unchecked
// here because a row may refer to one that comes later; Validate checks them when all rows are
// present.
vesko::Result<trie> newTrie(vesko::ByteReader& r) {
  trie t;
  auto fwd = r.ReadU8();
  if (!fwd) return vesko::Fail(Wrap("error reading trie forward", fwd.error()));
  t.forward = *fwd != 0;
  auto root = ReadI32(r);
  if (!root) return vesko::Fail(Wrap("error reading trie root", root.error()));
  t.root = *root;
  auto ncmds = ReadI32(r);
  if (!ncmds) return vesko::Fail(Wrap("error reading trie num commands", ncmds.error()));
  if (auto s = Bound(r, *ncmds, kTextBytes, "command count"); !s) {
    return vesko::Fail(Wrap("error reading trie num commands", s.error()));
  }
  for (std::int32_t i = 0; i < *ncmds; ++i) {
    auto cmd = ReadText(r);
    if (!cmd) return vesko::Fail(Wrap("error reading trie command utf", cmd.error()));
    t.cmds.push_back(*std::move(cmd));
  }
  auto nrows = ReadI32(r);
  if (!nrows) return vesko::Fail(Wrap("error reading trie num rows", nrows.error()));
  if (auto s = Bound(r, *nrows, kRowBytes, "row count"); !s) {
    return vesko::Fail(Wrap("error reading trie num rows", s.error()));
  }
  for (std::int32_t i = 0; i < *nrows; ++i) {
    auto rw = newRow(r);
    if (!rw) return vesko::Fail(Wrap("error reading trie row", rw.error()));
    t.rows.push_back(*std::move(rw));
  }
  return t;
}

// Every index of a loaded trie must point at an existing row or command.
vesko::Status Validate(const trie& t) {
  const auto rows = static_cast<std::int64_t>(t.rows.size());
  const auto cmds = static_cast<std::int64_t>(t.cmds.size());
  // An empty trie has no root row; its walk finds nothing.
  if (rows > 0 && (t.root < 0 || t.root >= rows)) return vesko::Fail(fmt::format("trie root {} out of range", t.root));
  for (std::size_t i = 0; i < t.rows.size(); ++i) {
    for (const auto& [ch, c] : t.rows[i].cells) {
      // Only the upper end is checked, as a negative index means none.
      if (c.ref >= rows) return vesko::Fail(fmt::format("row {} refers to missing row {}", i, c.ref));
      if (c.cmd >= cmds) return vesko::Fail(fmt::format("row {} refers to missing command {}", i, c.cmd));
    }
  }
  return vesko::Ok();
}

vesko::Result<multiTrie> newMultiTrie(vesko::ByteReader& r) {
  multiTrie m;
  VESKO_ASSIGN_OR_RETURN(std::uint8_t fwd, r.ReadU8());
  m.forward = fwd != 0;
  VESKO_ASSIGN_OR_RETURN(m.by, ReadI32(r));
  VESKO_ASSIGN_OR_RETURN(std::int32_t count, ReadI32(r));
  VESKO_RETURN_IF_ERROR(Bound(r, count, kTrieBytes, "trie count"));
  for (std::int32_t i = 0; i < count; ++i) {
    VESKO_ASSIGN_OR_RETURN(trie t, newTrie(r));
    m.tries.push_back(std::move(t));
  }
  return m;
}

// Removes `n` characters from the front or the end; false when there are
// fewer than `n`.
bool Shorten(std::u32string& s, std::size_t n, bool from_front) {
  // Without this test the subtraction below would wrap around for a larger n.
  if (n > s.size()) return false;
  if (from_front) {
    s.erase(0, n);
  } else {
    s.resize(s.size() - n);
  }
  return true;
}

}  // namespace

std::string cell::String() const { return fmt::format("ref({}) cmd({})", ref, cmd); }

std::string row::String() const {
  std::string out;
  for (const auto& [ch, c] : cells) {
    // The character as UTF-8 (code units of surrogates are shown as U+FFFD).
    std::string chr;
    vesko::AppendUTF8(chr, static_cast<char32_t>(ch));
    out += fmt::format("[{}:{}]\n", chr, c.String());
  }
  return out;
}

// Follows the key from its end, or from its start if `forward` is set, and remembers the last
// command passed, so a longer ending that breaks off falls back to a shorter one. With the endings
// "łem" and "m", the word "dziem" passes "m" and "e", finds no "i" and returns the command of "m".
Command trie::GetLastOnPath(std::u32string_view key) const {
  const std::size_t k = key.size();
  if (k == 0 || rows.empty()) return {};
  const row* now = &rows[static_cast<std::size_t>(root)];
  std::int32_t last = -1;
  auto at = [&](std::size_t i) -> char32_t { return forward ? key[i] : key[k - 1 - i]; };
  auto find = [&](char32_t ch) -> const cell* {
    if (ch > 0xFFFF) return nullptr;  // never in a table
    auto it = now->cells.find(static_cast<std::uint32_t>(ch));
    return it == now->cells.end() ? nullptr : &it->second;
  };
  auto result = [&](std::int32_t cmd) { return cmd >= 0 ? cmds[static_cast<std::size_t>(cmd)] : Command(); };
  // Stops before the last character, which needs only its command and no next row.
  for (std::size_t i = 0; i + 1 < k; ++i) {
    const cell* c = find(at(i));
    if (c == nullptr) return result(last);
    if (c->cmd >= 0) last = c->cmd;
    if (c->ref < 0) return result(last);
    now = &rows[static_cast<std::size_t>(c->ref)];
  }
  const cell* c = find(at(k - 1));
  if (c != nullptr && c->cmd >= 0) return result(c->cmd);
  return result(last);
}

std::string trie::String() const {
  std::string out;
  for (const Command& c : cmds) {
    std::u32string u(c.begin(), c.end());
    std::string s;
    for (char32_t ch : u) {
      if (ch < 0x80) s.push_back(static_cast<char>(ch));
      else s += fmt::format("\\u{:04X}", static_cast<unsigned>(ch));
    }
    out += fmt::format("cmd: {}\n", s);
  }
  for (const row& r : rows) out += fmt::format("row: {}\n", r.String());
  return out;
}

// '-' and 'D' count by their argument, where 'a' is 1, and 'R' counts 1; 'I' consumes nothing.
// "DbRć" gives 2 + 1 = 3. A last code unit without a partner is skipped.
std::size_t CommandLength(std::u16string_view cmd) {
  std::size_t len = 0;
  for (std::size_t i = 0; i + 1 < cmd.size(); i += 2) {
    const int n = static_cast<int>(cmd[i + 1]) - 'a' + 1;
    switch (cmd[i]) {
      case u'-':
      case u'D':
        len += static_cast<std::size_t>(std::max(n, 0));
        break;
      case u'R':
        len += 1;
        break;
      default:
        break;
    }
  }
  return len;
}

// Asks the tries in turn and joins their commands into one. A command that begins with '-'
// shortens the remainder by its own length, and after the first trie by the previous command's
// length too. For "zzab", "-aRx" consumes two characters and the second trie gets "zz". After a
// command with another first operation the remainder stays as it was.
Command multiTrie::GetLastOnPath(std::u32string_view key) const {
  Command result;
  std::u32string input(key), remainder(key);
  char16_t previous = u' ';
  std::size_t previous_length = 0;
  for (std::size_t t = 0; t < tries.size(); ++t) {
    const Command cmd = tries[t].GetLastOnPath(input);
    if (cmd.empty() || cmd == u"*") return result;
    if ((previous == u'-' || previous == u'D') && cmd.front() == previous) return result;
    // The operation of the last pair; a command of one code unit has no pair, and size() - 2 would
    // wrap around.
    previous = cmd.size() >= 2 ? cmd[cmd.size() - 2] : u' ';
    if (cmd.front() == u'-') {
      if (t > 0 && !Shorten(remainder, previous_length, forward)) return result;
      // Returns before the command is appended, so one that is longer than the remainder leaves no
      // trace in the result.
      if (!Shorten(remainder, CommandLength(cmd), forward)) return result;
    }
    result += cmd;
    previous_length = CommandLength(cmd);
    // With nothing left, the next trie is given the same input again.
    if (!remainder.empty()) input = remainder;
  }
  return result;
}

std::string multiTrie::String() const {
  std::string out;
  for (std::size_t i = 0; i < tries.size(); ++i) {
    out += fmt::format("trie {}\n\n {}\n--------\n", i, tries[i].String());
  }
  return out;
}

// Edits from the end of the word towards its front, with p as the index of the current character.
// "DbRć" on "pisałem" starts at p = 6, erases two characters from index 5, moves to p = 4 and
// replaces "ł", giving "pisać".
std::u32string Diff(std::u32string_view word, std::u16string_view cmd) {
  std::u32string w(word);
  if (cmd.empty() || w.empty()) return w;
  std::int64_t p = static_cast<std::int64_t>(w.size()) - 1;
  for (std::size_t i = 0; i + 1 < cmd.size(); i += 2) {
    const char16_t op = cmd[i];
    const char16_t arg = cmd[i + 1];
    const std::int64_t n = static_cast<std::int64_t>(arg) - 'a' + 1;
    const auto size = static_cast<std::int64_t>(w.size());
    switch (op) {
      case u'-':
        // Together with the --p after the switch this moves n characters.
        p = p - n + 1;
        break;
      case u'R':
        if (p < 0 || p >= size) return w;
        w[static_cast<std::size_t>(p)] = arg;
        break;
      case u'D': {
        const std::int64_t from = p - n + 1;
        if (from < 0 || from >= size || p >= size || n <= 0) return w;
        w.erase(static_cast<std::size_t>(from), static_cast<std::size_t>(n));
        // The --p after the switch then lands on the character before the gap.
        p = from;
        break;
      }
      case u'I':
        // p may be -1 here, which inserts at the front.
        if (p + 1 < 0 || p + 1 > size) return w;
        w.insert(w.begin() + (p + 1), static_cast<char32_t>(arg));
        // p moves onto the new character and --p brings it back, so two inserts in a row come out
        // reversed: "IxIy" on "ab" gives "abyx".
        p = p + 1;
        break;
      // An unknown operation still steps over one character, as --p runs for it too.
      default:
        break;
    }
    --p;
  }
  return w;
}

vesko::Result<std::unique_ptr<Trie>> buildTrieFromReader(std::string_view data) {
  vesko::ByteReader r(data);
  VESKO_ASSIGN_OR_RETURN(Command header, ReadText(r));
  // An M anywhere in the header selects the form with several tries.
  if (header.find(u'M') != Command::npos) {
    VESKO_ASSIGN_OR_RETURN(multiTrie m, newMultiTrie(r));
    for (const trie& t : m.tries) VESKO_RETURN_IF_ERROR(Validate(t));
    return std::make_unique<multiTrie>(std::move(m));
  }
  VESKO_ASSIGN_OR_RETURN(trie t, newTrie(r));
  VESKO_RETURN_IF_ERROR(Validate(t));
  return std::make_unique<trie>(std::move(t));
}

}  // namespace korvi::analysis::pl
