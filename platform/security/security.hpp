#pragma once
// Security descriptors, access tokens and the access check, as Windows applies them to registry keys (and
// other securable objects of the stand-in). SIDs are kept in their "S-1-..." text form.
//
// The caller's token: a process running as root is LocalSystem (with the Administrators group); any other
// user is an ordinary user. A thread can impersonate another token (ScopedImpersonation), as a server
// impersonates its client; tests use it to act as an administrator or a user.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/winerror.hpp"

namespace teskal::platform {

using ACCESS_MASK = std::uint32_t;
using SECURITY_INFORMATION = std::uint32_t;

inline constexpr ACCESS_MASK DELETE = 0x00010000;
inline constexpr ACCESS_MASK READ_CONTROL = 0x00020000;
inline constexpr ACCESS_MASK WRITE_DAC = 0x00040000;
inline constexpr ACCESS_MASK WRITE_OWNER = 0x00080000;
inline constexpr ACCESS_MASK MAXIMUM_ALLOWED = 0x02000000;
inline constexpr ACCESS_MASK GENERIC_ALL = 0x10000000;
inline constexpr ACCESS_MASK GENERIC_EXECUTE = 0x20000000;
inline constexpr ACCESS_MASK GENERIC_WRITE = 0x40000000;
inline constexpr ACCESS_MASK GENERIC_READ = 0x80000000;

inline constexpr SECURITY_INFORMATION OWNER_SECURITY_INFORMATION = 0x1;
inline constexpr SECURITY_INFORMATION GROUP_SECURITY_INFORMATION = 0x2;
inline constexpr SECURITY_INFORMATION DACL_SECURITY_INFORMATION = 0x4;
inline constexpr SECURITY_INFORMATION SACL_SECURITY_INFORMATION = 0x8;
inline constexpr SECURITY_INFORMATION UNPROTECTED_DACL_SECURITY_INFORMATION = 0x20000000;
inline constexpr SECURITY_INFORMATION PROTECTED_DACL_SECURITY_INFORMATION = 0x80000000;

inline constexpr DWORD SDDL_REVISION_1 = 1;

// Well-known SIDs.
namespace sid {
inline constexpr std::string_view kLocalSystem = "S-1-5-18";
inline constexpr std::string_view kLocalService = "S-1-5-19";
inline constexpr std::string_view kNetworkService = "S-1-5-20";
inline constexpr std::string_view kAdministrators = "S-1-5-32-544";
inline constexpr std::string_view kUsers = "S-1-5-32-545";
inline constexpr std::string_view kEveryone = "S-1-1-0";
inline constexpr std::string_view kAuthenticatedUsers = "S-1-5-11";
inline constexpr std::string_view kCreatorOwner = "S-1-3-0";
}  // namespace sid

// How an object type's generic rights map to its specific ones.
struct GenericMapping {
  ACCESS_MASK read, write, execute, all;
};

enum class AceType : std::uint8_t { Allow, Deny };

inline constexpr std::uint8_t OBJECT_INHERIT_ACE = 0x1;
inline constexpr std::uint8_t CONTAINER_INHERIT_ACE = 0x2;
inline constexpr std::uint8_t NO_PROPAGATE_INHERIT_ACE = 0x4;
inline constexpr std::uint8_t INHERIT_ONLY_ACE = 0x8;
inline constexpr std::uint8_t INHERITED_ACE = 0x10;

struct Ace {
  AceType type = AceType::Allow;
  std::uint8_t flags = 0;
  ACCESS_MASK mask = 0;
  std::string sid;
  friend bool operator==(const Ace&, const Ace&) = default;
};

struct SecurityDescriptor {
  std::optional<std::string> owner;
  std::optional<std::string> group;
  bool dacl_present = false;  // false: a null DACL, which grants everything
  bool dacl_protected = false;
  std::vector<Ace> dacl;
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

struct SECURITY_ATTRIBUTES {
  const SecurityDescriptor* lpSecurityDescriptor = nullptr;
  bool bInheritHandle = false;
};

// Parses SDDL ("O:BAD:P(A;CI;KA;;;SY)"): owner, group and DACL parts; ACE types A and D; flags OI CI NP IO ID;
// DACL flags P, AI, AR; rights as two-letter names or a 0x number; SIDs as aliases or "S-1-...". A SACL part
// or anything else it does not know is refused (ERROR_INVALID_PARAMETER), never skipped.
DWORD ConvertStringSecurityDescriptorToSecurityDescriptorW(const char16_t* sddl, DWORD revision,
                                                           SecurityDescriptor* out);
// The SDDL text of the parts named by `info`, with aliases for well-known SIDs and key rights.
std::string to_sddl(const SecurityDescriptor& sd,
                    SECURITY_INFORMATION info = OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);
// to_sddl's inverse for UTF-8 text (the stand-in's own files).
std::optional<SecurityDescriptor> from_sddl(std::string_view sddl);

struct Token {
  std::string user;
  std::vector<std::string> groups;
  std::string owner;             // default owner of objects this token creates
  bool take_ownership = false;   // SeTakeOwnershipPrivilege
  bool has(std::string_view sid) const;

  static Token local_system();
  static Token administrator();  // an elevated administrator account
  static Token user_account(std::uint32_t uid);
};

// The calling thread's token: its impersonation token if any, else the process's.
const Token& current_token();

class ScopedImpersonation {
 public:
  explicit ScopedImpersonation(Token t);
  ~ScopedImpersonation();
  ScopedImpersonation(const ScopedImpersonation&) = delete;
  ScopedImpersonation& operator=(const ScopedImpersonation&) = delete;

 private:
  std::optional<Token> prev_;
};

// Maps generic rights in `mask` to specific ones.
ACCESS_MASK map_generic(ACCESS_MASK mask, const GenericMapping& m);
// The rights of `desired` that `token` gets on an object with `sd` (MAXIMUM_ALLOWED: all it can get), or
// ERROR_ACCESS_DENIED when any requested right is not granted. Deny entries before an allow win; the owner
// always has READ_CONTROL and WRITE_DAC; SeTakeOwnershipPrivilege gives WRITE_OWNER.
struct AccessResult {
  DWORD status = ERROR_ACCESS_DENIED;
  ACCESS_MASK granted = 0;
};
AccessResult access_check(const SecurityDescriptor& sd, const Token& token, ACCESS_MASK desired,
                          const GenericMapping& m);

// The DACL a new child object of `parent` gets: its own explicit entries (from `explicit_sd`, when given)
// followed, unless protected, by the parent's inheritable entries.
SecurityDescriptor inherit_from(const SecurityDescriptor& parent, const SecurityDescriptor* explicit_sd,
                                const Token& creator);

}  // namespace teskal::platform
