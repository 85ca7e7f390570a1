#include "tools/testing/netns.hpp"

#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <stdexcept>

namespace teskal::testing {

platform::ProcessResult run(const std::vector<std::string>& argv) {
  auto r = platform::run_process(argv, {.timeout = std::chrono::seconds(60)});
  if (!r) {
    std::fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), r.error().message.c_str());
    return {127, r.error().message};
  }
  return *r;
}

std::string run_ok(const std::vector<std::string>& argv) {
  auto r = run(argv);
  if (r.exit_code != 0) {
    std::string cmd;
    for (const auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(r.exit_code) + "): " + cmd + "\n" + r.output);
  }
  return r.output;
}

bool enter_private_netns() {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  return run({"ip", "link", "set", "lo", "up"}).exit_code == 0;
}

namespace {
std::atomic<int> g_counter{0};
}

NetNs::NetNs(std::string base_name)
    : name_("tk-" + base_name + "-" + std::to_string(::getpid()) + "-" + std::to_string(g_counter++)) {
  teskal::testing::run_ok({"ip", "netns", "add", name_});
  teskal::testing::run_ok(exec({"ip", "link", "set", "lo", "up"}));
}

NetNs::~NetNs() { run({"ip", "netns", "delete", name_}); }

std::vector<std::string> NetNs::exec(std::vector<std::string> argv) const {
  std::vector<std::string> out{"ip", "netns", "exec", name_};
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

void veth_pair(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
               const std::string& if_b, const std::string& addr_b) {
  auto in = [](const std::string& ns, std::vector<std::string> argv) {
    if (ns.empty()) return argv;
    std::vector<std::string> out{"ip", "netns", "exec", ns};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
  };
  run_ok({"ip", "link", "add", if_a, "type", "veth", "peer", "name", if_b});
  if (!ns_a.empty()) run_ok({"ip", "link", "set", if_a, "netns", ns_a});
  if (!ns_b.empty()) run_ok({"ip", "link", "set", if_b, "netns", ns_b});
  run_ok(in(ns_a, {"ip", "addr", "add", addr_a, "dev", if_a}));
  run_ok(in(ns_b, {"ip", "addr", "add", addr_b, "dev", if_b}));
  run_ok(in(ns_a, {"ip", "link", "set", if_a, "up"}));
  run_ok(in(ns_b, {"ip", "link", "set", if_b, "up"}));
}

bool can_use_netns() { return ::geteuid() == 0 && run({"ip", "netns", "list"}).exit_code == 0; }

}  // namespace teskal::testing
