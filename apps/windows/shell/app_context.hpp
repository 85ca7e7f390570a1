#pragma once
// The application context: the fixed configuration the program hands to its shell at start (identity, the
// window entries, the content-security policy, the updater settings and the embedded web assets). The build
// generates it from app_context.json and the front end's build output; nothing of it is read from disk at
// run time.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::ui::shell {

// ---- What the generator writes (static tables, no allocation) ----

struct GeneratedIdentity {
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view identifier;
};

struct GeneratedWindow {
  std::string_view label;
  bool create = true;
  std::string_view url;
  std::string_view title;
  int width = 800;
  int height = 600;
  int min_width = 0;  // 0: no minimum
  int min_height = 0;
  bool center = false;
  bool resizable = true;
  bool maximizable = true;
  bool decorations = true;
  bool visible = true;
};

struct GeneratedDirective {
  std::string_view name;
  std::span<const std::string_view> sources;
};

struct GeneratedUpdater {
  std::span<const std::string_view> endpoints;
  std::string_view pubkey;
  std::string_view install_mode;
};

struct EmbeddedAsset {
  std::string_view key;  // "/index.html"
  std::span<const std::uint8_t> brotli;
  std::size_t served_size = 0;
  // Hash sources of the document's inline scripts ("'sha256-…'"), HTML documents only.
  std::span<const std::string_view> script_hashes;
};

struct GeneratedContext {
  GeneratedIdentity identity;
  std::span<const GeneratedWindow> windows;
  std::span<const GeneratedDirective> csp;
  GeneratedUpdater updater;
  std::span<const EmbeddedAsset> assets;  // sorted by key
  bool placeholder_page = false;          // the front end's build output was missing
};

// The context compiled into this program.
const GeneratedContext& generated_context();

// ---- The context the shell runs with ----

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
};

class AppContext {
 public:
  const GeneratedIdentity& identity() const { return gen_->identity; }
  std::span<const GeneratedWindow> windows() const { return gen_->windows; }
  const GeneratedWindow* find_window(std::string_view label) const;
  const UpdaterSettings& updater() const { return updater_; }
  bool placeholder_page() const { return gen_->placeholder_page; }

  // The table entry for a request path ("/index.html"), or none.
  const EmbeddedAsset* find_asset(std::string_view path) const;
  // The policy without any document's hashes, and the policy served with one document.
  const std::string& base_policy() const { return base_policy_; }
  std::string policy_for(const EmbeddedAsset& document) const;

 private:
  friend Result<AppContext, Error> build_app_context(const GeneratedContext& gen);
  const GeneratedContext* gen_ = nullptr;
  UpdaterSettings updater_;
  std::string base_policy_;
};

// Checks the generated tables and derives the policy texts. Fails on a table the generator should never
// have written (no window, a malformed hash source, an asset table out of order).
Result<AppContext, Error> build_app_context(const GeneratedContext& gen);

// The policy text: directives in their order, each "name source source", joined by "; ". `extra_script`
// sources are appended to script-src.
std::string policy_text(std::span<const GeneratedDirective> csp, std::span<const std::string_view> extra_script);

// "'sha256-" + 44 characters of standard base64 + "'".
bool is_sha256_hash_source(std::string_view s);

// Content type by file extension (HTML, JavaScript, CSS, SVG, and a few others the build may emit).
std::string_view content_type_for(std::string_view path);
bool is_html_path(std::string_view path);

// Decompresses an embedded asset. Fails when the stored bytes are not a Brotli stream of the recorded size.
Result<std::string, Error> decompress_asset(const EmbeddedAsset& asset);

}  // namespace teskal::ui::shell
