#pragma once
// The build step that turns app_context.json and the front end's build output into the compiled context:
// a C++ source with the identity, the window entries, the policy's directives, the updater settings and the
// Brotli-compressed assets with the script hashes recorded per HTML document.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "apps/windows/shell/app_context.hpp"
#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::ui::shell::gen {

struct Directive {
  std::string name;
  std::vector<std::string> sources;
};

struct ContextConfig {
  // Owns the texts the window entries point into.
  std::shared_ptr<std::deque<std::string>> texts = std::make_shared<std::deque<std::string>>();
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string identifier;
  std::vector<GeneratedWindow> windows;
  std::vector<Directive> csp;
  std::vector<std::string> update_endpoints;
  std::string update_pubkey;
  std::string install_mode;
};

// Reads the configuration document. Unknown and repeated keys are refused, so a typo cannot silently drop a
// setting.
Result<ContextConfig, Error> read_config(std::string_view text);

// The hash sources ("'sha256-<base64>'") of the inline script elements of an HTML document, in document
// order: the exact text between the script element's start tag and its end tag, for elements without src.
std::vector<std::string> inline_script_hashes(std::string_view html);

struct AssetFile {
  std::string key;  // "/assets/index-abc.js"
  std::string bytes;
};

// Every regular file below `dir`, keyed by its path relative to `dir` with a leading "/", in key order.
Result<std::vector<AssetFile>, Error> collect_assets(const std::filesystem::path& dir);

std::string brotli_compress(std::string_view bytes, bool text);

// The C++ source defining generated_context().
Result<std::string, Error> render_context_source(const ContextConfig& config, const std::vector<AssetFile>& assets,
                                                 bool placeholder_page);

// The C++ source defining the translation documents that exist in `dir` (<tag>.json for each of `tags`).
Result<std::string, Error> render_documents_source(const std::filesystem::path& dir,
                                                   const std::vector<std::string>& tags);

// A C++ string literal for any bytes.
std::string cpp_string_literal(std::string_view bytes);

}  // namespace teskal::ui::shell::gen
