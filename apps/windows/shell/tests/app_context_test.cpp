/*
 * Checks build_app_context, decompress_asset and content_type_for against a small table made at
 * run time, and the compiled generated_context against the files on disk. Fixture compresses its
 * two assets itself so their brotli bytes and served sizes agree; tests spoil one field or extend
 * the table and expect refusal or a precise policy string.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "apps/windows/shell/app_context.hpp"
#include "apps/windows/shell/context_generator.hpp"
#include "common/fs.hpp"

namespace teskal::ui::shell {
namespace {

constexpr std::string_view kSelf[] = {"'self'"};
constexpr std::string_view kImg[] = {"'self'", "data:"};
constexpr std::string_view kIpc[] = {"ipc:"};
// The expected policy strings list directives in the order of kCsp.
constexpr GeneratedDirective kCsp[] = {
    {"default-src", kSelf}, {"script-src", kSelf}, {"img-src", kImg}, {"connect-src", kIpc}};
constexpr GeneratedWindow kWindows[] = {{.label = "main", .url = "index.html"}};

struct Fixture {
  std::string packed = gen::brotli_compress("<p>hello</p>", true);
  std::string empty = gen::brotli_compress("", true);
  std::vector<std::string_view> hashes;
  std::vector<EmbeddedAsset> assets;
  GeneratedContext gen;
  Fixture() {
    // Kept in key order, "/a.css" before "/index.html"; 12 is the length of "<p>hello</p>" and 0
    // that of the empty file.
    assets = {{"/a.css", {reinterpret_cast<const std::uint8_t*>(empty.data()), empty.size()}, 0, {}},
              {"/index.html", {reinterpret_cast<const std::uint8_t*>(packed.data()), packed.size()}, 12, {}}};
    gen = GeneratedContext{.identity = {"P", "1.0", "p", "com.example.p"}, .windows = kWindows, .csp = kCsp,
                           .assets = assets};
  }
};

TEST(AppContext, PolicyCarriesTheDocumentsHashesInScriptSrcOnly) {
  Fixture f;
  // Only script-src gains the hash; every other directive matches base_policy.
  constexpr std::string_view kHash = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";
  f.assets[1].script_hashes = {&kHash, 1};
  auto ctx = build_app_context(f.gen);
  ASSERT_TRUE(ctx) << ctx.error().message;
  EXPECT_EQ(ctx->base_policy(), "default-src 'self'; script-src 'self'; img-src 'self' data:; connect-src ipc:");
  EXPECT_EQ(ctx->policy_for(*ctx->find_asset("/index.html")),
            "default-src 'self'; script-src 'self' " + std::string(kHash) +
                "; img-src 'self' data:; connect-src ipc:");
  EXPECT_EQ(ctx->find_asset("/missing"), nullptr);
  // Lookup is exact: a prefix of a key is not found.
  EXPECT_EQ(ctx->find_asset("/index.htm"), nullptr);
  ASSERT_NE(ctx->find_window("main"), nullptr);
  EXPECT_EQ(ctx->find_window("other"), nullptr);
}

constexpr std::string_view kShort = "'sha256-abc'";
// Right prefix and length but characters outside base64.
constexpr std::string_view kNotBase64 = "'sha256-!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!!='";

TEST(AppContext, RefusesTablesTheGeneratorNeverWrites) {
  struct Case {
    const char* what;
    void (*spoil)(Fixture&);
  } cases[] = {
      {"no window", [](Fixture& f) { f.gen.windows = {}; }},
      {"no identity", [](Fixture& f) { f.gen.identity.identifier = ""; }},
      {"out of order", [](Fixture& f) { std::swap(f.assets[0], f.assets[1]); }},
      {"short hash", [](Fixture& f) { f.assets[1].script_hashes = {&kShort, 1}; }},
      {"not base64", [](Fixture& f) { f.assets[1].script_hashes = {&kNotBase64, 1}; }},
      {"key without slash", [](Fixture& f) { f.assets[0].key = "a.css"; }},
  };
  // A fresh Fixture per case keeps spoils from adding up, and the reassignment hands the changed
  // asset list to the context.
  for (const auto& c : cases) {
    Fixture f;
    c.spoil(f);
    f.gen.assets = f.assets;
    EXPECT_FALSE(build_app_context(f.gen)) << c.what;
  }
}

TEST(AppContext, AssetsDecompressOnlyToTheirRecordedSize) {
  Fixture f;
  auto page = decompress_asset(f.assets[1]);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, "<p>hello</p>");
  auto wrong_size = f.assets[1];
  wrong_size.served_size = 11;
  EXPECT_FALSE(decompress_asset(wrong_size));
  // One byte short and one byte over both fail, so the recorded size must match exactly.
  wrong_size.served_size = 13;
  EXPECT_FALSE(decompress_asset(wrong_size));
  auto truncated = f.assets[1];
  // Dropping the last compressed byte must fail rather than yield a shortened page.
  truncated.brotli = truncated.brotli.first(truncated.brotli.size() - 1);
  EXPECT_FALSE(decompress_asset(truncated));
  EXPECT_TRUE(decompress_asset(f.assets[0]));  // an empty file
}

TEST(AppContext, ContentTypesByExtension) {
  struct Case {
    std::string_view path, type;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"},         {"/assets/index-DA3N4n1b.js", "text/javascript; charset=utf-8"},
      {"/assets/index-p3pBvt0-.css", "text/css; charset=utf-8"}, {"/assets/md-DRlxvNwm.svg", "image/svg+xml"},
      {"/INDEX.HTML", "text/html; charset=utf-8"},         {"/assets.d/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
  };
  // Extensions match case-insensitively, and a dot in a folder name is not an extension.
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.path), c.type) << c.path;
}

// The context compiled into the program: every asset on disk is in it, byte for byte, and the start page is
// served with the policy of app_context.json extended by the page's own inline-script hashes.
TEST(AppContext, TheCompiledContextMatchesItsSources) {
  const auto& gen = generated_context();
  auto ctx = build_app_context(gen);
  ASSERT_TRUE(ctx) << ctx.error().message;
  // The same folder the generator read, chosen by placeholder_page.
  std::filesystem::path dir = gen.placeholder_page ? TESKAL_PLACEHOLDER_DIR : TESKAL_WEB_DIST_DIR;
  auto files = gen::collect_assets(dir);
  ASSERT_TRUE(files);
  // Equal counts plus each file found means the table holds no extra asset.
  ASSERT_EQ(files->size(), gen.assets.size());
  for (const auto& file : *files) {
    auto* asset = ctx->find_asset(file.key);
    ASSERT_NE(asset, nullptr) << file.key;
    auto bytes = decompress_asset(*asset);
    ASSERT_TRUE(bytes) << file.key;
    EXPECT_EQ(*bytes, file.bytes) << file.key;
  }
  auto* page = ctx->find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  // Hashes recomputed from the shipped page must be exactly those in its script-src.
  auto hashes = gen::inline_script_hashes(*decompress_asset(*page));
  std::string script_src = "script-src 'self'";
  for (const auto& h : hashes) script_src += " " + h;
  EXPECT_EQ(ctx->policy_for(*page),
            "default-src 'self'; " + script_src + "; style-src 'self'; img-src 'self' data:; connect-src ipc:");
  if (gen.placeholder_page) {
    EXPECT_EQ(hashes.size(), 1u);
  }
  const auto* main = ctx->find_window("main");
  ASSERT_NE(main, nullptr);
  // These values come from app_context.json.
  EXPECT_EQ(main->width, 420);
  EXPECT_EQ(ctx->identity().version, "0.1.2");
  EXPECT_EQ(ctx->updater().install_mode, "passive");
}

}  // namespace
}  // namespace teskal::ui::shell
