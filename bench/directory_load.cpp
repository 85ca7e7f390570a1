// Loading a signed directory of 5,000 relays: the whole load (verification, base64 and Ed25519 over the
// payload, the strict read of every record, and indexing) against merely parsing the same JSON into
// nlohmann's DOM, which checks nothing.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "common/encoding.hpp"
#include "service/directory/envelope.hpp"
#include "service/directory/payload.hpp"
#include "service/directory/service_directory.hpp"
#include "tools/dirsign/dirsign.hpp"

namespace {

using namespace teskal;
using namespace teskal::service::directory;

// A fixed clock: the directory expires one day (86400 s) after it, so verification at kNow never
// finds it expired.
constexpr std::uint64_t kNow = 1'700'000'000;

// Builds the directory, its JSON payload and the signed envelope once; every benchmark reads the
// same bytes.
struct Setup {
  tools::dirsign::KeyPair key;
  TrustStore trust;
  core::Directory dir;
  std::string payload;
  core::Signed envelope;

  Setup() {
    std::array<std::uint8_t, 32> seed;
    // A fixed seed makes the key, and so the signature, the same on every run. The trust store
    // holds only this key.
    seed.fill(7);
    key = tools::dirsign::key_from_seed(seed);
    trust = TrustStore({parse_trust_key(key.public_base64()).value()});
    dir.schema_version = 1;
    dir.serial = 42;
    dir.expires_at = kNow + 86400;
    std::array<std::uint8_t, 32> wg{};
    // The IDs cycle over 400 cities; for example, i = 1234 gives "xx-city034-1234" in "City 34".
    for (int i = 0; i < 5000; ++i) {
      core::Relay r;
      r.id = fmt::format("xx-city{:03}-{:04}", i % 400, i);
      r.country = "xx";
      r.city = fmt::format("City {}", i % 400);
      // i % 3 is nonzero for two relays in three, so those are DedicatedRamOnly and every third is
      // CloudVm.
      r.hosting = i % 3 ? core::Hosting::DedicatedRamOnly : core::Hosting::CloudVm;
      // Weights run from 1 to 10.
      r.weight = 1 + i % 10;
      // The middle two octets carry i; for example, i = 1234 gives 10.4.210.1.
      auto v4 = IpAddr::v4(10, static_cast<std::uint8_t>(i >> 8), static_cast<std::uint8_t>(i), 1);
      std::array<std::uint8_t, 16> b6{0x20, 0x01, 0x0d, 0xb8};
      // The last two bytes hold i big-endian, so every relay's IPv6 address differs.
      b6[14] = static_cast<std::uint8_t>(i >> 8);
      b6[15] = static_cast<std::uint8_t>(i);
      auto v6 = IpAddr::v6(b6);
      // Only the first two bytes of the key vary, holding i little-endian. The array is reused
      // across relays.
      wg[0] = static_cast<std::uint8_t>(i);
      wg[1] = static_cast<std::uint8_t>(i >> 8);
      std::string host = r.id + ".relays.example.net";
      r.endpoints.push_back({core::TransportKind::Wg, host, 51820, 51830, base64_encode(wg), {v4, v6}});
      r.endpoints.push_back({core::TransportKind::MasqueH3, host, 443, std::nullopt, std::nullopt, {v4, v6}});
      // The MasqueH2 endpoint lists only the IPv4 address.
      r.endpoints.push_back({core::TransportKind::MasqueH2, host, 443, std::nullopt, std::nullopt, {v4}});
      dir.relays.push_back(std::move(r));
    }
    for (int i = 0; i < 4; ++i)
      dir.issuer_keys.push_back({std::string(64, 'a' + i), std::string(700, 'M'), kNow + 86400,
                                 core::TokenClass::Standard});
    payload = tools::dirsign::write_directory(dir);
    // The envelope signs exactly the bytes that BM_Read and BM_DomParse parse.
    envelope = tools::dirsign::sign(key, payload);
  }
};

const Setup& setup() {
  // Built on first use. main calls setup() before run_all, so building it falls outside every
  // timing.
  static const Setup s;
  return s;
}

void BM_DomParse(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // The baseline: a JSON parse that checks nothing about the records.
    auto j = nlohmann::json::parse(s.payload);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.payload.size()));
}

void BM_Verify(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // Measures only the envelope's signature check, without reading the records.
    auto m = authenticate_envelope(s.trust, s.envelope);
    if (!m) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(m);
  }
}

void BM_Read(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    auto d = read_directory(std::string_view(s.payload));
    if (!d) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(d);
  }
}

void BM_Index(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // Timing is paused around the copy and the destruction, so only building the index and one
    // lookup are measured.
    state.PauseTiming();
    core::Directory copy = s.dir;
    std::optional<IndexedDirectory> held;
    state.ResumeTiming();
    held.emplace(std::move(copy));
    // i = 7 produced "xx-city007-0007", so the lookup hits an existing relay.
    benchmark::DoNotOptimize(held->find("xx-city007-0007"));
    state.PauseTiming();
    held.reset();
    state.ResumeTiming();
  }
}

void BM_Load(benchmark::State& state) {
  const auto& s = setup();
  for (auto _ : state) {
    // The whole path through verification and reading. Here the index is also destroyed inside the
    // timed loop, unlike in BM_Index.
    auto d = verify_envelope(s.trust, s.envelope, kNow, 0);
    if (!d) state.SkipWithError("load failed");
    IndexedDirectory held(std::move(d).value());
    benchmark::DoNotOptimize(held.find("xx-city007-0007"));
  }
}

BENCHMARK(BM_DomParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Verify)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Read)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Index)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // Prints before run_all; the call forces the setup to be built before any timing starts.
  std::printf("payload: %zu bytes of JSON, %zu relays\n", setup().payload.size(), setup().dir.relays.size());
  auto t = teskal::bench::run_all(argc, argv);
  // Verify, read and index are timed apart, so their sum need not equal the load figure.
  std::printf("medians, ms CPU: DOM parse %.2f; load %.2f = verify %.2f + read %.2f + index %.2f (apart)\n",
              t.get("BM_DomParse") * 1e3, t.get("BM_Load") * 1e3, t.get("BM_Verify") * 1e3, t.get("BM_Read") * 1e3,
              t.get("BM_Index") * 1e3);
  // The ratio is DOM-parse CPU time over full-load CPU time.
  teskal::bench::print_ratio("directory_dom_parse_vs_load", teskal::bench::ratio_of(t.cpu_times("BM_DomParse"), t.cpu_times("BM_Load")),
                             0.8, "CPU time");
  return 0;
}
