// One status call over the control pipe (client write, session read and decode, dispatch to the connection
// driver and its reply, encode, writer, client read) beside a bare Unix-socket echo of the same request
// bytes, measured in the same run. The driver runs on the engine's test doubles.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "bench/bench_util.hpp"
#include "common/rt/runtime.hpp"
#include "platform/base/platform.hpp"
#include "platform/session/session_model.hpp"
#include "service/win/pipe/accept.hpp"
#include "service/win/pipe/instances.hpp"
#include "service/directory/service_directory.hpp"
#include "service/driver/driver.hpp"
#include "service/engine_interfaces/testing/fakes.hpp"
#include "service/engine_interfaces/testing/scripted.hpp"
#include "service/win/pipe/dispatch.hpp"

namespace {

using namespace teskal;
using namespace std::chrono_literals;
namespace pipe = teskal::service::win::pipe;

const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n";

// Reads until a "\n"; the bytes are discarded.
bool read_line(int fd) {
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) return true;
  }
}

// The service side: the accept loop in front of the driver. This program is the console user's client
// (allowed unsigned, from its own folder).
class Server {
 public:
  Server() {
    char tmpl[] = "/tmp/teskal-pipe-bench-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    platform::set_root_for_tests(root_);
    platform::SessionModel m;
    m.console_session = 1;
    m.logons = {{1, {::geteuid()}}};
    (void)platform::session_model::write(m);
    auto config = std::make_shared<service::ServiceConfig>();
    config->dev_allow_unsigned = true;
    config->ui_install_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    driver_ = service::driver::spawn(rt_.executor(), service::KillSwitchMode::WhileConnecting,
                                     std::make_shared<service::testing::FakeConnector>(),
                                     std::make_unique<service::testing::FakeTunProvider>(),
                                     std::make_unique<service::testing::RecordingFirewall>());
    auto directory = std::make_shared<service::directory::ServiceDirectory>(
        service::directory::TrustStore{}, nullptr, std::make_unique<service::identity::MemoryVault>());
    auto dispatcher = std::make_shared<pipe::RpcDispatcher>(driver_.commands, directory);
    auto [tx, rx] = rt::watch(false);
    stop_ = std::move(tx);
    loop_ = rt_.spawn(
        [](rt::WatchReceiver<bool> stop, pipe::SessionContext ctx) -> rt::awaitable<void> {
          (void)co_await pipe::accept_loop(std::move(stop), std::move(ctx));
        }(std::move(rx), pipe::SessionContext{config, driver_.status, dispatcher}),
        "accept loop");
    while (!std::filesystem::exists(platform::pipe_socket_path(pipe::kPipeName))) std::this_thread::sleep_for(1ms);
  }
  ~Server() {
    stop_.send(true);
    rt_.shutdown();
    platform::set_root_for_tests({});
    std::filesystem::remove_all(root_);
  }
  platform::PipeClient connect() {
    auto c = platform::CreateFileW(pipe::kPipeName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                   platform::OPEN_EXISTING,
                                   platform::SECURITY_SQOS_PRESENT | platform::SECURITY_IDENTIFICATION);
    if (!c) std::abort();
    return std::move(*c);
  }

 private:
  std::filesystem::path root_;
  rt::Runtime rt_{2};
  service::driver::DriverHandle driver_;
  rt::WatchSender<bool> stop_;
  rt::TaskHandle loop_;
};

// A thread that echoes whatever arrives on its end of a socket pair.
class Echo {
 public:
  Echo() {
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_);
    thread_ = std::thread([fd = fds_[1]] {
      char buf[4096];
      for (;;) {
        auto n = ::read(fd, buf, sizeof buf);
        if (n <= 0 || ::write(fd, buf, static_cast<std::size_t>(n)) != n) return;
      }
    });
  }
  ~Echo() {
    ::shutdown(fds_[0], SHUT_RDWR);
    thread_.join();
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
  std::thread thread_;
};

Server* g_server = nullptr;

double status_round_trip(platform::PipeClient& c) {
  auto t0 = std::chrono::steady_clock::now();
  if (!c.write_all({reinterpret_cast<const std::uint8_t*>(kRequest.data()), kRequest.size()})) std::abort();
  if (!read_line(c.native_handle())) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double echo_round_trip(int fd) {
  auto t0 = std::chrono::steady_clock::now();
  if (::write(fd, kRequest.data(), kRequest.size()) != static_cast<ssize_t>(kRequest.size())) std::abort();
  if (!read_line(fd)) std::abort();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_pipe_status(benchmark::State& state) {
  auto c = g_server->connect();
  for (auto _ : state) benchmark::DoNotOptimize(status_round_trip(c));
}
void BM_socket_echo(benchmark::State& state) {
  Echo echo;
  for (auto _ : state) benchmark::DoNotOptimize(echo_round_trip(echo.fd()));
}
BENCHMARK(BM_pipe_status)->UseRealTime();
BENCHMARK(BM_socket_echo)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  Server server;
  g_server = &server;
  auto t = teskal::bench::run_all(argc, argv);
  // Round trips across threads and a socket: wall time, not CPU time.
  teskal::bench::print_ratio("pipe_status_vs_socket_echo",
                             teskal::bench::ratio_of(t.real_times("BM_socket_echo/real_time"),
                                                     t.real_times("BM_pipe_status/real_time")),
                             0.10, "wall time per round trip");
  return 0;
}
