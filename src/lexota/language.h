// Languages, scripts and the character tables of the language detector.
//
// Everything here is constant data and pure functions over it, built once
// and read without locking from any thread.
#ifndef VESKO_LEXOTA_LANGUAGE_H_
#define VESKO_LEXOTA_LANGUAGE_H_

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lexota {

// 75 languages numbered by English name; Unknown (75) stands for "no language".
enum class Language : int {
  Afrikaans = 0,
  Albanian = 1,
  Arabic = 2,
  Armenian = 3,
  Azerbaijani = 4,
  Basque = 5,
  Belarusian = 6,
  Bengali = 7,
  Bokmal = 8,
  Bosnian = 9,
  Bulgarian = 10,
  Catalan = 11,
  Chinese = 12,
  Croatian = 13,
  Czech = 14,
  Danish = 15,
  Dutch = 16,
  English = 17,
  Esperanto = 18,
  Estonian = 19,
  Finnish = 20,
  French = 21,
  Ganda = 22,
  Georgian = 23,
  German = 24,
  Greek = 25,
  Gujarati = 26,
  Hebrew = 27,
  Hindi = 28,
  Hungarian = 29,
  Icelandic = 30,
  Indonesian = 31,
  Irish = 32,
  Italian = 33,
  Japanese = 34,
  Kazakh = 35,
  Korean = 36,
  Latin = 37,
  Latvian = 38,
  Lithuanian = 39,
  Macedonian = 40,
  Malay = 41,
  Maori = 42,
  Marathi = 43,
  Mongolian = 44,
  Nynorsk = 45,
  Persian = 46,
  Polish = 47,
  Portuguese = 48,
  Punjabi = 49,
  Romanian = 50,
  Russian = 51,
  Serbian = 52,
  Shona = 53,
  Slovak = 54,
  Slovene = 55,
  Somali = 56,
  Sotho = 57,
  Spanish = 58,
  Swahili = 59,
  Swedish = 60,
  Tagalog = 61,
  Tamil = 62,
  Telugu = 63,
  Thai = 64,
  Tsonga = 65,
  Tswana = 66,
  Turkish = 67,
  Ukrainian = 68,
  Urdu = 69,
  Vietnamese = 70,
  Welsh = 71,
  Xhosa = 72,
  Yoruba = 73,
  Zulu = 74,
  Unknown = 75,
};

enum class IsoCode639_1 : int {
  AF = 0,
  AR = 1,
  AZ = 2,
  BE = 3,
  BG = 4,
  BN = 5,
  BS = 6,
  CA = 7,
  CS = 8,
  CY = 9,
  DA = 10,
  DE = 11,
  EL = 12,
  EN = 13,
  EO = 14,
  ES = 15,
  ET = 16,
  EU = 17,
  FA = 18,
  FI = 19,
  FR = 20,
  GA = 21,
  GU = 22,
  HE = 23,
  HI = 24,
  HR = 25,
  HU = 26,
  HY = 27,
  ID = 28,
  IS = 29,
  IT = 30,
  JA = 31,
  KA = 32,
  KK = 33,
  KO = 34,
  LA = 35,
  LG = 36,
  LT = 37,
  LV = 38,
  MI = 39,
  MK = 40,
  MN = 41,
  MR = 42,
  MS = 43,
  NB = 44,
  NL = 45,
  NN = 46,
  PA = 47,
  PL = 48,
  PT = 49,
  RO = 50,
  RU = 51,
  SK = 52,
  SL = 53,
  SN = 54,
  SO = 55,
  SQ = 56,
  SR = 57,
  ST = 58,
  SV = 59,
  SW = 60,
  TA = 61,
  TE = 62,
  TH = 63,
  TL = 64,
  TN = 65,
  TR = 66,
  TS = 67,
  UK = 68,
  UR = 69,
  VI = 70,
  XH = 71,
  YO = 72,
  ZH = 73,
  ZU = 74,
  UnknownIsoCode639_1 = 75,
};

enum class IsoCode639_3 : int {
  AFR = 0,
  ARA = 1,
  AZE = 2,
  BEL = 3,
  BEN = 4,
  BOS = 5,
  BUL = 6,
  CAT = 7,
  CES = 8,
  CYM = 9,
  DAN = 10,
  DEU = 11,
  ELL = 12,
  ENG = 13,
  EPO = 14,
  EST = 15,
  EUS = 16,
  FAS = 17,
  FIN = 18,
  FRA = 19,
  GLE = 20,
  GUJ = 21,
  HEB = 22,
  HIN = 23,
  HRV = 24,
  HUN = 25,
  HYE = 26,
  IND = 27,
  ISL = 28,
  ITA = 29,
  JPN = 30,
  KAT = 31,
  KAZ = 32,
  KOR = 33,
  LAT = 34,
  LAV = 35,
  LIT = 36,
  LUG = 37,
  MAR = 38,
  MKD = 39,
  MON = 40,
  MRI = 41,
  MSA = 42,
  NLD = 43,
  NNO = 44,
  NOB = 45,
  PAN = 46,
  POL = 47,
  POR = 48,
  RON = 49,
  RUS = 50,
  SLK = 51,
  SLV = 52,
  SNA = 53,
  SOM = 54,
  SOT = 55,
  SPA = 56,
  SQI = 57,
  SRP = 58,
  SWA = 59,
  SWE = 60,
  TAM = 61,
  TEL = 62,
  TGL = 63,
  THA = 64,
  TSN = 65,
  TSO = 66,
  TUR = 67,
  UKR = 68,
  URD = 69,
  VIE = 70,
  XHO = 71,
  YOR = 72,
  ZHO = 73,
  ZUL = 74,
  UnknownIsoCode639_3 = 75,
};

inline constexpr int kLanguageCount = 75;

// The 18 scripts the detector knows, named by the Unicode script its test uses.
enum class Alphabet : int {
  Arabic = 0,
  Armenian = 1,
  Bengali = 2,
  Cyrillic = 3,
  Devanagari = 4,
  Georgian = 5,
  Greek = 6,
  Gujarati = 7,
  Gurmukhi = 8,
  Han = 9,
  Hangul = 10,
  Hebrew = 11,
  Hiragana = 12,
  Katakana = 13,
  Latin = 14,
  Tamil = 15,
  Telugu = 16,
  Thai = 17,
};

inline constexpr int kAlphabetCount = 18;

// Text forms: "English", "Unknown", "Language(76)"; "EN",
// "UnknownIsoCode639_1", "IsoCode639_1(80)"; likewise for ISO 639-3.
std::string String(Language language);
std::string String(IsoCode639_1 code);
std::string String(IsoCode639_3 code);
// The name of an alphabet ("Latin"); "Alphabet(<n>)" outside 0 to 17.
std::string String(Alphabet alphabet);

// The language's codes; Unknown gives the unknown code, any value above 75
// gives the code -1.
IsoCode639_1 IsoCode639_1Of(Language language);
IsoCode639_3 IsoCode639_3Of(Language language);

// The short language code used wherever a language leaves the detector: the
// lower-case ISO 639-1 text ("en", "nb"). Unknown gives
// "unknownisocode639_1", under which nothing is ever registered.
std::string LanguageCode(Language language);

// The first of the 75 languages (in numeric order) with this code; Unknown
// for the unknown code and any out-of-range value.
Language GetLanguageFromIsoCode639_1(IsoCode639_1 code);
Language GetLanguageFromIsoCode639_3(IsoCode639_3 code);

// The 75 languages in numeric order (never Unknown); the same without Latin.
std::vector<Language> AllLanguages();
std::vector<Language> AllSpokenLanguages();
// Languages, in numeric order, whose first script is `alphabet`.
std::vector<Language> AllLanguagesWithScript(Alphabet alphabet);
std::vector<Language> AllLanguagesWithArabicScript();
std::vector<Language> AllLanguagesWithCyrillicScript();
std::vector<Language> AllLanguagesWithDevanagariScript();
std::vector<Language> AllLanguagesWithLatinScript();

// The language's scripts: one, three for Japanese (Hiragana, Katakana, Han),
// none for Unknown and out-of-range values.
std::span<const Alphabet> Alphabets(Language language);

// The letters that among the 75 languages only this one uses (UTF-8), or
// the empty text.
std::string_view UniqueCharacters(Language language);
// The same as code points, for the detector's hot path.
std::u32string_view UniqueCodePoints(Language language);

// True when `text` is one or more characters of the alphabet's script and
// nothing else; false for the empty text and values outside 0 to 17.
bool Matches(Alphabet alphabet, std::string_view text);

// Languages, in numeric order, whose scripts include `alphabet`.
std::vector<Language> SupportedLanguages(Alphabet alphabet);
std::vector<Alphabet> AllAlphabets();
// A fresh table of every script that exactly one language is written in.
std::map<Alphabet, Language> AllAlphabetsSupportingSingleLanguage();

// One row of the table of letters shared by a few languages.
struct LanguagesByCharactersRow {
  std::string_view letters;         // UTF-8, upper- and lower-case forms
  std::u32string_view code_points;  // the same letters as code points
  std::span<const Language> languages;
};
std::span<const LanguagesByCharactersRow> LanguagesByCharacters();

}  // namespace lexota

#endif  // VESKO_LEXOTA_LANGUAGE_H_
