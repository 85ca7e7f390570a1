#pragma once
// The tunnel of one CONNECT-IP request over HTTP/3. It never touches ngtcp2 or nghttp3: it hands packets to
// the connection task and takes what the task received through `Shared`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/rt/task.hpp"
#include "transport/masque_h3/receive_path.hpp"
#include "transport/masque_h3/quic_client.hpp"
#include "transport/transport.hpp"

namespace teskal::transport::masque_h3 {

class MasqueH3Tunnel final : public Tunnel {
 public:
  MasqueH3Tunnel(std::shared_ptr<Shared> sh, rt::ScopedTask task, std::uint64_t quarter_stream_id,
                 std::shared_ptr<Migrator> migrator, IpAddr relay);
  // Dropping the tunnel aborts the connection task, which closes the connection with application error 0
  // on its way out.
  ~MasqueH3Tunnel() override;

  std::string debug() const override;
  rt::awaitable<Result<void, TransportError>> send(std::span<const std::uint8_t> packet) override;
  rt::awaitable<Result<std::size_t, TransportError>> recv(std::span<std::uint8_t> buf) override;
  TunnelStats stats() const override;
  std::vector<IpNetwork> addresses() const override { return path_.addresses(); }
  std::optional<IpAddr> remote_ip() const override;
  std::shared_ptr<Migrator> migrator() const override { return migrator_; }

  // The connect's last step: request-stream capsules until an address assignment leaves the tunnel an
  // address. Datagrams stay queued for recv.
  rt::awaitable<Result<void, TransportError>> await_address();

 private:
  enum class Input : std::uint8_t { None, Datagram, Stream, Ended };
  Input take_input(bool datagrams = true);

  std::shared_ptr<Shared> sh_;
  rt::ScopedTask task_;
  std::uint64_t qsid_;
  std::shared_ptr<Migrator> migrator_;
  IpAddr relay_;
  ReceivePath path_;
  Buffer dgram_;  // the datagram take_input took
  Buffer spent_;  // its buffer, returned to the pool on the next take
  std::atomic<std::uint64_t> tx_bytes_{0};
  std::atomic<std::uint64_t> fallback_tx_{0};
};

}  // namespace teskal::transport::masque_h3
