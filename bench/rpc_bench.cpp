// Control pipe: strict decode of a request line plus the encoding of its reply, against nlohmann-json's plain
// DOM parse of the same line (which checks nothing and writes nothing).

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "bench/bench_util.hpp"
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

}  // namespace

int main(int argc, char** argv) {
  auto t = teskal::bench::run_all(argc, argv);
  // A request of each kind, side by side: the sums of the two per repetition.
  const auto sum = [&](const char* a, const char* b) {
    auto x = t.cpu_times(a);
    const auto y = t.cpu_times(b);
    for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) x[i] += y[i];
    return x;
  };
  teskal::bench::print_ratio("rpc_vs_plain_parse",
                             teskal::bench::ratio_of(sum("BM_plain_connect", "BM_plain_status"),
                                                     sum("BM_ours_connect", "BM_ours_status")),
                             0.50, "CPU time");
  return 0;
}
