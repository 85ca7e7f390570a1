// Encode and decode throughput of DATAGRAM capsules and HTTP/3 datagrams carrying 1280-byte IP packets,
// beside a memcpy of the same bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "transport/masque/capsule.hpp"

using namespace teskal::transport::masque;

namespace {

// Bytes-per-second figures count only these payload bytes, never framing, so every rate can be
// divided by the memcpy rate.
constexpr std::size_t kPacket = 1280;
constexpr std::size_t kBatch = 32;

std::vector<std::uint8_t> packet_bytes() {
  std::vector<std::uint8_t> p(kPacket);
  // The value is i * 7 truncated to a byte, so the pattern wraps every 256 bytes and is the same
  // on every call.
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = static_cast<std::uint8_t>(i * 7);
  return p;
}

void BM_memcpy(benchmark::State& state) {
  auto src = packet_bytes();
  std::vector<std::uint8_t> dst(kPacket);
  for (auto _ : state) {
    // DoNotOptimize on the source and ClobberMemory after the copy keep the compiler from dropping
    // or hoisting the memcpy out of the loop.
    benchmark::DoNotOptimize(src.data());
    std::memcpy(dst.data(), src.data(), kPacket);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_memcpy);

void BM_capsule_encode(benchmark::State& state) {
  auto packet = packet_bytes();
  std::vector<std::uint8_t> out;
  // Once reserved, clear() keeps the capacity, so no iteration pays for an allocation.
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    // Appends one capsule to `out`. The decode benchmark relies on this appending to build a
    // batch.
    write_datagram_capsule(packet, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_capsule_encode);

// Bytes arrive in the stream's buffer the way a read puts them there, then whole packets come out.
void BM_capsule_decode(benchmark::State& state) {
  auto packet = packet_bytes();
  std::vector<std::uint8_t> wire;
  // `wire` holds kBatch = 32 capsules back to back, so each iteration decodes 32 × 1280 = 40960
  // payload bytes.
  for (std::size_t i = 0; i < kBatch; ++i) write_datagram_capsule(packet, wire);
  // Constructed with the size of exactly one batch. Each iteration drains every capsule before the
  // next prepare.
  CapsuleStream stream(wire.size());
  std::vector<std::uint8_t> out(1500);
  for (auto _ : state) {
    // Prepare, copy and commit stand in for a socket read landing in the stream's own buffer.
    auto room = stream.prepare(wire.size());
    std::memcpy(room.data(), wire.data(), wire.size());
    stream.commit(wire.size());
    for (;;) {
      auto r = stream.receive(out);
      // The loop ends when receive fails or yields no further whole capsule.
      if (!r || !*r) break;
      benchmark::DoNotOptimize((*r)->length);
    }
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kBatch * kPacket));
}
BENCHMARK(BM_capsule_decode);

void BM_h3_datagram_encode(benchmark::State& state) {
  auto packet = packet_bytes();
  std::vector<std::uint8_t> out;
  out.reserve(2048);
  for (auto _ : state) {
    out.clear();
    // The first argument is the quarter stream ID that the decode benchmark checks for.
    write_h3_datagram_payload(1, packet, out);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_h3_datagram_encode);

void BM_h3_datagram_decode(benchmark::State& state) {
  // Built once, outside the loop, so only parsing and the copy out are timed.
  auto payload = h3_datagram_payload(1, packet_bytes());
  std::vector<std::uint8_t> out(1500);
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload.data());
    auto d = parse_h3_datagram(payload);
    // Copies only when the parsed IDs match what was encoded: quarter stream ID 1 and context ID
    // 0.
    if (d && d->quarter_stream_id == 1 && d->context_id == 0) std::memcpy(out.data(), d->data.data(), d->data.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPacket));
}
BENCHMARK(BM_h3_datagram_decode);

}  // namespace

int main(int argc, char** argv) {
  auto collect = teskal::bench::run_all(argc, argv);
  const auto rate = [&](const char* name) { return collect.counters(name, "bytes_per_second"); };
  const auto base = rate("BM_memcpy");
  // With no memcpy figure, for example when a filter excluded it, there is nothing to divide by,
  // so main fails.
  if (base.empty()) return 1;
  const char* what = "CPU-time rate";
  teskal::bench::print_ratio("capsule_decode_vs_memcpy", teskal::bench::ratio_of(rate("BM_capsule_decode"), base), 0.33, what);
  teskal::bench::print_ratio("h3_datagram_decode_vs_memcpy", teskal::bench::ratio_of(rate("BM_h3_datagram_decode"), base), 0.33, what);
  // The encode ratios are printed as plain figures, not through print_ratio.
  std::printf("capsule_encode_vs_memcpy = %.2f, h3_datagram_encode_vs_memcpy = %.2f\n",
              teskal::bench::ratio_of(rate("BM_capsule_encode"), base).value,
              teskal::bench::ratio_of(rate("BM_h3_datagram_encode"), base).value);
  return 0;
}
