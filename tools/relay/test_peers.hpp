#pragma once
// Test peers: a certification authority made for the test, and programs run in the background (TLS and
// HTTP/2 servers written by others) that are stopped when the test ends.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/ip.hpp"

namespace teskal::relay {

// A private CA in a temporary folder, with one server certificate issued for the given names
// ("DNS:relay.test", "IP:127.0.0.1"). The folder goes with the object.
class TestCa {
 public:
  explicit TestCa(std::vector<std::string> alt_names = {"DNS:relay.test", "IP:127.0.0.1", "IP:::1"});
  ~TestCa();
  TestCa(const TestCa&) = delete;
  TestCa& operator=(const TestCa&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ca_cert() const { return dir_ + "/ca.crt"; }
  std::string cert() const { return dir_ + "/server.crt"; }
  std::string key() const { return dir_ + "/server.key"; }
  std::string ca_pem() const;
  // A further server certificate "<name>.crt"/"<name>.key" from the same CA.
  void issue(const std::string& name, const std::vector<std::string>& alt_names) const;

 private:
  std::string dir_;
};

// A program running in the background, output kept in a log file; stopped (SIGTERM, then SIGKILL) with the
// object. Its standard input stays open until then.
class PeerProcess {
 public:
  explicit PeerProcess(std::vector<std::string> argv);
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  pid_t pid() const { return pid_; }
  std::string output() const;
  bool running();

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  std::string log_;
};

// A TCP port on loopback that nothing listens on right now.
std::uint16_t free_tcp_port();
// Waits until something accepts TCP connections on 127.0.0.1:port.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10));

// An IPv4 ICMP echo request (16 bytes of payload) from src to dst, checksums filled in.
std::vector<std::uint8_t> icmp_echo(const IpAddr& src, const IpAddr& dst, std::uint16_t seq);

}  // namespace teskal::relay
