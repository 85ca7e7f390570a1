#pragma once
// The Wintun library's interface, as the service binds it at run time.

#include <cstdint>

extern "C" {

using WINTUN_ADAPTER_HANDLE = struct WintunAdapter*;
using WINTUN_SESSION_HANDLE = struct WintunSession*;

struct WintunGuid {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};

enum WINTUN_LOGGER_LEVEL { WINTUN_LOG_INFO, WINTUN_LOG_WARN, WINTUN_LOG_ERR };
using WINTUN_LOGGER_CALLBACK = void (*)(WINTUN_LOGGER_LEVEL level, std::uint64_t timestamp, const char16_t* message);

using WINTUN_CREATE_ADAPTER_FUNC = WINTUN_ADAPTER_HANDLE(const char16_t* name, const char16_t* tunnelType,
                                                         const WintunGuid* requestedGuid);
using WINTUN_OPEN_ADAPTER_FUNC = WINTUN_ADAPTER_HANDLE(const char16_t* name);
using WINTUN_CLOSE_ADAPTER_FUNC = void(WINTUN_ADAPTER_HANDLE adapter);
using WINTUN_DELETE_DRIVER_FUNC = bool();
using WINTUN_GET_ADAPTER_LUID_FUNC = void(WINTUN_ADAPTER_HANDLE adapter, std::uint64_t* luid);
using WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC = std::uint32_t();
using WINTUN_SET_LOGGER_FUNC = void(WINTUN_LOGGER_CALLBACK newLogger);
using WINTUN_START_SESSION_FUNC = WINTUN_SESSION_HANDLE(WINTUN_ADAPTER_HANDLE adapter, std::uint32_t capacity);
using WINTUN_END_SESSION_FUNC = void(WINTUN_SESSION_HANDLE session);
using WINTUN_GET_READ_WAIT_EVENT_FUNC = void*(WINTUN_SESSION_HANDLE session);
using WINTUN_RECEIVE_PACKET_FUNC = std::uint8_t*(WINTUN_SESSION_HANDLE session, std::uint32_t* packetSize);
using WINTUN_RELEASE_RECEIVE_PACKET_FUNC = void(WINTUN_SESSION_HANDLE session, const std::uint8_t* packet);
using WINTUN_ALLOCATE_SEND_PACKET_FUNC = std::uint8_t*(WINTUN_SESSION_HANDLE session, std::uint32_t packetSize);
using WINTUN_SEND_PACKET_FUNC = void(WINTUN_SESSION_HANDLE session, const std::uint8_t* packet);
// The stand-in library's own last-error cell (kernel32's GetLastError on Windows).
using WINTUN_GET_LAST_ERROR_FUNC = std::uint32_t();

inline constexpr std::uint32_t WINTUN_MIN_RING_CAPACITY = 0x20000;
inline constexpr std::uint32_t WINTUN_MAX_RING_CAPACITY = 0x4000000;
inline constexpr std::uint32_t WINTUN_MAX_IP_PACKET_SIZE = 0xFFFF;
}
