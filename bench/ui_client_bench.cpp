// One status call through the desktop program's service client (open, identity check with the service
// manager, request, response, close) beside the same exchange made by a bare Unix-socket client (connect,
// request, response, close), against the same running service in the same run. The service admits both
// callers the same way, so the ratio shows what the client itself adds.
//
// The real service runs under the service manager stand-in on a private platform root; needs root.

#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "apps/windows/service_client/rpc_call.hpp"
#include "apps/windows/service_client/service_pipe.hpp"
#include "bench/bench_util.hpp"
#include "bench/ratio.hpp"
#include "platform/base/platform.hpp"
#include "platform/base/process.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "platform/scm/scm.hpp"
#include "platform/session/session_model.hpp"

extern char** environ;

namespace {

using namespace teskal;
using namespace std::chrono_literals;
namespace scm = platform::scm;
namespace client = teskal::ui::service_client;

const std::string kRequest = R"({"jsonrpc":"2.0","id":1,"method":"status"})" "\n";

[[noreturn]] void fail(const std::string& why) {
  std::fprintf(stderr, "ui_client_bench: %s\n", why.c_str());
  std::exit(1);
}

// The installed service, started by the service manager, on a private platform root.
class RunningService {
 public:
  RunningService() {
    if (::geteuid() != 0) fail("needs root (the pipe stand-in serves only as root)");
    char tmpl[] = "/tmp/teskal-ui-bench-XXXXXX";
    base_ = ::mkdtemp(tmpl);
    ::chmod(base_.c_str(), 0711);
    auto root = base_ / "platform";
    std::filesystem::create_directories(root);
    ::setenv("TESKAL_PLATFORM_ROOT", root.c_str(), 1);
    platform::set_root_for_tests(root);
    platform::SessionModel m;
    m.console_session = 1;
    m.logons = {{1, {::geteuid()}}};
    if (!platform::session_model::write(m)) fail("cannot write the session model");

    char* args[] = {const_cast<char*>(TESKAL_SCM_BIN), const_cast<char*>("serve"), nullptr};
    if (::posix_spawn(&manager_, TESKAL_SCM_BIN, nullptr, nullptr, args, environ) != 0)
      fail("cannot start the manager");
    wait_for([] { return scm::open_sc_manager(scm::SC_MANAGER_CONNECT).ok(); });

    auto install = base_ / "install";
    std::filesystem::create_directories(install);
    std::filesystem::copy_file(TESKAL_SERVICE_BIN, install / "teskal-service");
    // This program is the desktop program: admitted from its own folder, unsigned.
    auto self = platform::current_executable();
    std::ofstream(install / "service.json")
        << R"({"ui_install_dir": ")" << self->parent_path().string() << R"(", "dev_allow_unsigned": true})";
    auto r = platform::run_process({(install / "teskal-service").string(), "install"}, {.timeout = 60s});
    if (!r || r->exit_code != 0) fail("install failed");
    auto mgr = scm::open_sc_manager(scm::SC_MANAGER_CONNECT);
    auto svc = scm::open_service(*mgr, std::string(client::kServiceName), scm::SERVICE_START | scm::SERVICE_STOP);
    if (!svc || !scm::start_service(*svc)) fail("start failed");
    service_ = *svc;
    wait_for([] { return client::rpc_call(protocol::NoParams<protocol::Method::Status>{}).ok(); });
    socket_path_ = platform::pipe_socket_path(client::kServicePipeName);
    auto q = scm::open_service(*mgr, std::string(client::kServiceName), scm::SERVICE_QUERY_STATUS);
    auto status = q ? scm::query_status(*q) : err(platform::DWORD{0});
    if (!status || status->process_id == 0) fail("no process id for the service");
    spread_over_cpus(static_cast<pid_t>(status->process_id));
  }
  ~RunningService() {
    (void)scm::control_service(service_, scm::SERVICE_CONTROL_STOP);
    ::kill(manager_, SIGTERM);
    int st = 0;
    ::waitpid(manager_, &st, 0);
    platform::set_root_for_tests({});
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  const std::string& socket_path() const { return socket_path_; }

 private:
  // The callers (this thread), the service manager and the service each on CPUs of their own, as on a
  // machine with idle cores. Left to itself, the scheduler of the virtual machines this runs on packs them
  // onto one virtual CPU now and then, and the client's identity check (three calls to the service manager)
  // then waits for the service's admission of the caller instead of overlapping it: the figure would depend
  // on when it was taken. Both callers run on the same CPU.
  void spread_over_cpus(pid_t service) {
    cpu_set_t mine;
    CPU_ZERO(&mine);
    if (::sched_getaffinity(0, sizeof mine, &mine) != 0) return;
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &mine)) cpus.push_back(c);
    if (cpus.size() < 3) {
      std::printf("fewer than 3 CPUs: callers, service manager and service share them\n");
      return;
    }
    cpu_set_t callers, manager, rest;
    CPU_ZERO(&callers);
    CPU_ZERO(&manager);
    CPU_ZERO(&rest);
    CPU_SET(cpus[0], &callers);
    CPU_SET(cpus[1], &manager);
    for (std::size_t i = 2; i < cpus.size(); ++i) CPU_SET(cpus[i], &rest);
    pin_process(manager_, manager);
    pin_process(service, rest);
    ::sched_setaffinity(0, sizeof callers, &callers);
  }
  static void pin_process(pid_t pid, const cpu_set_t& cpus) {
    std::error_code ec;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
      ::sched_setaffinity(std::stoi(t.path().filename().string()), sizeof cpus, &cpus);
  }

  template <class F>
  static void wait_for(F&& pred) {
    for (int i = 0; i < 3000; ++i) {
      if (pred()) return;
      std::this_thread::sleep_for(10ms);
    }
    fail("the service did not come up");
  }
  std::filesystem::path base_;
  pid_t manager_ = 0;
  scm::Handle service_;
  std::string socket_path_;
};

RunningService* g_service = nullptr;

void client_status() {
  auto r = client::rpc_call(protocol::NoParams<protocol::Method::Status>{});
  if (!r) fail("client call: " + r.error());
}

// The same exchange on a plain socket: no busy retry, no identity check, no decoding.
void bare_status() {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, g_service->socket_path().c_str(), g_service->socket_path().size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bare connect");
  if (::send(fd, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kRequest.size()))
    fail("bare write");
  char buf[4096];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) fail("bare read");
    if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) break;
  }
  ::close(fd);
}

void BM_client_status_call(benchmark::State& state) {
  for (auto _ : state) client_status();
}
void BM_bare_socket_status(benchmark::State& state) {
  for (auto _ : state) bare_status();
}
BENCHMARK(BM_client_status_call)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_bare_socket_status)->UseRealTime()->Unit(benchmark::kMicrosecond);

template <class F>
double seconds(F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  RunningService service;
  g_service = &service;
  teskal::bench::run_all(argc, argv);

  // Medians of calls taken in turns, so both see the same machine.
  constexpr int kCalls = 600;
  std::vector<double> with_client, bare;
  for (int i = 0; i < kCalls; ++i) {
    with_client.push_back(seconds(client_status));
    bare.push_back(seconds(bare_status));
  }
  const double c = teskal::bench::median(with_client), b = teskal::bench::median(bare);
  std::printf("status call: client %.1f us, bare socket %.1f us (medians of %d)\n", c * 1e6, b * 1e6, kCalls);
  // One call is too short a repetition to show the spread of the figure; groups of calls are the repetitions.
  constexpr int kGroup = 50;
  std::vector<double> client_groups, bare_groups;
  for (int g = 0; g + kGroup <= kCalls; g += kGroup) {
    client_groups.push_back(teskal::bench::median({with_client.begin() + g, with_client.begin() + g + kGroup}));
    bare_groups.push_back(teskal::bench::median({bare.begin() + g, bare.begin() + g + kGroup}));
  }
  teskal::bench::print_ratio("ui_client_status_call_vs_bare_socket",
                             teskal::bench::ratio_of(bare_groups, client_groups), 0.8,
                             "wall time per status call, calls taken in turns, medians of groups of 50");
  return 0;
}
