/*
 * Stems Croatian terms in two steps: a table rewrites certain endings to a base form, then an
 * ordered list of regular expressions splits off an inflectional ending. The stemmer takes the
 * first rule that matches and leaves a vowel in the stem; a word that no rule accepts is returned
 * unchanged. Since running every expression on every word is costly, Rules derives from the rule
 * text the literal endings each rule needs, and stem uses them to skip rules that can't match. The
 * compiled rules are one shared object, built on first use and only read afterwards.
 * RegisterCroatian checks that they compiled before it registers anything.
 */
#include "korvi/analysis/lang/hr/croatian.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "korvi/analysis/analyzer/analyzers.h"
#include "korvi/registry/registry.h"

namespace korvi::analysis::hr {

namespace {

// In order: at most one applies, the first whose ending ends the term.
constexpr std::array<std::pair<std::string_view, std::string_view>, 128> kTransformations = {{
    {"lozi", "loga"},
    {"lozima", "loga"},
    {"pjesi", "pjeh"},
    {"pjesima", "pjeh"},
    {"vojci", "vojka"},
    {"bojci", "bojka"},
    {"jaci", "jak"},
    {"jacima", "jak"},
    {"čajan", "čajni"},
    {"ijeran", "ijerni"},
    {"laran", "larni"},
    {"ijesan", "ijesni"},
    {"anjac", "anjca"},
    {"ajac", "ajca"},
    {"ajaca", "ajca"},
    {"ljaca", "ljca"},
    {"ljac", "ljca"},
    {"ejac", "ejca"},
    {"ejaca", "ejca"},
    {"ojac", "ojca"},
    {"ojaca", "ojca"},
    {"ajaka", "ajka"},
    {"ojaka", "ojka"},
    {"šaca", "šca"},
    {"šac", "šca"},
    {"inzima", "ing"},
    {"inzi", "ing"},
    {"tvenici", "tvenik"},
    {"tetici", "tetika"},
    {"teticima", "tetika"},
    {"nstava", "nstva"},
    {"nicima", "nik"},
    {"ticima", "tik"},
    {"zicima", "zik"},
    {"snici", "snik"},
    {"kuse", "kusi"},
    {"kusan", "kusni"},
    {"kustava", "kustva"},
    {"dušan", "dušni"},
    {"antan", "antni"},
    {"bilan", "bilni"},
    {"tilan", "tilni"},
    {"avilan", "avilni"},
    {"silan", "silni"},
    {"gilan", "gilni"},
    {"rilan", "rilni"},
    {"nilan", "nilni"},
    {"alan", "alni"},
    {"ozan", "ozni"},
    {"rave", "ravi"},
    {"stavan", "stavni"},
    {"pravan", "pravni"},
    {"tivan", "tivni"},
    {"sivan", "sivni"},
    {"atan", "atni"},
    {"cenata", "centa"},
    {"denata", "denta"},
    {"genata", "genta"},
    {"lenata", "lenta"},
    {"menata", "menta"},
    {"jenata", "jenta"},
    {"venata", "venta"},
    {"tetan", "tetni"},
    {"pletan", "pletni"},
    {"šave", "šavi"},
    {"manata", "manta"},
    {"tanata", "tanta"},
    {"lanata", "lanta"},
    {"sanata", "santa"},
    {"ačak", "ačka"},
    {"ačaka", "ačka"},
    {"ušak", "uška"},
    {"atak", "atka"},
    {"ataka", "atka"},
    {"atci", "atka"},
    {"atcima", "atka"},
    {"etak", "etka"},
    {"etaka", "etka"},
    {"itak", "itka"},
    {"itaka", "itka"},
    {"itci", "itka"},
    {"otak", "otka"},
    {"otaka", "otka"},
    {"utak", "utka"},
    {"utaka", "utka"},
    {"utci", "utka"},
    {"utcima", "utka"},
    {"eskan", "eskna"},
    {"tičan", "tični"},
    {"ojsci", "ojska"},
    {"esama", "esma"},
    {"metara", "metra"},
    {"centar", "centra"},
    {"centara", "centra"},
    {"istara", "istra"},
    {"istar", "istra"},
    {"ošću", "osti"},
    {"daba", "dba"},
    {"čcima", "čka"},
    {"čci", "čka"},
    {"mac", "mca"},
    {"maca", "mca"},
    {"voljan", "voljni"},
    {"anaka", "anki"},
    {"vac", "vca"},
    {"vaca", "vca"},
    {"saca", "sca"},
    {"sac", "sca"},
    {"naca", "nca"},
    {"nac", "nca"},
    {"raca", "rca"},
    {"rac", "rca"},
    {"aoca", "alca"},
    {"alaca", "alca"},
    {"alac", "alca"},
    {"elaca", "elca"},
    {"elac", "elca"},
    {"olaca", "olca"},
    {"olac", "olca"},
    {"olce", "olca"},
    {"njac", "njca"},
    {"njaca", "njca"},
    {"ekata", "ekta"},
    {"ekat", "ekta"},
    {"izam", "izma"},
    {"izama", "izma"},
    {"jebe", "jebi"},
    {"ašan", "ašni"},
}};

// In order: the first rule whose stem keeps a vowel wins.
constexpr std::array<std::string_view, 73> kRules = {
    R"(^(.+(s|š)k)(ijima|ijega|ijemu|ijem|ijim|ijih|ijoj|ijeg|iji|ije|ija|oga|ome|omu|ima|og|om|im|ih|oj|i|e|o|a|u)$)",
    R"(^(.+(s|š)tv)(ima|om|o|a|u)$)",
    R"(^(.+(t|m|p|r|g)anij)(ama|ima|om|a|u|e|i|)$)",
    R"(^(.+an)(inom|ina|inu|ine|ima|in|om|u|i|a|e|)$)",
    R"(^(.+in)(ima|ama|om|a|e|i|u|o|)$)",
    R"(^(.+on)(ovima|ova|ove|ovi|ima|om|a|e|i|u|)$)",
    R"(^(.+n)(ijima|ijega|ijemu|ijeg|ijem|ijim|ijih|ijoj|iji|ije|ija|iju|ima|ome|omu|oga|oj|om|ih|im|og|o|e|a|u|i|)$)",
    R"(^(.+(a|e|u)ć)(oga|ome|omu|ega|emu|ima|oj|ih|om|eg|em|og|uh|im|e|a)$)",
    R"(^(.+ugov)(ima|i|e|a)$)",
    R"(^(.+ug)(ama|om|a|e|i|u|o)$)",
    R"(^(.+log)(ama|om|a|u|e|)$)",
    R"(^(.+[^eo]g)(ovima|ama|ovi|ove|ova|om|a|e|i|u|o|)$)",
    R"(^(.+(rrar|ott|ss|ll)i)(jem|ja|ju|o|)$)",
    R"(^(.+uj)(ući|emo|ete|mo|em|eš|e|u|)$)",
    R"(^(.+(c|č|ć|đ|l|r)aj)(evima|evi|eva|eve|ama|ima|em|a|e|i|u|)$)",
    R"(^(.+(b|c|d|l|n|m|ž|g|f|p|r|s|t|z)ij)(ima|ama|om|a|e|i|u|o|)$)",
    R"(^(.+[^z]nal)(ima|ama|om|a|e|i|u|o|)$)",
    R"(^(.+ijal)(ima|ama|om|a|e|i|u|o|)$)",
    R"(^(.+ozil)(ima|om|a|e|u|i|)$)",
    R"(^(.+olov)(ima|i|a|e)$)",
    R"(^(.+ol)(ima|om|a|u|e|i|)$)",
    R"(^(.+lem)(ama|ima|om|a|e|i|u|o|)$)",
    R"(^(.+ram)(ama|om|a|e|i|u|o)$)",
    R"(^(.+(a|d|e|o)r)(ama|ima|om|u|a|e|i|)$)",
    R"(^(.+(e|i)s)(ima|om|e|a|u)$)",
    R"(^(.+(t|n|j|k|j|t|b|g|v)aš)(ama|ima|om|em|a|u|i|e|)$)",
    R"(^(.+(e|i)š)(ima|ama|om|em|i|e|a|u|)$)",
    R"(^(.+ikat)(ima|om|a|e|i|u|o|)$)",
    R"(^(.+lat)(ima|om|a|e|i|u|o|)$)",
    R"(^(.+et)(ama|ima|om|a|e|i|u|o|)$)",
    R"(^(.+(e|i|k|o)st)(ima|ama|om|a|e|i|u|o|)$)",
    R"(^(.+išt)(ima|em|a|e|u)$)",
    R"(^(.+ova)(smo|ste|hu|ti|še|li|la|le|lo|t|h|o)$)",
    R"(^(.+(a|e|i)v)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|ama|iji|ije|ija|iju|im|ih|oj|om|og|i|a|u|e|o|)$)",
    R"(^(.+[^dkml]ov)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|iji|ije|ija|iju|im|ih|oj|om|og|i|a|u|e|o|)$)",
    R"(^(.+(m|l)ov)(ima|om|a|u|e|i|)$)",
    R"(^(.+el)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|iji|ije|ija|iju|im|ih|oj|om|og|i|a|u|e|o|)$)",
    R"(^(.+(a|e|š)nj)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|iji|ije|ija|iju|ega|emu|eg|em|im|ih|oj|om|og|a|e|i|o|u)$)",
    R"(^(.+čin)(ama|ome|omu|oga|ima|og|om|im|ih|oj|a|u|i|o|e|)$)",
    R"(^(.+roši)(vši|smo|ste|še|mo|te|ti|li|la|lo|le|m|š|t|h|o)$)",
    R"(^(.+oš)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|iji|ije|ija|iju|im|ih|oj|om|og|i|a|u|e|)$)",
    R"(^(.+(e|o)vit)(ijima|ijega|ijemu|ijem|ijim|ijih|ijoj|ijeg|iji|ije|ija|oga|ome|omu|ima|og|om|im|ih|oj|i|e|o|a|u|)$)",
    R"(^(.+ast)(ijima|ijega|ijemu|ijem|ijim|ijih|ijoj|ijeg|iji|ije|ija|oga|ome|omu|ima|og|om|im|ih|oj|i|e|o|a|u|)$)",
    R"(^(.+k)(ijemu|ijima|ijega|ijeg|ijem|ijim|ijih|ijoj|oga|ome|omu|ima|iji|ije|ija|iju|im|ih|oj|om|og|i|a|u|e|o|)$)",
    R"(^(.+(e|a|i|u)va)(jući|smo|ste|jmo|jte|ju|la|le|li|lo|mo|na|ne|ni|no|te|ti|še|hu|h|j|m|n|o|t|v|š|)$)",
    R"(^(.+ir)(ujemo|ujete|ujući|ajući|ivat|ujem|uješ|ujmo|ujte|avši|asmo|aste|ati|amo|ate|aju|aše|ahu|ala|alo|ali|ale|uje|uju|uj|al|an|am|aš|at|ah|ao)$)",
    R"(^(.+ač)(ismo|iste|iti|imo|ite|iše|eći|ila|ilo|ili|ile|ena|eno|eni|ene|io|im|iš|it|ih|en|i|e)$)",
    R"(^(.+ača)(vši|smo|ste|smo|ste|hu|ti|mo|te|še|la|lo|li|le|ju|na|no|ni|ne|o|m|š|t|h|n)$)",
    R"(^(.+n)(uvši|usmo|uste|ući|imo|ite|emo|ete|ula|ulo|ule|uli|uto|uti|uta|em|eš|uo|ut|e|u|i)$)",
    R"(^(.+ni)(vši|smo|ste|ti|mo|te|mo|te|la|lo|le|li|m|š|o)$)",
    R"(^(.+((a|r|i|p|e|u)st|[^o]g|ik|uc|oj|aj|lj|ak|ck|čk|šk|uk|nj|im|ar|at|et|št|it|ot|ut|zn|zv)a)(jući|vši|smo|ste|jmo|jte|jem|mo|te|je|ju|ti|še|hu|la|li|le|lo|na|no|ni|ne|t|h|o|j|n|m|š)$)",
    R"(^(.+ur)(ajući|asmo|aste|ajmo|ajte|amo|ate|aju|ati|aše|ahu|ala|ali|ale|alo|ana|ano|ani|ane|al|at|ah|ao|aj|an|am|aš)$)",
    R"(^(.+(a|i|o)staj)(asmo|aste|ahu|ati|emo|ete|aše|ali|ući|ala|alo|ale|mo|ao|em|eš|at|ah|te|e|u|)$)",
    R"(^(.+(b|c|č|ć|d|e|f|g|j|k|n|r|t|u|v)a)(lama|lima|lom|lu|li|la|le|lo|l)$)",
    R"(^(.+(t|č|j|ž|š)aj)(evima|evi|eva|eve|ama|ima|em|a|e|i|u|)$)",
    R"(^(.+([^o]m|ič|nč|uč|b|c|ć|d|đ|h|j|k|l|n|p|r|s|š|v|z|ž)a)(jući|vši|smo|ste|jmo|jte|mo|te|ju|ti|še|hu|la|li|le|lo|na|no|ni|ne|t|h|o|j|n|m|š)$)",
    R"(^(.+(a|i|o)sta)(dosmo|doste|doše|nemo|demo|nete|dete|nimo|nite|nila|vši|nem|dem|neš|deš|doh|de|ti|ne|nu|du|la|li|lo|le|t|o)$)",
    R"(^(.+ta)(smo|ste|jmo|jte|vši|ti|mo|te|ju|še|la|lo|le|li|na|no|ni|ne|n|j|o|m|š|t|h)$)",
    R"(^(.+inj)(asmo|aste|ati|emo|ete|ali|ala|alo|ale|aše|ahu|em|eš|at|ah|ao)$)",
    R"(^(.+as)(temo|tete|timo|tite|tući|tem|teš|tao|te|li|ti|la|lo|le)$)",
    R"(^(.+(elj|ulj|tit|ac|ič|od|oj|et|av|ov)i)(vši|eći|smo|ste|še|mo|te|ti|li|la|lo|le|m|š|t|h|o)$)",
    R"(^(.+(tit|jeb|ar|ed|uš|ič)i)(jemo|jete|jem|ješ|smo|ste|jmo|jte|vši|mo|še|te|ti|ju|je|la|lo|li|le|t|m|š|h|j|o)$)",
    R"(^(.+(b|č|d|l|m|p|r|s|š|ž)i)(jemo|jete|jem|ješ|smo|ste|jmo|jte|vši|mo|lu|še|te|ti|ju|je|la|lo|li|le|t|m|š|h|j|o)$)",
    R"(^(.+luč)(ujete|ujući|ujemo|ujem|uješ|ismo|iste|ujmo|ujte|uje|uju|iše|iti|imo|ite|ila|ilo|ili|ile|ena|eno|eni|ene|uj|io|en|im|iš|it|ih|e|i)$)",
    R"(^(.+jeti)(smo|ste|še|mo|te|ti|li|la|lo|le|m|š|t|h|o)$)",
    R"(^(.+e)(lama|lima|lom|lu|li|la|le|lo|l)$)",
    R"(^(.+i)(lama|lima|lom|lu|li|la|le|lo|l)$)",
    R"(^(.+at)(ijega|ijemu|ijima|ijeg|ijem|ijih|ijim|ima|oga|ome|omu|iji|ije|ija|iju|oj|og|om|im|ih|a|u|i|e|o|)$)",
    R"(^(.+et)(avši|ući|emo|imo|em|eš|e|u|i)$)",
    R"(^(.+)(ajući|alima|alom|avši|asmo|aste|ajmo|ajte|ivši|amo|ate|aju|ati|aše|ahu|ali|ala|ale|alo|ana|ano|ani|ane|am|aš|at|ah|ao|aj|an)$)",
    R"(^(.+)(anje|enje|anja|enja|enom|enoj|enog|enim|enih|anom|anoj|anog|anim|anih|eno|ovi|ova|oga|ima|ove|enu|anu|ena|ama)$)",
    R"(^(.+)(nijega|nijemu|nijima|nijeg|nijem|nijim|nijih|nima|niji|nije|nija|niju|noj|nom|nog|nim|nih|an|na|nu|ni|ne|no)$)",
    R"(^(.+)(om|og|im|ih|em|oj|an|u|o|i|e|a)$)",
};

// An "r" with no vowel on either side, where the start or end of the text also counts as no vowel.
// Both neighbours are captured so that hasVowel can put them back around the "R".
constexpr std::string_view kSyllabicR = "(^|[^aeiou])r($|[^aeiou])";

// The literal text that every match of `x` ends with, where `x` is made of
// literal characters, classes without parentheses or bars, and groups of
// alternatives, without escapes; empty when nothing certain can be said.
std::string LiteralTail(std::string_view x) {
  // Collected from right to left. For "(s|š)tv" it takes "v" and "t", then finds that the
  // alternatives share no ending and returns "tv". Stopping early is harmless: a shorter tail only
  // lets more words through to the regular expression.
  std::string tail;
  std::size_t i = x.size();
  while (i > 0) {
    const char c = x[i - 1];
    if (c == ')') {
      // Walks left to the parenthesis that opens this group, counting nested ones. The test for 0
      // comes before the decrement, which would otherwise wrap the unsigned index.
      std::size_t open = i - 1;
      for (int depth = 0;; --open) {
        if (x[open] == ')') ++depth;
        if (x[open] == '(' && --depth == 0) break;
        if (open == 0) return std::string();  // unbalanced: nothing certain
      }
      // The longest common ending of the alternatives' own tails.
      const std::string_view inner = x.substr(open + 1, i - 2 - open);
      // Unset means that no alternative has been read yet, which differs from an empty common
      // ending.
      std::optional<std::string> common;
      for (std::size_t at = 0, depth = 0, k = 0; k <= inner.size(); ++k) {
        if (k < inner.size() && inner[k] == '(') ++depth;
        if (k < inner.size() && inner[k] == ')') --depth;
        // Only a bar outside nested groups ends an alternative, and the position past the end
        // counts as the final bar.
        if (k < inner.size() && !(inner[k] == '|' && depth == 0)) continue;
        // Recursion handles alternatives that contain groups or classes themselves, such as
        // "(a|r|i|p|e|u)st", whose tail is "st".
        const std::string alt = LiteralTail(inner.substr(at, k - at));
        at = k + 1;
        if (!common) {
          common = alt;
          continue;
        }
        std::size_t n = 0;
        while (n < common->size() && n < alt.size() && (*common)[common->size() - 1 - n] == alt[alt.size() - 1 - n]) ++n;
        // The shared ending can only shrink from one alternative to the next. It is compared by
        // bytes and may begin inside a multi-byte letter, which does no harm because words are
        // later compared by bytes too.
        common = common->substr(common->size() - n);
      }
      // Ends here even if literal text stands before the group, since the alternatives may differ
      // in front of their common ending.
      return *common + tail;
    }
    // Any other pattern character ends the certain part, so in "[^dkml]ov" the walk stops at "]"
    // with "ov".
    if (std::string_view("[]|(.+*?{}^$\\").find(c) != std::string_view::npos) return tail;
    tail.insert(tail.begin(), c);
    --i;
  }
  return tail;
}

// The endings a word must have for `rule` to match it: every rule reads
// "^(.+X)(E1|E2|...)$" with literal endings, so a word it matches ends with
// X's literal tail and one of them, after at least one more character. No
// value for a rule of another form: it may match anything.
std::optional<std::vector<std::string>> RuleEndings(std::string_view rule) {
  // Worked through for "^(.+(s|š)tv)(ima|om|o|a|u)$": the group is "(s|š)tv", its tail is "tv",
  // and the result is "tvima", "tvom", "tvo", "tva" and "tvu". Each form that isn't understood
  // gives no value, so the rule is still tried on every word and no match is lost.
  if (!rule.starts_with("^(.+") || !rule.ends_with(")$")) return std::nullopt;
  const std::size_t open = rule.rfind('(');
  // Passing this test means open is at least 5, as the character at index 3 is "+". The length
  // computed for the group below therefore can't go negative.
  if (open < 4 || rule[open - 1] != ')') return std::nullopt;
  const std::string_view endings = rule.substr(open + 1, rule.size() - 3 - open);
  if (endings.find_first_of("()[]\\.+*?{}^$") != std::string_view::npos) return std::nullopt;
  const std::string_view group = rule.substr(4, open - 1 - 4);
  // Escapes, and parentheses or bars inside a class, are beyond LiteralTail.
  if (group.find('\\') != std::string_view::npos) return std::nullopt;
  // LiteralTail treats every parenthesis and bar as structure, so one inside a class would mislead
  // it. An unclosed class is turned away as well.
  for (std::size_t at = group.find('['); at != std::string_view::npos; at = group.find('[', at + 1)) {
    const std::size_t close = group.find(']', at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (group.substr(at, close - at).find_first_of("()|") != std::string_view::npos) return std::nullopt;
  }
  const std::string tail = LiteralTail(group);
  std::vector<std::string> out;
  for (std::size_t at = 0;;) {
    const std::size_t bar = endings.find('|', at);
    // For the last ending bar is npos, and substr cuts the oversized count at the end of the text.
    // An empty last ending, as in "(ima|om|)", adds the bare tail, so a word may end right after
    // the first group.
    out.push_back(tail + std::string(endings.substr(at, bar - at)));
    if (bar == std::string_view::npos) break;
    at = bar + 1;
  }
  return out;
}

// The vectors and the bits of each bitset are all indexed by a rule's position in kRules, and have
// to stay aligned with it.
struct Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  // Per rule, the endings a word needs for the rule to match; none listed:
  // the rule is tried on every word.
  std::vector<std::optional<std::vector<std::string>>> endings;
  // By a word's last byte, the rules with an ending that ends in it.
  std::array<std::bitset<kRules.size()>, 256> by_last_byte;
  std::unique_ptr<RE2> syllabic_r;
  // Holds the first compile failure only and is empty when all patterns compiled. RegisterCroatian
  // reads it.
  std::string error;
};

// Compiled once; RE2 objects are safe for concurrent matching.
const Compiled& Rules() {
  static const Compiled compiled = [] {
    Compiled c;
    auto compile = [&c](std::string_view pattern) {
      // Quiet keeps RE2 from logging a bad pattern, since the failure is passed on through
      // c.error.
      auto re = std::make_unique<RE2>(pattern, RE2::Quiet);
      if (!re->ok() && c.error.empty()) c.error = fmt::format("compile rule {}: {}", pattern, re->error());
      // The object is returned even if the pattern failed, so that later rules keep their index.
      return re;
    };
    for (std::size_t i = 0; i < kRules.size(); ++i) {
      c.rules.push_back(compile(kRules[i]));
      c.endings.push_back(RuleEndings(kRules[i]));
      const auto& endings = c.endings.back();
      for (std::size_t byte = 0; byte < 256; ++byte) {
        // A rule without known endings, or with an empty one, must stay a candidate for every
        // byte, or stem would skip a rule that could match. An ending such as "tvima" sets the
        // rule's bit only for "a".
        const bool may = !endings || std::any_of(endings->begin(), endings->end(), [byte](const std::string& e) {
          // The cast is needed because char may be signed: the last byte of "š" would then be
          // negative and never equal a value from 0 to 255.
          return e.empty() || static_cast<unsigned char>(e.back()) == byte;
        });
        c.by_last_byte[byte][i] = may;
      }
    }
    c.syllabic_r = compile(kSyllabicR);
    return c;
  }();
  return compiled;
}

// Whether `word` has one of the endings rule `i` needs.
bool MayMatch(const Compiled& c, std::size_t i, std::string_view word) {
  const auto& endings = c.endings[i];
  if (!endings) return true;
  // The word has to be strictly longer than the ending, because ".+" takes at least one character
  // in front of it. "tva" alone therefore fails against the ending "tva".
  return std::any_of(endings->begin(), endings->end(),
                     [word](const std::string& e) { return word.size() > e.size() && word.ends_with(e); });
}

// The stem of rule `i` when it matches `word` and its stem keeps a vowel.
bool StemByRule(std::size_t i, std::string_view word, std::string* out) {
  re2::StringPiece group1;
  if (!RE2::FullMatch(word, *Rules().rules[i], &group1)) return false;
  // Points into word, not into a copy, so it is valid only as long as the caller's text and must
  // be copied out.
  const std::string_view stem_text(group1.data(), group1.size());
  // Keeps short words from being cut down to consonants: the last rule splits "dva" into "dv" and
  // "a", the stem has no vowel, and the word is left whole.
  if (stem_text.empty() || !hasVowel(stem_text)) return false;
  out->assign(stem_text);
  return true;
}

}  // namespace

// Counts a syllabic "r" as a vowel, so "prst" passes while "dv" doesn't. Only a, e, i, o, u and
// "R" are looked for, and letters such as "č" count as consonants.
bool hasVowel(std::string_view text) {
  // Marking a syllabic "r" only ever adds an "R", so a vowel or "R" already
  // there decides, and without any "r" nothing can be marked.
  if (text.find_first_of("aeiouR") != std::string_view::npos) return true;
  if (text.find('r') == std::string_view::npos) return false;
  std::string s(text);
  // Turns "prst" into "pRst" and leaves an "r" next to a vowel alone. The result is used only for
  // the test below; the caller's text isn't changed.
  RE2::GlobalReplace(&s, *Rules().syllabic_r, R"(\1R\2)");
  return s.find_first_of("aeiouR") != std::string::npos;
}

// Takes the rules in the same order as stem but without narrowing them down first. Both must give
// the same result for every word, since the narrowing may drop only rules that can't match.
std::string stemTryingEveryRule(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (StemByRule(i, word, &out)) return out;
  }
  return std::string(word);
}

// For "gradovi" the rules with "ov" before the ending reject the word, and the general rule that
// lists "ovi" then yields "grad", which keeps a vowel and is returned.
std::string stem(std::string_view word) {
  const Compiled& c = Rules();
  std::string out;
  // Also protects the call to back() below, which is undefined on an empty view.
  if (word.empty()) return out;  // ".+" needs a character
  const auto& candidates = c.by_last_byte[static_cast<unsigned char>(word.back())];
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    // The checks run from cheapest to dearest: one bit, then suffix comparisons, then the regular
    // expression. The order of rules is kept, because an earlier match decides the stem.
    if (candidates[i] && MayMatch(c, i, word) && StemByRule(i, word, &out)) return out;
  }
  return std::string(word);
}

TokenStream SuffixTransformationFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    // The order of the table decides between overlapping endings: "teticima" stands before
    // "ticima", so that word becomes "tetika" and not "tetik".
    for (const auto& [ending, replacement] : kTransformations) {
      if (std::string_view(t.Term).ends_with(ending)) {
        std::string term;
        term.reserve(t.Term.size() - ending.size() + replacement.size());
        term.append(t.Term, 0, t.Term.size() - ending.size()).append(replacement);
        t.Term = std::move(term);
        // Stops after one replacement, so the new ending isn't matched against the table again.
        break;
      }
    }
  }
  return input;
}

TokenStream CroatianStemmerFilter::Filter(TokenStream input) const {
  // Each term is replaced by its own stem, so the number and order of tokens stay the same.
  for (Token& t : input) t.Term = stem(t.Term);
  return input;
}

vesko::Result<std::shared_ptr<const TokenFilter>> SuffixTransformationFilterConstructor(const registry::Config&,
                                                                                       registry::Cache&) {
  // Created on the first call and then shared by every caller; the configuration has no influence
  // on it.
  static const auto filter = std::make_shared<const SuffixTransformationFilter>();
  return filter;
}

vesko::Result<std::shared_ptr<const TokenFilter>> CroatianStemmerFilterConstructor(const registry::Config&,
                                                                                  registry::Cache&) {
  static const auto filter = std::make_shared<const CroatianStemmerFilter>();
  return filter;
}

vesko::Status RegisterCroatian() {
  return registry::RegisterOnce([]() -> vesko::Status {
    // Calling Rules here compiles every pattern at registration, so a bad rule shows up as a
    // failed status before any name is registered.
    if (!Rules().error.empty()) return vesko::Fail(Rules().error);
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("hr_suffix_transformation_filter", SuffixTransformationFilterConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_hr", CroatianStemmerFilterConstructor));
    // Runs when the analyzer is built, and only then resolves the chain through the cache, so
    // every filter in the chain has to be registered by that time.
    return registry::RegisterAnalyzer("hr", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::hr
