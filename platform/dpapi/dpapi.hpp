#pragma once
// The Data Protection API in machine scope: data protected on this machine can be unprotected by any caller
// on it that can read the machine key, and nowhere else.
//
// The machine key is 32 random bytes in the platform root (dpapi/machine.key, 0600), made once by whichever
// process first needs it and never replaced: a damaged key file fails every call instead of orphaning the
// blobs made under it. A blob is XChaCha20-Poly1305 under that key with a random nonce; the blob's header
// (version, provider, flags, description) and the optional entropy are its associated data, so a changed
// byte or a different entropy is refused. Each call can be made to fail through fault injection (by name).

#include <cstdint>
#include <string>
#include <vector>

#include "common/secret.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::platform {

struct DATA_BLOB {
  DWORD cbData = 0;
  const std::uint8_t* pbData = nullptr;
};

inline constexpr DWORD CRYPTPROTECT_UI_FORBIDDEN = 0x1;
inline constexpr DWORD CRYPTPROTECT_LOCAL_MACHINE = 0x4;

// The machine key cannot be read or is damaged.
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;

// Both return ERROR_SUCCESS or the error the real call leaves as the thread's last error. The blob comes back
// as plain bytes; unprotected data as secret bytes, zeroed when released. pvReserved and pPromptStruct are
// accepted for the calls' shape; there is never a prompt.
//
// Only machine scope exists here: protecting without CRYPTPROTECT_LOCAL_MACHINE fails with
// ERROR_NOT_SUPPORTED rather than giving weaker protection than the caller asked for.
DWORD CryptProtectData(const DATA_BLOB* pDataIn, const char16_t* szDataDescr, const DATA_BLOB* pOptionalEntropy,
                       void* pvReserved, void* pPromptStruct, DWORD dwFlags, std::vector<std::uint8_t>* pDataOut);
// A blob that is damaged, was made on another machine, or is given another entropy: ERROR_INVALID_DATA.
DWORD CryptUnprotectData(const DATA_BLOB* pDataIn, std::u16string* ppszDataDescr, const DATA_BLOB* pOptionalEntropy,
                         void* pvReserved, void* pPromptStruct, DWORD dwFlags, SecretBytes* pDataOut);

}  // namespace teskal::platform
