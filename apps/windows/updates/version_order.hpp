#pragma once
// Release versions as semantic versions (2.0.0) and their precedence, which decides whether a manifest's
// release is newer than the running program.

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teskal::ui::desktop {

struct SemanticVersion {
  unsigned long long major = 0, minor = 0, patch = 0;
  // Dot-separated identifiers after "-"; empty for a release.
  std::vector<std::string> pre_release;
  // After "+"; kept for display only, it never affects precedence.
  std::string build;
};

// Strict semantic-version syntax: numbers without leading zeros, identifiers of [0-9A-Za-z-], numeric
// pre-release identifiers without leading zeros, nothing before or after. None for anything else.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

// Precedence: major, minor, patch as numbers; a pre-release ranks below its release; pre-release identifiers
// compared one by one (numeric ones as numbers and below alphanumeric ones, these in ASCII order, a shorter
// list below a longer one with the same start). Build metadata takes no part: 0.1.2+1 equals 0.1.2.
std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b);

// An offer is made only for a strictly greater version; text that is not a version is never newer.
bool is_newer_version(std::string_view offered, std::string_view running);

}  // namespace teskal::ui::desktop
