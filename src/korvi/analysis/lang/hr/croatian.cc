#include "korvi/analysis/lang/hr/croatian.h"

#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <array>
#include <memory>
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

constexpr std::string_view kSyllabicR = "(^|[^aeiou])r($|[^aeiou])";

struct Compiled {
  std::vector<std::unique_ptr<RE2>> rules;
  // Every rule at once: one pass over a word tells which rules match it, so
  // only those run again to capture their stem.
  std::unique_ptr<RE2::Set> matching;
  std::unique_ptr<RE2> syllabic_r;
  std::string error;
};

// Compiled once; RE2 objects are safe for concurrent matching.
const Compiled& Rules() {
  static const Compiled compiled = [] {
    Compiled c;
    const RE2::Options options(RE2::Quiet);
    auto compile = [&c, &options](std::string_view pattern) {
      auto re = std::make_unique<RE2>(pattern, options);
      if (!re->ok() && c.error.empty()) c.error = fmt::format("compile rule {}: {}", pattern, re->error());
      return re;
    };
    c.matching = std::make_unique<RE2::Set>(options, RE2::ANCHOR_BOTH);
    for (auto pattern : kRules) {
      c.rules.push_back(compile(pattern));
      std::string error;
      if (c.matching->Add(pattern, &error) < 0 && c.error.empty()) {
        c.error = fmt::format("compile rule {}: {}", pattern, error);
      }
    }
    if (!c.matching->Compile() && c.error.empty()) c.error = "compile the rule set";
    c.syllabic_r = compile(kSyllabicR);
    return c;
  }();
  return compiled;
}

// The stem of rule `i` when it matches `word` and its stem keeps a vowel.
bool StemByRule(std::size_t i, std::string_view word, std::string* out) {
  re2::StringPiece group1;
  if (!RE2::FullMatch(word, *Rules().rules[i], &group1)) return false;
  const std::string_view stem_text(group1.data(), group1.size());
  if (stem_text.empty() || !hasVowel(stem_text)) return false;
  out->assign(stem_text);
  return true;
}

}  // namespace

bool hasVowel(std::string_view text) {
  // Marking a syllabic "r" only ever adds an "R", so a vowel or "R" already
  // there decides, and without any "r" nothing can be marked.
  if (text.find_first_of("aeiouR") != std::string_view::npos) return true;
  if (text.find('r') == std::string_view::npos) return false;
  std::string s(text);
  RE2::GlobalReplace(&s, *Rules().syllabic_r, R"(\1R\2)");
  return s.find_first_of("aeiouR") != std::string::npos;
}

std::string stemTryingEveryRule(std::string_view word) {
  std::string out;
  for (std::size_t i = 0; i < kRules.size(); ++i) {
    if (StemByRule(i, word, &out)) return out;
  }
  return std::string(word);
}

std::string stem(std::string_view word) {
  thread_local std::vector<int> matched;
  matched.clear();
  RE2::Set::ErrorInfo info{};
  if (!Rules().matching->Match(word, &matched, &info)) {
    // No rule matches, unless the set ran out of memory and could not tell.
    return info.kind == RE2::Set::kNoError ? std::string(word) : stemTryingEveryRule(word);
  }
  std::sort(matched.begin(), matched.end());
  std::string out;
  for (const int i : matched) {
    if (StemByRule(static_cast<std::size_t>(i), word, &out)) return out;
  }
  return std::string(word);
}

TokenStream SuffixTransformationFilter::Filter(TokenStream input) const {
  for (Token& t : input) {
    for (const auto& [ending, replacement] : kTransformations) {
      if (std::string_view(t.Term).ends_with(ending)) {
        std::string term;
        term.reserve(t.Term.size() - ending.size() + replacement.size());
        term.append(t.Term, 0, t.Term.size() - ending.size()).append(replacement);
        t.Term = std::move(term);
        break;
      }
    }
  }
  return input;
}

TokenStream CroatianStemmerFilter::Filter(TokenStream input) const {
  for (Token& t : input) t.Term = stem(t.Term);
  return input;
}

vesko::Result<std::shared_ptr<const TokenFilter>> SuffixTransformationFilterConstructor(const registry::Config&,
                                                                                       registry::Cache&) {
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
    if (!Rules().error.empty()) return vesko::Fail(Rules().error);
    VESKO_RETURN_IF_ERROR(
        registry::RegisterTokenFilter("hr_suffix_transformation_filter", SuffixTransformationFilterConstructor));
    VESKO_RETURN_IF_ERROR(registry::RegisterTokenFilter("stemmer_hr", CroatianStemmerFilterConstructor));
    return registry::RegisterAnalyzer("hr", [](const registry::Config&, registry::Cache& cache) {
      return NamedChainAnalyzer(cache, {}, "unicode", std::vector<std::string_view>(std::begin(kChain), std::end(kChain)));
    });
  });
}

}  // namespace korvi::analysis::hr
