#pragma once
// The few kernel32 calls the service's Windows-facing parts use: the calling thread's last error, loading a
// library by path, and events with waits. A HANDLE of an event (or of another stand-in's waitable object)
// wraps a file descriptor that is readable while the object is signalled.

#include <cstdint>

#include "platform/base/winerror.hpp"

namespace teskal::platform {

using HANDLE = void*;
using HMODULE = void*;
using FARPROC = void (*)();

inline constexpr DWORD INFINITE = 0xFFFFFFFF;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;

inline HANDLE handle_from_fd(int fd) { return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(fd) + 1); }
inline int fd_from_handle(HANDLE h) { return static_cast<int>(reinterpret_cast<std::intptr_t>(h) - 1); }

DWORD GetLastError();
void SetLastError(DWORD code);

// Loads the library at exactly `path` (no search); null and the last error on failure.
HMODULE LoadLibraryExW(const char16_t* path, HANDLE reserved, DWORD flags);
FARPROC GetProcAddress(HMODULE module, const char* name);
bool FreeLibrary(HMODULE module);

// A manual-reset event (the only kind the stand-in has).
HANDLE CreateEventW(const void* attributes, bool manualReset, bool initialState, const char16_t* name);
bool SetEvent(HANDLE event);
// WAIT_OBJECT_0 + i for the first signalled handle, WAIT_TIMEOUT, or WAIT_FAILED. Waiting for all is not
// supported.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds);
bool CloseHandle(HANDLE handle);

}  // namespace teskal::platform
