#include "service/win/netmon/netmon.hpp"

#include <limits>

#include "common/log.hpp"
#include "common/rt/time.hpp"
#include "platform/iphlp/iphlp.hpp"

namespace teskal::service {

namespace p = teskal::platform;

namespace netmon {

namespace {

void interface_changed(void* ctx, p::MIB_IPINTERFACE_ROW*, p::MIB_NOTIFICATION_TYPE) { on_change(ctx); }
void route_changed(void* ctx, p::MIB_IPFORWARD_ROW2*, p::MIB_NOTIFICATION_TYPE) { on_change(ctx); }

}  // namespace

Registration::Registration(void* interface_handle, void* route_handle, std::unique_ptr<rt::Sender<Wake>> context)
    : interface_handle_(interface_handle), route_handle_(route_handle), context_(std::move(context)) {}

Registration::Registration(Registration&& o) noexcept
    : interface_handle_(std::exchange(o.interface_handle_, nullptr)),
      route_handle_(std::exchange(o.route_handle_, nullptr)),
      context_(std::move(o.context_)) {}

Registration::~Registration() {
  // The callbacks are gone before the context they use.
  if (interface_handle_) p::CancelMibChangeNotify2(interface_handle_);
  if (route_handle_) p::CancelMibChangeNotify2(route_handle_);
  context_.reset();
}

void on_change(void* context) {
  if (context) static_cast<rt::Sender<Wake>*>(context)->send_now(Wake{});
}

Result<rt::TaskHandle, Error> start(const rt::Executor& ex, std::shared_ptr<PathSink> sink) {
  auto [tx, rx] = rt::unbounded_channel<Wake>();
  auto context = std::make_unique<rt::Sender<Wake>>(std::move(tx));
  p::HANDLE if_handle = nullptr, route_handle = nullptr;
  if (auto rc = p::NotifyIpInterfaceChange(AF_UNSPEC, &interface_changed, context.get(), false, &if_handle))
    return err(Error::call_failed("NotifyIpInterfaceChange", rc));
  if (auto rc = p::NotifyRouteChange2(AF_UNSPEC, &route_changed, context.get(), false, &route_handle)) {
    p::CancelMibChangeNotify2(if_handle);
    return err(Error::call_failed("NotifyRouteChange2", rc));
  }
  Registration reg(if_handle, route_handle, std::move(context));
  return rt::spawn(ex,
                   netpath::watch(std::move(reg), std::move(rx), std::make_shared<IpHelperRoutes>(), std::move(sink)),
                   "netpath-watch");
}

Result<std::vector<netpath::DefaultRoute>, Error> default_routes() {
  p::MIB_IPFORWARD_TABLE2* table = nullptr;
  if (auto rc = p::GetIpForwardTable2(AF_UNSPEC, &table)) return err(Error::call_failed("GetIpForwardTable2", rc));
  struct Row {
    p::NET_LUID luid;
    IpAddr next_hop;
    std::uint32_t metric;
  };
  std::vector<Row> rows;
  for (const auto& r : *table) {
    if (r.DestinationPrefix.PrefixLength != 0 || r.Loopback) continue;
    if (r.NextHop.si_family != AF_INET && r.NextHop.si_family != AF_INET6) continue;
    rows.push_back(Row{r.InterfaceLuid, r.NextHop.addr, r.Metric});
  }
  p::FreeMibTable(table);
  std::vector<netpath::DefaultRoute> out;
  for (const auto& r : rows) {
    p::MIB_IPINTERFACE_ROW iface;
    p::InitializeIpInterfaceEntry(&iface);
    iface.Family = r.next_hop.is_v4() ? AF_INET : AF_INET6;
    iface.InterfaceLuid = r.luid;
    if (p::GetIpInterfaceEntry(&iface) != p::ERROR_SUCCESS || !iface.Connected) continue;
    netpath::DefaultRoute d;
    d.interface_luid = r.luid;
    auto sum = std::uint64_t{r.metric} + iface.Metric;
    d.metric = static_cast<std::uint32_t>(std::min<std::uint64_t>(sum, std::numeric_limits<std::uint32_t>::max()));
    d.next_hop = r.next_hop;
    p::MIB_IPFORWARD_ROW2 best;
    p::SOCKADDR_INET source;
    auto probe = p::SOCKADDR_INET::of(r.next_hop.is_v4() ? IpAddr::v4(192, 0, 2, 1) : *IpAddr::parse("2001:db8::1"));
    if (p::GetBestRoute2(&r.luid, 0, nullptr, &probe, 0, &best, &source) == p::ERROR_SUCCESS &&
        (source.si_family == AF_INET || source.si_family == AF_INET6) && !source.addr.is_unspecified())
      d.source = source.addr;
    out.push_back(d);
  }
  return out;
}

}  // namespace netmon

namespace netpath {

namespace {
constexpr std::string_view kTarget = "teskal_service::netpath";
}

std::optional<std::vector<DefaultRoute>> read_routes(Routes& routes) {
  auto r = routes.default_routes();
  if (!r) {
    log::debug(kTarget, "reading default routes failed", {{"e", r.error().display()}});
    return std::nullopt;
  }
  return std::move(*r);
}

rt::awaitable<void> watch(netmon::Registration registration, rt::Receiver<netmon::Wake> wakes,
                          std::shared_ptr<Routes> routes, std::shared_ptr<PathSink> sink) {
  auto reg = std::move(registration);  // cancelled when the watch ends, however it ends
  if (auto rows = read_routes(*routes))
    if (!co_await sink->report(std::move(*rows))) co_return;
  while (true) {
    if (!co_await wakes.recv()) co_return;
    const auto cap = rt::Clock::now() + kLongest;
    while (true) {
      const auto deadline = std::min(rt::Clock::now() + kQuiet, cap);
      auto got = co_await rt::timeout_at(deadline, wakes.recv());
      if (!got) break;              // quiet long enough
      if (!*got) co_return;         // channel closed
      if (rt::Clock::now() >= cap) break;
    }
    if (auto rows = read_routes(*routes))
      if (!co_await sink->report(std::move(*rows))) co_return;
  }
}

}  // namespace netpath
}  // namespace teskal::service
