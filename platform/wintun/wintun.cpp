// The Wintun library of this machine: adapters are TUN devices (/dev/net/tun) of the current network
// namespace, named as the adapter; a session reads and writes the device. Errors are reported through the
// library's GetLastError with the numbers the real library uses. Closing an adapter removes its device.

#include "platform/wintun/wintun.h"

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/kernel/kernel.hpp"

#define WINTUN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorInvalidData = 13;
constexpr std::uint32_t kErrorHandleEof = 38;
constexpr std::uint32_t kErrorInvalidParameter = 87;
constexpr std::uint32_t kErrorBufferOverflow = 111;
constexpr std::uint32_t kErrorInvalidName = 123;
constexpr std::uint32_t kErrorAlreadyExists = 183;
constexpr std::uint32_t kErrorNoMoreItems = 259;
constexpr std::uint32_t kErrorGenFailure = 31;
constexpr std::uint16_t kIfTypePropVirtual = 53;

// In static TLS (initial-exec), which glibc keeps room for in libraries loaded later. A dynamic TLS block
// (the default for a library one loads by path) misleads the leak checker of GCC 12: when such a block
// happens to start 16 bytes past a page boundary it takes the allocator's chunk header for a TLS header and
// scans from a garbage address, and its tracer dies ("Tracer caught signal 11") as the process exits.
thread_local std::uint32_t t_last_error __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<WINTUN_LOGGER_CALLBACK> g_logger{nullptr};

void fail(std::uint32_t code) { t_last_error = code; }

std::string utf16_ascii(const char16_t* s) {
  std::string out;
  for (; s && *s; ++s) out.push_back(*s < 0x80 ? static_cast<char>(*s) : '?');
  return out;
}

bool valid_name(const std::string& n) {
  if (n.empty() || n.size() >= IFNAMSIZ) return false;
  for (char c : n)
    if (c == '/' || c == ':' || c == '?' || c <= ' ' || c == '%') return false;
  return true;
}

unsigned if_index(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return 0;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  unsigned idx = ::ioctl(s, SIOCGIFINDEX, &ifr) == 0 ? static_cast<unsigned>(ifr.ifr_ifindex) : 0;
  ::close(s);
  return idx;
}

bool set_up(const std::string& name) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok;
}

// Where the adapter's creation is recorded: the platform root's wintun/ folder.
std::string record_dir() {
  const char* root = std::getenv("TESKAL_PLATFORM_ROOT");
  std::string dir = std::string(root && *root ? root : "/var/lib/teskal/platform") + "/wintun";
  ::mkdir(dir.c_str(), 0700);
  return dir;
}

int attach(const std::string& name) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

void log(WINTUN_LOGGER_LEVEL level, const char* text) {
  if (auto cb = g_logger.load()) {
    std::u16string msg;
    for (const char* p = text; *p; ++p) msg.push_back(static_cast<char16_t>(static_cast<unsigned char>(*p)));
    cb(level, 0, msg.c_str());
  }
}

struct Packet {
  std::uint32_t size;
  alignas(16) std::uint8_t data[1];
};

Packet* packet_of(const std::uint8_t* p) {
  return reinterpret_cast<Packet*>(const_cast<std::uint8_t*>(p) - offsetof(Packet, data));
}

Packet* new_packet(std::uint32_t size) {
  auto* p = static_cast<Packet*>(std::malloc(offsetof(Packet, data) + (size ? size : 1)));
  if (p) p->size = size;
  return p;
}

}  // namespace

struct WintunAdapter {
  std::string name;
  int fd = -1;
};

struct WintunSession {
  WintunAdapter* adapter = nullptr;
  std::uint32_t capacity = 0;
  std::atomic<std::uint64_t> send_bytes{0};  // allocated and not yet sent
};

WINTUN_EXPORT std::uint32_t GetLastError() { return t_last_error; }

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunOpenAdapter(const char16_t* name) {
  auto n = utf16_ascii(name);
  if (!valid_name(n)) return fail(kErrorInvalidName), nullptr;
  if (if_index(n) == 0) return fail(kErrorFileNotFound), nullptr;
  int fd = attach(n);
  if (fd < 0) return fail(kErrorFileNotFound), nullptr;
  return new WintunAdapter{n, fd};
}

WINTUN_EXPORT WINTUN_ADAPTER_HANDLE WintunCreateAdapter(const char16_t* name, const char16_t* tunnelType,
                                                        const WintunGuid* guid) {
  auto n = utf16_ascii(name);
  if (!valid_name(n) || !tunnelType || !*tunnelType) return fail(kErrorInvalidParameter), nullptr;
  if (if_index(n) != 0) return fail(kErrorAlreadyExists), nullptr;
  int fd = attach(n);
  if (fd < 0) return fail(errno == EPERM ? 5 : kErrorGenFailure), nullptr;
  char g[40] = "none";
  if (guid)
    std::snprintf(g, sizeof g, "{%08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}", guid->Data1, guid->Data2,
                  guid->Data3, guid->Data4[0], guid->Data4[1], guid->Data4[2], guid->Data4[3], guid->Data4[4],
                  guid->Data4[5], guid->Data4[6], guid->Data4[7]);
  if (FILE* f = std::fopen((record_dir() + "/" + n).c_str(), "w")) {
    std::fprintf(f, "%s %s\n", utf16_ascii(tunnelType).c_str(), g);
    std::fclose(f);
  }
  log(WINTUN_LOG_INFO, "created adapter");
  return new WintunAdapter{n, fd};
}

WINTUN_EXPORT void WintunCloseAdapter(WINTUN_ADAPTER_HANDLE adapter) {
  if (!adapter) return;
  ::close(adapter->fd);
  delete adapter;
}

WINTUN_EXPORT bool WintunDeleteDriver() { return true; }

WINTUN_EXPORT void WintunGetAdapterLUID(WINTUN_ADAPTER_HANDLE adapter, std::uint64_t* luid) {
  if (!adapter || !luid) return;
  *luid = std::uint64_t{kIfTypePropVirtual} << 48 | std::uint64_t{if_index(adapter->name) & 0xFFFFFF} << 24;
}

WINTUN_EXPORT std::uint32_t WintunGetRunningDriverVersion() { return 0x000E0000; }

WINTUN_EXPORT void WintunSetLogger(WINTUN_LOGGER_CALLBACK newLogger) { g_logger.store(newLogger); }

WINTUN_EXPORT WINTUN_SESSION_HANDLE WintunStartSession(WINTUN_ADAPTER_HANDLE adapter, std::uint32_t capacity) {
  if (!adapter || capacity < WINTUN_MIN_RING_CAPACITY || capacity > WINTUN_MAX_RING_CAPACITY ||
      (capacity & (capacity - 1)))
    return fail(kErrorInvalidParameter), nullptr;
  int flags = ::fcntl(adapter->fd, F_GETFL);
  if (flags < 0 || ::fcntl(adapter->fd, F_SETFL, flags | O_NONBLOCK) < 0 || !set_up(adapter->name))
    return fail(kErrorGenFailure), nullptr;
  auto* s = new WintunSession;
  s->adapter = adapter;
  s->capacity = capacity;
  return s;
}

WINTUN_EXPORT void WintunEndSession(WINTUN_SESSION_HANDLE session) { delete session; }

WINTUN_EXPORT void* WintunGetReadWaitEvent(WINTUN_SESSION_HANDLE session) {
  return session ? teskal::platform::handle_from_fd(session->adapter->fd) : nullptr;
}

WINTUN_EXPORT std::uint8_t* WintunReceivePacket(WINTUN_SESSION_HANDLE session, std::uint32_t* packetSize) {
  if (!session || !packetSize) return fail(kErrorInvalidParameter), nullptr;
  Packet* p = new_packet(WINTUN_MAX_IP_PACKET_SIZE);
  if (!p) return fail(kErrorBufferOverflow), nullptr;
  auto n = ::read(session->adapter->fd, p->data, WINTUN_MAX_IP_PACKET_SIZE);
  if (n <= 0) {
    int e = errno;
    std::free(p);
    if (n < 0 && (e == EAGAIN || e == EINTR)) return fail(kErrorNoMoreItems), nullptr;
    return fail(n == 0 ? kErrorHandleEof : kErrorInvalidData), nullptr;
  }
  p->size = static_cast<std::uint32_t>(n);
  *packetSize = p->size;
  return p->data;
}

WINTUN_EXPORT void WintunReleaseReceivePacket(WINTUN_SESSION_HANDLE, const std::uint8_t* packet) {
  if (packet) std::free(packet_of(packet));
}

WINTUN_EXPORT std::uint8_t* WintunAllocateSendPacket(WINTUN_SESSION_HANDLE session, std::uint32_t packetSize) {
  if (!session || packetSize > WINTUN_MAX_IP_PACKET_SIZE) return fail(kErrorInvalidParameter), nullptr;
  if (session->send_bytes.fetch_add(packetSize) + packetSize > session->capacity) {
    session->send_bytes.fetch_sub(packetSize);
    return fail(kErrorBufferOverflow), nullptr;
  }
  Packet* p = new_packet(packetSize);
  if (!p) {
    session->send_bytes.fetch_sub(packetSize);
    return fail(kErrorBufferOverflow), nullptr;
  }
  return p->data;
}

WINTUN_EXPORT void WintunSendPacket(WINTUN_SESSION_HANDLE session, const std::uint8_t* packet) {
  if (!session || !packet) return;
  Packet* p = packet_of(packet);
  // A device nobody routes to drops what it cannot take, as a full ring on the far side would.
  [[maybe_unused]] auto n = ::write(session->adapter->fd, p->data, p->size);
  session->send_bytes.fetch_sub(p->size);
  std::free(p);
}
