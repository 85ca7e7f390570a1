/*
 * Tests the generator that turns the program's context document into C++ source. `read_config`
 * parses and checks the document. `inline_script_hashes` hashes the inline scripts of a page.
 * `render_context_source` combines a config with asset key/content pairs into source text.
 * `collect_assets` gathers a folder's files as such pairs, and `cpp_string_literal` escapes bytes
 * for that source.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/windows/shell/context_generator.hpp"
#include "common/fs.hpp"

namespace teskal::ui::shell::gen {
namespace {

// The smallest document `read_config` accepts. Each refusal case below edits one piece of it, so
// it must stay valid (asserted before the loop) and must contain every case's `from` text
// verbatim.
constexpr std::string_view kMinimal = R"({
  "identity": {"productName": "P", "version": "1.0.0", "packageName": "p", "identifier": "com.example.p"},
  "windows": [{"label": "main", "url": "index.html"}],
  "security": {"csp": {"default-src": ["'self'"], "script-src": ["'self'"]}}
})";

// Reads the document the program ships, through a path the build defines, with a 1 MiB read cap.
// Every expected value follows that document, so editing the document means editing these checks.
TEST(ContextConfig, TheProgramsDocumentReads) {
  auto text = fs::read_file(TESKAL_APP_CONTEXT_JSON, 1 << 20);
  ASSERT_TRUE(text);
  auto c = read_config(*text);
  ASSERT_TRUE(c) << c.error().message;
  EXPECT_EQ(c->product_name, "TESKAL");
  EXPECT_EQ(c->version, "0.1.2");
  ASSERT_EQ(c->windows.size(), 1u);
  const auto& w = c->windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(std::tuple(w.width, w.height, w.min_width, w.min_height), std::tuple(420, 780, 380, 620));
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.resizable);
  // The directives keep the document's order, which is why the last one can be checked by name.
  ASSERT_EQ(c->csp.size(), 5u);
  EXPECT_EQ(c->csp.back().name, "connect-src");
  ASSERT_EQ(c->update_endpoints.size(), 2u);
  EXPECT_TRUE(c->update_endpoints[0].ends_with("/windows/latest.json"));
  EXPECT_TRUE(c->update_endpoints[1].ends_with("/windows/latest-mirror.json"));
  EXPECT_EQ(c->update_pubkey.size(), 152u);
  EXPECT_EQ(c->install_mode, "passive");
}

// Each case replaces the first occurrence of `from` with `to` and expects a failure whose message
// contains `error`. The cases cover misspelt and repeated keys, addresses outside the assets,
// values of the wrong kind or range, malformed or repeated policy entries, empty lists and fields,
// and updater settings.
TEST(ContextConfig, RefusesWhatWouldBeSilentlyLost) {
  struct Case {
    std::string from, to, error;
  } cases[] = {
      {R"("url": "index.html")", R"("url": "index.html", "maximisable": false)", "unknown key \"maximisable\""},
      {R"("label": "main")", R"("label": "main", "label": "other")", "repeated key \"label\""},
      {R"("url": "index.html")", R"("url": "https://example.com/")", "expected a path inside the embedded assets"},
      {R"("url": "index.html")", R"("url": "index.html", "width": -1)", "windows[0].width: expected a size"},
      {R"("url": "index.html")", R"("url": "index.html", "center": "yes")", "windows[0].center: expected true"},
      {R"("script-src": ["'self'"])", R"("script-src": ["'self' 'unsafe-eval'"])", "malformed source"},
      {R"("script-src": ["'self'"])", R"("script-src": ["'self'"], "default-src": [])", "repeated directive"},
      {R"("windows": [{"label": "main", "url": "index.html"}])", R"("windows": [])", "non-empty array"},
      {R"("windows": [{"label": "main", "url": "index.html"}])",
       R"("windows": [{"label": "main", "url": "index.html"}, {"label": "main", "url": "index.html"}])",
       "repeated label"},
      {R"("identifier": "com.example.p")", R"("identifier": "")", "identity.identifier: empty"},
      {R"("security")", R"("updater": {"endpoints": ["http://x/latest.json"], "pubkey": ""}, "security")",
       "not an https address"},
      {R"("security")", R"("updater": {"endpoints": [], "pubkey": "AAAA"}, "security")", "152 characters"},
  };
  ASSERT_TRUE(read_config(kMinimal));
  for (const auto& c : cases) {
    std::string text(kMinimal);
    auto at = text.find(c.from);
    // Fails loudly if `kMinimal` changes so that a case no longer finds the text it edits.
    ASSERT_NE(at, std::string::npos) << c.from;
    text.replace(at, c.from.size(), c.to);
    auto r = read_config(text);
    ASSERT_FALSE(r) << c.to;
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
  }
  // Text that is not complete JSON is refused as well.
  EXPECT_FALSE(read_config("{"));
}

// The cases show that tag names match in any letter case and that a `src` attribute removes a
// script from hashing while `data-src` does not. They also show that `<scripts>` is not a script
// and that an unclosed script yields no hash.
TEST(InlineScriptHashes, HashTheExactTextOfInlineScriptsOnly) {
  // The well-known example hash of the content-security policy documentation.
  constexpr std::string_view kHelloHash = "'sha256-qznLcsROx4GACP2dm0UCKCzCG+HiZ1guq6ZZDob/Tng='";
  struct Case {
    std::string_view html;
    std::vector<std::string> hashes;
  } cases[] = {
      {"<script>alert('Hello, world.');</script>", {std::string(kHelloHash)}},
      {"<SCRIPT type=\"text/javascript\">alert('Hello, world.');</Script>", {std::string(kHelloHash)}},
      {"<script type=module src=\"./a.js\"></script>", {}},
      {"<script src=x.js></script><script>alert('Hello, world.');</script>", {std::string(kHelloHash)}},
      {"<script data-src=\"x\">alert('Hello, world.');</script>", {std::string(kHelloHash)}},
      {"<scripts>alert('Hello, world.');</scripts>", {}},
      {"<script>alert('Hello, world.');", {}},  // never closed: not a script the page runs whole
      {"<p>no scripts</p>", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(inline_script_hashes(c.html), c.hashes) << c.html;
  // An empty body and a single space hash differently, so whitespace is not trimmed and each
  // script gets its own entry.
  auto two = inline_script_hashes("<script></script><script> </script>");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_NE(two[0], two[1]);
}

// Asset keys carry a leading slash, so the window url `index.html` is looked up as `/index.html`.
// The third argument shows up in the output as `.placeholder_page`.
TEST(ContextSource, TheStartPageMustBeAmongTheAssets) {
  auto c = read_config(kMinimal);
  ASSERT_TRUE(c);
  auto r = render_context_source(*c, {{"/other.html", "<p>"}}, false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not among the assets"), std::string::npos);
  auto ok = render_context_source(*c, {{"/index.html", "<script>1</script>"}}, true);
  ASSERT_TRUE(ok) << ok.error().message;
  // The rendered source holds a `kHashes0` array when the start page has an inline script.
  EXPECT_NE(ok->find("kHashes0"), std::string::npos);
  EXPECT_NE(ok->find(".placeholder_page = true"), std::string::npos);
}

TEST(ContextSource, InlineScriptsNeedAScriptSrcToExtend) {
  auto c = read_config(kMinimal);
  ASSERT_TRUE(c);
  // `kMinimal` lists `default-src` then `script-src`, so `pop_back` removes `script-src`. An
  // inline script then has no directive to add its hash to and rendering fails, while a page
  // without scripts still renders.
  c->csp.pop_back();  // script-src
  EXPECT_FALSE(render_context_source(*c, {{"/index.html", "<script>1</script>"}}, false));
  EXPECT_TRUE(render_context_source(*c, {{"/index.html", "<p>no script</p>"}}, false));
}

TEST(ContextSource, CollectsEveryFileKeyedFromTheFolder) {
  // The process id keeps parallel runs apart. The folder is removed before any assertion, so a
  // failing check leaves nothing behind, and the last check shows that a missing folder is an
  // error.
  auto dir = std::filesystem::temp_directory_path() / ("ctxgen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  std::ofstream(dir / "index.html") << "<p>";
  std::ofstream(dir / "assets" / "b.js") << "b";
  std::ofstream(dir / "assets" / "a.css") << "a";
  auto files = collect_assets(dir);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(files);
  std::vector<std::string> keys;
  for (const auto& f : *files) keys.push_back(f.key);
  // Keys are slash-prefixed relative paths in sorted order, so `a.css` precedes `b.js` although it
  // was written later.
  EXPECT_EQ(keys, (std::vector<std::string>{"/assets/a.css", "/assets/b.js", "/index.html"}));
  EXPECT_FALSE(collect_assets(dir));
}

TEST(ContextSource, StringLiteralsEscapeEverythingOutsidePlainAscii) {
  EXPECT_EQ(cpp_string_literal("a\"b\\c"), R"("a\"b\\c")");
  // The explicit length of 4 keeps the embedded NUL, which a plain C string would end at.
  EXPECT_EQ(cpp_string_literal(std::string_view("\n1\0" "2", 4)), R"("\0121\0002")");
  EXPECT_EQ(cpp_string_literal("a?b"), R"("a\077b")");
  EXPECT_EQ(cpp_string_literal("\xE2\x80\xA6"), R"("\342\200\246")");
}

}  // namespace
}  // namespace teskal::ui::shell::gen
