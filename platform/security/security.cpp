#include "platform/security/security.hpp"

#include <unistd.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <utility>

#include "platform/base/platform.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kSidAliases{{
    {"SY", sid::kLocalSystem},
    {"LS", sid::kLocalService},
    {"NS", sid::kNetworkService},
    {"BA", sid::kAdministrators},
    {"BU", sid::kUsers},
    {"BG", "S-1-5-32-546"},
    {"WD", sid::kEveryone},
    {"AU", sid::kAuthenticatedUsers},
    {"CO", sid::kCreatorOwner},
    {"OW", "S-1-3-4"},
    {"IU", "S-1-5-4"},
    {"SU", "S-1-5-6"},
    {"AN", "S-1-5-7"},
    {"NU", "S-1-5-2"},
}};

// Rights by name; the key-specific names first so that to_sddl prefers them.
constexpr std::array<std::pair<std::string_view, ACCESS_MASK>, 13> kRights{{
    {"KA", 0xF003F},
    {"KR", 0x20019},
    {"KW", 0x20006},
    {"KX", 0x20019},
    {"GA", GENERIC_ALL},
    {"GR", GENERIC_READ},
    {"GW", GENERIC_WRITE},
    {"GX", GENERIC_EXECUTE},
    {"RC", READ_CONTROL},
    {"SD", DELETE},
    {"WD", WRITE_DAC},
    {"WO", WRITE_OWNER},
    {"FA", 0x1F01FF},
}};

constexpr std::array<std::pair<std::string_view, std::uint8_t>, 5> kAceFlags{{
    {"OI", OBJECT_INHERIT_ACE},
    {"CI", CONTAINER_INHERIT_ACE},
    {"NP", NO_PROPAGATE_INHERIT_ACE},
    {"IO", INHERIT_ONLY_ACE},
    {"ID", INHERITED_ACE},
}};

bool valid_sid_text(std::string_view s) {
  // S-1-<authority>(-<sub>){0,15}, decimal numbers.
  if (s.size() < 5 || s.substr(0, 4) != "S-1-") return false;
  s.remove_prefix(4);
  int parts = 0;
  while (true) {
    auto dash = s.find('-');
    auto num = s.substr(0, dash);
    if (num.empty() || num.size() > 10) return false;
    for (char c : num)
      if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    if (++parts > 16) return false;
    if (dash == std::string_view::npos) break;
    s.remove_prefix(dash + 1);
  }
  return true;
}

std::optional<std::string> parse_sid(std::string_view s) {
  for (auto& [alias, full] : kSidAliases)
    if (s == alias) return std::string(full);
  if (valid_sid_text(s)) return std::string(s);
  return std::nullopt;
}

std::string sid_text(std::string_view s) {
  for (auto& [alias, full] : kSidAliases)
    if (s == full) return std::string(alias);
  return std::string(s);
}

std::optional<ACCESS_MASK> parse_rights(std::string_view s) {
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    ACCESS_MASK v = 0;
    if (s.size() > 10) return std::nullopt;
    for (char c : s.substr(2)) {
      int d = std::isdigit(static_cast<unsigned char>(c))             ? c - '0'
              : (c >= 'a' && c <= 'f')                                 ? c - 'a' + 10
              : (c >= 'A' && c <= 'F')                                 ? c - 'A' + 10
                                                                       : -1;
      if (d < 0) return std::nullopt;
      v = v << 4 | static_cast<ACCESS_MASK>(d);
    }
    return v;
  }
  if (s.size() % 2) return std::nullopt;
  ACCESS_MASK v = 0;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    bool found = false;
    for (auto& [name, bits] : kRights)
      if (s.substr(i, 2) == name) {
        v |= bits;
        found = true;
        break;
      }
    if (!found) return std::nullopt;
  }
  return v;
}

std::string rights_text(ACCESS_MASK m) {
  for (auto& [name, bits] : kRights)
    if (m == bits) return std::string(name);
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", m);
  return buf;
}

// "(type;flags;rights;;;sid)" without the parentheses.
std::optional<Ace> parse_ace(std::string_view s) {
  std::array<std::string_view, 6> f;
  for (std::size_t i = 0; i < 6; ++i) {
    auto semi = s.find(';');
    if ((semi == std::string_view::npos) != (i == 5)) return std::nullopt;
    f[i] = s.substr(0, semi);
    if (i < 5) s.remove_prefix(semi + 1);
  }
  Ace a;
  if (f[0] == "A") a.type = AceType::Allow;
  else if (f[0] == "D") a.type = AceType::Deny;
  else return std::nullopt;
  for (std::size_t i = 0; i < f[1].size(); i += 2) {
    bool found = false;
    for (auto& [name, bit] : kAceFlags)
      if (f[1].substr(i, 2) == name) {
        a.flags |= bit;
        found = true;
      }
    if (!found) return std::nullopt;
  }
  auto rights = parse_rights(f[2]);
  if (!rights || !f[3].empty() || !f[4].empty()) return std::nullopt;
  a.mask = *rights;
  auto sid_v = parse_sid(f[5]);
  if (!sid_v) return std::nullopt;
  a.sid = std::move(*sid_v);
  return a;
}

thread_local std::optional<Token> t_impersonation;

}  // namespace

std::optional<SecurityDescriptor> from_sddl(std::string_view s) {
  SecurityDescriptor sd;
  bool seen_o = false, seen_g = false, seen_d = false;
  while (!s.empty()) {
    if (s.size() < 2 || s[1] != ':') return std::nullopt;
    char part = s[0];
    s.remove_prefix(2);
    // A part runs to the next "X:" that is not inside an ACE.
    std::size_t end = 0;
    int depth = 0;
    while (end < s.size()) {
      char c = s[end];
      if (c == '(') ++depth;
      else if (c == ')') --depth;
      else if (depth == 0 && end + 1 < s.size() && s[end + 1] == ':' && (c == 'O' || c == 'G' || c == 'D' || c == 'S'))
        break;
      ++end;
    }
    auto body = s.substr(0, end);
    s.remove_prefix(end);
    if (part == 'O' && !seen_o) {
      seen_o = true;
      auto v = parse_sid(body);
      if (!v) return std::nullopt;
      sd.owner = std::move(*v);
    } else if (part == 'G' && !seen_g) {
      seen_g = true;
      auto v = parse_sid(body);
      if (!v) return std::nullopt;
      sd.group = std::move(*v);
    } else if (part == 'D' && !seen_d) {
      seen_d = true;
      sd.dacl_present = true;
      auto paren = body.find('(');
      auto flags = body.substr(0, paren);
      if (flags == "NO_ACCESS_CONTROL") {
        sd.dacl_present = false;
        if (paren != std::string_view::npos) return std::nullopt;
        continue;
      }
      while (!flags.empty()) {
        if (flags.substr(0, 1) == "P") {
          sd.dacl_protected = true;
          flags.remove_prefix(1);
        } else if (flags.substr(0, 2) == "AI" || flags.substr(0, 2) == "AR") {
          flags.remove_prefix(2);
        } else {
          return std::nullopt;
        }
      }
      body = paren == std::string_view::npos ? std::string_view{} : body.substr(paren);
      while (!body.empty()) {
        if (body[0] != '(') return std::nullopt;
        auto close = body.find(')');
        if (close == std::string_view::npos) return std::nullopt;
        auto ace = parse_ace(body.substr(1, close - 1));
        if (!ace) return std::nullopt;
        sd.dacl.push_back(std::move(*ace));
        body.remove_prefix(close + 1);
      }
    } else {
      return std::nullopt;  // a SACL, a repeated part or an unknown one
    }
  }
  return sd;
}

DWORD ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, DWORD revision,
                                                           SecurityDescriptor* out) {
  if (auto code = faults::take("ConvertStringSecurityDescriptorToSecurityDescriptorW")) return *code;
  if (!sddl || !out) return ERROR_INVALID_PARAMETER;
  if (revision != SDDL_REVISION_1) return ERROR_INVALID_PARAMETER;  // revision 1 is the only one
  auto sd = from_sddl(to_utf8(wide_view(sddl)));
  if (!sd) return ERROR_INVALID_PARAMETER;
  *out = std::move(*sd);
  return ERROR_SUCCESS;
}

std::string to_sddl(const SecurityDescriptor& sd, SECURITY_INFORMATION info) {
  std::string out;
  if ((info & OWNER_SECURITY_INFORMATION) && sd.owner) out += "O:" + sid_text(*sd.owner);
  if ((info & GROUP_SECURITY_INFORMATION) && sd.group) out += "G:" + sid_text(*sd.group);
  if (info & DACL_SECURITY_INFORMATION) {
    out += "D:";
    if (!sd.dacl_present) return out + "NO_ACCESS_CONTROL";
    if (sd.dacl_protected) out += "P";
    for (const auto& a : sd.dacl) {
      out += a.type == AceType::Allow ? "(A;" : "(D;";
      for (auto& [name, bit] : kAceFlags)
        if (a.flags & bit) out += name;
      out += ";" + rights_text(a.mask) + ";;;" + sid_text(a.sid) + ")";
    }
  }
  return out;
}

bool Token::has(std::string_view s) const {
  if (user == s) return true;
  for (const auto& g : groups)
    if (g == s) return true;
  return false;
}

Token Token::local_system() {
  return Token{std::string(sid::kLocalSystem),
               {std::string(sid::kAdministrators), std::string(sid::kEveryone), std::string(sid::kAuthenticatedUsers)},
               std::string(sid::kLocalSystem),
               true};
}

Token Token::administrator() {
  return Token{"S-1-5-21-1000-1000-1000-500",
               {std::string(sid::kAdministrators), std::string(sid::kUsers), std::string(sid::kEveryone),
                std::string(sid::kAuthenticatedUsers)},
               std::string(sid::kAdministrators),
               true};
}

Token Token::user_account(std::uint32_t uid) {
  auto user = "S-1-5-21-1000-1000-1000-" + std::to_string(uid);
  return Token{user,
               {std::string(sid::kUsers), std::string(sid::kEveryone), std::string(sid::kAuthenticatedUsers)},
               user,
               false};
}

const Token& current_token() {
  if (t_impersonation) return *t_impersonation;
  static const Token process = ::geteuid() == 0 ? Token::local_system() : Token::user_account(::geteuid());
  return process;
}

ScopedImpersonation::ScopedImpersonation(Token t) : prev_(std::move(t_impersonation)) {
  t_impersonation = std::move(t);
}

ScopedImpersonation::~ScopedImpersonation() { t_impersonation = std::move(prev_); }

ACCESS_MASK map_generic(ACCESS_MASK mask, const GenericMapping& m) {
  if (mask & GENERIC_READ) mask |= m.read;
  if (mask & GENERIC_WRITE) mask |= m.write;
  if (mask & GENERIC_EXECUTE) mask |= m.execute;
  if (mask & GENERIC_ALL) mask |= m.all;
  return mask & ~(GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL);
}

AccessResult access_check(const SecurityDescriptor& sd, const Token& token, ACCESS_MASK desired,
                          const GenericMapping& m) {
  const bool maximum = desired & MAXIMUM_ALLOWED;
  desired = map_generic(desired & ~MAXIMUM_ALLOWED, m);
  ACCESS_MASK granted = 0;
  ACCESS_MASK denied = 0;
  if (token.take_ownership) granted |= WRITE_OWNER;
  if (sd.owner && token.has(*sd.owner)) granted |= READ_CONTROL | WRITE_DAC;
  if (!sd.dacl_present) {
    granted |= m.all;
  } else {
    for (const auto& a : sd.dacl) {
      if ((a.flags & INHERIT_ONLY_ACE) || !token.has(a.sid)) continue;
      auto bits = map_generic(a.mask, m);
      if (a.type == AceType::Deny) denied |= bits & ~granted;
      else granted |= bits & ~denied;
    }
  }
  if (maximum) {
    if (granted == 0 && desired == 0) return {ERROR_ACCESS_DENIED, 0};
    if ((desired & granted) != desired) return {ERROR_ACCESS_DENIED, 0};
    return {ERROR_SUCCESS, granted};
  }
  if (desired == 0 || (desired & granted) != desired) return {ERROR_ACCESS_DENIED, 0};
  return {ERROR_SUCCESS, desired};
}

SecurityDescriptor inherit_from(const SecurityDescriptor& parent, const SecurityDescriptor* explicit_sd,
                                const Token& creator) {
  SecurityDescriptor sd;
  sd.owner = explicit_sd && explicit_sd->owner ? explicit_sd->owner : std::optional<std::string>(creator.owner);
  sd.dacl_present = true;
  if (explicit_sd && explicit_sd->dacl_present) {
    sd.dacl_protected = explicit_sd->dacl_protected;
    for (auto a : explicit_sd->dacl) {
      if (a.flags & INHERITED_ACE) continue;
      sd.dacl.push_back(std::move(a));
    }
  } else if (explicit_sd && !explicit_sd->dacl_present) {
    sd.dacl_present = false;
    return sd;
  }
  if (sd.dacl_protected || !parent.dacl_present) return sd;
  for (const auto& a : parent.dacl) {
    if (!(a.flags & CONTAINER_INHERIT_ACE)) continue;
    Ace c = a;
    c.flags = INHERITED_ACE;
    if (!(a.flags & NO_PROPAGATE_INHERIT_ACE)) c.flags |= a.flags & (CONTAINER_INHERIT_ACE | OBJECT_INHERIT_ACE);
    if (c.sid == sid::kCreatorOwner && sd.owner) c.sid = *sd.owner;
    sd.dacl.push_back(std::move(c));
  }
  return sd;
}

}  // namespace teskal::platform
