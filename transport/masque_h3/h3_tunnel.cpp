#include "transport/masque_h3/h3_tunnel.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace teskal::transport::masque_h3 {

MasqueH3Tunnel::MasqueH3Tunnel(std::shared_ptr<Shared> sh, rt::ScopedTask task, std::uint64_t quarter_stream_id,
                               std::shared_ptr<Migrator> migrator, IpAddr relay)
    : sh_(std::move(sh)),
      task_(std::move(task)),
      qsid_(quarter_stream_id),
      migrator_(std::move(migrator)),
      relay_(relay),
      path_(quarter_stream_id) {}

MasqueH3Tunnel::~MasqueH3Tunnel() = default;

std::string MasqueH3Tunnel::debug() const {
  const auto s = stats();
  return fmt::format("MasqueH3Tunnel {{ stats: TunnelStats {{ tx_bytes: {}, rx_bytes: {}, rtt_ms: None, "
                     "stream_fallback_tx: {}, stream_fallback_rx: {} }} }}",
                     s.tx_bytes, s.rx_bytes, s.stream_fallback_tx, s.stream_fallback_rx);
}

rt::awaitable<Result<void, TransportError>> MasqueH3Tunnel::send(std::span<const std::uint8_t> packet) {
  auto sh = sh_;
  std::shared_ptr<rt::detail::WaitNode> w;
  std::uint64_t target = 0;
  {
    std::lock_guard lock(sh->mu);
    if (sh->closed) co_return err(TransportError::unreachable());
    if (fits_datagram(sh->max_datagram, qsid_, packet.size())) {
      Buffer b = sh->take_spare();
      masque::write_h3_datagram_payload(qsid_, packet, b);
      tx_bytes_ += b.size();
      sh->push_datagram(sh->dgram_out, std::move(b));
    } else {
      if (sh->stream_ended) co_return err(TransportError::unreachable());
      const std::size_t before = sh->stream_out.size();
      masque::write_datagram_capsule(packet, sh->stream_out);
      const std::size_t n = sh->stream_out.size() - before;
      tx_bytes_ += n;
      ++fallback_tx_;
      target = sh->stream_out_total += n;
    }
    w = sh->poke_task();
  }
  rt::detail::wake(std::move(w));
  if (target == 0) co_return Result<void, TransportError>{};
  // A capsule is sent once nghttp3 has taken it; waiting for that keeps a slow stream from queueing
  // without bound.
  co_await wait_user(sh, [&] { return sh->stream_out_taken >= target || sh->closed || sh->stream_ended; });
  std::lock_guard lock(sh->mu);
  if (sh->stream_out_taken >= target) co_return Result<void, TransportError>{};
  co_return err(TransportError::unreachable());
}

rt::awaitable<Result<std::size_t, TransportError>> MasqueH3Tunnel::recv(std::span<std::uint8_t> buf) {
  for (;;) {
    auto from_stream = path_.packet_from_stream(buf);
    if (!from_stream) co_return err(std::move(from_stream).error());
    if (*from_stream) co_return **from_stream;
    switch (take_input()) {
      case Input::Datagram: {
        const auto n = path_.packet_from_datagram(dgram_, buf);
        spent_ = std::move(dgram_);
        dgram_ = {};
        if (n) co_return *n;
        continue;
      }
      case Input::Stream:
        continue;
      case Input::Ended:
        co_return err(TransportError::unreachable());
      case Input::None:
        break;
    }
    auto sh = sh_;
    co_await wait_user(
        sh, [s = sh.get()] { return !s->dgram_in.empty() || !s->stream_in.empty() || s->closed || s->stream_ended; });
  }
}

TunnelStats MasqueH3Tunnel::stats() const {
  TunnelStats s;
  s.tx_bytes = tx_bytes_.load(std::memory_order_relaxed);
  s.rx_bytes = path_.rx_bytes();
  s.stream_fallback_tx = fallback_tx_.load(std::memory_order_relaxed);
  s.stream_fallback_rx = path_.fallback_rx();
  return s;
}

std::optional<IpAddr> MasqueH3Tunnel::remote_ip() const {
  std::lock_guard lock(sh_->mu);
  return sh_->remote ? sh_->remote->ip : relay_;
}

rt::awaitable<Result<void, TransportError>> MasqueH3Tunnel::await_address() {
  for (;;) {
    auto done = path_.address_from_stream();
    if (!done) co_return err(std::move(done).error());
    if (*done) co_return Result<void, TransportError>{};
    switch (take_input(false)) {
      case Input::Stream:
        continue;
      case Input::Ended:
        co_return err(TransportError::unreachable());
      default:
        break;
    }
    auto sh = sh_;
    co_await wait_user(sh, [s = sh.get()] { return !s->stream_in.empty() || s->closed || s->stream_ended; });
  }
}

MasqueH3Tunnel::Input MasqueH3Tunnel::take_input(bool datagrams) {
  std::shared_ptr<rt::detail::WaitNode> w;
  Input got = Input::None;
  {
    std::lock_guard lock(sh_->mu);
    if (spent_.capacity()) sh_->recycle(std::move(spent_));
    spent_.clear();
    if (datagrams && !sh_->dgram_in.empty()) {
      dgram_ = std::move(sh_->dgram_in.front());
      sh_->dgram_in.pop_front();
      got = Input::Datagram;
    } else if (!sh_->stream_in.empty()) {
      const std::size_t n = sh_->stream_in.size();
      path_.add_stream(sh_->stream_in);
      sh_->stream_in.clear();
      // The task gives the relay flow-control credit for what we took.
      sh_->stream_in_consumed += n;
      w = sh_->poke_task();
      got = Input::Stream;
    } else if (sh_->closed || sh_->stream_ended) {
      got = Input::Ended;
    }
  }
  rt::detail::wake(std::move(w));
  return got;
}

}  // namespace teskal::transport::masque_h3
