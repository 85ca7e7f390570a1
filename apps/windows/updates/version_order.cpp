/*
 * Parses semantic versions and orders them. The text is split into build metadata, pre-release
 * identifiers and the three-number core. compare_precedence ranks two parsed versions, and
 * is_newer_version is the one question the updater asks.
 */
#include "apps/windows/updates/version_order.hpp"

#include <algorithm>
#include <charconv>

namespace teskal::ui::desktop {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }
bool all_digits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

// from_chars reports result_out_of_range for a core number above the unsigned long long range, so
// such a version is rejected.
std::optional<unsigned long long> read_number(std::string_view s) {
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  unsigned long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "a.b" gives {"a","b"}, and "" gives {""}; that empty identifier fails valid_identifiers, so
// "1.2.3-" and "1.2.3+" are rejected.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    auto dot = s.find('.');
    out.push_back(s.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    s.remove_prefix(dot + 1);
  }
}

bool valid_identifiers(const std::vector<std::string_view>& ids) {
  return std::all_of(ids.begin(), ids.end(), [](std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), is_ident_char);
  });
}

// "2" against "10": both numeric, lengths 1 and 2, so "2" ranks lower. "1" against "alpha": the
// numeric one ranks lower. "Beta" against "alpha": ASCII order puts "Beta" lower.
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros, the longer number is the larger one; this also covers numbers beyond 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an != bn) return an ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

// Build metadata is cut off first, so a "-" inside it is not mistaken for the pre-release start.
// For "1.2.3-rc.1+b.5": build "b.5", pre-release {"rc","1"}, core 1, 2, 3.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text) {
  SemanticVersion v;
  auto plus = text.find('+');
  if (plus != std::string_view::npos) {
    auto build = text.substr(plus + 1);
    if (!valid_identifiers(split_dots(build))) return std::nullopt;
    v.build = std::string(build);
    text = text.substr(0, plus);
  }
  auto dash = text.find('-');
  if (dash != std::string_view::npos) {
    auto ids = split_dots(text.substr(dash + 1));
    if (!valid_identifiers(ids)) return std::nullopt;
    for (auto id : ids) {
      if (all_digits(id) && id.size() > 1 && id[0] == '0') return std::nullopt;
      v.pre_release.emplace_back(id);
    }
    text = text.substr(0, dash);
  }
  auto core = split_dots(text);
  if (core.size() != 3) return std::nullopt;
  auto major = read_number(core[0]), minor = read_number(core[1]), patch = read_number(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  return v;
}

std::strong_ordering compare_precedence(const SemanticVersion& a, const SemanticVersion& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  bool ar = a.pre_release.empty(), br = b.pre_release.empty();
  // If either side has no pre-release: both without are equal, and otherwise the release ranks
  // above, so 1.0.0 > 1.0.0-rc.1.
  if (ar || br) return ar == br ? std::strong_ordering::equal : (ar ? std::strong_ordering::greater : std::strong_ordering::less);
  auto n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  // Equal shared identifiers leave length to decide: 1.0.0-alpha < 1.0.0-alpha.1.
  return a.pre_release.size() <=> b.pre_release.size();
}

bool is_newer_version(std::string_view offered, std::string_view running) {
  auto o = parse_semantic_version(offered);
  auto r = parse_semantic_version(running);
  // Either side failing to parse yields false, so an unreadable running version blocks every
  // offer.
  return o && r && compare_precedence(*o, *r) == std::strong_ordering::greater;
}

}  // namespace teskal::ui::desktop
