#pragma once
// The part of a test CONNECT-IP relay that does not depend on HTTP/2 or HTTP/3: which requests are admitted
// (the token list), which addresses a session gets, where the session's packets go (a TUN device in its own
// network namespace, back to the sender, or nowhere) and the failures a test asks for.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/ip.hpp"
#include "transport/masque/capsule.hpp"

namespace teskal::relay {

// Failures a test asks of the relay, per request.
struct Script {
  std::optional<unsigned> status;   // answer with this status whatever the token
  bool reset_stream = false;        // reset the request stream instead of answering
  bool never_answer = false;        // leave the request without a response
  bool end_after_response = false;  // end the stream with the 200 response
  bool assign = true;               // send an address assignment after the 200
  std::optional<std::vector<transport::masque::AssignedAddress>> assign_list;  // instead of the session's own
  std::vector<std::uint8_t> before_assign;  // raw stream bytes sent before the address assignment
  std::vector<std::uint8_t> after_assign;   // raw stream bytes sent after it
  // After everything above, a capsule header declaring the largest length, then filler without end.
  bool endless_capsule = false;
  // HTTP/2: after everything above, datagram capsules carrying this packet without end, in small DATA frames, as
  // fast as the client's flow control allows (empty: none).
  std::vector<std::uint8_t> flood;
  bool enable_connect_protocol = true;  // HTTP/2: allow the extended CONNECT in the relay's SETTINGS
};

enum class Forward : std::uint8_t {
  Tun,      // into a TUN device in its own network namespace; replies come back by destination address
  Echo,     // straight back to the sending session
  Discard,  // counted and dropped
};

class RelayCore {
 public:
  struct Options {
    std::vector<std::string> tokens;
    // Tokens the list does not hold are admitted when this says so (a relay that checks the issuer's signature).
    std::function<bool(std::string_view token)> token_check;
    Forward forward = Forward::Echo;
    // Forward::Tun: the named network namespace the device is created in, and the device's own addresses.
    std::string tun_netns;
    std::string tun_name = "tkrelay0";
    IpNetwork tun_v4 = *IpNetwork::parse("10.64.0.1/24");
    IpNetwork tun_v6 = *IpNetwork::parse("fd00:64::1/120");
    // Packets waiting for one client; more are dropped, as a router would.
    std::size_t session_queue = 4096;
  };

  // A connected client: its addresses, and the packets waiting for it.
  class Session {
   public:
    const std::vector<transport::masque::AssignedAddress>& assigned() const { return assigned_; }
    // A packet the client sent through the tunnel.
    void from_client(std::span<const std::uint8_t> packet);
    // Moves the waiting packets into `out` (cleared first).
    void take_packets(std::vector<std::vector<std::uint8_t>>& out);
    ~Session();

   private:
    friend class RelayCore;
    RelayCore* core_ = nullptr;
    std::vector<transport::masque::AssignedAddress> assigned_;
    std::function<void()> on_packets_;
    std::mutex mu_;
    std::deque<std::vector<std::uint8_t>> queue_;
    void deliver(std::span<const std::uint8_t> packet);
  };

  explicit RelayCore(Options options);
  ~RelayCore();
  RelayCore(const RelayCore&) = delete;
  RelayCore& operator=(const RelayCore&) = delete;

  // The status a CONNECT-IP request gets: 200 when the protocol is "connect-ip", the path the CONNECT-IP
  // path and the token one of the list; 400 for a malformed request; 403 for a missing or unknown token.
  unsigned admit(std::string_view protocol, std::string_view path, std::optional<std::string_view> token) const;

  // A new session with the next free addresses; `on_packets` is called (from any thread) when packets start
  // waiting for it.
  std::shared_ptr<Session> open_session(std::function<void()> on_packets);

  Script script() const;
  void set_script(Script s);

  // Counters for tests and benchmarks.
  std::uint64_t packets_from_clients() const { return from_clients_.load(); }
  std::uint64_t bytes_from_clients() const { return bytes_from_clients_.load(); }
  std::uint64_t requests() const { return requests_.load(); }
  std::uint64_t responses() const { return responses_.load(); }
  void count_request() { ++requests_; }
  void count_response() { ++responses_; }

 private:
  void route(std::span<const std::uint8_t> packet, Session* from);
  void close_session(Session* s);
  void tun_loop();

  Options options_;
  mutable std::mutex mu_;
  Script script_;
  std::uint32_t next_host_ = 2;
  std::map<IpAddr, Session*> by_address_;
  int tun_fd_ = -1;
  int stop_fd_ = -1;
  std::thread tun_thread_;
  std::atomic<std::uint64_t> from_clients_{0};
  std::atomic<std::uint64_t> bytes_from_clients_{0};
  std::atomic<std::uint64_t> requests_{0};
  std::atomic<std::uint64_t> responses_{0};
};

}  // namespace teskal::relay
