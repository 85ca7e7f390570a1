#include "service/win/tun/wintun_device.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "common/log.hpp"
#include "platform/kernel/kernel.hpp"
#include "platform/security/wide.hpp"
#include "platform/wintun/wintun.h"
#include "service/win/nrpt/nrpt.hpp"
#include "service/win/tun/ip_config.hpp"

namespace teskal::service::win::tun {

namespace p = teskal::platform;

namespace {

constexpr std::string_view kTarget = "teskal_service::win::tun";
constexpr WintunGuid kAdapterGuid{0xe1465930, 0xb994, 0x4151, {0x81, 0x63, 0x65, 0x24, 0xc2, 0xc3, 0x27, 0x97}};

// The library's functions, looked up once; the library stays loaded while this lives.
struct WintunApi {
  p::HMODULE module = nullptr;
  WINTUN_CREATE_ADAPTER_FUNC* CreateAdapter = nullptr;
  WINTUN_OPEN_ADAPTER_FUNC* OpenAdapter = nullptr;
  WINTUN_CLOSE_ADAPTER_FUNC* CloseAdapter = nullptr;
  WINTUN_GET_ADAPTER_LUID_FUNC* GetAdapterLUID = nullptr;
  WINTUN_GET_RUNNING_DRIVER_VERSION_FUNC* GetRunningDriverVersion = nullptr;
  WINTUN_DELETE_DRIVER_FUNC* DeleteDriver = nullptr;
  WINTUN_SET_LOGGER_FUNC* SetLogger = nullptr;
  WINTUN_START_SESSION_FUNC* StartSession = nullptr;
  WINTUN_END_SESSION_FUNC* EndSession = nullptr;
  WINTUN_GET_READ_WAIT_EVENT_FUNC* GetReadWaitEvent = nullptr;
  WINTUN_RECEIVE_PACKET_FUNC* ReceivePacket = nullptr;
  WINTUN_RELEASE_RECEIVE_PACKET_FUNC* ReleaseReceivePacket = nullptr;
  WINTUN_ALLOCATE_SEND_PACKET_FUNC* AllocateSendPacket = nullptr;
  WINTUN_SEND_PACKET_FUNC* SendPacket = nullptr;
  WINTUN_GET_LAST_ERROR_FUNC* LastError = nullptr;

  ~WintunApi() {
    if (module) p::FreeLibrary(module);
  }
  std::uint32_t last_error() const { return LastError ? LastError() : p::ERROR_GEN_FAILURE; }
  Error failed(std::string_view call) const { return Error::call_failed(call, last_error()); }

  static Result<std::shared_ptr<WintunApi>, Error> load(const std::filesystem::path& path) {
    auto api = std::make_shared<WintunApi>();
    api->module = p::LoadLibraryExW(p::to_utf16(path.string()).c_str(), nullptr, 0);
    if (!api->module) return err(Error::call_failed("LoadLibraryExW", p::GetLastError()));
    bool missing = false;
    std::string which;
    auto bind = [&](auto*& slot, const char* name) {
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(p::GetProcAddress(api->module, name));
      if (!slot && !missing) {
        missing = true;
        which = name;
      }
    };
    bind(api->CreateAdapter, "WintunCreateAdapter");
    bind(api->OpenAdapter, "WintunOpenAdapter");
    bind(api->CloseAdapter, "WintunCloseAdapter");
    bind(api->GetAdapterLUID, "WintunGetAdapterLUID");
    bind(api->GetRunningDriverVersion, "WintunGetRunningDriverVersion");
    bind(api->DeleteDriver, "WintunDeleteDriver");
    bind(api->SetLogger, "WintunSetLogger");
    bind(api->StartSession, "WintunStartSession");
    bind(api->EndSession, "WintunEndSession");
    bind(api->GetReadWaitEvent, "WintunGetReadWaitEvent");
    bind(api->ReceivePacket, "WintunReceivePacket");
    bind(api->ReleaseReceivePacket, "WintunReleaseReceivePacket");
    bind(api->AllocateSendPacket, "WintunAllocateSendPacket");
    bind(api->SendPacket, "WintunSendPacket");
    if (missing) return err(Error("the Wintun library lacks " + which));
    api->LastError = reinterpret_cast<WINTUN_GET_LAST_ERROR_FUNC*>(p::GetProcAddress(api->module, "GetLastError"));
    return api;
  }
};

bool is_tunnel(const RouteEntry& r, std::uint64_t luid) { return r.interface_luid == luid; }

std::uint8_t host_prefix(const IpAddr& a) { return a.is_v4() ? 32 : 128; }

}  // namespace

// A running session; it keeps the adapter and the library open.
class WintunSession {
 public:
  WintunSession(std::shared_ptr<WintunApi> api, WINTUN_ADAPTER_HANDLE adapter, WINTUN_SESSION_HANDLE session,
                p::HANDLE shutdown)
      : api_(std::move(api)), adapter_(adapter), session_(session), shutdown_(shutdown) {}
  ~WintunSession() {
    api_->EndSession(session_);
    api_->CloseAdapter(adapter_);
    p::CloseHandle(shutdown_);
  }
  WintunSession(const WintunSession&) = delete;
  WintunSession& operator=(const WintunSession&) = delete;

  // Waits for one packet; an error once the session is shut down or the library fails.
  Result<std::pair<std::uint8_t*, std::uint32_t>, Error> receive() {
    while (true) {
      std::uint32_t size = 0;
      if (auto* pkt = api_->ReceivePacket(session_, &size)) return std::pair{pkt, size};
      auto e = api_->last_error();
      if (e != p::ERROR_NO_MORE_ITEMS) return err(Error::call_failed("WintunReceivePacket", e));
      p::HANDLE events[2] = {shutdown_, api_->GetReadWaitEvent(session_)};
      auto w = p::WaitForMultipleObjects(2, events, false, p::INFINITE);
      if (w != p::WAIT_OBJECT_0 + 1) return err(Error("wintun session shut down"));
    }
  }
  void release(const std::uint8_t* pkt) { api_->ReleaseReceivePacket(session_, pkt); }
  Result<void, Error> send(const Packet& packet) {
    auto* buf = api_->AllocateSendPacket(session_, static_cast<std::uint32_t>(packet.size()));
    if (!buf) return err(api_->failed("WintunAllocateSendPacket"));
    std::memcpy(buf, packet.data(), packet.size());
    api_->SendPacket(session_, buf);
    return ok_v;
  }
  void shutdown() { p::SetEvent(shutdown_); }

 private:
  std::shared_ptr<WintunApi> api_;
  WINTUN_ADAPTER_HANDLE adapter_;
  WINTUN_SESSION_HANDLE session_;
  p::HANDLE shutdown_;
};

// Lets the receive thread wait for room in the packet queue without a runtime.
struct Room {
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t taken = 0;
  bool closed = false;
};

namespace {

void receive_loop(std::shared_ptr<WintunSession> session, rt::Sender<Packet> tx, std::shared_ptr<Room> room) {
  while (true) {
    auto got = session->receive();
    if (!got) break;
    auto [data, size] = *got;
    Packet packet(data, data + size);
    bool delivered = false;
    while (true) {
      std::uint64_t seen;
      {
        std::lock_guard lock(room->mu);
        if (room->closed) break;
        seen = room->taken;
      }
      auto e = tx.try_send(packet);
      if (!e) {
        delivered = true;
        break;
      }
      if (*e == rt::SendError::Closed) break;
      std::unique_lock lock(room->mu);
      room->cv.wait(lock, [&] { return room->taken != seen || room->closed; });
    }
    session->release(data);
    if (!delivered) break;
  }
}

}  // namespace

WintunDevice::WintunDevice(std::string adapter_name, std::shared_ptr<WintunSession> session,
                           rt::Receiver<Packet> packets, std::shared_ptr<Room> room, std::uint64_t luid)
    : name_(std::move(adapter_name)),
      session_(std::move(session)),
      packets_(std::move(packets)),
      room_(std::move(room)),
      luid_(luid) {}

WintunDevice::~WintunDevice() {
  deconfigure();
  session_->shutdown();
  session_.reset();
  packets_ = {};
  {
    std::lock_guard lock(room_->mu);
    room_->closed = true;
  }
  room_->cv.notify_all();
}

std::string WintunDevice::debug() const { return "WintunDevice { luid: " + std::to_string(luid_) + " }"; }

rt::awaitable<Result<Packet, Error>> WintunDevice::recv() {
  auto permit = co_await recv_lock_.acquire();
  auto packet = co_await packets_.recv();
  if (!packet) co_return err(Error("wintun session ended"));
  {
    std::lock_guard lock(room_->mu);
    ++room_->taken;
  }
  room_->cv.notify_all();
  co_return std::move(*packet);
}

rt::awaitable<Result<void, Error>> WintunDevice::send(Packet packet) {
  if (packet.size() > kMaxPacket) co_return err(Error("packet too large"));
  co_return session_->send(packet);
}

TunnelState WintunDevice::state() const {
  std::lock_guard lock(config_mu_);
  return state_;
}

Result<void, Error> WintunDevice::configure(const TunConfig& config) {
  std::lock_guard lock(config_mu_);
  teardown();
  auto r = apply(config);
  if (!r) {
    if (auto rr = nrpt::remove_rule(nrpt_written_); !rr)
      log::warn(kTarget, "removing the NRPT rule failed", {{"e", rr.error().display()}});
    teardown();
  }
  return r;
}

Result<void, Error> WintunDevice::apply(const TunConfig& config) {
  const bool v4 = std::any_of(config.addresses.begin(), config.addresses.end(), [](auto& a) { return a.addr.is_v4(); });
  const bool v6 = std::any_of(config.addresses.begin(), config.addresses.end(), [](auto& a) { return a.addr.is_v6(); });
  if (v4)
    if (auto r = set_interface_settings(luid_, IpFamily::V4, config.mtu, kTunnelMetric); !r) return r;
  if (v6)
    if (auto r = set_interface_settings(luid_, IpFamily::V6, config.mtu, kTunnelMetric); !r) return r;
  // What the system already had counts as added, so that teardown removes it: an address or route left by
  // a run that crashed must not outlive this tunnel.
  for (const auto& a : config.addresses) {
    auto r = add_address(luid_, a);
    if (!r) return err(std::move(r).error());
    state_.addresses.push_back(a);
  }
  auto add = [&](RouteEntry e) -> Result<void, Error> {
    auto r = add_route(e.interface_luid, e.destination, e.prefix_len, e.next_hop);
    if (!r) return err(std::move(r).error());
    state_.routes.push_back(std::move(e));
    return ok_v;
  };
  for (const auto& relay : config.relays) {
    auto best = best_route(relay);
    if (!best) {
      log::debug(kTarget, "no physical route for one relay address; skipped");
      continue;
    }
    if (best->interface_luid == luid_) continue;
    std::optional<IpAddr> hop;
    if (!best->next_hop.is_unspecified()) hop = best->next_hop;
    if (auto r = add(RouteEntry{best->interface_luid, relay, host_prefix(relay), hop}); !r) return r;
  }
  for (const auto& d : config.dns)
    if (auto r = add(RouteEntry{luid_, d, host_prefix(d), std::nullopt}); !r) return r;
  if (v4)
    for (const char* net : {"0.0.0.0", "128.0.0.0"})
      if (auto r = add(RouteEntry{luid_, *IpAddr::parse(net), 1, std::nullopt}); !r) return r;
  if (v6)
    for (const char* net : {"::", "8000::"})
      if (auto r = add(RouteEntry{luid_, *IpAddr::parse(net), 1, std::nullopt}); !r) return r;
  if (!config.dns.empty()) {
    for (IpFamily f : {IpFamily::V4, IpFamily::V6}) {
      if (std::none_of(config.dns.begin(), config.dns.end(), [&](auto& d) { return d.family() == f; })) continue;
      state_.dns_families.push_back(f);
      if (auto r = run_netsh(name_, f, config.dns); !r) return r;
    }
  }
  return nrpt::set_rule(nrpt_written_, config);
}

void WintunDevice::teardown() {
  for (auto f : state_.dns_families)
    if (auto r = run_netsh(name_, f, {}); !r) log::warn(kTarget, "clearing tunnel DNS failed", {{"e", r.error().display()}});
  for (auto it = state_.routes.rbegin(); it != state_.routes.rend(); ++it)
    if (auto r = delete_route(it->interface_luid, it->destination, it->prefix_len, it->next_hop); !r)
      log::warn(kTarget, "removing route failed", {{"e", r.error().display()}});
  for (const auto& a : state_.addresses)
    if (auto r = delete_address(luid_, a); !r) log::warn(kTarget, "removing address failed", {{"e", r.error().display()}});
  state_ = TunnelState{};
}

void WintunDevice::deconfigure() {
  std::lock_guard lock(config_mu_);
  if (auto r = nrpt::remove_rule(nrpt_written_); !r)
    log::warn(kTarget, "removing the NRPT rule failed", {{"e", r.error().display()}});
  teardown();
}

Result<void, Error> WintunDevice::update_relay_routes(const std::vector<RouteEntry>& routes) {
  std::lock_guard lock(config_mu_);
  std::vector<RouteEntry> old_set, tunnel_routes, new_set;
  for (const auto& r : state_.routes) (is_tunnel(r, luid_) ? tunnel_routes : old_set).push_back(r);
  std::vector<RouteEntry> added;
  for (const auto& r : routes) {
    if (is_tunnel(r, luid_) || std::find(new_set.begin(), new_set.end(), r) != new_set.end()) continue;
    new_set.push_back(r);
    if (std::find(old_set.begin(), old_set.end(), r) != old_set.end()) continue;
    if (auto a = add_route(r.interface_luid, r.destination, r.prefix_len, r.next_hop); !a) {
      for (const auto& x : added) (void)delete_route(x.interface_luid, x.destination, x.prefix_len, x.next_hop);
      return err(std::move(a).error());
    }
    added.push_back(r);
  }
  for (const auto& r : old_set) {
    if (std::find(new_set.begin(), new_set.end(), r) != new_set.end()) continue;
    if (auto d = delete_route(r.interface_luid, r.destination, r.prefix_len, r.next_hop); !d)
      log::warn(kTarget, "removing old relay route failed", {{"e", d.error().display()}});
  }
  new_set.insert(new_set.end(), tunnel_routes.begin(), tunnel_routes.end());
  state_.routes = std::move(new_set);
  return ok_v;
}

std::string WintunProvider::debug() const {
  return "WintunProvider { dll: " + dll_.string() + ", name: " + name_ +
         ", device: " + (device_ ? device_->debug() : std::string("None")) + " }";
}

Result<std::shared_ptr<TunDevice>, Error> WintunProvider::open() {
  if (device_) return std::shared_ptr<TunDevice>(device_);
  if (!dll_.is_absolute()) return err(Error("wintun.dll path must be absolute"));
  if (!valid_adapter_name(name_)) return err(Error("invalid adapter name"));
  auto api = WintunApi::load(dll_);
  if (!api) return err(std::move(api).error());
  auto& lib = **api;
  const auto wname = p::to_utf16(name_);
  WINTUN_ADAPTER_HANDLE adapter = lib.OpenAdapter(wname.c_str());
  if (!adapter) {
    adapter = lib.CreateAdapter(wname.c_str(), u"TESKAL", &kAdapterGuid);
    if (!adapter) return err(lib.failed("WintunCreateAdapter"));
  }
  std::uint64_t luid = 0;
  lib.GetAdapterLUID(adapter, &luid);
  WINTUN_SESSION_HANDLE s = lib.StartSession(adapter, kRingCapacity);
  if (!s) {
    auto e = lib.failed("WintunStartSession");
    lib.CloseAdapter(adapter);
    return err(std::move(e));
  }
  p::HANDLE shutdown = p::CreateEventW(nullptr, true, false, nullptr);
  if (!shutdown) {
    lib.EndSession(s);
    lib.CloseAdapter(adapter);
    return err(Error::call_failed("CreateEventW", p::GetLastError()));
  }
  auto session = std::make_shared<WintunSession>(std::move(*api), adapter, s, shutdown);
  auto [tx, rx] = rt::channel<Packet>(kPacketQueue);
  auto room = std::make_shared<Room>();
  try {
    std::thread t(receive_loop, session, std::move(tx), room);
    pthread_setname_np(t.native_handle(), "teskal-wintun-rx");
    t.detach();
  } catch (const std::system_error& e) {
    return err(Error(std::string("starting the receive thread failed: ") + e.what()));
  }
  device_ = std::make_shared<WintunDevice>(name_, std::move(session), std::move(rx), std::move(room), luid);
  return std::shared_ptr<TunDevice>(device_);
}

}  // namespace teskal::service::win::tun
