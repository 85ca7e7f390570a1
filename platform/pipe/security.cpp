// Security descriptors from SDDL text, and the DACL walk that decides access.

#include <algorithm>
#include <cctype>
#include <charconv>

#include "platform/base/platform.hpp"
#include "platform/pipe/named_pipe.hpp"

namespace teskal::platform {
namespace {

constexpr DWORD FILE_GENERIC_READ = 0x00120089;
constexpr DWORD FILE_GENERIC_WRITE = 0x00120116;
constexpr DWORD FILE_GENERIC_EXECUTE = 0x001200A0;

DWORD map_generic(DWORD mask) {
  DWORD out = mask & ~(GENERIC_ALL | GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE);
  if (mask & GENERIC_ALL) out |= FILE_ALL_ACCESS;
  if (mask & GENERIC_READ) out |= FILE_GENERIC_READ;
  if (mask & GENERIC_WRITE) out |= FILE_GENERIC_WRITE;
  if (mask & GENERIC_EXECUTE) out |= FILE_GENERIC_EXECUTE;
  return out;
}

struct SidName {
  std::string_view alias;
  std::string_view sid;
};
constexpr SidName kSids[] = {{"SY", "S-1-5-18"}, {"BA", "S-1-5-32-544"}, {"IU", "S-1-5-4"},
                             {"NU", "S-1-5-2"},  {"WD", "S-1-1-0"},      {"AU", "S-1-5-11"}};

std::optional<std::string> parse_sid(std::string_view s) {
  for (const auto& k : kSids) {
    if (s == k.alias || s == k.sid) return std::string(k.alias);
  }
  return std::nullopt;
}

std::optional<DWORD> parse_rights(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    DWORD v = 0;
    auto [p, ec] = std::from_chars(s.data() + 2, s.data() + s.size(), v, 16);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return map_generic(v);
  }
  if (s.empty() || s.size() % 2 != 0) return std::nullopt;
  DWORD mask = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    auto code = s.substr(i, 2);
    if (code == "GA") {
      mask |= GENERIC_ALL;
    } else if (code == "GR") {
      mask |= GENERIC_READ;
    } else if (code == "GW") {
      mask |= GENERIC_WRITE;
    } else if (code == "GX") {
      mask |= GENERIC_EXECUTE;
    } else if (code == "FA") {
      mask |= FILE_ALL_ACCESS;
    } else if (code == "FR") {
      mask |= FILE_GENERIC_READ;
    } else if (code == "FW") {
      mask |= FILE_GENERIC_WRITE;
    } else if (code == "FX") {
      mask |= FILE_GENERIC_EXECUTE;
    } else {
      return std::nullopt;
    }
  }
  return map_generic(mask);
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (;;) {
    auto i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) break;
    s.remove_prefix(i + 1);
  }
  return out;
}

}  // namespace

void LocalFreeDeleter::operator()(SecurityDescriptor* sd) const { delete sd; }

Result<SecurityDescriptorPtr, DWORD> ConvertStringSecurityDescriptorToSecurityDescriptorW(std::u16string_view sddl,
                                                                                         DWORD revision) {
  if (auto f = faults::take("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return err(*f);
  if (revision != SDDL_REVISION_1) return err(ERROR_UNKNOWN_REVISION);
  std::string text;
  for (char16_t c : sddl) {
    if (c == 0) break;
    if (c > 0x7E) return err(ERROR_INVALID_PARAMETER);
    text.push_back(static_cast<char>(c));
  }
  SecurityDescriptorPtr sd(new SecurityDescriptor);
  std::string_view s(text);
  if (s.empty()) return sd;  // no DACL: everyone is granted everything, as on Windows
  // Owner, group and SACL parts are not represented here; refusing them keeps what is enforced what was asked.
  if (!s.starts_with("D:")) return err(ERROR_INVALID_PARAMETER);
  s.remove_prefix(2);
  sd->dacl_present = true;
  while (!s.empty() && s.front() != '(') {
    if (s.starts_with("P")) {
      sd->dacl_protected = true;
      s.remove_prefix(1);
    } else if (s.starts_with("AI") || s.starts_with("AR")) {
      s.remove_prefix(2);
    } else {
      return err(ERROR_INVALID_PARAMETER);
    }
  }
  while (!s.empty()) {
    if (s.front() != '(') return err(ERROR_INVALID_PARAMETER);
    auto close = s.find(')');
    if (close == std::string_view::npos) return err(ERROR_INVALID_PARAMETER);
    auto parts = split(s.substr(1, close - 1), ';');
    s.remove_prefix(close + 1);
    if (parts.size() != 6) return err(ERROR_INVALID_PARAMETER);
    Ace ace;
    if (parts[0] == "A") {
      ace.allow = true;
    } else if (parts[0] == "D") {
      ace.allow = false;
    } else {
      return err(ERROR_INVALID_PARAMETER);
    }
    if (!parts[1].empty() || !parts[3].empty() || !parts[4].empty()) return err(ERROR_INVALID_PARAMETER);
    auto rights = parse_rights(parts[2]);
    if (!rights) return err(ERROR_INVALID_PARAMETER);
    ace.mask = *rights;
    auto sid = parse_sid(parts[5]);
    if (!sid) return err(ERROR_NONE_MAPPED);
    ace.sid = *sid;
    sd->dacl.push_back(std::move(ace));
  }
  return sd;
}

bool access_check(const SecurityDescriptor& sd, std::span<const std::string_view> sids, DWORD desired) {
  desired = map_generic(desired);
  if (!sd.dacl_present) return true;
  DWORD granted = 0;
  for (const auto& ace : sd.dacl) {
    if (std::find(sids.begin(), sids.end(), ace.sid) == sids.end()) continue;
    if (!ace.allow) {
      if (ace.mask & desired & ~granted) return false;
    } else {
      granted |= ace.mask & desired;
      if (granted == desired) return true;
    }
  }
  return granted == desired;
}

}  // namespace teskal::platform
