/*
 * Holds the fixed facts about the supported languages (name, ISO 639 codes, scripts, telling
 * letters) and answers lookups over them. Enum values double as array indices, so the tables and
 * the enums must keep the same order. Most functions either index a table after a range check or
 * scan it from the first row, which yields results in enum order. Script queries go through
 * Alphabets, which adds the one language with several scripts. Nothing here changes after
 * initialisation, and the views and spans handed out point into static data.
 */
#include "lexota/language.h"

#include <array>
#include <string>

#include "base/utf8.h"
#include "lexota/chars.h"

namespace lexota {
namespace {

// One row of the language table. The alphabet field holds a single script, so a language written
// in several needs special handling in Alphabets.
struct LanguageInfo {
  const char* name;
  IsoCode639_1 iso1;
  IsoCode639_3 iso3;
  Alphabet alphabet;
};

// Row i describes the Language whose value is i; the row itself does not repeat the enumerator, so
// a new language must go at the same position here and in the enum. A row too many fails to
// compile, but a row too few leaves a zeroed entry whose null name would break String.
constexpr LanguageInfo kLanguages[kLanguageCount] = {
    {"Afrikaans", IsoCode639_1::AF, IsoCode639_3::AFR, Alphabet::Latin},
    {"Albanian", IsoCode639_1::SQ, IsoCode639_3::SQI, Alphabet::Latin},
    {"Arabic", IsoCode639_1::AR, IsoCode639_3::ARA, Alphabet::Arabic},
    {"Armenian", IsoCode639_1::HY, IsoCode639_3::HYE, Alphabet::Armenian},
    {"Azerbaijani", IsoCode639_1::AZ, IsoCode639_3::AZE, Alphabet::Latin},
    {"Basque", IsoCode639_1::EU, IsoCode639_3::EUS, Alphabet::Latin},
    {"Belarusian", IsoCode639_1::BE, IsoCode639_3::BEL, Alphabet::Cyrillic},
    {"Bengali", IsoCode639_1::BN, IsoCode639_3::BEN, Alphabet::Bengali},
    {"Bokmal", IsoCode639_1::NB, IsoCode639_3::NOB, Alphabet::Latin},
    {"Bosnian", IsoCode639_1::BS, IsoCode639_3::BOS, Alphabet::Latin},
    {"Bulgarian", IsoCode639_1::BG, IsoCode639_3::BUL, Alphabet::Cyrillic},
    {"Catalan", IsoCode639_1::CA, IsoCode639_3::CAT, Alphabet::Latin},
    {"Chinese", IsoCode639_1::ZH, IsoCode639_3::ZHO, Alphabet::Han},
    {"Croatian", IsoCode639_1::HR, IsoCode639_3::HRV, Alphabet::Latin},
    {"Czech", IsoCode639_1::CS, IsoCode639_3::CES, Alphabet::Latin},
    {"Danish", IsoCode639_1::DA, IsoCode639_3::DAN, Alphabet::Latin},
    {"Dutch", IsoCode639_1::NL, IsoCode639_3::NLD, Alphabet::Latin},
    {"English", IsoCode639_1::EN, IsoCode639_3::ENG, Alphabet::Latin},
    {"Esperanto", IsoCode639_1::EO, IsoCode639_3::EPO, Alphabet::Latin},
    {"Estonian", IsoCode639_1::ET, IsoCode639_3::EST, Alphabet::Latin},
    {"Finnish", IsoCode639_1::FI, IsoCode639_3::FIN, Alphabet::Latin},
    {"French", IsoCode639_1::FR, IsoCode639_3::FRA, Alphabet::Latin},
    {"Ganda", IsoCode639_1::LG, IsoCode639_3::LUG, Alphabet::Latin},
    {"Georgian", IsoCode639_1::KA, IsoCode639_3::KAT, Alphabet::Georgian},
    {"German", IsoCode639_1::DE, IsoCode639_3::DEU, Alphabet::Latin},
    {"Greek", IsoCode639_1::EL, IsoCode639_3::ELL, Alphabet::Greek},
    {"Gujarati", IsoCode639_1::GU, IsoCode639_3::GUJ, Alphabet::Gujarati},
    {"Hebrew", IsoCode639_1::HE, IsoCode639_3::HEB, Alphabet::Hebrew},
    {"Hindi", IsoCode639_1::HI, IsoCode639_3::HIN, Alphabet::Devanagari},
    {"Hungarian", IsoCode639_1::HU, IsoCode639_3::HUN, Alphabet::Latin},
    {"Icelandic", IsoCode639_1::IS, IsoCode639_3::ISL, Alphabet::Latin},
    {"Indonesian", IsoCode639_1::ID, IsoCode639_3::IND, Alphabet::Latin},
    {"Irish", IsoCode639_1::GA, IsoCode639_3::GLE, Alphabet::Latin},
    {"Italian", IsoCode639_1::IT, IsoCode639_3::ITA, Alphabet::Latin},
    {"Japanese", IsoCode639_1::JA, IsoCode639_3::JPN, Alphabet::Hiragana},
    {"Kazakh", IsoCode639_1::KK, IsoCode639_3::KAZ, Alphabet::Cyrillic},
    {"Korean", IsoCode639_1::KO, IsoCode639_3::KOR, Alphabet::Hangul},
    {"Latin", IsoCode639_1::LA, IsoCode639_3::LAT, Alphabet::Latin},
    {"Latvian", IsoCode639_1::LV, IsoCode639_3::LAV, Alphabet::Latin},
    {"Lithuanian", IsoCode639_1::LT, IsoCode639_3::LIT, Alphabet::Latin},
    {"Macedonian", IsoCode639_1::MK, IsoCode639_3::MKD, Alphabet::Cyrillic},
    {"Malay", IsoCode639_1::MS, IsoCode639_3::MSA, Alphabet::Latin},
    {"Maori", IsoCode639_1::MI, IsoCode639_3::MRI, Alphabet::Latin},
    {"Marathi", IsoCode639_1::MR, IsoCode639_3::MAR, Alphabet::Devanagari},
    {"Mongolian", IsoCode639_1::MN, IsoCode639_3::MON, Alphabet::Cyrillic},
    {"Nynorsk", IsoCode639_1::NN, IsoCode639_3::NNO, Alphabet::Latin},
    {"Persian", IsoCode639_1::FA, IsoCode639_3::FAS, Alphabet::Arabic},
    {"Polish", IsoCode639_1::PL, IsoCode639_3::POL, Alphabet::Latin},
    {"Portuguese", IsoCode639_1::PT, IsoCode639_3::POR, Alphabet::Latin},
    {"Punjabi", IsoCode639_1::PA, IsoCode639_3::PAN, Alphabet::Gurmukhi},
    {"Romanian", IsoCode639_1::RO, IsoCode639_3::RON, Alphabet::Latin},
    {"Russian", IsoCode639_1::RU, IsoCode639_3::RUS, Alphabet::Cyrillic},
    {"Serbian", IsoCode639_1::SR, IsoCode639_3::SRP, Alphabet::Cyrillic},
    {"Shona", IsoCode639_1::SN, IsoCode639_3::SNA, Alphabet::Latin},
    {"Slovak", IsoCode639_1::SK, IsoCode639_3::SLK, Alphabet::Latin},
    {"Slovene", IsoCode639_1::SL, IsoCode639_3::SLV, Alphabet::Latin},
    {"Somali", IsoCode639_1::SO, IsoCode639_3::SOM, Alphabet::Latin},
    {"Sotho", IsoCode639_1::ST, IsoCode639_3::SOT, Alphabet::Latin},
    {"Spanish", IsoCode639_1::ES, IsoCode639_3::SPA, Alphabet::Latin},
    {"Swahili", IsoCode639_1::SW, IsoCode639_3::SWA, Alphabet::Latin},
    {"Swedish", IsoCode639_1::SV, IsoCode639_3::SWE, Alphabet::Latin},
    {"Tagalog", IsoCode639_1::TL, IsoCode639_3::TGL, Alphabet::Latin},
    {"Tamil", IsoCode639_1::TA, IsoCode639_3::TAM, Alphabet::Tamil},
    {"Telugu", IsoCode639_1::TE, IsoCode639_3::TEL, Alphabet::Telugu},
    {"Thai", IsoCode639_1::TH, IsoCode639_3::THA, Alphabet::Thai},
    {"Tsonga", IsoCode639_1::TS, IsoCode639_3::TSO, Alphabet::Latin},
    {"Tswana", IsoCode639_1::TN, IsoCode639_3::TSN, Alphabet::Latin},
    {"Turkish", IsoCode639_1::TR, IsoCode639_3::TUR, Alphabet::Latin},
    {"Ukrainian", IsoCode639_1::UK, IsoCode639_3::UKR, Alphabet::Cyrillic},
    {"Urdu", IsoCode639_1::UR, IsoCode639_3::URD, Alphabet::Arabic},
    {"Vietnamese", IsoCode639_1::VI, IsoCode639_3::VIE, Alphabet::Latin},
    {"Welsh", IsoCode639_1::CY, IsoCode639_3::CYM, Alphabet::Latin},
    {"Xhosa", IsoCode639_1::XH, IsoCode639_3::XHO, Alphabet::Latin},
    {"Yoruba", IsoCode639_1::YO, IsoCode639_3::YOR, Alphabet::Latin},
    {"Zulu", IsoCode639_1::ZU, IsoCode639_3::ZUL, Alphabet::Latin},
};

// Indexed by the value of IsoCode639_1, which runs alphabetically by code and not by language
// name. The numbering therefore differs from that of Language: value 1 is Albanian in kLanguages
// but "AR" here. Convert through the iso1 field, never by casting one enum to the other. The
// length must stay equal to kLanguageCount, since String uses that as its bound.
constexpr std::array<const char*, 75> kIso1Names = {
    "AF", "AR", "AZ", "BE", "BG", "BN", "BS", "CA", "CS", "CY", "DA", "DE", "EL", "EN", "EO", "ES", "ET",
    "EU", "FA", "FI", "FR", "GA", "GU", "HE", "HI", "HR", "HU", "HY", "ID", "IS", "IT", "JA", "KA", "KK",
    "KO", "LA", "LG", "LT", "LV", "MI", "MK", "MN", "MR", "MS", "NB", "NL", "NN", "PA", "PL", "PT", "RO",
    "RU", "SK", "SL", "SN", "SO", "SQ", "SR", "ST", "SV", "SW", "TA", "TE", "TH", "TL", "TN", "TR", "TS",
    "UK", "UR", "VI", "XH", "YO", "ZH", "ZU",
};

// Same scheme for the three-letter codes, again sorted by code. The order is not that of the
// two-letter table either: "BEN" precedes "BUL" here, while "BG" precedes "BN" there, so an index
// is valid for its own enum only.
constexpr std::array<const char*, 75> kIso3Names = {
    "AFR", "ARA", "AZE", "BEL", "BEN", "BOS", "BUL", "CAT", "CES", "CYM", "DAN", "DEU", "ELL", "ENG", "EPO",
    "EST", "EUS", "FAS", "FIN", "FRA", "GLE", "GUJ", "HEB", "HIN", "HRV", "HUN", "HYE", "IND", "ISL", "ITA",
    "JPN", "KAT", "KAZ", "KOR", "LAT", "LAV", "LIT", "LUG", "MAR", "MKD", "MON", "MRI", "MSA", "NLD", "NNO",
    "NOB", "PAN", "POL", "POR", "RON", "RUS", "SLK", "SLV", "SNA", "SOM", "SOT", "SPA", "SQI", "SRP", "SWA",
    "SWE", "TAM", "TEL", "TGL", "THA", "TSN", "TSO", "TUR", "UKR", "URD", "VIE", "XHO", "YOR", "ZHO", "ZUL",
};

// Indexed by Alphabet value. Matches compares the same numbering with the result of
// chars::ScriptOf, so reordering the scripts affects more than these names.
constexpr const char* kAlphabetNames[kAlphabetCount] = {
    "Arabic", "Armenian", "Bengali",  "Cyrillic", "Devanagari", "Georgian", "Greek",  "Gujarati", "Gurmukhi",
    "Han",    "Hangul",   "Hebrew",   "Hiragana", "Katakana",   "Latin",    "Tamil",  "Telugu",   "Thai"};

// Hiragana comes first on purpose: AllLanguagesWithScript looks only at the front element, whereas
// SupportedLanguages looks at all three.
constexpr Alphabet kJapaneseAlphabets[] = {Alphabet::Hiragana, Alphabet::Katakana, Alphabet::Han};

// Ties a language to its telling letters, stored twice: as UTF-8 bytes and as code points. Both
// views refer to string literals, so copies of them stay valid for the whole run.
struct UniqueEntry {
  Language language;
  std::string_view utf8;
  std::u32string_view code_points;
};

// Builds both encodings from one literal so that they cannot drift apart. Placing U"" before an
// unprefixed literal joins the two into a single char32_t literal; "ß", for example, becomes two
// bytes in utf8 and one element in code_points.
#define LEXOTA_UNIQUE(lang, text) {Language::lang, text, U"" text}
// Languages without an entry, such as English, get empty views from the lookups. Keep one entry
// per language, because the lookups stop at the first match. Upper and lower case are listed
// separately, as no case folding happens here.
const UniqueEntry kUniqueCharacters[] = {
    LEXOTA_UNIQUE(Azerbaijani, "Əə"),
    LEXOTA_UNIQUE(Catalan, "Ïï"),
    LEXOTA_UNIQUE(Czech, "ĚěŘřŮů"),
    LEXOTA_UNIQUE(Esperanto, "ĈĉĜĝĤĥĴĵŜŝŬŭ"),
    LEXOTA_UNIQUE(German, "ß"),
    LEXOTA_UNIQUE(Hungarian, "ŐőŰű"),
    LEXOTA_UNIQUE(Kazakh, "ӘәҒғҚқҢңҰұ"),
    LEXOTA_UNIQUE(Latvian, "ĢģĶķĻļŅņ"),
    LEXOTA_UNIQUE(Lithuanian, "ĖėĮįŲų"),
    LEXOTA_UNIQUE(Macedonian, "ЃѓЅѕЌќЏџ"),
    LEXOTA_UNIQUE(Marathi, "ळ"),
    LEXOTA_UNIQUE(Mongolian, "ӨөҮү"),
    LEXOTA_UNIQUE(Polish, "ŁłŃńŚśŹź"),
    LEXOTA_UNIQUE(Romanian, "\u021A\u0163"),
    LEXOTA_UNIQUE(Serbian, "ЂђЋћ"),
    LEXOTA_UNIQUE(Slovak, "ĹĺĽľŔŕ"),
    LEXOTA_UNIQUE(Spanish, "¿¡"),
    LEXOTA_UNIQUE(Ukrainian, "ҐґЄєЇї"),
    LEXOTA_UNIQUE(Vietnamese,
                  "ẰằẦầẲẳẨẩẴẵẪẫẮắẤấẠạẶặẬậỀềẺẻỂểẼẽỄễẾếỆệỈỉĨĩỊịƠơỒồỜờỎỏỔổỞởỖỗỠỡỐốỚớỘộỢợƯưỪừỦủỬửŨũỮữỨứỤụỰựỲỳỶỷỸỹỴỵ"),
    LEXOTA_UNIQUE(Yoruba, "ŌōṢṣ"),
};
#undef LEXOTA_UNIQUE

using L = Language;

// Source form of one shared-letter row. Unlike the entries above, the two encodings are written
// out by hand, so an edit to letters needs the same edit in code_points.
struct RowSpec {
  std::string_view letters;
  std::u32string_view code_points;
  std::vector<Language> languages;
};

// Letters shared by a few languages, with the languages that use them.
const std::vector<RowSpec>& RowSpecs() {
  // Built on the first call, which C++ makes thread-safe, and independent of the initialisation
  // order of other globals. Rows run from the fewest languages (two) to the most (twelve), and
  // letters with the same language set share a row, as in "ŇňŤť" for Czech and Slovak. Within a
  // row the languages are not always in enum order: Czech stands before Croatian in the "ČčŠšŽž"
  // row, so a binary search over them would fail.
  static const std::vector<RowSpec> specs = {
    {"Ãã", U"Ãã", {L::Portuguese, L::Vietnamese}},
    {"ĄąĘę", U"ĄąĘę", {L::Lithuanian, L::Polish}},
    {"Żż", U"Żż", {L::Polish, L::Romanian}},
    {"Îî", U"Îî", {L::French, L::Romanian}},
    {"Ññ", U"Ññ", {L::Basque, L::Spanish}},
    {"ŇňŤť", U"ŇňŤť", {L::Czech, L::Slovak}},
    {"Ăă", U"Ăă", {L::Romanian, L::Vietnamese}},
    {"İıĞğ", U"İıĞğ", {L::Azerbaijani, L::Turkish}},
    {"ЈјЉљЊњ", U"ЈјЉљЊњ", {L::Macedonian, L::Serbian}},
    {"ẸẹỌọ", U"ẸẹỌọ", {L::Vietnamese, L::Yoruba}},
    {"ÐðÞþ", U"ÐðÞþ", {L::Icelandic, L::Turkish}},
    {"Ûû", U"Ûû", {L::French, L::Hungarian}},
    {"Ōō", U"Ōō", {L::Maori, L::Yoruba}},
    {"ĀāĒēĪī", U"ĀāĒēĪī", {L::Latvian, L::Maori, L::Yoruba}},
    {"Şş", U"Şş", {L::Azerbaijani, L::Romanian, L::Turkish}},
    {"Ďď", U"Ďď", {L::Czech, L::Romanian, L::Slovak}},
    {"Ćć", U"Ćć", {L::Bosnian, L::Croatian, L::Polish}},
    {"Đđ", U"Đđ", {L::Bosnian, L::Croatian, L::Vietnamese}},
    {"Іі", U"Іі", {L::Belarusian, L::Kazakh, L::Ukrainian}},
    {"Ìì", U"Ìì", {L::Italian, L::Vietnamese, L::Yoruba}},
    {"Øø", U"Øø", {L::Bokmal, L::Danish, L::Nynorsk}},
    {"Ūū", U"Ūū", {L::Latvian, L::Lithuanian, L::Maori, L::Yoruba}},
    {"Ëë", U"Ëë", {L::Afrikaans, L::Albanian, L::Dutch, L::French}},
    {"ÈèÙù", U"ÈèÙù", {L::French, L::Italian, L::Vietnamese, L::Yoruba}},
    {"Êê", U"Êê", {L::Afrikaans, L::French, L::Portuguese, L::Vietnamese}},
    {"Õõ", U"Õõ", {L::Estonian, L::Hungarian, L::Portuguese, L::Vietnamese}},
    {"Ôô", U"Ôô", {L::French, L::Portuguese, L::Slovak, L::Vietnamese}},
    {"ЁёЫыЭэ", U"ЁёЫыЭэ", {L::Belarusian, L::Kazakh, L::Mongolian, L::Russian}},
    {"ЩщЪъ", U"ЩщЪъ", {L::Bulgarian, L::Kazakh, L::Mongolian, L::Russian}},
    {"Òò", U"Òò", {L::Catalan, L::Italian, L::Vietnamese, L::Yoruba}},
    {"Ææ", U"Ææ", {L::Bokmal, L::Danish, L::Icelandic, L::Nynorsk}},
    {"Åå", U"Åå", {L::Bokmal, L::Danish, L::Nynorsk, L::Swedish}},
    {"Ýý", U"Ýý", {L::Czech, L::Icelandic, L::Slovak, L::Turkish, L::Vietnamese}},
    {"Ää", U"Ää", {L::Estonian, L::Finnish, L::German, L::Slovak, L::Swedish}},
    {"Àà", U"Àà", {L::Catalan, L::French, L::Italian, L::Portuguese, L::Vietnamese}},
    {"Ââ", U"Ââ", {L::French, L::Portuguese, L::Romanian, L::Turkish, L::Vietnamese}},
    {"Üü", U"Üü", {L::Azerbaijani, L::Catalan, L::Estonian, L::German, L::Hungarian, L::Spanish, L::Turkish}},
    {"ČčŠšŽž", U"ČčŠšŽž", {L::Bosnian, L::Czech, L::Croatian, L::Latvian, L::Lithuanian, L::Slovak, L::Slovene}},
    {"Çç", U"Çç", {L::Albanian, L::Azerbaijani, L::Basque, L::Catalan, L::French, L::Portuguese, L::Turkish}},
    {"Öö", U"Öö",
     {L::Azerbaijani, L::Estonian, L::Finnish, L::German, L::Hungarian, L::Icelandic, L::Swedish, L::Turkish}},
    {"Óó", U"Óó",
     {L::Catalan, L::Hungarian, L::Icelandic, L::Irish, L::Polish, L::Portuguese, L::Slovak, L::Spanish,
      L::Vietnamese, L::Yoruba}},
    {"ÁáÍíÚú", U"ÁáÍíÚú",
     {L::Catalan, L::Czech, L::Icelandic, L::Irish, L::Hungarian, L::Portuguese, L::Slovak, L::Spanish,
      L::Vietnamese, L::Yoruba}},
    {"Éé", U"Éé",
     {L::Catalan, L::Czech, L::French, L::Hungarian, L::Icelandic, L::Irish, L::Italian, L::Portuguese,
      L::Slovak, L::Spanish, L::Vietnamese, L::Yoruba}},
  };
  return specs;
}

// Guards each direct index into kLanguages. An enum can hold any cast integer, so both ends are
// tested.
bool InRange(Language language) {
  const int v = static_cast<int>(language);
  return v >= 0 && v < kLanguageCount;
}

}  // namespace

// Accepts any value: one outside the table that is not Unknown is printed with its number, so a
// cast of 500 gives "Language(500)".
std::string String(Language language) {
  const int v = static_cast<int>(language);
  if (InRange(language)) return kLanguages[v].name;
  if (language == Language::Unknown) return "Unknown";
  return "Language(" + std::to_string(v) + ")";
}

// Indexes the code-ordered table with the code's own value, not with a language's.
std::string String(IsoCode639_1 code) {
  const int v = static_cast<int>(code);
  if (v >= 0 && v < kLanguageCount) return kIso1Names[v];
  if (code == IsoCode639_1::UnknownIsoCode639_1) return "UnknownIsoCode639_1";
  return "IsoCode639_1(" + std::to_string(v) + ")";
}

std::string String(IsoCode639_3 code) {
  const int v = static_cast<int>(code);
  if (v >= 0 && v < kLanguageCount) return kIso3Names[v];
  if (code == IsoCode639_3::UnknownIsoCode639_3) return "UnknownIsoCode639_3";
  return "IsoCode639_3(" + std::to_string(v) + ")";
}

// There is no unknown enumerator to handle here; every value outside the table is printed as a
// number.
std::string String(Alphabet alphabet) {
  const int v = static_cast<int>(alphabet);
  if (v >= 0 && v < kAlphabetCount) return kAlphabetNames[v];
  return "Alphabet(" + std::to_string(v) + ")";
}

IsoCode639_1 IsoCode639_1Of(Language language) {
  if (InRange(language)) return kLanguages[static_cast<int>(language)].iso1;
  if (language == Language::Unknown) return IsoCode639_1::UnknownIsoCode639_1;
  // A value that is neither a language nor Unknown maps to -1. That fails the range check in
  // String, so it is printed and never used as an index.
  return static_cast<IsoCode639_1>(-1);
}

IsoCode639_3 IsoCode639_3Of(Language language) {
  if (InRange(language)) return kLanguages[static_cast<int>(language)].iso3;
  if (language == Language::Unknown) return IsoCode639_3::UnknownIsoCode639_3;
  return static_cast<IsoCode639_3>(-1);
}

// Returns the two-letter code in lower case: English goes to EN and then to "en". Unknown has no
// short code and yields the whole lowered enumerator name, "unknownisocode639_1", so callers must
// not assume a length of two.
std::string LanguageCode(Language language) {
  std::string s = String(IsoCode639_1Of(language));
  for (char& c : s) {
    // Plain ASCII arithmetic keeps the result independent of the locale; digits and the underscore
    // pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The reverse of IsoCode639_1Of, done as a linear scan because the table is ordered by language
// and not by code. Each code occurs in one row, so the first hit is the only one. A code found in
// no row gives Unknown.
Language GetLanguageFromIsoCode639_1(IsoCode639_1 code) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (kLanguages[i].iso1 == code) return static_cast<Language>(i);
  }
  return Language::Unknown;
}

Language GetLanguageFromIsoCode639_3(IsoCode639_3 code) {
  for (int i = 0; i < kLanguageCount; ++i) {
    if (kLanguages[i].iso3 == code) return static_cast<Language>(i);
  }
  return Language::Unknown;
}

// Casting the loop index is valid because the Language values 0 to kLanguageCount - 1 match the
// table rows.
std::vector<Language> AllLanguages() {
  std::vector<Language> out;
  out.reserve(kLanguageCount);
  for (int i = 0; i < kLanguageCount; ++i) out.push_back(static_cast<Language>(i));
  return out;
}

std::vector<Language> AllSpokenLanguages() {
  std::vector<Language> out;
  for (int i = 0; i < kLanguageCount; ++i) {
    // Excludes the language Latin, not the languages written in the Latin alphabet.
    if (static_cast<Language>(i) != Language::Latin) out.push_back(static_cast<Language>(i));
  }
  return out;
}

// Differs from SupportedLanguages for languages with several scripts: Han yields only Chinese
// here, but Chinese and Japanese there. Calling front() needs a non-empty span, which holds
// because the loop passes in-range languages only.
std::vector<Language> AllLanguagesWithScript(Alphabet alphabet) {
  std::vector<Language> out;
  for (int i = 0; i < kLanguageCount; ++i) {
    // Only the first script counts, so Japanese belongs to no such set.
    if (Alphabets(static_cast<Language>(i)).front() == alphabet) out.push_back(static_cast<Language>(i));
  }
  return out;
}
// The four wrappers take their members from the alphabet column, so changing a row there changes
// these sets. Arabic, for instance, gives Arabic, Persian and Urdu.
std::vector<Language> AllLanguagesWithArabicScript() { return AllLanguagesWithScript(Alphabet::Arabic); }
std::vector<Language> AllLanguagesWithCyrillicScript() { return AllLanguagesWithScript(Alphabet::Cyrillic); }
std::vector<Language> AllLanguagesWithDevanagariScript() { return AllLanguagesWithScript(Alphabet::Devanagari); }
std::vector<Language> AllLanguagesWithLatinScript() { return AllLanguagesWithScript(Alphabet::Latin); }

// Scripts of a language, the main one first. Japanese is tested before the table is read, since
// its row can name only Hiragana. Unknown and other out-of-range values give an empty span, so
// check before calling front().
std::span<const Alphabet> Alphabets(Language language) {
  if (language == Language::Japanese) return kJapaneseAlphabets;
  if (!InRange(language)) return {};
  // A span of length one over the field inside the static table; nothing is copied or allocated.
  return {&kLanguages[static_cast<int>(language)].alphabet, 1};
}

// Returns the UTF-8 form, or an empty view for a language without an entry, which is a normal
// result and not an error.
std::string_view UniqueCharacters(Language language) {
  for (const auto& e : kUniqueCharacters) {
    if (e.language == language) return e.utf8;
  }
  return {};
}

// Same lookup for callers that compare decoded characters, where one element is one code point.
std::u32string_view UniqueCodePoints(Language language) {
  for (const auto& e : kUniqueCharacters) {
    if (e.language == language) return e.code_points;
  }
  return {};
}

// True only if every code point of the text belongs to the given script, so "aя" matches neither
// Latin nor Cyrillic. Empty text is rejected explicitly, as the loop would otherwise accept it for
// every script.
bool Matches(Alphabet alphabet, std::string_view text) {
  const int a = static_cast<int>(alphabet);
  if (a < 0 || a >= kAlphabetCount || text.empty()) return false;
  std::size_t pos = 0;
  while (pos < text.size()) {
    // The decoder moves pos past the character it reads, and the loop relies on that to end. The
    // first code point of another script settles the answer.
    if (chars::ScriptOf(vesko::NextUTF8Lossy(text, &pos)) != a) return false;
  }
  return true;
}

// Considers every script of a language, so Japanese is found under Hiragana, Katakana and Han.
std::vector<Language> SupportedLanguages(Alphabet alphabet) {
  std::vector<Language> out;
  for (int i = 0; i < kLanguageCount; ++i) {
    for (Alphabet a : Alphabets(static_cast<Language>(i))) {
      if (a == alphabet) {
        out.push_back(static_cast<Language>(i));
        // Leaves only the inner loop, so a language is added at most once.
        break;
      }
    }
  }
  return out;
}

std::vector<Alphabet> AllAlphabets() {
  std::vector<Alphabet> out;
  for (int i = 0; i < kAlphabetCount; ++i) out.push_back(static_cast<Alphabet>(i));
  return out;
}

// Scripts that identify a language by themselves, derived from the tables so that it follows their
// edits. Hiragana and Katakana both map to Japanese, while Han is left out because Chinese shares
// it, and Devanagari because Hindi and Marathi do.
std::map<Alphabet, Language> AllAlphabetsSupportingSingleLanguage() {
  std::map<Alphabet, Language> out;
  for (Alphabet a : AllAlphabets()) {
    const std::vector<Language> langs = SupportedLanguages(a);
    if (langs.size() == 1) out.emplace(a, langs.front());
  }
  return out;
}

// Converts the row specs once, on first use, and returns a span over the stored result, in the
// same order as RowSpecs.
std::span<const LanguagesByCharactersRow> LanguagesByCharacters() {
  static const std::vector<LanguagesByCharactersRow> rows = [] {
    std::vector<LanguagesByCharactersRow> out;
    // Iterating by reference matters: row is then the element in the static vector and not a
    // temporary copy, so a view taken of its members outlives the loop.
    for (const RowSpec& row : RowSpecs()) out.push_back({row.letters, row.code_points, row.languages});
    return out;
  }();
  return rows;
}

}  // namespace lexota
