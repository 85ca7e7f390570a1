/*
 * Tests the locale, translation and region helpers. Each test checks a table of cases in one loop
 * and names the case on failure; the preferred-languages test reads variables from a map, never
 * from the process.
 */
#include <gtest/gtest.h>

#include <map>

#include "apps/windows/program/native_strings.hpp"
#include "platform/intl/preferred_languages.hpp"
#include "common/json.hpp"

namespace teskal::ui::desktop {
namespace {

TEST(NormalizeLocale, MapsTagsToTheTenLocales) {
  struct Case {
    std::string_view tag;
    std::optional<std::string_view> locale;
  } cases[] = {
      {"en-US", "en"},        {" fr-CA ", "fr"},        {"\u3000fr-CA\u00a0", "fr"}, {"es-419", "es"},
      {"EN", "en"},           {"ZH-HANT", "zh-Hant"},  {"zh", "zh-Hans"},          {"zh-CN", "zh-Hans"},
      {"zh-TW", "zh-Hant"},   {"zh-hk", "zh-Hant"},    {"zh_MO", "zh-Hant"},       {"zh-Hant-CN", "zh-Hant"},
      {"zh-Hans-TW", "zh-Hans"}, {"zh-Latn-TW", "zh-Hant"}, {"zh-158", "zh-Hans"},  {"pt", "pt-BR"},
      {"pt-PT", "pt-BR"},     {"pt-br", "pt-BR"},      {"ja-JP", "ja"},            {"ar-EG", "ar"},
      {"de-DE", std::nullopt}, {"", std::nullopt},     {"  ", std::nullopt},       {"x", std::nullopt},
      {"-en", std::nullopt},  {"nl", std::nullopt},    {"\xff" "en", std::nullopt},
  };
  // The cases show trimming of ASCII and Unicode spaces and case-insensitive language codes.
  // Chinese tags are mapped by script first, then by region, and every Portuguese tag maps to
  // "pt-BR". An invalid byte or an unsupported language gives none.
  for (const auto& c : cases) EXPECT_EQ(normalize_locale(c.tag), c.locale) << c.tag;
}

TEST(NormalizeLocale, ExactMatchAndRegionCodes) {
  // Unlike normalize_locale, match_supported_locale needs the exact spelling: no case folding,
  // trimming or region stripping.
  EXPECT_EQ(match_supported_locale("pt-BR"), "pt-BR");
  EXPECT_EQ(match_supported_locale("pt-br"), std::nullopt);
  EXPECT_EQ(match_supported_locale("en-US"), std::nullopt);
  EXPECT_EQ(match_supported_locale(" en"), std::nullopt);
  EXPECT_EQ(is_region_code(" fr "), "FR");
  EXPECT_EQ(is_region_code("Us"), "US");
  // Only letters count as a region, so the numeric region "419" is rejected.
  EXPECT_EQ(is_region_code("419"), std::nullopt);
  EXPECT_EQ(is_region_code("FRA"), std::nullopt);
  EXPECT_EQ(is_region_code("F"), std::nullopt);
}

TEST(Translate, FallsBackToEnglishThenToTheKey) {
  const TranslationDocument docs[] = {
      {"en", R"({"$meta": {"locale": "en", "needsReview": false, "source": true},
                 "tray.quit": "Quit TESKAL", "only.en": "English", "empty.ja": "E", "count": 3})"},
      {"ja", R"({"$meta": {"locale": "ja"}, "tray.quit": "TESKAL を終了", "empty.ja": ""})"},
      {"fr", R"({"tray.quit": "Quitter TESKAL",)"},  // does not parse
      {"ru", R"(["tray.quit"])"},                     // not an object
  };
  // The "fr" document does not parse and "ru" is an array, so both locales end with no texts and
  // fall back to English.
  auto cat = Catalogue::from_documents(docs);
  struct Case {
    std::string_view locale, key, text;
  } cases[] = {
      {"ja", "tray.quit", "TESKAL を終了"}, {"ja", "only.en", "English"}, {"es", "only.en", "English"},
      {"ja", "missing", "missing"},          {"ja", "empty.ja", ""},      {"fr", "tray.quit", "Quit TESKAL"},
      {"ru", "tray.quit", "Quit TESKAL"},    {"en", "$meta", "$meta"},    {"en", "count", "count"},
      {"JA", "tray.quit", "Quit TESKAL"},  // locales compare exactly
  };
  // "empty.ja" shows that an empty text is kept rather than falling back; "count" and "$meta" are
  // not strings and come back as their keys.
  for (const auto& c : cases) EXPECT_EQ(cat.translate(c.locale, c.key), c.text) << c.locale << " " << c.key;
}

TEST(Translate, TheEmbeddedDocumentsAreTheFrontEndsOwn) {
  // Whatever documents the front end has today are compiled in whole and parse as objects.
  for (const auto& doc : embedded_translation_documents()) {
    EXPECT_TRUE(match_supported_locale(doc.locale)) << doc.locale;
    auto parsed = json::parse(doc.text);
    ASSERT_TRUE(parsed) << doc.locale;
    EXPECT_TRUE(parsed->root().is_object()) << doc.locale;
  }
  auto docs = embedded_translation_documents();
  bool has_english = !docs.empty() && docs.front().locale == "en";
  // The English checks run only when the compiled-in documents have an English first document
  // holding "tray.open", so the test holds for any set of documents.
  if (has_english && Catalogue::embedded().find("en", "tray.open")) {
    EXPECT_EQ(translate("en", "tray.open"), "Open TESKAL");
    // The unknown locale "xx" falls back to the English text.
    EXPECT_EQ(translate("xx", "notify.connected.title"), "Connected");
  }
}

// Encodes each UTF-16 unit as two bytes, low byte first, the layout the registry value's string
// types use.
std::string utf16le(std::u16string_view s) {
  std::string out;
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

TEST(DetectRegion, GeoValueFirstThenTheFirstPreferredLanguage) {
  using V = std::optional<RegistryValue>;
  using L = std::vector<std::string>;
  struct Case {
    const char* what;
    V geo;
    L languages;
    std::optional<std::string> region;
  } cases[] = {
      {"geo name", RegistryValue{kRegSz, utf16le(u"fr")}, {}, "FR"},
      {"geo with terminator", RegistryValue{kRegSz, utf16le(std::u16string_view(u"DE\0\0", 4))}, {}, "DE"},
      {"geo expandable", RegistryValue{kRegExpandSz, utf16le(u"ch")}, {"en-US"}, "CH"},
      {"geo multi-string", RegistryValue{kRegMultiSz, utf16le(std::u16string_view(u"AT\0\0", 4))}, {}, "AT"},
      {"geo two strings", RegistryValue{kRegMultiSz, utf16le(std::u16string_view(u"AT\0DE\0\0", 7))}, {"en-GB"}, "GB"},
      {"geo dword", RegistryValue{4, std::string("\x01\0\0\0", 4)}, {"en-US"}, "US"},
      {"geo three letters", RegistryValue{kRegSz, utf16le(u"FRA")}, {"fr-CA"}, "CA"},
      {"geo lone surrogate", RegistryValue{kRegSz, utf16le(u"F\xD800")}, {}, std::nullopt},
      {"no geo, script then region", std::nullopt, {"zh-Hant-TW", "en-US"}, "TW"},
      {"numeric region", std::nullopt, {"es-419"}, std::nullopt},
      {"language only", std::nullopt, {"en"}, std::nullopt},
      {"only the first language", std::nullopt, {"en", "de-DE"}, std::nullopt},
      {"underscore", std::nullopt, {"pt_BR"}, "BR"},
      {"nothing", std::nullopt, {}, std::nullopt},
  };
  // "geo two strings" falls back because the joined text is "AT\nDE", and "geo dword" because its
  // type is not a string type. "geo lone surrogate" has no languages to fall back to. "only the
  // first language" shows "de-DE" in second place is never read.
  for (const auto& c : cases) EXPECT_EQ(detect_region(c.geo, c.languages), c.region) << c.what;
}

TEST(PreferredLanguages, FromTheLocaleEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    Env env;
    std::vector<std::string> languages;
    std::string_view initial;
  } cases[] = {
      {{{"LANG", "pt_BR.UTF-8"}}, {"pt-BR"}, "pt-BR"},
      {{{"LANGUAGE", "de_DE:pt_PT:en_US"}, {"LANG", "de_DE.UTF-8"}}, {"de-DE", "pt-PT", "en-US", "de-DE"}, "pt-BR"},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}, "en"},
      {{{"LC_ALL", "zh_TW.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, {"zh-TW"}, "zh-Hant"},
      {{{"LC_MESSAGES", "ja_JP.UTF-8"}, {"LANG", "fr_FR.UTF-8"}}, {"ja-JP"}, "ja"},
      {{{"LC_ALL", "C"}, {"LANG", "fr_FR.UTF-8"}}, {}, "en"},
      {{{"LANG", "C.UTF-8"}}, {}, "en"},
      {{{"LANG", "POSIX"}}, {}, "en"},
      {{{"LANGUAGE", ""}, {"LC_ALL", ""}, {"LANG", "sr_RS@latin"}}, {"sr-RS"}, "en"},
      {{{"LANGUAGE", "::fr"}}, {"fr"}, "fr"},
      {{}, {}, "en"},
  };
  for (const auto& c : cases) {
    // The lookup answers from the case's map, so only the listed variables exist.
    auto langs = platform::user_preferred_ui_languages([&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    });
    // LANGUAGE entries come first, with LANG's added after and duplicates kept. LC_ALL or
    // LC_MESSAGES replaces LANG, and "C" or "POSIX" gives no language. Empty entries are skipped,
    // and the codeset and "@latin" modifier are dropped.
    EXPECT_EQ(langs, c.languages);
    // "de-DE, pt-PT, en-US" gives "pt-BR" because German is unsupported and pt-PT maps to pt-BR.
    EXPECT_EQ(initial_ui_locale(langs), c.initial);
  }
}

}  // namespace
}  // namespace teskal::ui::desktop
