#include "platform/kernel/kernel.hpp"

#include <dlfcn.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "platform/base/platform.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {

namespace {
thread_local DWORD t_last_error = 0;
}

DWORD GetLastError() { return t_last_error; }
void SetLastError(DWORD code) { t_last_error = code; }

HMODULE LoadLibraryExW(const char16_t* path, HANDLE, DWORD) {
  if (auto code = faults::take("LoadLibraryExW")) {
    SetLastError(*code);
    return nullptr;
  }
  auto p = to_utf8(wide_view(path));
  if (p.empty() || p[0] != '/') {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // Kept mapped after FreeLibrary: threads that called into it may still hold its thread-local storage.
  void* h = ::dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!h) SetLastError(::access(p.c_str(), F_OK) == 0 ? ERROR_INVALID_DATA : ERROR_MOD_NOT_FOUND);
  return h;
}

FARPROC GetProcAddress(HMODULE module, const char* name) {
  void* sym = module ? ::dlsym(module, name) : nullptr;
  if (!sym) SetLastError(ERROR_PROC_NOT_FOUND);
  return reinterpret_cast<FARPROC>(sym);
}

bool FreeLibrary(HMODULE module) { return module && ::dlclose(module) == 0; }

HANDLE CreateEventW(const void*, bool, bool initialState, const char16_t*) {
  if (auto code = faults::take("CreateEventW")) {
    SetLastError(*code);
    return nullptr;
  }
  int fd = ::eventfd(initialState ? 1 : 0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  return handle_from_fd(fd);
}

bool SetEvent(HANDLE event) {
  std::uint64_t one = 1;
  return event && ::write(fd_from_handle(event), &one, sizeof one) == sizeof one;
}

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, bool waitAll, DWORD milliseconds) {
  if (waitAll || count == 0 || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::vector<pollfd> fds(count);
  for (DWORD i = 0; i < count; ++i) fds[i] = {fd_from_handle(handles[i]), POLLIN, 0};
  while (true) {
    int n = ::poll(fds.data(), count, milliseconds == INFINITE ? -1 : static_cast<int>(milliseconds));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      SetLastError(ERROR_INVALID_HANDLE);
      return WAIT_FAILED;
    }
    if (n == 0) return WAIT_TIMEOUT;
    for (DWORD i = 0; i < count; ++i)
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) return WAIT_OBJECT_0 + i;
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
}

bool CloseHandle(HANDLE handle) { return handle && ::close(fd_from_handle(handle)) == 0; }

}  // namespace teskal::platform
