// Build tool:
//   teskal_context_gen context --config app_context.json --assets DIST --fallback PLACEHOLDER --out FILE.cpp
//   teskal_context_gen documents --dir LOCALES --out FILE.cpp
// The front end's build output is used when it holds index.html; otherwise the placeholder page.

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "apps/windows/shell/context_generator.hpp"
#include "common/fs.hpp"

namespace gen = teskal::ui::shell::gen;

namespace {

int fail(const std::string& message) {
  std::fprintf(stderr, "teskal_context_gen: %s\n", message.c_str());
  return 1;
}

// Leaves an unchanged output alone, so nothing that compiles it is rebuilt.
int write_if_changed(const std::filesystem::path& out, const std::string& text) {
  if (auto old = teskal::fs::read_file(out, 64u << 20); old && *old == text) return 0;
  if (auto r = teskal::fs::write_atomic(out, text, 0644); !r) return fail(r.error().message);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return fail("usage: teskal_context_gen context|documents --option value ...");
  std::string mode = argv[1];
  std::map<std::string, std::string> opt;
  for (int i = 2; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if (!opt.count("--out")) return fail("missing --out");

  if (mode == "documents") {
    static const std::vector<std::string> kTags = {"en", "zh-Hans", "zh-Hant", "es", "pt-BR",
                                                   "ru", "ar",      "hi",      "ja", "fr"};
    auto src = gen::render_documents_source(opt["--dir"], kTags);
    if (!src) return fail(src.error().message);
    return write_if_changed(opt["--out"], *src);
  }
  if (mode != "context") return fail("unknown mode " + mode);

  auto config_text = teskal::fs::read_file(opt["--config"], 1 << 20);
  if (!config_text) return fail("cannot read " + opt["--config"] + ": " + config_text.error().error.message);
  auto config = gen::read_config(*config_text);
  if (!config) return fail(config.error().message);

  std::filesystem::path assets_dir = opt["--assets"];
  bool placeholder = false;
  std::error_code ec;
  if (assets_dir.empty() || !std::filesystem::is_regular_file(assets_dir / "index.html", ec)) {
    assets_dir = opt["--fallback"];
    placeholder = true;
  }
  auto assets = gen::collect_assets(assets_dir);
  if (!assets) return fail(assets.error().message);
  auto src = gen::render_context_source(*config, *assets, placeholder);
  if (!src) return fail(src.error().message);
  return write_if_changed(opt["--out"], *src);
}
