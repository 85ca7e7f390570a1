// The packet pump between an in-memory adapter and an in-memory tunnel, beside OpenSSL's ChaCha20-Poly1305
// sealing the same packets on one core: the pump must not be what bounds a tunnel.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "common/rt/runtime.hpp"
#include "service/driver/tasks.hpp"

namespace {

using namespace teskal;
using namespace teskal::service;

// Every packet the two doubles hand out and count is this long. Both send overrides count only
// packets of exactly kPacket bytes, so if the pump changed a packet's length, BM_pump's wait could
// not be met.
constexpr std::size_t kPacket = 1420;
// 8192 packets leave the device and 8192 leave the tunnel in each iteration, so one iteration
// moves 16384 packets.
constexpr std::int64_t kPerDirection = 8192;  // packets each way per iteration

// Hands out `budget` packets, each in a buffer of its own as an adapter does, then waits.
class BenchDevice final : public TunDevice {
 public:
  std::string debug() const override { return "BenchDevice"; }
  // Each call builds a fresh Packet from packet_, as an adapter hands each packet its own buffer.
  // Once the budget reaches zero, the hour-long sleep parks the pump's read here, and BM_pump
  // aborts the pump long before the sleep ends.
  rt::awaitable<Result<Packet, Error>> recv() override {
    if (budget == 0) co_await rt::sleep(std::chrono::hours(1));
    --budget;
    co_return Packet(packet_.begin(), packet_.end());
  }
  rt::awaitable<Result<void, Error>> send(Packet p) override {
    received += static_cast<std::int64_t>(p.size() == kPacket);
    co_return ok_v;
  }
  std::uint64_t luid() const override { return 1; }
  Result<void, Error> configure(const TunConfig&) override { return ok_v; }
  void deconfigure() override {}
  Result<void, Error> update_relay_routes(const std::vector<RouteEntry>&) override { return ok_v; }

  // BM_pump resets both fields before it spawns each pump and reads received in its wait
  // predicate.
  std::int64_t budget = 0, received = 0;

 private:
  // Only the first byte is set (0x45, as an IPv4 header begins); aggregate initialisation leaves
  // the other bytes zero.
  std::array<std::uint8_t, kPacket> packet_{0x45};
};

// Writes `budget` packets into the pump's buffer, then waits; counts what it is given to send.
class BenchTunnel final : public transport::Tunnel {
 public:
  // BM_pump keeps its own handle to the counters, because the tunnel itself moves into the pump
  // and is out of reach afterwards.
  explicit BenchTunnel(std::shared_ptr<std::int64_t[]> counters) : c_(std::move(counters)) {}
  std::string debug() const override { return "BenchTunnel"; }
  rt::awaitable<Result<void, transport::TransportError>> send(std::span<const std::uint8_t> p) override {
    c_[1] += static_cast<std::int64_t>(p.size() == kPacket);
    co_return ok_v;
  }
  rt::awaitable<Result<std::size_t, transport::TransportError>> recv(std::span<std::uint8_t> buf) override {
    // Parks the read in the same way as BenchDevice::recv once all the packets are delivered.
    if (c_[0] == 0) co_await rt::sleep(std::chrono::hours(1));
    --c_[0];
    // The caller's buffer must hold at least kPacket bytes, since the copy does not look at
    // buf.size().
    std::memcpy(buf.data(), packet_.data(), kPacket);
    co_return kPacket;
  }
  transport::TunnelStats stats() const override { return {}; }
  std::vector<IpNetwork> addresses() const override { return {}; }
  std::optional<IpAddr> remote_ip() const override { return std::nullopt; }
  std::shared_ptr<transport::Migrator> migrator() const override { return nullptr; }

 private:
  std::shared_ptr<std::int64_t[]> c_;  // [0] packets left to deliver, [1] packets sent
  std::array<std::uint8_t, kPacket> packet_{0x60};
};

void BM_pump(benchmark::State& state) {
  rt::Runtime rt(0);
  auto device = std::make_shared<BenchDevice>();
  auto [tx, rx] = rt::unbounded_channel<driver::DriverEvent>();
  for (auto _ : state) {
    // Each iteration gets fresh counters: {8192 left to deliver, 0 sent}.
    auto counters = std::shared_ptr<std::int64_t[]>(new std::int64_t[2]{kPerDirection, 0});
    device->budget = kPerDirection;
    device->received = 0;
    auto pump = rt.spawn(driver::packet_pump(device, std::make_unique<BenchTunnel>(counters), tx, 1), "pump");
    // Waits until both directions are done, up to 60 s: the device has taken 8192 packets that
    // came from the tunnel, and the tunnel has been given 8192 packets that came from the device.
    rt.run_until([&] { return device->received == kPerDirection && counters[1] == kPerDirection; },
                 std::chrono::seconds(60));
    // The pump is aborted and run until it finishes, so it lets go of the device before the next
    // iteration resets the device's budget.
    pump.abort();
    rt.run_until([&] { return pump.is_finished(); });
  }
  // Both directions are counted. For example, 10 iterations report 10 × 2 × 8192 = 163840 items.
  state.SetItemsProcessed(state.iterations() * 2 * kPerDirection);
}
BENCHMARK(BM_pump)->Unit(benchmark::kMillisecond);

void BM_chacha20poly1305_seal(benchmark::State& state) {
  // The cipher and key are set up once, outside the loop, and each iteration changes only the
  // nonce.
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Only the first key byte is 7 and the rest are zero. Nonce bytes 0–3 stay zero.
  std::array<std::uint8_t, 32> key{7};
  std::array<std::uint8_t, 12> nonce{};
  std::array<std::uint8_t, kPacket> in{0x45};
  std::array<std::uint8_t, kPacket + 16> out{};
  EVP_EncryptInit_ex2(ctx, cipher, key.data(), nullptr, nullptr);
  std::uint64_t counter = 0;
  for (auto _ : state) {
    // The nonce's last 8 bytes carry the counter in host byte order, so no nonce repeats under the
    // one key.
    std::memcpy(nonce.data() + 4, &counter, 8);
    ++counter;
    int len = 0, fin = 0;
    EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr);
    EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + len, &fin);
    // The 16-byte tag goes right after the 1420 ciphertext bytes, which is why out is kPacket + 16
    // long.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + kPacket);
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one sealed packet, to match the pump's per-packet items.
  state.SetItemsProcessed(state.iterations());
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
}
BENCHMARK(BM_chacha20poly1305_seal);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  // Packets moved by the pump, both directions together, against packets sealed.
  teskal::bench::print_ratio("pump_vs_chacha20poly1305_seal",
                             teskal::bench::ratio_of(collect.counters("BM_pump", "items_per_second"),
                                                     collect.counters("BM_chacha20poly1305_seal", "items_per_second")),
                             2.0, "CPU-time rate");
  return 0;
}
