#pragma once
// The name-resolution policy rule: one volatile registry key that sends every name (namespace ".") to the
// tunnel's DNS servers while a tunnel is configured, and the resolver-cache flush after it changes.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "common/ip.hpp"
#include "common/result.hpp"
#include "service/engine_interfaces/interfaces.hpp"

namespace teskal::service::win::nrpt {

inline constexpr std::string_view kParentPath =
    "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// "{1fe77449-...}": the rule key's name below the parent.
std::string rule_name();
// The parent path, a backslash and the rule name.
std::string rule_key();
// The rule's values in the order they are written.
std::vector<RegValue> rule_values(const std::vector<IpAddr>& dns);

// Creates or opens the parent and (volatile) rule key and writes the values in order; the first failing
// value stops it, and the ones before it stay written.
Result<void, Error> write(std::string_view parent_path, std::string_view rule_name, const std::vector<RegValue>& values);

// Writes the rule for `config.dns` (an empty list removes it instead); `written` is the device's flag.
Result<void, Error> set_rule(bool& written, const TunConfig& config);
// Deletes the rule key whoever wrote it; flushes the cache only when this device had written it.
Result<void, Error> remove_rule(bool& written);
// The service host's removal at start, stop and recovery: deletes through `store`, then flushes.
Result<void, Error> remove_via(Nrpt& store);
// Runs "ipconfig.exe /flushdns"; failures are logged, never returned.
void flush_dns();

class RegistryNrpt final : public Nrpt {
 public:
  std::string debug() const override { return "RegistryNrpt"; }
  Result<void, Error> set_rule(std::string_view parent_path, std::string_view rule_name,
                               const std::vector<RegValue>& values) override;
  Result<void, Error> delete_tree(std::string_view path) override;
  void flush() override { flush_dns(); }
};

}  // namespace teskal::service::win::nrpt
