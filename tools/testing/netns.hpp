#pragma once
// Test hosts in private network namespaces (tests run as root). Never touches the host's own namespace
// beyond creating and deleting the named namespaces it owns.

#include <string>
#include <vector>

#include "platform/base/process.hpp"

namespace teskal::testing {

// Runs a command (no shell) and returns its result; aborts the test binary with a message when it cannot start.
platform::ProcessResult run(const std::vector<std::string>& argv);
// Runs a command and requires exit status 0 (prints the output and throws otherwise).
std::string run_ok(const std::vector<std::string>& argv);

// Moves the calling process (every thread created afterwards) into a new, empty network namespace with
// loopback up. Returns false when that is not permitted (not root).
bool enter_private_netns();

// A named namespace ("ip netns add"), deleted with the object. Names are made unique per process.
class NetNs {
 public:
  explicit NetNs(std::string base_name);
  ~NetNs();
  NetNs(const NetNs&) = delete;
  NetNs& operator=(const NetNs&) = delete;
  const std::string& name() const { return name_; }
  // argv run inside the namespace.
  std::vector<std::string> exec(std::vector<std::string> argv) const;
  std::string run_ok(std::vector<std::string> argv) const { return teskal::testing::run_ok(exec(std::move(argv))); }

 private:
  std::string name_;
};

// A veth pair between two namespaces ("" = the calling process's namespace), each end given an address
// ("10.0.0.1/24") and brought up.
void veth_pair(const std::string& ns_a, const std::string& if_a, const std::string& addr_a, const std::string& ns_b,
               const std::string& if_b, const std::string& addr_b);

// Whether the tests may create namespaces (running as root with ip available).
bool can_use_netns();

}  // namespace teskal::testing
