#pragma once
// Windows error numbers the stand-in answers with, as the real calls do.

#include <cstdint>

namespace teskal::platform {

using DWORD = std::uint32_t;
using HRESULT_T = std::uint32_t;

inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_PIPE_BUSY = 231;
inline constexpr DWORD ERROR_PIPE_CONNECTED = 535;
inline constexpr DWORD ERROR_IO_PENDING = 997;
inline constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr DWORD ERROR_FAILED_SERVICE_CONTROLLER_CONNECT = 1063;
inline constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
inline constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
inline constexpr DWORD ERROR_NOT_FOUND = 1168;
inline constexpr DWORD ERROR_OBJECT_ALREADY_EXISTS = 5010;
inline constexpr DWORD ERROR_GEN_FAILURE = 31;
inline constexpr DWORD ERROR_BUFFER_OVERFLOW = 111;
inline constexpr DWORD ERROR_BADKEY = 1010;
inline constexpr DWORD ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr DWORD ERROR_KEY_DELETED = 1018;
inline constexpr DWORD ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr DWORD ERROR_NETWORK_UNREACHABLE = 1231;

// Filtering platform results (FWP_E_*).
inline constexpr HRESULT_T FWP_E_ALREADY_EXISTS = 0x80320009;
inline constexpr HRESULT_T FWP_E_CALLOUT_NOT_FOUND = 0x80320001;
inline constexpr HRESULT_T FWP_E_FILTER_NOT_FOUND = 0x80320003;
inline constexpr HRESULT_T FWP_E_LAYER_NOT_FOUND = 0x80320004;
inline constexpr HRESULT_T FWP_E_PROVIDER_NOT_FOUND = 0x80320005;
inline constexpr HRESULT_T FWP_E_SUBLAYER_NOT_FOUND = 0x80320007;
inline constexpr HRESULT_T FWP_E_NOT_FOUND = 0x80320008;
inline constexpr HRESULT_T FWP_E_IN_USE = 0x8032000A;
inline constexpr HRESULT_T FWP_E_NO_TXN_IN_PROGRESS = 0x8032000D;
inline constexpr HRESULT_T FWP_E_TXN_IN_PROGRESS = 0x8032000E;
inline constexpr HRESULT_T FWP_E_TXN_ABORTED = 0x8032000F;
inline constexpr HRESULT_T FWP_E_SESSION_ABORTED = 0x80320010;
inline constexpr HRESULT_T FWP_E_INVALID_PARAMETER = 0x80320035;

// Named pipes, tokens and sessions.
inline constexpr DWORD ERROR_BAD_NETPATH = 53;
inline constexpr DWORD ERROR_BROKEN_PIPE = 109;
inline constexpr DWORD ERROR_SEM_TIMEOUT = 121;
inline constexpr DWORD ERROR_INVALID_NAME = 123;
inline constexpr DWORD ERROR_NO_DATA = 232;
inline constexpr DWORD ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr DWORD ERROR_NO_TOKEN = 1008;
inline constexpr DWORD ERROR_UNKNOWN_REVISION = 1305;
inline constexpr DWORD ERROR_NO_SUCH_LOGON_SESSION = 1312;
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
inline constexpr DWORD ERROR_INVALID_ACL = 1336;
inline constexpr DWORD ERROR_INVALID_SECURITY_DESCR = 1338;
inline constexpr DWORD ERROR_CANNOT_IMPERSONATE = 1368;

// Code-signature verification results (WinVerifyTrust).
inline constexpr HRESULT_T TRUST_E_PROVIDER_UNKNOWN = 0x800B0001;
inline constexpr HRESULT_T TRUST_E_ACTION_UNKNOWN = 0x800B0002;
inline constexpr HRESULT_T TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr HRESULT_T TRUST_E_NOSIGNATURE = 0x800B0100;
inline constexpr HRESULT_T CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr HRESULT_T CERT_E_REVOCATION_FAILURE = 0x800B010E;
inline constexpr HRESULT_T TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr HRESULT_T CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr HRESULT_T CRYPT_E_BAD_MSG = 0x8009200D;

}  // namespace teskal::platform
