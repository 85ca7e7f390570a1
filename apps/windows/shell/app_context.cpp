/*
 * Looks up windows and embedded assets in the generated tables, builds policy texts, checks the
 * tables at start, maps paths to content types and unpacks Brotli-compressed assets.
 * build_app_context must run first: it rejects tables a lookup could not handle, derives the base
 * policy once, and copies the updater settings into owned strings. The AppContext keeps only a
 * pointer to the generated context, so that context must outlive it. policy_text serves both the
 * base policy and each document's own policy, which adds that document's inline-script hashes to
 * script-src.
 */
#include "apps/windows/shell/app_context.hpp"

#include <algorithm>

#include <brotli/decode.h>

#include "common/encoding.hpp"

namespace teskal::ui::shell {

const GeneratedWindow* AppContext::find_window(std::string_view label) const {
  // Linear scan; if two windows shared a label, the first would win.
  for (const auto& w : gen_->windows)
    if (w.label == label) return &w;
  return nullptr;
}

const EmbeddedAsset* AppContext::find_asset(std::string_view path) const {
  auto assets = gen_->assets;
  // Binary search over keys, correct only because build_app_context rejects a table whose keys are
  // not strictly increasing.
  auto it = std::lower_bound(assets.begin(), assets.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.key < p; });
  // lower_bound gives the first key not below the path, so a miss lands on a different key:
  // "/a.js" might land on "/b.js" and yields nullptr.
  if (it == assets.end() || it->key != path) return nullptr;
  return &*it;
}

std::string AppContext::policy_for(const EmbeddedAsset& document) const {
  return policy_text(gen_->csp, document.script_hashes);
}

std::string policy_text(std::span<const GeneratedDirective> csp, std::span<const std::string_view> extra_script) {
  std::string out;
  for (const auto& d : csp) {
    // The separator goes only between directives: "default-src 'self'" and then "img-src data:"
    // give "default-src 'self'; img-src data:".
    if (!out.empty()) out += "; ";
    out += d.name;
    for (auto s : d.sources) {
      out += ' ';
      out += s;
    }
    // Hashes join only a directive named exactly script-src. Without one they would be lost, which
    // is why build_app_context fails for any asset that records hashes.
    if (d.name == "script-src") {
      for (auto h : extra_script) {
        out += ' ';
        out += h;
      }
    }
  }
  return out;
}

bool is_sha256_hash_source(std::string_view s) {
  constexpr std::string_view kPrefix = "'sha256-";
  // Total length 53: the 8-character prefix, 44 base64 characters (the padded encoding of 32
  // bytes) and the closing quote.
  if (s.size() != kPrefix.size() + 44 + 1 || !s.starts_with(kPrefix) || s.back() != '\'') return false;
  auto digest = base64_decode(s.substr(kPrefix.size(), 44));
  // The text must decode and give exactly 32 bytes, the size of a SHA-256 digest.
  return digest && digest->size() == 32;
}

Result<AppContext, Error> build_app_context(const GeneratedContext& gen) {
  if (gen.identity.product_name.empty() || gen.identity.version.empty() || gen.identity.identifier.empty())
    return err(Error("the application context has no identity"));
  if (gen.windows.empty()) return err(Error("the application context has no window"));
  // Strict order also rules out two assets with the same key, so find_asset can match at most one
  // entry.
  for (std::size_t i = 1; i < gen.assets.size(); ++i)
    if (!(gen.assets[i - 1].key < gen.assets[i].key)) return err(Error("the asset table is not in key order"));
  bool has_script_src = false;
  for (const auto& d : gen.csp) has_script_src |= d.name == "script-src";
  for (const auto& a : gen.assets) {
    if (a.key.empty() || a.key.front() != '/') return err(Error("an asset key does not start with /"));
    if (!a.script_hashes.empty() && !has_script_src)
      return err(Error("script hashes were recorded but the policy has no script-src"));
    for (auto h : a.script_hashes)
      if (!is_sha256_hash_source(h)) return err(Error("malformed script hash for " + std::string(a.key)));
  }
  AppContext ctx;
  ctx.gen_ = &gen;
  for (auto e : gen.updater.endpoints) ctx.updater_.endpoints.emplace_back(e);
  ctx.updater_.pubkey = gen.updater.pubkey;
  ctx.updater_.install_mode = gen.updater.install_mode;
  // Computed once with no extra sources; policy_for builds a fresh text for each document.
  ctx.base_policy_ = policy_text(gen.csp, {});
  return ctx;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  auto slash = path.rfind('/');
  // A dot before the last slash belongs to a folder name: "/v1.2/readme" counts as having no
  // extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
    return "application/octet-stream";
  std::string ext(path.substr(dot + 1));
  // ASCII-only lowercasing, so "/Index.HTML" gets the same type as "/index.html".
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  struct Row {
    std::string_view ext, type;
  };
  static constexpr Row kTypes[] = {
      {"html", "text/html; charset=utf-8"},       {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},   {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},         {"svg", "image/svg+xml"},
      {"json", "application/json"},               {"png", "image/png"},
      {"ico", "image/x-icon"},                    {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},       {"webmanifest", "application/manifest+json"},
  };
  for (const auto& r : kTypes)
    if (r.ext == ext) return r.type;
  return "application/octet-stream";
}

bool is_html_path(std::string_view path) { return content_type_for(path).starts_with("text/html"); }

Result<std::string, Error> decompress_asset(const EmbeddedAsset& asset) {
  // The buffer is exactly the recorded size, and the decoder reports in size how much it wrote. A
  // stream that decodes shorter leaves size below served_size, and one that decodes longer does
  // not fit; both fail.
  std::string out(asset.served_size, '\0');
  std::size_t size = out.size();
  auto rc = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != asset.served_size)
    return err(Error("embedded asset " + std::string(asset.key) + " does not decompress"));
  return out;
}

}  // namespace teskal::ui::shell
