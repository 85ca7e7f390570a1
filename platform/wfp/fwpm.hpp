#pragma once
// The filtering-platform management calls the service makes, with their Windows names, structures and result
// codes (fwpmu.h, fwptypes.h). Strings that are wchar_t* on Windows are char16_t* (UTF-16) here.
//
// The engine is shared by every process: persistent objects and those of non-dynamic sessions live in a state
// file under the platform root ("wfp/state.json"), written only under the engine's transaction lock. Objects of a
// dynamic session disappear when the session is closed or its process ends in any way (also SIGKILL): each
// dynamic session holds a lock on a file of its own, and objects whose session no longer holds it are ignored by
// readers and purged by the next writer.
//
// Every call that returns a result can be made to fail through platform::faults under its own name.

#include <cstdint>

#include "platform/base/winerror.hpp"

namespace teskal::platform {

using UINT8 = std::uint8_t;
using UINT16 = std::uint16_t;
using UINT32 = std::uint32_t;
using UINT64 = std::uint64_t;
using HANDLE = void*;

struct GUID {
  UINT32 Data1;
  UINT16 Data2;
  UINT16 Data3;
  UINT8 Data4[8];
};
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

inline constexpr HRESULT_T hresult_from_win32(DWORD e) { return e == 0 ? 0 : (e & 0xFFFF) | 0x80070000u; }

// Further FWP_E_* results (the common ones are in winerror.hpp).
inline constexpr HRESULT_T FWP_E_CONDITION_NOT_FOUND = 0x80320002;
inline constexpr HRESULT_T FWP_E_DYNAMIC_SESSION_IN_PROGRESS = 0x8032000B;
inline constexpr HRESULT_T FWP_E_TIMEOUT = 0x80320012;
inline constexpr HRESULT_T FWP_E_LIFETIME_MISMATCH = 0x80320016;
inline constexpr HRESULT_T FWP_E_NULL_POINTER = 0x8032001C;
inline constexpr HRESULT_T FWP_E_INVALID_ENUMERATOR = 0x8032001D;
inline constexpr HRESULT_T FWP_E_INVALID_FLAGS = 0x8032001E;
inline constexpr HRESULT_T FWP_E_INVALID_NET_MASK = 0x8032001F;
inline constexpr HRESULT_T FWP_E_INVALID_RANGE = 0x80320020;
inline constexpr HRESULT_T FWP_E_NULL_DISPLAY_NAME = 0x80320023;
inline constexpr HRESULT_T FWP_E_INVALID_ACTION_TYPE = 0x80320024;
inline constexpr HRESULT_T FWP_E_INVALID_WEIGHT = 0x80320025;
inline constexpr HRESULT_T FWP_E_MATCH_TYPE_MISMATCH = 0x80320026;
inline constexpr HRESULT_T FWP_E_TYPE_MISMATCH = 0x80320027;

enum FWP_DATA_TYPE : UINT32 {
  FWP_EMPTY = 0,
  FWP_UINT8 = 1,
  FWP_UINT16 = 2,
  FWP_UINT32 = 3,
  FWP_UINT64 = 4,
  FWP_BYTE_ARRAY16_TYPE = 11,
  FWP_BYTE_BLOB_TYPE = 12,
  FWP_V4_ADDR_MASK = 0x100,
  FWP_V6_ADDR_MASK = 0x101,
  FWP_RANGE_TYPE = 0x102,
};

enum FWP_MATCH_TYPE : UINT32 {
  FWP_MATCH_EQUAL = 0,
  FWP_MATCH_GREATER = 1,
  FWP_MATCH_LESS = 2,
  FWP_MATCH_GREATER_OR_EQUAL = 3,
  FWP_MATCH_LESS_OR_EQUAL = 4,
  FWP_MATCH_RANGE = 5,
  FWP_MATCH_FLAGS_ALL_SET = 6,
  FWP_MATCH_FLAGS_ANY_SET = 7,
  FWP_MATCH_FLAGS_NONE_SET = 8,
  FWP_MATCH_EQUAL_CASE_INSENSITIVE = 9,
  FWP_MATCH_NOT_EQUAL = 10,
};

enum FWP_FILTER_ENUM_TYPE : UINT32 { FWP_FILTER_ENUM_FULLY_CONTAINED = 0, FWP_FILTER_ENUM_OVERLAPPING = 1 };

inline constexpr UINT32 FWP_ACTION_FLAG_TERMINATING = 0x00001000;
inline constexpr UINT32 FWP_ACTION_FLAG_CALLOUT = 0x00004000;
inline constexpr UINT32 FWP_ACTION_BLOCK = 0x00000001 | FWP_ACTION_FLAG_TERMINATING;
inline constexpr UINT32 FWP_ACTION_PERMIT = 0x00000002 | FWP_ACTION_FLAG_TERMINATING;

inline constexpr UINT32 FWP_CONDITION_FLAG_IS_LOOPBACK = 0x00000001;

inline constexpr UINT32 FWPM_SESSION_FLAG_DYNAMIC = 0x00000001;
inline constexpr UINT32 FWPM_PROVIDER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_SUBLAYER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_NONE = 0x00000000;
inline constexpr UINT32 FWPM_FILTER_FLAG_PERSISTENT = 0x00000001;
inline constexpr UINT32 FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT = 0x00000008;

inline constexpr UINT32 RPC_C_AUTHN_WINNT = 10;
inline constexpr UINT32 RPC_C_AUTHN_DEFAULT = 0xFFFFFFFF;
inline constexpr UINT32 INFINITE = 0xFFFFFFFF;

// Layers.
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V4 = {
    0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_CONNECT_V6 = {
    0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V4 = {
    0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
inline constexpr GUID FWPM_LAYER_ALE_AUTH_RECV_ACCEPT_V6 = {
    0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};

// Condition fields.
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_INTERFACE = {
    0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
inline constexpr GUID FWPM_CONDITION_FLAGS = {
    0x632ce23b, 0x5167, 0x435c, {0x86, 0xd7, 0xe9, 0x03, 0x68, 0x4a, 0xa8, 0x0c}};
inline constexpr GUID FWPM_CONDITION_IP_PROTOCOL = {
    0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_ADDRESS = {
    0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
inline constexpr GUID FWPM_CONDITION_IP_REMOTE_PORT = {
    0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
inline constexpr GUID FWPM_CONDITION_IP_LOCAL_PORT = {
    0x0c1ba1af, 0x5765, 0x453f, {0xaf, 0x22, 0xa8, 0xf7, 0x91, 0xac, 0x77, 0x5b}};
inline constexpr GUID FWPM_CONDITION_ALE_APP_ID = {
    0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};

struct FWP_BYTE_ARRAY16 {
  UINT8 byteArray16[16];
};
struct FWP_BYTE_BLOB {
  UINT32 size;
  UINT8* data;
};
struct FWP_V4_ADDR_AND_MASK {
  UINT32 addr;  // host byte order
  UINT32 mask;
};
struct FWP_V6_ADDR_AND_MASK {
  UINT8 addr[16];
  UINT8 prefixLength;
};

struct FWP_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    FWP_BYTE_ARRAY16* byteArray16;
    FWP_BYTE_BLOB* byteBlob;
  };
};

struct FWP_RANGE0 {
  FWP_VALUE0 valueLow;
  FWP_VALUE0 valueHigh;
};

struct FWP_CONDITION_VALUE0 {
  FWP_DATA_TYPE type;
  union {
    UINT8 uint8;
    UINT16 uint16;
    UINT32 uint32;
    UINT64* uint64;
    FWP_BYTE_ARRAY16* byteArray16;
    FWP_BYTE_BLOB* byteBlob;
    FWP_V4_ADDR_AND_MASK* v4AddrMask;
    FWP_V6_ADDR_AND_MASK* v6AddrMask;
    FWP_RANGE0* rangeValue;
  };
};

struct FWPM_FILTER_CONDITION0 {
  GUID fieldKey;
  FWP_MATCH_TYPE matchType;
  FWP_CONDITION_VALUE0 conditionValue;
};

struct FWPM_DISPLAY_DATA0 {
  char16_t* name;
  char16_t* description;
};

struct FWPM_ACTION0 {
  UINT32 type;
  GUID calloutKey;  // shares storage with filterType on Windows
};

struct FWPM_FILTER0 {
  GUID filterKey;  // zero: the engine assigns one
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  GUID layerKey;
  GUID subLayerKey;
  FWP_VALUE0 weight;  // FWP_EMPTY, FWP_UINT8 (0-15) or FWP_UINT64
  UINT32 numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  FWPM_ACTION0 action;
  UINT64 rawContext;
  GUID* reserved;
  UINT64 filterId;             // output
  FWP_VALUE0 effectiveWeight;  // output, FWP_UINT64
};

struct FWPM_PROVIDER0 {
  GUID providerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  FWP_BYTE_BLOB providerData;
  char16_t* serviceName;
};

struct FWPM_SUBLAYER0 {
  GUID subLayerKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  GUID* providerKey;
  FWP_BYTE_BLOB providerData;
  UINT16 weight;
};

struct FWPM_SESSION0 {
  GUID sessionKey;
  FWPM_DISPLAY_DATA0 displayData;
  UINT32 flags;
  UINT32 txnWaitTimeoutInMSec;  // 0: the engine's default; INFINITE: no limit
  UINT32 processId;
  void* sid;
  char16_t* username;
  int kernelMode;
};

struct FWPM_FILTER_ENUM_TEMPLATE0 {
  GUID* providerKey;  // null: every provider
  GUID layerKey;
  FWP_FILTER_ENUM_TYPE enumType;
  UINT32 flags;
  void* providerContextTemplate;
  UINT32 numFilterConditions;
  FWPM_FILTER_CONDITION0* filterCondition;
  UINT32 actionMask;
  GUID* calloutKey;
};

DWORD FwpmEngineOpen0(const char16_t* serverName, UINT32 authnService, void* authIdentity,
                      const FWPM_SESSION0* session, HANDLE* engineHandle);
DWORD FwpmEngineClose0(HANDLE engineHandle);

DWORD FwpmTransactionBegin0(HANDLE engineHandle, UINT32 flags);
DWORD FwpmTransactionCommit0(HANDLE engineHandle);
DWORD FwpmTransactionAbort0(HANDLE engineHandle);

DWORD FwpmProviderAdd0(HANDLE engineHandle, const FWPM_PROVIDER0* provider, void* sd);
DWORD FwpmProviderDeleteByKey0(HANDLE engineHandle, const GUID* key);
DWORD FwpmProviderGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_PROVIDER0** provider);

DWORD FwpmSubLayerAdd0(HANDLE engineHandle, const FWPM_SUBLAYER0* subLayer, void* sd);
DWORD FwpmSubLayerDeleteByKey0(HANDLE engineHandle, const GUID* key);
DWORD FwpmSubLayerGetByKey0(HANDLE engineHandle, const GUID* key, FWPM_SUBLAYER0** subLayer);

DWORD FwpmFilterAdd0(HANDLE engineHandle, const FWPM_FILTER0* filter, void* sd, UINT64* id);
DWORD FwpmFilterDeleteById0(HANDLE engineHandle, UINT64 id);
DWORD FwpmFilterCreateEnumHandle0(HANDLE engineHandle, const FWPM_FILTER_ENUM_TEMPLATE0* enumTemplate,
                                  HANDLE* enumHandle);
// Returns up to numEntriesRequested filters of the enumeration; none once it is exhausted.
DWORD FwpmFilterEnum0(HANDLE engineHandle, HANDLE enumHandle, UINT32 numEntriesRequested, FWPM_FILTER0*** entries,
                      UINT32* numEntriesReturned);
DWORD FwpmFilterDestroyEnumHandle0(HANDLE engineHandle, HANDLE enumHandle);

// The application identifier of an executable: its canonical path as UTF-16LE with the terminating NUL. The
// file must exist.
DWORD FwpmGetAppIdFromFileName0(const char16_t* fileName, FWP_BYTE_BLOB** appId);

// Frees what a call above returned and sets *p to null.
void FwpmFreeMemory0(void** p);

}  // namespace teskal::platform
