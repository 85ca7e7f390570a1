#pragma once
// The TUN side of the benchmark's WireGuard programs (teskal_wg_tun, teskal_wg_relay): the device, its
// address, and how a program ends when a device or socket fails.

#include <string>

namespace teskal::testing {

// A non-blocking TUN device named `name` (no packet information header); -1 with errno on failure.
int open_tun_device(const std::string& name);

// IPv6 off (a benchmark carries only its own traffic: no router solicitations), `address` (a/prefix)
// added, the MTU set and the link up. Says what failed on standard error.
bool bring_up_tun(const std::string& name, const std::string& address, const std::string& mtu);

// Blocks SIGINT, SIGTERM and SIGUSR1 in the calling thread (call it before any other thread starts, which
// then inherit the mask), so that wait_for_stop() alone takes them.
void block_stop_signals();
// Waits for one of them: 0 for SIGINT or SIGTERM, 1 for SIGUSR1 (fail_and_stop), the program's exit code.
int wait_for_stop();

// The first line of a key file ("" when it cannot be read).
std::string read_key_file(const std::string& path);

// Says why on standard error and raises SIGUSR1, which the program's main waits for beside SIGINT and
// SIGTERM and ends with exit code 1: a dead tunnel never reads as a low figure.
void fail_and_stop(const std::string& why);

}  // namespace teskal::testing
