/*
 * Reads the update manifest's JSON into an UpdateManifest and writes the small version payload.
 * Only "version" and the "windows-x86_64" entry under "platforms" are kept; other members and
 * other platforms are skipped. Each failure becomes one error text.
 */
#include "apps/windows/updates/update_manifest.hpp"

#include "apps/windows/updates/version_order.hpp"
#include "common/json.hpp"

namespace teskal::ui::desktop {

namespace {

// The second value marks a member that must be present. Version, url and signature are required;
// platforms is not, so a manifest without it parses with no Windows entry.
constexpr json::FieldSpec kManifestFields[] = {{"version", true}, {"platforms", false}};
constexpr json::FieldSpec kEntryFields[] = {{"url", true}, {"signature", true}};

Result<UpdateEntry, json::Error> read_entry(json::Value v) {
  if (!v.is_object()) return err(json::invalid_type(v, "struct UpdateEntry"));
  auto rec = json::Record::open(v, "struct UpdateEntry", kEntryFields);
  if (!rec) return err(std::move(rec).error());
  auto url = json::read_string(*rec->get(0));
  if (!url) return err(std::move(url).error());
  auto sig = json::read_string(*rec->get(1));
  if (!sig) return err(std::move(sig).error());
  return UpdateEntry{std::string(*url), std::string(*sig)};
}

}  // namespace

Result<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text) {
  // A depth of 8 leaves room for the manifest's three levels (root, platforms, entry).
  auto doc = json::parse(json_text, json::ParseOptions{.max_depth = 8});
  if (!doc) return err(doc.error().to_string());
  auto root = doc->root();
  if (!root.is_object()) return err(json::invalid_type(root, "struct UpdateManifest").to_string());
  auto rec = json::Record::open(root, "struct UpdateManifest", kManifestFields);
  if (!rec) return err(rec.error().to_string());
  auto version = json::read_string(*rec->get(0));
  if (!version) return err(version.error().to_string());
  // Rejecting a bad version here means later version comparisons only ever see valid text.
  if (!parse_semantic_version(*version)) return err("version is not a semantic version: " + std::string(*version));
  UpdateManifest m{std::string(*version), std::nullopt};
  if (auto platforms = rec->get(1)) {
    if (!platforms->is_object()) return err(json::invalid_type(*platforms, "a map of platforms").to_string());
    std::optional<json::Value> found;
    // Every member is scanned, not just the first match, so a second "windows-x86_64" key is
    // reported as a duplicate instead of being silently dropped.
    for (auto [name, entry] : *platforms) {
      if (name != kUpdatePlatform) continue;
      if (found) return err(entry.error("duplicate platform `" + std::string(name) + "`").to_string());
      found = entry;
    }
    if (found) {
      auto entry = read_entry(*found);
      if (!entry) return err(entry.error().to_string());
      m.windows = std::move(*entry);
    }
  }
  return m;
}

std::string update_info_json(std::string_view version) {
  json::Writer w;
  w.begin_object().member("version", version).end_object();
  return std::move(w).str();
}

}  // namespace teskal::ui::desktop
