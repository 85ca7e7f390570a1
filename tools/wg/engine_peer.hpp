#pragma once
// Our own engine serving one UDP socket from a thread: the relay side of transport tests, and the responder
// that wireguard-go connects to in the interoperability tests.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "common/ip.hpp"
#include "transport/wireguard/wg_session.hpp"

namespace teskal::testing {

class EnginePeer {
 public:
  enum class Mode : std::uint8_t {
    Answer,        // a normal peer
    Silent,        // records datagrams, answers nothing
    GarbageFirst,  // sends junk datagrams before answering each initiation
  };
  using PacketHandler = std::function<std::optional<std::vector<std::uint8_t>>(std::span<const std::uint8_t>)>;
  struct Options {
    SocketAddr bind{IpAddr::v4(127, 0, 0, 1), 0};
    Mode mode = Mode::Answer;
    std::uint16_t persistent_keepalive = 0;
    PacketHandler on_packet;  // may answer a delivered packet with one to send back
  };

  EnginePeer(const transport::wireguard::Key& own_private, const transport::wireguard::PublicKey& peer_public,
             Options options);
  ~EnginePeer();
  EnginePeer(const EnginePeer&) = delete;
  EnginePeer& operator=(const EnginePeer&) = delete;

  SocketAddr address() const { return address_; }
  // Every datagram received, as it came.
  std::vector<std::vector<std::uint8_t>> datagrams() const;
  std::size_t datagram_count() const;
  // Decrypted packets the engine delivered.
  std::vector<std::vector<std::uint8_t>> packets() const;
  bool has_session() const;
  // Encrypts a packet and sends it to the address the last datagram came from.
  bool send_packet(std::span<const std::uint8_t> packet);
  // Sends a handshake initiation there (a rekey from this side), keeping the current keys meanwhile.
  bool start_handshake();
  // Closes the socket (its port then answers with ICMP port-unreachable) and opens it again on the same port.
  void close_socket();
  void reopen_socket();

 private:
  void serve();
  void open_socket();
  static transport::wireguard::Instant now();

  Options options_;
  SocketAddr address_;
  std::optional<SocketAddr> last_from_;
  mutable std::mutex mu_;
  std::unique_ptr<transport::wireguard::Session> session_;
  std::vector<std::vector<std::uint8_t>> datagrams_, packets_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace teskal::testing
