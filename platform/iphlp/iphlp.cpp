#include "platform/iphlp/iphlp.hpp"

#include <linux/if_arp.h>
#include <linux/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/platform.hpp"
#include "platform/iphlp/netlink.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {

namespace {

constexpr std::size_t kMaxModelBytes = 16u << 20;
constexpr std::uint32_t kFirstSimulatedIndex = 0x800000;
constexpr std::uint32_t kDefaultMtu = 1500;

struct Iface {
  NET_LUID luid = 0;
  std::string alias;
  bool connected = true;
};
struct Setting {
  NET_LUID luid = 0;
  std::uint8_t family = 4;
  std::uint32_t mtu = 0;
  std::uint32_t metric = 0;
  bool auto_metric = true;
  std::uint32_t site_prefix = 0;
};
struct Addr {
  NET_LUID luid = 0;
  IpAddr addr;
  std::uint8_t prefix = 0;
};
struct Route {
  NET_LUID luid = 0;
  IpAddr dest;
  std::uint8_t prefix = 0;
  IpAddr next_hop;
  std::uint32_t metric = 0;
  std::uint32_t protocol = 0;
};
struct Dns {
  std::string alias;
  std::uint8_t family = 4;
  std::vector<IpAddr> servers;
};

struct Model {
  std::vector<Iface> ifaces;
  std::vector<Setting> settings;
  std::vector<Addr> addrs;
  std::vector<Route> routes;
  std::vector<Dns> dns;
  std::uint64_t flushes = 0;
  std::uint32_t next_index = kFirstSimulatedIndex;
  bool dirty = false;
};

std::filesystem::path dir() { return facility_dir("iphlp"); }

std::uint8_t fam(ADDRESS_FAMILY f) { return f == AF_INET6 ? 6 : 4; }
bool family_ok(ADDRESS_FAMILY f) { return f == AF_INET || f == AF_INET6; }
bool same_family(const IpAddr& a, ADDRESS_FAMILY f) { return a.is_v4() ? f == AF_INET : f == AF_INET6; }

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// ---- persistence ----

std::optional<IpAddr> read_ip(json::Value v) {
  if (!v.is_string()) return std::nullopt;
  return IpAddr::parse(v.as_string());
}
std::optional<std::uint64_t> read_u(std::optional<json::Value> v) {
  if (!v || v->kind() != json::Kind::Uint) return std::nullopt;
  return v->as_uint();
}

bool parse_model(std::string_view text, Model& m) {
  auto doc = json::parse(text);
  if (!doc || !doc->root().is_object()) return false;
  auto root = doc->root();
  auto arr = [&](const char* name) -> std::optional<json::Value> {
    auto v = root.find(name);
    if (!v || !v->is_array()) return std::nullopt;
    return v;
  };
  auto ifaces = arr("interfaces"), settings = arr("settings"), addrs = arr("addresses"), routes = arr("routes"),
       dns = arr("dns");
  auto flushes = read_u(root.find("dns_flushes")), next = read_u(root.find("next_index"));
  if (!ifaces || !settings || !addrs || !routes || !dns || !flushes || !next) return false;
  m.flushes = *flushes;
  m.next_index = static_cast<std::uint32_t>(*next);
  for (std::size_t i = 0; i < ifaces->size(); ++i) {
    auto v = ifaces->at(i);
    auto luid = read_u(v.find("luid"));
    auto alias = v.find("alias"), conn = v.find("connected");
    if (!luid || !alias || !alias->is_string() || !conn || !conn->is_bool()) return false;
    m.ifaces.push_back(Iface{*luid, std::string(alias->as_string()), conn->as_bool()});
  }
  for (std::size_t i = 0; i < settings->size(); ++i) {
    auto v = settings->at(i);
    auto luid = read_u(v.find("luid")), f = read_u(v.find("family")), mtu = read_u(v.find("mtu")),
         metric = read_u(v.find("metric")), site = read_u(v.find("site_prefix"));
    auto am = v.find("auto_metric");
    if (!luid || !f || !mtu || !metric || !site || !am || !am->is_bool()) return false;
    m.settings.push_back(Setting{*luid, static_cast<std::uint8_t>(*f), static_cast<std::uint32_t>(*mtu),
                                 static_cast<std::uint32_t>(*metric), am->as_bool(), static_cast<std::uint32_t>(*site)});
  }
  for (std::size_t i = 0; i < addrs->size(); ++i) {
    auto v = addrs->at(i);
    auto luid = read_u(v.find("luid")), prefix = read_u(v.find("prefix"));
    auto a = v.find("addr");
    auto ip = a ? read_ip(*a) : std::nullopt;
    if (!luid || !prefix || !ip) return false;
    m.addrs.push_back(Addr{*luid, *ip, static_cast<std::uint8_t>(*prefix)});
  }
  for (std::size_t i = 0; i < routes->size(); ++i) {
    auto v = routes->at(i);
    auto luid = read_u(v.find("luid")), prefix = read_u(v.find("prefix")), metric = read_u(v.find("metric")),
         proto = read_u(v.find("protocol"));
    auto d = v.find("dest"), nh = v.find("next_hop");
    auto dip = d ? read_ip(*d) : std::nullopt;
    auto nip = nh ? read_ip(*nh) : std::nullopt;
    if (!luid || !prefix || !metric || !proto || !dip || !nip) return false;
    m.routes.push_back(Route{*luid, *dip, static_cast<std::uint8_t>(*prefix), *nip, static_cast<std::uint32_t>(*metric),
                             static_cast<std::uint32_t>(*proto)});
  }
  for (std::size_t i = 0; i < dns->size(); ++i) {
    auto v = dns->at(i);
    auto alias = v.find("alias");
    auto f = read_u(v.find("family"));
    auto servers = v.find("servers");
    if (!alias || !alias->is_string() || !f || !servers || !servers->is_array()) return false;
    Dns d{std::string(alias->as_string()), static_cast<std::uint8_t>(*f), {}};
    for (std::size_t k = 0; k < servers->size(); ++k) {
      auto ip = read_ip(servers->at(k));
      if (!ip) return false;
      d.servers.push_back(*ip);
    }
    m.dns.push_back(std::move(d));
  }
  return true;
}

std::string write_model(const Model& m) {
  json::Writer w;
  w.begin_object();
  w.key("interfaces").begin_array();
  for (const auto& i : m.ifaces)
    w.begin_object().member("luid", std::uint64_t{i.luid}).member("alias", i.alias).member("connected", i.connected).end_object();
  w.end_array();
  w.key("settings").begin_array();
  for (const auto& s : m.settings)
    w.begin_object()
        .member("luid", std::uint64_t{s.luid})
        .member("family", std::uint64_t{s.family})
        .member("mtu", s.mtu)
        .member("metric", s.metric)
        .member("auto_metric", s.auto_metric)
        .member("site_prefix", s.site_prefix)
        .end_object();
  w.end_array();
  w.key("addresses").begin_array();
  for (const auto& a : m.addrs)
    w.begin_object()
        .member("luid", std::uint64_t{a.luid})
        .member("addr", a.addr.to_string())
        .member("prefix", std::uint64_t{a.prefix})
        .end_object();
  w.end_array();
  w.key("routes").begin_array();
  for (const auto& r : m.routes)
    w.begin_object()
        .member("luid", std::uint64_t{r.luid})
        .member("dest", r.dest.to_string())
        .member("prefix", std::uint64_t{r.prefix})
        .member("next_hop", r.next_hop.to_string())
        .member("metric", r.metric)
        .member("protocol", r.protocol)
        .end_object();
  w.end_array();
  w.key("dns").begin_array();
  for (const auto& d : m.dns) {
    w.begin_object().member("alias", d.alias).member("family", std::uint64_t{d.family});
    w.key("servers").begin_array();
    for (const auto& s : d.servers) w.value(s.to_string());
    w.end_array().end_object();
  }
  w.end_array();
  w.member("dns_flushes", std::uint64_t{m.flushes});
  w.member("next_index", std::uint64_t{m.next_index});
  w.end_object();
  return std::move(w).str();
}

std::mutex g_mu;

template <class F>
DWORD with_model(F&& f) {
  std::lock_guard plock(g_mu);
  auto lock = fs::FileLock::acquire(dir() / "lock");
  if (!lock) return ERROR_GEN_FAILURE;
  Model m;
  auto text = fs::read_file(dir() / "model.json", kMaxModelBytes);
  if (text) {
    if (!parse_model(*text, m)) return ERROR_INVALID_DATA;  // kept as it is for someone to look at
  } else if (!text.error().missing) {
    return ERROR_GEN_FAILURE;
  }
  DWORD rc = f(m);
  if (m.dirty && !fs::write_atomic(dir() / "model.json", write_model(m)) && rc == ERROR_SUCCESS) rc = ERROR_GEN_FAILURE;
  return rc;
}

// ---- interfaces ----

struct IfInfo {
  NET_LUID luid = 0;
  std::uint32_t index = 0;
  std::string alias;
  bool connected = false;
  bool loopback = false;
  std::uint32_t kernel_mtu = 0;  // 0 for simulated interfaces
};

std::uint16_t if_type_of(std::uint16_t arp) {
  if (arp == ARPHRD_LOOPBACK) return IF_TYPE_SOFTWARE_LOOPBACK;
  if (arp == ARPHRD_NONE) return IF_TYPE_PROP_VIRTUAL;
  return IF_TYPE_ETHERNET_CSMACD;
}

std::vector<IfInfo> interfaces(const Model& m) {
  std::vector<IfInfo> out;
  std::vector<nl::Link> links;
  if (nl::links(links) == 0)
    for (const auto& l : links)
      out.push_back(IfInfo{luid_of(if_type_of(l.arp_type), l.index), l.index, l.name,
                           (l.flags & IFF_UP) && ((l.flags & IFF_RUNNING) || (l.flags & IFF_LOWER_UP)),
                           l.arp_type == ARPHRD_LOOPBACK, l.mtu});
  for (const auto& i : m.ifaces) out.push_back(IfInfo{i.luid, index_of(i.luid), i.alias, i.connected, false, 0});
  return out;
}

std::optional<IfInfo> find_if(const Model& m, NET_LUID luid) {
  for (auto& i : interfaces(m))
    if (i.luid == luid) return i;
  return std::nullopt;
}

std::optional<std::uint64_t> current_netns() {
  struct stat st {};
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_ino);
}

// The backend file names the one private namespace the kernel back-end may act in: "netns <inode>".
std::optional<std::uint64_t> netns_choice() {
  auto t = fs::read_file(dir() / "backend", 64);
  if (!t || t->rfind("netns ", 0) != 0) return std::nullopt;
  return std::strtoull(t->c_str() + 6, nullptr, 10);
}

bool netns_active() { return netns_choice().has_value(); }

// Never the machine's own namespace: only the recorded one, and never PID 1's where that can be read.
bool private_namespace() {
  auto chosen = netns_choice();
  auto now = current_netns();
  if (!chosen || !now || *chosen != *now) return false;
  struct stat init {};
  return !(::stat("/proc/1/ns/net", &init) == 0 && static_cast<std::uint64_t>(init.st_ino) == *now);
}

DWORD from_errno(int e) {
  switch (e) {
    case 0: return ERROR_SUCCESS;
    case EEXIST: return ERROR_OBJECT_ALREADY_EXISTS;
    case ESRCH:
    case ENOENT:
    case EADDRNOTAVAIL:
    case ENODEV: return ERROR_NOT_FOUND;
    case ENETUNREACH:
    case EHOSTUNREACH: return ERROR_NETWORK_UNREACHABLE;
    case EPERM:
    case EACCES: return ERROR_ACCESS_DENIED;
    case EINVAL: return ERROR_INVALID_PARAMETER;
    default: return ERROR_GEN_FAILURE;
  }
}

// Which back-end this call uses; ERROR_NOT_SUPPORTED when the netns one is chosen in the host's namespace.
DWORD choose(bool& kernel) {
  kernel = netns_active();
  if (kernel && !private_namespace()) return ERROR_NOT_SUPPORTED;
  return ERROR_SUCCESS;
}

Setting* find_setting(Model& m, NET_LUID luid, std::uint8_t f) {
  for (auto& s : m.settings)
    if (s.luid == luid && s.family == f) return &s;
  return nullptr;
}

bool prefix_contains(const IpAddr& net, std::uint8_t prefix, const IpAddr& a) {
  auto n = IpNetwork::make(net, prefix);
  return n && n->contains(a);
}

// ---- notifications ----

struct Registration {
  PIPINTERFACE_CHANGE_CALLBACK if_cb = nullptr;
  PIPFORWARD_CHANGE_CALLBACK route_cb = nullptr;
  void* context = nullptr;
  int cancel_fd = -1;
  std::thread thread;
};

// `ino` and `mon` are set up by the registration before it returns, so that no change made right after
// registering goes unreported while this thread starts.
void notify_loop(Registration* r, int ino, int mon) {
  pollfd fds[3] = {{r->cancel_fd, POLLIN, 0}, {ino, POLLIN, 0}, {mon, POLLIN, 0}};
  alignas(inotify_event) char buf[4096];
  while (true) {
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    bool changed = false;
    if (fds[1].revents) {
      ssize_t n;
      while ((n = ::read(ino, buf, sizeof buf)) > 0)
        for (char* p = buf; p < buf + n;) {
          auto* ev = reinterpret_cast<inotify_event*>(p);
          if (ev->len && std::string_view(ev->name) == "model.json") changed = true;
          p += sizeof(inotify_event) + ev->len;
        }
    }
    if (fds[2].revents) {
      while (::read(mon, buf, sizeof buf) > 0) changed = true;
    }
    if (!changed) continue;
    if (r->if_cb) r->if_cb(r->context, nullptr, MibParameterNotification);
    if (r->route_cb) r->route_cb(r->context, nullptr, MibParameterNotification);
  }
  if (ino >= 0) ::close(ino);
  if (mon >= 0) ::close(mon);
}

DWORD register_notify(PIPINTERFACE_CHANGE_CALLBACK if_cb, PIPFORWARD_CHANGE_CALLBACK route_cb, void* context,
                      bool initial, HANDLE* handle) {
  if (!handle || (!if_cb && !route_cb)) return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  auto r = std::make_unique<Registration>();
  r->if_cb = if_cb;
  r->route_cb = route_cb;
  r->context = context;
  r->cancel_fd = ::eventfd(0, EFD_CLOEXEC);
  if (r->cancel_fd < 0) return ERROR_NOT_ENOUGH_MEMORY;
  dir();  // the watched folder must exist
  if (initial) {
    if (if_cb) if_cb(context, nullptr, MibInitialNotification);
    if (route_cb) route_cb(context, nullptr, MibInitialNotification);
  }
  int ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (ino >= 0) ::inotify_add_watch(ino, dir().c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
  int mon = nl::open_monitor(kernel);
  try {
    r->thread = std::thread(notify_loop, r.get(), ino, mon);
  } catch (const std::system_error&) {
    ::close(r->cancel_fd);
    if (ino >= 0) ::close(ino);
    if (mon >= 0) ::close(mon);
    return ERROR_NOT_ENOUGH_MEMORY;
  }
  *handle = r.release();
  return ERROR_SUCCESS;
}

}  // namespace

void InitializeIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) { *row = MIB_IPINTERFACE_ROW{}; }

DWORD GetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (auto code = faults::take("GetIpInterfaceEntry")) return *code;
  if (!row || !family_ok(row->Family)) return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    auto info = find_if(m, row->InterfaceLuid);
    if (!info) return ERROR_NOT_FOUND;
    row->InterfaceIndex = info->index;
    row->Connected = info->connected;
    row->NlMtu = info->kernel_mtu ? info->kernel_mtu : kDefaultMtu;
    row->UseAutomaticMetric = true;
    row->Metric = 0;
    row->SitePrefixLength = 0;
    if (auto* s = find_setting(m, row->InterfaceLuid, fam(row->Family))) {
      if (!kernel || !info->kernel_mtu) row->NlMtu = s->mtu;
      row->UseAutomaticMetric = s->auto_metric;
      row->Metric = s->metric;
      row->SitePrefixLength = s->site_prefix;
    }
    return ERROR_SUCCESS;
  });
}

DWORD SetIpInterfaceEntry(MIB_IPINTERFACE_ROW* row) {
  if (auto code = faults::take("SetIpInterfaceEntry")) return *code;
  if (!row || !family_ok(row->Family)) return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    auto info = find_if(m, row->InterfaceLuid);
    if (!info) return ERROR_NOT_FOUND;
    if (row->Family == AF_INET6 && row->NlMtu < 1280) return ERROR_INVALID_PARAMETER;
    if (kernel && info->kernel_mtu && info->kernel_mtu != row->NlMtu)
      if (int e = nl::set_mtu(info->index, row->NlMtu)) return from_errno(e);
    auto* s = find_setting(m, row->InterfaceLuid, fam(row->Family));
    if (!s) s = &m.settings.emplace_back(Setting{row->InterfaceLuid, fam(row->Family)});
    s->mtu = row->NlMtu;
    s->metric = row->Metric;
    s->auto_metric = row->UseAutomaticMetric;
    s->site_prefix = row->SitePrefixLength;
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

void InitializeUnicastIpAddressEntry(MIB_UNICASTIPADDRESS_ROW* row) { *row = MIB_UNICASTIPADDRESS_ROW{}; }

namespace {

DWORD change_address(const MIB_UNICASTIPADDRESS_ROW* row, bool remove) {
  if (!row || !family_ok(row->Address.si_family) || !same_family(row->Address.addr, row->Address.si_family) ||
      row->OnLinkPrefixLength > (row->Address.addr.is_v4() ? 32 : 128))
    return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    auto info = find_if(m, row->InterfaceLuid);
    if (!info) return remove ? ERROR_NOT_FOUND : ERROR_INVALID_PARAMETER;
    if (kernel && info->kernel_mtu)
      return from_errno(nl::add_address(info->index, row->Address.addr, row->OnLinkPrefixLength, remove));
    auto it = std::find_if(m.addrs.begin(), m.addrs.end(),
                           [&](const Addr& a) { return a.luid == row->InterfaceLuid && a.addr == row->Address.addr; });
    if (remove) {
      if (it == m.addrs.end()) return ERROR_NOT_FOUND;
      m.addrs.erase(it);
    } else {
      if (it != m.addrs.end()) return ERROR_OBJECT_ALREADY_EXISTS;
      m.addrs.push_back(Addr{row->InterfaceLuid, row->Address.addr, row->OnLinkPrefixLength});
    }
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

DWORD change_route(const MIB_IPFORWARD_ROW2* row, bool remove) {
  if (!row) return ERROR_INVALID_PARAMETER;
  const auto& dest = row->DestinationPrefix.Prefix;
  if (!family_ok(dest.si_family) || !same_family(dest.addr, dest.si_family) ||
      row->DestinationPrefix.PrefixLength > (dest.addr.is_v4() ? 32 : 128) ||
      (row->NextHop.si_family != AF_UNSPEC && row->NextHop.si_family != dest.si_family) ||
      (row->NextHop.si_family != AF_UNSPEC && !same_family(row->NextHop.addr, dest.si_family)))
    return ERROR_INVALID_PARAMETER;
  const IpAddr next_hop =
      row->NextHop.si_family == AF_UNSPEC ? IpAddr::unspecified(dest.addr.family()) : row->NextHop.addr;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    auto info = find_if(m, row->InterfaceLuid);
    if (!info) return remove ? ERROR_NOT_FOUND : ERROR_INVALID_PARAMETER;
    if (kernel && info->kernel_mtu) {
      nl::Route r;
      r.oif = info->index;
      r.dest = dest.addr;
      r.prefix = row->DestinationPrefix.PrefixLength;
      if (!next_hop.is_unspecified()) r.gateway = next_hop;
      r.priority = row->Metric;
      return from_errno(nl::change_route(r, remove));
    }
    auto it = std::find_if(m.routes.begin(), m.routes.end(), [&](const Route& r) {
      return r.luid == row->InterfaceLuid && r.dest == dest.addr && r.prefix == row->DestinationPrefix.PrefixLength &&
             r.next_hop == next_hop;
    });
    if (remove) {
      if (it == m.routes.end()) return ERROR_NOT_FOUND;
      m.routes.erase(it);
    } else {
      if (it != m.routes.end()) return ERROR_OBJECT_ALREADY_EXISTS;
      m.routes.push_back(Route{row->InterfaceLuid, dest.addr, row->DestinationPrefix.PrefixLength, next_hop,
                               row->Metric, row->Protocol});
    }
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

}  // namespace

DWORD CreateUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (auto code = faults::take("CreateUnicastIpAddressEntry")) return *code;
  return change_address(row, false);
}

DWORD DeleteUnicastIpAddressEntry(const MIB_UNICASTIPADDRESS_ROW* row) {
  if (auto code = faults::take("DeleteUnicastIpAddressEntry")) return *code;
  return change_address(row, true);
}

DWORD GetUnicastIpAddressTable(ADDRESS_FAMILY family, std::vector<MIB_UNICASTIPADDRESS_ROW>* table) {
  if (auto code = faults::take("GetUnicastIpAddressTable")) return *code;
  if (!table || (family != AF_UNSPEC && !family_ok(family))) return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    table->clear();
    auto add = [&](NET_LUID luid, std::uint32_t index, const IpAddr& a, std::uint8_t prefix) {
      if (family != AF_UNSPEC && !same_family(a, family)) return;
      MIB_UNICASTIPADDRESS_ROW r;
      r.Address = SOCKADDR_INET::of(a);
      r.InterfaceLuid = luid;
      r.InterfaceIndex = index;
      r.OnLinkPrefixLength = prefix;
      r.PrefixOrigin = IpPrefixOriginManual;
      r.SuffixOrigin = IpSuffixOriginManual;
      r.DadState = IpDadStatePreferred;
      table->push_back(r);
    };
    if (kernel) {
      std::vector<nl::Addr> addrs;
      if (int e = nl::addresses(AF_UNSPEC, addrs)) return from_errno(e);
      auto ifs = interfaces(m);
      for (const auto& a : addrs)
        for (const auto& i : ifs)
          if (i.kernel_mtu && i.index == a.index) add(i.luid, i.index, a.addr, a.prefix);
    }
    for (const auto& a : m.addrs) add(a.luid, index_of(a.luid), a.addr, a.prefix);
    return ERROR_SUCCESS;
  });
}

void InitializeIpForwardEntry(MIB_IPFORWARD_ROW2* row) { *row = MIB_IPFORWARD_ROW2{}; }

DWORD CreateIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (auto code = faults::take("CreateIpForwardEntry2")) return *code;
  return change_route(row, false);
}

DWORD DeleteIpForwardEntry2(const MIB_IPFORWARD_ROW2* row) {
  if (auto code = faults::take("DeleteIpForwardEntry2")) return *code;
  return change_route(row, true);
}

DWORD GetIpForwardTable2(ADDRESS_FAMILY family, MIB_IPFORWARD_TABLE2** table) {
  if (auto code = faults::take("GetIpForwardTable2")) return *code;
  if (!table || (family != AF_UNSPEC && !family_ok(family))) return ERROR_INVALID_PARAMETER;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  auto out = std::make_unique<MIB_IPFORWARD_TABLE2>();
  DWORD rc = with_model([&](Model& m) -> DWORD {
    auto ifs = interfaces(m);
    auto add = [&](NET_LUID luid, std::uint32_t index, bool loopback, const IpAddr& dest, std::uint8_t prefix,
                   const IpAddr& nh, std::uint32_t metric, std::uint32_t proto) {
      if (family != AF_UNSPEC && !same_family(dest, family)) return;
      MIB_IPFORWARD_ROW2 r;
      r.InterfaceLuid = luid;
      r.InterfaceIndex = index;
      r.DestinationPrefix = {SOCKADDR_INET::of(dest), prefix};
      r.NextHop = SOCKADDR_INET::of(nh);
      r.Metric = metric;
      r.Protocol = static_cast<NL_ROUTE_PROTOCOL>(proto);
      r.Loopback = loopback;
      out->push_back(r);
    };
    if (kernel) {
      std::vector<nl::Route> routes;
      if (int e = nl::routes(AF_UNSPEC, routes)) return from_errno(e);
      for (const auto& r : routes)
        for (const auto& i : ifs)
          if (i.kernel_mtu && i.index == r.oif)
            add(i.luid, i.index, i.loopback, r.dest, r.prefix,
                r.gateway.value_or(IpAddr::unspecified(r.dest.family())), r.priority, MIB_IPPROTO_NETMGMT);
    }
    for (const auto& r : m.routes) {
      bool loopback = false;
      for (const auto& i : ifs)
        if (i.luid == r.luid) loopback = i.loopback;
      add(r.luid, index_of(r.luid), loopback, r.dest, r.prefix, r.next_hop, r.metric, r.protocol);
    }
    return ERROR_SUCCESS;
  });
  if (rc) return rc;
  *table = out.release();
  return ERROR_SUCCESS;
}

void FreeMibTable(void* table) { delete static_cast<MIB_IPFORWARD_TABLE2*>(table); }

DWORD GetBestRoute2(const NET_LUID* interfaceLuid, std::uint32_t, const SOCKADDR_INET*,
                    const SOCKADDR_INET* destinationAddress, std::uint32_t, MIB_IPFORWARD_ROW2* bestRoute,
                    SOCKADDR_INET* bestSourceAddress) {
  if (auto code = faults::take("GetBestRoute2")) return *code;
  if (!destinationAddress || !bestRoute || !bestSourceAddress || !family_ok(destinationAddress->si_family) ||
      !same_family(destinationAddress->addr, destinationAddress->si_family))
    return ERROR_INVALID_PARAMETER;
  const IpAddr& dest = destinationAddress->addr;
  bool kernel = false;
  if (auto rc = choose(kernel)) return rc;
  return with_model([&](Model& m) -> DWORD {
    auto ifs = interfaces(m);
    if (kernel) {
      std::optional<std::uint32_t> oif;
      if (interfaceLuid) {
        auto it = std::find_if(ifs.begin(), ifs.end(), [&](const IfInfo& i) { return i.luid == *interfaceLuid; });
        if (it == ifs.end()) return ERROR_NOT_FOUND;
        oif = it->index;
      }
      nl::Route r;
      if (int e = nl::best_route(dest, oif, r)) return from_errno(e);
      InitializeIpForwardEntry(bestRoute);
      for (const auto& i : ifs)
        if (i.index == r.oif) {
          bestRoute->InterfaceLuid = i.luid;
          bestRoute->Loopback = i.loopback;
        }
      bestRoute->InterfaceIndex = r.oif;
      bestRoute->DestinationPrefix = {SOCKADDR_INET::of(r.dest), r.prefix};
      bestRoute->NextHop = SOCKADDR_INET::of(r.gateway.value_or(IpAddr::unspecified(dest.family())));
      bestRoute->Metric = r.priority;
      *bestSourceAddress = r.prefsrc ? SOCKADDR_INET::of(*r.prefsrc) : SOCKADDR_INET{};
      return ERROR_SUCCESS;
    }
    const Route* best = nullptr;
    std::uint64_t best_metric = 0;
    for (const auto& r : m.routes) {
      if (r.dest.family() != dest.family() || !prefix_contains(r.dest, r.prefix, dest)) continue;
      if (interfaceLuid && r.luid != *interfaceLuid) continue;
      auto it = std::find_if(ifs.begin(), ifs.end(), [&](const IfInfo& i) { return i.luid == r.luid; });
      if (it == ifs.end() || !it->connected) continue;
      std::uint64_t metric = r.metric;
      if (auto* s = find_setting(m, r.luid, dest.is_v4() ? 4 : 6)) metric += s->metric;
      if (!best || r.prefix > best->prefix || (r.prefix == best->prefix && metric < best_metric)) {
        best = &r;
        best_metric = metric;
      }
    }
    if (!best) return ERROR_NETWORK_UNREACHABLE;
    InitializeIpForwardEntry(bestRoute);
    bestRoute->InterfaceLuid = best->luid;
    bestRoute->InterfaceIndex = index_of(best->luid);
    bestRoute->DestinationPrefix = {SOCKADDR_INET::of(best->dest), best->prefix};
    bestRoute->NextHop = SOCKADDR_INET::of(best->next_hop);
    bestRoute->Metric = best->metric;
    bestRoute->Protocol = static_cast<NL_ROUTE_PROTOCOL>(best->protocol);
    *bestSourceAddress = SOCKADDR_INET{};
    for (const auto& a : m.addrs)
      if (a.luid == best->luid && a.addr.family() == dest.family()) {
        *bestSourceAddress = SOCKADDR_INET::of(a.addr);
        break;
      }
    return ERROR_SUCCESS;
  });
}

DWORD ConvertInterfaceAliasToLuid(const char16_t* alias, NET_LUID* luid) {
  if (auto code = faults::take("ConvertInterfaceAliasToLuid")) return *code;
  if (!alias || !luid) return ERROR_INVALID_PARAMETER;
  auto name = to_utf8(wide_view(alias));
  return with_model([&](Model& m) -> DWORD {
    for (const auto& i : interfaces(m))
      if (lower(i.alias) == lower(name)) {
        *luid = i.luid;
        return ERROR_SUCCESS;
      }
    return ERROR_NOT_FOUND;
  });
}

DWORD NotifyIpInterfaceChange(ADDRESS_FAMILY, PIPINTERFACE_CHANGE_CALLBACK callback, void* callerContext,
                              bool initialNotification, HANDLE* notificationHandle) {
  if (auto code = faults::take("NotifyIpInterfaceChange")) return *code;
  return register_notify(callback, nullptr, callerContext, initialNotification, notificationHandle);
}

DWORD NotifyRouteChange2(ADDRESS_FAMILY, PIPFORWARD_CHANGE_CALLBACK callback, void* callerContext,
                         bool initialNotification, HANDLE* notificationHandle) {
  if (auto code = faults::take("NotifyRouteChange2")) return *code;
  return register_notify(nullptr, callback, callerContext, initialNotification, notificationHandle);
}

DWORD CancelMibChangeNotify2(HANDLE notificationHandle) {
  if (auto code = faults::take("CancelMibChangeNotify2")) return *code;
  if (!notificationHandle) return ERROR_INVALID_HANDLE;
  auto* r = static_cast<Registration*>(notificationHandle);
  std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(r->cancel_fd, &one, sizeof one);
  if (r->thread.get_id() == std::this_thread::get_id()) {
    // From inside a callback: the thread ends when the callback returns and frees what it used.
    r->thread.detach();
    std::thread([r] {
      ::close(r->cancel_fd);
      delete r;
    }).detach();
    return ERROR_SUCCESS;
  }
  r->thread.join();
  ::close(r->cancel_fd);
  delete r;
  return ERROR_SUCCESS;
}

namespace iphlp {

Backend backend() { return netns_active() ? Backend::Netns : Backend::Model; }

void set_backend(Backend b) {
  if (b == Backend::Netns) {
    auto ns = current_netns();
    (void)fs::write_atomic(dir() / "backend", "netns " + std::to_string(ns.value_or(0)) + "\n");
  } else {
    std::error_code ec;
    std::filesystem::remove(dir() / "backend", ec);
  }
}

NET_LUID add_interface(std::string_view alias, std::uint16_t if_type, bool connected) {
  NET_LUID luid = 0;
  (void)with_model([&](Model& m) -> DWORD {
    luid = luid_of(if_type, m.next_index++);
    m.ifaces.push_back(Iface{luid, std::string(alias), connected});
    m.dirty = true;
    return ERROR_SUCCESS;
  });
  return luid;
}

void set_connected(NET_LUID luid, bool connected) {
  (void)with_model([&](Model& m) -> DWORD {
    for (auto& i : m.ifaces)
      if (i.luid == luid && i.connected != connected) {
        i.connected = connected;
        m.dirty = true;
      }
    return ERROR_SUCCESS;
  });
}

void remove_interface(NET_LUID luid) {
  (void)with_model([&](Model& m) -> DWORD {
    std::erase_if(m.ifaces, [&](const Iface& i) { return i.luid == luid; });
    std::erase_if(m.routes, [&](const Route& r) { return r.luid == luid; });
    std::erase_if(m.addrs, [&](const Addr& a) { return a.luid == luid; });
    std::erase_if(m.settings, [&](const Setting& s) { return s.luid == luid; });
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

namespace {

Dns* find_dns(Model& m, std::string_view alias, DnsFamily f, bool create) {
  const std::uint8_t fv = f == DnsFamily::V4 ? 4 : 6;
  for (auto& d : m.dns)
    if (lower(d.alias) == lower(alias) && d.family == fv) return &d;
  if (!create) return nullptr;
  return &m.dns.emplace_back(Dns{std::string(alias), fv, {}});
}

bool has_alias(const Model& m, std::string_view alias) {
  for (const auto& i : interfaces(m))
    if (lower(i.alias) == lower(alias)) return true;
  return false;
}

}  // namespace

DWORD set_dns_servers(std::string_view alias, DnsFamily family, const std::vector<IpAddr>& servers) {
  if (auto code = faults::take("SetInterfaceDnsSettings")) return *code;
  return with_model([&](Model& m) -> DWORD {
    if (!has_alias(m, alias)) return ERROR_NOT_FOUND;
    find_dns(m, alias, family, true)->servers = servers;
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

DWORD add_dns_server(std::string_view alias, DnsFamily family, const IpAddr& server, std::uint32_t index) {
  if (auto code = faults::take("SetInterfaceDnsSettings")) return *code;
  if (index == 0) return ERROR_INVALID_PARAMETER;
  return with_model([&](Model& m) -> DWORD {
    if (!has_alias(m, alias)) return ERROR_NOT_FOUND;
    auto& list = find_dns(m, alias, family, true)->servers;
    std::erase(list, server);
    list.insert(list.begin() + std::min<std::size_t>(index - 1, list.size()), server);
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

std::vector<IpAddr> dns_servers(std::string_view alias, DnsFamily family) {
  std::vector<IpAddr> out;
  (void)with_model([&](Model& m) -> DWORD {
    if (auto* d = find_dns(m, alias, family, false)) out = d->servers;
    return ERROR_SUCCESS;
  });
  return out;
}

DWORD flush_dns_cache() {
  if (auto code = faults::take("DnsFlushResolverCache")) return *code;
  return with_model([&](Model& m) -> DWORD {
    ++m.flushes;
    m.dirty = true;
    return ERROR_SUCCESS;
  });
}

std::uint64_t dns_cache_flushes() {
  std::uint64_t n = 0;
  (void)with_model([&](Model& m) -> DWORD {
    n = m.flushes;
    return ERROR_SUCCESS;
  });
  return n;
}

}  // namespace iphlp
}  // namespace teskal::platform
