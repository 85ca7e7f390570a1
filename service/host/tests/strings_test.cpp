#include <gtest/gtest.h>

#include "service/host/strings.hpp"

namespace teskal::service::strings {
namespace {

TEST(ServiceStrings, NormalizeLocale) {
  struct Case {
    std::string_view tag;
    const char* want;
  } cases[] = {{"en-GB", "en"},        {"fr_CA", "fr"},          {"pt-PT", "pt-BR"},        {"zh", "zh-Hans"},
               {"zh-TW", "zh-Hant"},   {"zh-HK", "zh-Hant"},     {"zh-SG", "zh-Hans"},      {"zh-Hant-CN", "zh-Hant"},
               {"zh-Hans-TW", "zh-Hans"}, {"zh-Latn-TW", "zh-Hant"}, {"ES", "es"},           {" ja-JP ", "ja"},
               {"ZH-HANT", "zh-Hant"}, {"pt-br", "pt-BR"},       {"zh-419", "zh-Hans"},     {"de-DE", nullptr},
               {"nl", nullptr},        {"", nullptr},            {"-en", nullptr},          {"   ", nullptr}};
  for (const auto& c : cases) {
    auto got = normalize_locale(c.tag);
    if (c.want) {
      EXPECT_EQ(got, std::optional<std::string>(c.want)) << c.tag;
    } else {
      EXPECT_FALSE(got.has_value()) << c.tag;
    }
  }
}

TEST(ServiceStrings, EmbeddedCatalogueAndFallbacks) {
  auto c = Catalog::load();
  EXPECT_EQ(c.text("ja", "service.display_name"), "TESKAL VPN サービス");
  EXPECT_EQ(c.text("de", "service.description"),
            "Runs the TESKAL VPN tunnel, kill switch firewall and DNS leak protection.");
  EXPECT_EQ(c.text("fr", "no.such.key"), "no.such.key");
  for (auto l : kLocales) {
    EXPECT_NE(c.text(l, "service.display_name"), "service.display_name") << l;
    EXPECT_FALSE(c.text(l, "service.description").empty()) << l;
  }
  // The document keeps CR LF line ends.
  EXPECT_NE(embedded_document().find("\r\n"), std::string_view::npos);
}

TEST(ServiceStrings, BrokenEntriesFallBackToEnglish) {
  auto c = Catalog::parse(R"({"en":{"k":"English"},"fr":{"k":5},"es":[1]})");
  EXPECT_EQ(c.text("fr", "k"), "English");
  EXPECT_EQ(c.text("es", "k"), "English");
  EXPECT_EQ(Catalog::parse("not json").text("en", "k"), "k");
}

}  // namespace
}  // namespace teskal::service::strings
