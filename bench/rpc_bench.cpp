// Control pipe: strict decode of a request line plus the encoding of its reply, against nlohmann-json's plain
// DOM parse of the same line (which checks nothing and writes nothing).

#include <benchmark/benchmark.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "bench/ratio.hpp"
#include "service/rpc/request.hpp"

namespace {

using namespace teskal::service::rpc;

const std::string kConnect =
    R"({"jsonrpc":"2.0","id":17,"method":"connect","params":{"relay_id":"se-sto-wg-001","kill_switch":"while_connecting","allow_lan":false}})";
const std::string kStatus = R"({"jsonrpc":"2.0","id":18,"method":"status"})";

teskal::core::Status reply_status() {
  teskal::core::Status s;
  s.state = teskal::core::ConnState::Connecting;
  s.relay_id = "se-sto-wg-001";
  s.transport = teskal::core::TransportKind::MasqueH3;
  s.tokens_available = 12;
  return s;
}

std::size_t ours(const std::string& line, const teskal::core::Status& status) {
  auto r = decode_request(line);
  if (!r) return encode_response(r.error()).size();
  return encode_response(Response::success(std::move(r->id), status)).size();
}

std::size_t plain(const std::string& line) {
  auto j = nlohmann::json::parse(line);
  return j.size();
}

void BM_ours_connect(benchmark::State& st) {
  auto s = reply_status();
  for (auto _ : st) benchmark::DoNotOptimize(ours(kConnect, s));
}
void BM_plain_connect(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(plain(kConnect));
}
void BM_ours_status(benchmark::State& st) {
  auto s = reply_status();
  for (auto _ : st) benchmark::DoNotOptimize(ours(kStatus, s));
}
void BM_plain_status(benchmark::State& st) {
  for (auto _ : st) benchmark::DoNotOptimize(plain(kStatus));
}
BENCHMARK(BM_ours_connect);
BENCHMARK(BM_plain_connect);
BENCHMARK(BM_ours_status);
BENCHMARK(BM_plain_status);

// Seconds per call over a fixed batch, best of several rounds, for the ratio line.
template <class F>
double per_call(F&& f) {
  constexpr int kCalls = 20000;
  double best = 1e9;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kCalls; ++i) benchmark::DoNotOptimize(f());
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - t0;
    best = std::min(best, d.count() / kCalls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto s = reply_status();
  double our_time = per_call([&] { return ours(kConnect, s); }) + per_call([&] { return ours(kStatus, s); });
  double plain_time = per_call([&] { return plain(kConnect); }) + per_call([&] { return plain(kStatus); });
  teskal::bench::print_ratio("rpc_vs_plain_parse", plain_time / our_time, 0.50);
  return 0;
}
