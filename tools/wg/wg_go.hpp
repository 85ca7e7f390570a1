#pragma once
// wireguard-go configured by wg inside a network namespace: the real WireGuard peer of the interoperability
// tests and the end-to-end benchmark. The kernel here has no WireGuard module, so the userspace one runs.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/ip.hpp"
#include "transport/wireguard/crypto.hpp"

namespace teskal::testing {

class WgGoPeer {
 public:
  struct Options {
    std::string netns;           // the namespace it runs in ("" = the caller's)
    std::string address;         // its interface address, "10.66.0.1/24"
    transport::wireguard::Key private_key;
    transport::wireguard::PublicKey peer_public{};
    std::string allowed_ips;     // what the peer may send from, "10.66.0.2/32"
    std::optional<std::uint16_t> listen_port;
    std::optional<SocketAddr> endpoint;  // where the peer is, when this side may initiate
    std::uint16_t persistent_keepalive = 0;
  };

  // Starts wireguard-go and configures it; throws with its output when that fails.
  explicit WgGoPeer(Options options);
  // Stops wireguard-go (its interface goes with it).
  ~WgGoPeer();
  WgGoPeer(const WgGoPeer&) = delete;
  WgGoPeer& operator=(const WgGoPeer&) = delete;

  const std::string& interface() const { return ifname_; }
  // What wireguard-go logged so far (for failure messages).
  std::string log() const;
  // `wg show <interface>` output.
  std::string show() const;

 private:
  std::vector<std::string> in_ns(std::vector<std::string> argv) const;
  void configure();
  void stop();

  Options options_;
  std::string ifname_;
  std::string log_path_;
  pid_t pid_ = -1;
};

// Whether wireguard-go and wg are installed and namespaces can be made.
bool wireguard_go_available();

}  // namespace teskal::testing
