#pragma once
// The registry: HKEY_LOCAL_MACHINE as the system's code sees it through the wide (W) calls.
//
// Keys and values live in the platform root (registry/): non-volatile keys in one hive file, volatile keys in
// another that is dropped at a reboot (a new boot id, or simulate_reboot()). Every call takes the registry
// lock, reads the files and writes what changed atomically, so processes share one registry. Key names and
// value names compare case-insensitively (ASCII), as on Windows. Each key carries an owner and a DACL that
// is checked against the caller's token (platform/security) when a key is opened or created; a handle keeps
// the rights it was opened with. Every call can be made to fail through fault injection (by its name).

#include <cstdint>

#include "platform/base/winerror.hpp"
#include "platform/security/security.hpp"

namespace teskal::platform {

using LSTATUS = std::int32_t;
using REGSAM = ACCESS_MASK;
struct RegKeyObject;
using HKEY = RegKeyObject*;

// The only predefined key the stand-in has.
extern const HKEY HKEY_LOCAL_MACHINE;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;
inline constexpr DWORD REG_MULTI_SZ = 7;
inline constexpr DWORD REG_QWORD = 11;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_OPTION_VOLATILE = 1;

inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;
inline constexpr REGSAM KEY_WOW64_64KEY = 0x0100;
inline constexpr REGSAM KEY_WOW64_32KEY = 0x0200;
inline constexpr REGSAM KEY_READ = 0x20019;
inline constexpr REGSAM KEY_WRITE = 0x20006;
inline constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

inline constexpr GenericMapping kKeyGenericMapping{KEY_READ, KEY_WRITE, KEY_READ, KEY_ALL_ACCESS};

// Creates the key (and any missing keys on its path) or opens it. A new key gets `security`'s descriptor
// (with the parent's inheritable entries unless its DACL is protected); an existing one is opened with
// `samDesired` checked against its DACL. A volatile key cannot have non-volatile children.
LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD Reserved, const char16_t* lpClass,
                        DWORD dwOptions, REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes,
                        HKEY* phkResult, DWORD* lpdwDisposition);
LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD ulOptions, REGSAM samDesired, HKEY* phkResult);
LSTATUS RegCloseKey(HKEY hKey);

LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD Reserved, DWORD dwType, const std::uint8_t* lpData,
                       DWORD cbData);
// Without lpData: the type and size. With a buffer smaller than the value: ERROR_MORE_DATA and the size.
// A missing value: ERROR_FILE_NOT_FOUND.
LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType,
                         std::uint8_t* lpData, DWORD* lpcbData);
LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName);
// Deletes the subkey and everything below it (lpSubKey null: the key's values and subkeys, not the key).
// Every key in the tree must grant the caller DELETE, KEY_ENUMERATE_SUB_KEYS and KEY_QUERY_VALUE; nothing is
// deleted when one does not.
LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey);

LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, SecurityDescriptor* out);
// Needs WRITE_DAC for the DACL and WRITE_OWNER for the owner. Does not change the keys below.
LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, const SecurityDescriptor* sd);

namespace registry {
// Volatile keys vanish, as at a restart of the machine.
void simulate_reboot();
}  // namespace registry

}  // namespace teskal::platform
