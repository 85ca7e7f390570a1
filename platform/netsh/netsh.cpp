// netsh.exe as the service uses it: setting and adding an interface's DNS servers, on the IP Helper model.
//   netsh interface ipv4|ipv6 set dnsservers name=N source=static address=A|none register=none validate=no
//   netsh interface ipv4|ipv6 add dnsservers name=N address=A index=K validate=no

#include <cstdio>
#include <map>
#include <string>
#include <string_view>

#include "platform/iphlp/iphlp.hpp"

namespace p = teskal::platform;

namespace {

int usage() {
  std::fputs("The following command was not found or its syntax is incorrect.\n", stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || std::string_view(argv[1]) != "interface" || std::string_view(argv[4]) != "dnsservers")
    return usage();
  std::string_view fam = argv[2], verb = argv[3];
  if (fam != "ipv4" && fam != "ipv6") return usage();
  if (verb != "set" && verb != "add") return usage();
  const auto family = fam == "ipv4" ? p::iphlp::DnsFamily::V4 : p::iphlp::DnsFamily::V6;
  std::map<std::string, std::string, std::less<>> opts;
  for (int i = 5; i < argc; ++i) {
    std::string_view a = argv[i];
    auto eq = a.find('=');
    if (eq == std::string_view::npos || eq == 0) return usage();
    if (!opts.emplace(std::string(a.substr(0, eq)), std::string(a.substr(eq + 1))).second) return usage();
  }
  const auto allowed = verb == "set" ? std::string_view("name source address register validate")
                                     : std::string_view("name address index validate");
  for (const auto& [k, v] : opts)
    if (allowed.find(k) == std::string_view::npos) return usage();
  auto name = opts.find("name"), address = opts.find("address");
  if (name == opts.end() || name->second.empty() || address == opts.end()) return usage();
  if (verb == "set" && opts.count("source") && opts["source"] != "static") return usage();

  std::optional<teskal::IpAddr> server;
  if (!(verb == "set" && address->second == "none")) {
    server = teskal::IpAddr::parse(address->second);
    if (!server || server->is_v4() != (family == p::iphlp::DnsFamily::V4)) {
      std::printf("The specified DNS server address %s is not valid.\n", address->second.c_str());
      return 1;
    }
  }
  p::DWORD rc;
  if (verb == "set") {
    rc = p::iphlp::set_dns_servers(name->second, family,
                                   server ? std::vector<teskal::IpAddr>{*server} : std::vector<teskal::IpAddr>{});
  } else {
    auto index = opts.find("index");
    unsigned long k = index == opts.end() ? 1 : std::strtoul(index->second.c_str(), nullptr, 10);
    if (k == 0 || k > 0xFFFF) return usage();
    rc = p::iphlp::add_dns_server(name->second, family, *server, static_cast<std::uint32_t>(k));
  }
  if (rc == p::ERROR_NOT_FOUND) {
    std::fputs("The filename, directory name, or volume label syntax is incorrect.\n", stdout);
    return 1;
  }
  if (rc != p::ERROR_SUCCESS) {
    std::printf("The operation failed: %u.\n", rc);
    return 1;
  }
  return 0;
}
