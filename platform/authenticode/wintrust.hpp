#pragma once
// WinVerifyTrust with the generic verify action over the detached signatures of codesign.hpp, and the helpers
// that read the signer's certificate from the verification state.
//
// Results as Windows gives them: 0 for a valid signature by a trusted publisher; TRUST_E_NOSIGNATURE when the
// file has no signature; CRYPT_E_BAD_MSG for a signature that cannot be read; TRUST_E_BAD_DIGEST when the file
// or the signature was changed; CERT_E_UNTRUSTEDROOT when the key is not a trusted publisher (or the trusted
// publishers cannot be read); CRYPT_E_FILE_ERROR when the file cannot be read. Only a valid signature leaves a
// signer in the state. A fault injected for "WinVerifyTrust" replaces the result and keeps the state, so a
// test can have a valid signature answer CERT_E_REVOCATION_FAILURE.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "platform/authenticode/codesign.hpp"
#include "platform/base/winerror.hpp"

namespace teskal::platform {

using LONG = std::int32_t;
using HANDLE = void*;
using HWND = void*;

struct GUID {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
  friend bool operator==(const GUID&, const GUID&) = default;
};

inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline HWND const INVALID_HANDLE_VALUE = reinterpret_cast<HWND>(static_cast<std::intptr_t>(-1));

inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x00000080;
inline constexpr DWORD WTD_CACHE_ONLY_URL_RETRIEVAL = 0x00001000;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

inline constexpr HRESULT_T E_INVALIDARG = 0x80070057;

struct WINTRUST_FILE_INFO {
  DWORD cbStruct = sizeof(WINTRUST_FILE_INFO);
  std::filesystem::path pcwszFilePath;
  HANDLE hFile = nullptr;
  const GUID* pgKnownSubject = nullptr;
};

struct WINTRUST_DATA {
  DWORD cbStruct = sizeof(WINTRUST_DATA);
  void* pPolicyCallbackData = nullptr;
  void* pSIPClientData = nullptr;
  DWORD dwUIChoice = WTD_UI_NONE;
  DWORD fdwRevocationChecks = WTD_REVOKE_NONE;
  DWORD dwUnionChoice = WTD_CHOICE_FILE;
  WINTRUST_FILE_INFO* pFile = nullptr;
  DWORD dwStateAction = WTD_STATEACTION_IGNORE;
  HANDLE hWVTStateData = nullptr;
  const char16_t* pwszURLReference = nullptr;
  DWORD dwProvFlags = 0;
  DWORD dwUIContext = 0;
  void* pSignatureSettings = nullptr;
};

struct CERT_NAME_BLOB {
  codesign::Name rdns;  // encoded order
};
struct CERT_INFO {
  CERT_NAME_BLOB Subject;
};
struct CERT_CONTEXT {
  DWORD dwCertEncodingType = X509_ASN_ENCODING;
  const CERT_INFO* pCertInfo = nullptr;
};
struct CRYPT_PROVIDER_CERT {
  const CERT_CONTEXT* pCert = nullptr;
};
struct CRYPT_PROVIDER_SGNR {
  DWORD csCertChain = 0;
  CRYPT_PROVIDER_CERT* pasCertChain = nullptr;
};
struct CRYPT_PROVIDER_DATA {
  DWORD csSigners = 0;
  CRYPT_PROVIDER_SGNR* pasSigners = nullptr;
};

LONG WinVerifyTrust(HWND hwnd, const GUID* action, WINTRUST_DATA* data);
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, bool counter_signer,
                                                    DWORD counter_signer_index);
// The name as text; with psz null or csz 0 the number of UTF-16 units needed including the terminator.
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, char16_t* psz, DWORD csz);

// Verification states not yet closed (tests).
std::size_t wintrust_open_states();

}  // namespace teskal::platform
