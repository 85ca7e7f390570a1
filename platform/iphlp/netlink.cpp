#include "platform/iphlp/netlink.hpp"

#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>

namespace teskal::platform::nl {

namespace {
// NLMSG_OK, without the comparison of the kernel's unsigned length with a signed one.
bool message_fits(const nlmsghdr* r, int len) {
  return len >= static_cast<int>(sizeof(nlmsghdr)) && r->nlmsg_len >= sizeof(nlmsghdr) &&
         r->nlmsg_len <= static_cast<unsigned>(len);
}

struct Msg {
  std::vector<std::uint8_t> buf;
  explicit Msg(std::uint16_t type, std::uint16_t flags) {
    buf.resize(NLMSG_HDRLEN);
    auto* h = hdr();
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
  }
  nlmsghdr* hdr() { return reinterpret_cast<nlmsghdr*>(buf.data()); }
  template <class T>
  T* body() {
    buf.resize(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(T)));
    return reinterpret_cast<T*>(buf.data() + NLMSG_HDRLEN);
  }
  void attr(std::uint16_t type, const void* data, std::size_t len) {
    auto off = NLMSG_ALIGN(buf.size());
    buf.resize(off + RTA_SPACE(len));
    auto* rta = reinterpret_cast<rtattr*>(buf.data() + off);
    rta->rta_type = type;
    rta->rta_len = static_cast<std::uint16_t>(RTA_LENGTH(len));
    std::memcpy(RTA_DATA(rta), data, len);
  }
  void attr_u32(std::uint16_t type, std::uint32_t v) { attr(type, &v, 4); }
  void attr_ip(std::uint16_t type, const IpAddr& a) { attr(type, a.data(), a.size()); }
};

class Socket {
 public:
  Socket() : fd_(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE)) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Sends the request and hands each reply message to `on_msg`; 0 or an errno value.
  int talk(Msg& m, const std::function<void(const nlmsghdr*)>& on_msg) {
    if (fd_ < 0) return errno ? errno : EIO;
    auto* h = m.hdr();
    h->nlmsg_len = static_cast<std::uint32_t>(m.buf.size());
    h->nlmsg_seq = ++seq_;
    sockaddr_nl sa{};
    sa.nl_family = AF_NETLINK;
    if (::sendto(fd_, m.buf.data(), m.buf.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) return errno;
    std::vector<std::uint8_t> rx(1 << 16);
    while (true) {
      auto n = ::recv(fd_, rx.data(), rx.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      int len = static_cast<int>(n);
      for (auto* r = reinterpret_cast<nlmsghdr*>(rx.data()); message_fits(r, len); r = NLMSG_NEXT(r, len)) {
        if (r->nlmsg_seq != seq_) continue;
        if (r->nlmsg_type == NLMSG_DONE) return 0;
        if (r->nlmsg_type == NLMSG_ERROR) {
          auto* e = static_cast<nlmsgerr*>(NLMSG_DATA(r));
          return -e->error;
        }
        on_msg(r);
        if (!(r->nlmsg_flags & NLM_F_MULTI) && !(h->nlmsg_flags & NLM_F_ACK)) return 0;
      }
    }
  }

 private:
  int fd_;
  std::uint32_t seq_ = 0;
};

std::optional<IpAddr> ip_of(int family, const rtattr* a) {
  auto len = RTA_PAYLOAD(a);
  if (family == AF_INET && len == 4) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), RTA_DATA(a), 4);
    return IpAddr::v4(b);
  }
  if (family == AF_INET6 && len == 16) {
    std::array<std::uint8_t, 16> b;
    std::memcpy(b.data(), RTA_DATA(a), 16);
    return IpAddr::v6(b);
  }
  return std::nullopt;
}

std::uint32_t u32_of(const rtattr* a) {
  std::uint32_t v = 0;
  if (RTA_PAYLOAD(a) >= 4) std::memcpy(&v, RTA_DATA(a), 4);
  return v;
}

int family_of(const IpAddr& a) { return a.is_v4() ? AF_INET : AF_INET6; }

bool parse_route(const nlmsghdr* h, Route& r) {
  auto* rt = static_cast<const rtmsg*>(NLMSG_DATA(h));
  std::uint32_t table = rt->rtm_table;
  int len = static_cast<int>(RTM_PAYLOAD(h));
  r = Route{};
  r.prefix = rt->rtm_dst_len;
  r.dest = IpAddr::unspecified(rt->rtm_family == AF_INET ? IpFamily::V4 : IpFamily::V6);
  bool multipath = false;
  for (auto* a = RTM_RTA(rt); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
    switch (a->rta_type) {
      case RTA_DST:
        if (auto ip = ip_of(rt->rtm_family, a)) r.dest = *ip;
        break;
      case RTA_GATEWAY: r.gateway = ip_of(rt->rtm_family, a); break;
      case RTA_OIF: r.oif = u32_of(a); break;
      case RTA_PRIORITY: r.priority = u32_of(a); break;
      case RTA_PREFSRC: r.prefsrc = ip_of(rt->rtm_family, a); break;
      case RTA_TABLE: table = u32_of(a); break;
      case RTA_MULTIPATH: multipath = true; break;
      default: break;
    }
  }
  return table == RT_TABLE_MAIN && rt->rtm_type == RTN_UNICAST && !multipath;
}

}  // namespace

int links(std::vector<Link>& out) {
  Socket s;
  Msg m(RTM_GETLINK, NLM_F_DUMP);
  m.body<ifinfomsg>()->ifi_family = AF_UNSPEC;
  return s.talk(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWLINK) return;
    auto* ifi = static_cast<const ifinfomsg*>(NLMSG_DATA(h));
    Link l;
    l.index = static_cast<std::uint32_t>(ifi->ifi_index);
    l.arp_type = ifi->ifi_type;
    l.flags = ifi->ifi_flags;
    int len = static_cast<int>(IFLA_PAYLOAD(h));
    for (auto* a = IFLA_RTA(ifi); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFLA_IFNAME) l.name = std::string(static_cast<const char*>(RTA_DATA(a)), ::strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
      if (a->rta_type == IFLA_MTU) l.mtu = u32_of(a);
    }
    out.push_back(std::move(l));
  });
}

int set_mtu(std::uint32_t index, std::uint32_t mtu) {
  Socket s;
  Msg m(RTM_NEWLINK, NLM_F_ACK);
  auto* ifi = m.body<ifinfomsg>();
  ifi->ifi_family = AF_UNSPEC;
  ifi->ifi_index = static_cast<int>(index);
  m.attr_u32(IFLA_MTU, mtu);
  return s.talk(m, [](const nlmsghdr*) {});
}

int add_address(std::uint32_t index, const IpAddr& a, std::uint8_t prefix, bool remove) {
  Socket s;
  Msg m(remove ? RTM_DELADDR : RTM_NEWADDR, NLM_F_ACK | (remove ? 0 : NLM_F_CREATE | NLM_F_EXCL));
  auto* ifa = m.body<ifaddrmsg>();
  ifa->ifa_family = static_cast<std::uint8_t>(family_of(a));
  ifa->ifa_prefixlen = prefix;
  ifa->ifa_index = index;
  if (a.is_v6()) ifa->ifa_flags = IFA_F_NODAD;  // the address is ours alone; no need to wait for DAD
  m.attr_ip(IFA_LOCAL, a);
  m.attr_ip(IFA_ADDRESS, a);
  return s.talk(m, [](const nlmsghdr*) {});
}

int addresses(int family, std::vector<Addr>& out) {
  Socket s;
  Msg m(RTM_GETADDR, NLM_F_DUMP);
  m.body<ifaddrmsg>()->ifa_family = static_cast<std::uint8_t>(family);
  return s.talk(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWADDR) return;
    auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
    int len = static_cast<int>(IFA_PAYLOAD(h));
    std::optional<IpAddr> local, address;
    for (auto* a = IFA_RTA(ifa); RTA_OK(a, len); a = RTA_NEXT(a, len)) {
      if (a->rta_type == IFA_LOCAL) local = ip_of(ifa->ifa_family, a);
      if (a->rta_type == IFA_ADDRESS) address = ip_of(ifa->ifa_family, a);
    }
    if (auto ip = local ? local : address) out.push_back(Addr{ifa->ifa_index, *ip, ifa->ifa_prefixlen});
  });
}

int routes(int family, std::vector<Route>& out) {
  Socket s;
  Msg m(RTM_GETROUTE, NLM_F_DUMP);
  m.body<rtmsg>()->rtm_family = static_cast<std::uint8_t>(family);
  return s.talk(m, [&](const nlmsghdr* h) {
    Route r;
    if (h->nlmsg_type == RTM_NEWROUTE && parse_route(h, r)) out.push_back(r);
  });
}

int change_route(const Route& r, bool remove) {
  // A route is known by its interface, destination and gateway, as on Windows: whoever added it and with
  // whatever metric, the same route is there already, and a removal takes it whatever its origin.
  if (!remove) {
    std::vector<Route> existing;
    if (int e = routes(family_of(r.dest), existing)) return e;
    for (const auto& x : existing)
      if (x.oif == r.oif && x.dest == r.dest && x.prefix == r.prefix && x.gateway == r.gateway) return EEXIST;
  }
  Socket s;
  // Routes to one prefix through different gateways may coexist, as on Windows; only an exact duplicate is
  // EEXIST (IPv4 needs APPEND for that, IPv6 makes such routes siblings by itself).
  std::uint16_t add_flags = NLM_F_CREATE | (r.dest.is_v4() ? NLM_F_APPEND : 0);
  Msg m(remove ? RTM_DELROUTE : RTM_NEWROUTE, NLM_F_ACK | (remove ? 0 : add_flags));
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = static_cast<std::uint8_t>(family_of(r.dest));
  rt->rtm_dst_len = r.prefix;
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = remove ? RTPROT_UNSPEC : RTPROT_STATIC;
  rt->rtm_scope = r.gateway ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  rt->rtm_type = RTN_UNICAST;
  if (remove) rt->rtm_scope = RT_SCOPE_NOWHERE;
  if (r.prefix) m.attr_ip(RTA_DST, r.dest);
  if (r.gateway) m.attr_ip(RTA_GATEWAY, *r.gateway);
  m.attr_u32(RTA_OIF, r.oif);
  m.attr_u32(RTA_PRIORITY, r.priority);
  return s.talk(m, [](const nlmsghdr*) {});
}

int best_route(const IpAddr& dest, std::optional<std::uint32_t> oif, Route& out) {
  Socket s;
  Msg m(RTM_GETROUTE, 0);
  auto* rt = m.body<rtmsg>();
  rt->rtm_family = static_cast<std::uint8_t>(family_of(dest));
  rt->rtm_dst_len = dest.is_v4() ? 32 : 128;
  m.attr_ip(RTA_DST, dest);
  if (oif) m.attr_u32(RTA_OIF, *oif);
  bool got = false;
  int rc = s.talk(m, [&](const nlmsghdr* h) {
    if (h->nlmsg_type != RTM_NEWROUTE) return;
    auto* r = static_cast<const rtmsg*>(NLMSG_DATA(h));
    if (r->rtm_type != RTN_UNICAST && r->rtm_type != RTN_LOCAL) return;
    parse_route(h, out);
    got = true;
  });
  if (rc) return rc;
  return got ? 0 : ENETUNREACH;
}

int open_monitor(bool everything) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK;
  if (everything)
    sa.nl_groups |= RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace teskal::platform::nl
