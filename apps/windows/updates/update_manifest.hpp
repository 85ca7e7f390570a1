#pragma once
// The update manifest the maker's download hosts serve:
//   {"version": "0.1.3", "notes": "...", "pub_date": "...",
//    "platforms": {"windows-x86_64": {"url": "https://.../setup.exe", "signature": "<base64 of the .minisig file>"}}}
// Unknown members are ignored; a repeated member, a version that is not a semantic version or a platform
// entry without its two texts makes the manifest unreadable.

#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace teskal::ui::desktop {

// The platform key of 64-bit Windows in the manifest.
inline constexpr std::string_view kUpdatePlatform = "windows-x86_64";

struct UpdateEntry {
  std::string url;
  std::string signature;  // base64 of the minisign signature file
};

struct UpdateManifest {
  std::string version;
  std::optional<UpdateEntry> windows;  // none when the manifest has no entry for this platform
};

// The manifest, or why it cannot be read.
Result<UpdateManifest, std::string> parse_update_manifest(std::string_view json_text);

// Writes {"version":"..."} compactly: the payload of "teskal://update" and the result of update_check.
std::string update_info_json(std::string_view version);

}  // namespace teskal::ui::desktop
