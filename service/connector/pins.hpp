#pragma once
// Addresses pinned for relay endpoint host names, shared by the connector and the resolver hook of every
// transport, so that a connect goes to the address the kill switch permits.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip.hpp"
#include "transport/transport.hpp"

namespace teskal::service::connector {

class Pins {
 public:
  // A copy of the host's pinned addresses; empty when it has none.
  std::vector<IpAddr> get(std::string_view host) const;
  // Entries never expire; they are only replaced.
  void set(std::string host, std::vector<IpAddr> addrs);
  std::string debug() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<IpAddr>, std::less<>> map_;
};

// The resolver hook over `pins`: the host's first pinned address with the given port, or nothing.
transport::Resolver make_resolver(std::shared_ptr<Pins> pins);

}  // namespace teskal::service::connector
