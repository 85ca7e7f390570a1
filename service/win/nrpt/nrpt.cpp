#include "service/win/nrpt/nrpt.hpp"

#include <cstdlib>
#include <filesystem>

#include "common/log.hpp"
#include "platform/base/process.hpp"
#include "platform/registry/registry.hpp"
#include "platform/security/wide.hpp"
#include "service/ids/ids.hpp"

namespace teskal::service::win::nrpt {

namespace p = teskal::platform;

namespace {

constexpr std::string_view kTarget = "teskal_service::win::nrpt";
constexpr p::REGSAM kAccess = p::KEY_WOW64_64KEY | p::KEY_CREATE_SUB_KEY | p::KEY_SET_VALUE;

void append_utf16z(std::vector<std::uint8_t>& out, std::string_view s) {
  for (char16_t c : p::to_utf16(s)) {
    out.push_back(static_cast<std::uint8_t>(c & 0xff));
    out.push_back(static_cast<std::uint8_t>(c >> 8));
  }
  out.push_back(0);
  out.push_back(0);
}

RegValue sz(std::string name, std::string_view text) {
  RegValue v{std::move(name), RegType::Sz, {}};
  append_utf16z(v.data, text);
  return v;
}

RegValue dword(std::string name, std::uint32_t x) {
  return RegValue{std::move(name), RegType::Dword,
                  {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(x >> 8), static_cast<std::uint8_t>(x >> 16),
                   static_cast<std::uint8_t>(x >> 24)}};
}

Error failed(std::string_view call, p::LSTATUS rc) { return Error::call_failed(call, static_cast<std::uint32_t>(rc)); }

}  // namespace

std::string rule_name() { return "{" + ids::guid_text(ids::kNrptRule) + "}"; }

std::string rule_key() { return std::string(kParentPath) + "\\" + rule_name(); }

std::vector<RegValue> rule_values(const std::vector<IpAddr>& dns) {
  std::string servers;
  for (const auto& a : dns) {
    if (!servers.empty()) servers += ';';
    servers += a.to_string();
  }
  RegValue name{"Name", RegType::MultiSz, {}};
  append_utf16z(name.data, ".");
  name.data.push_back(0);
  name.data.push_back(0);
  std::vector<RegValue> values;
  values.push_back(dword("Version", 2));
  values.push_back(std::move(name));
  values.push_back(dword("ConfigOptions", 8));
  values.push_back(sz("GenericDNSServers", servers));
  values.push_back(sz("IPSECCARestriction", ""));
  return values;
}

Result<void, Error> write(std::string_view parent_path, std::string_view rule, const std::vector<RegValue>& values) {
  p::HKEY parent = nullptr;
  auto rc = p::RegCreateKeyExW(p::HKEY_LOCAL_MACHINE, p::to_utf16(parent_path).c_str(), 0, nullptr,
                               p::REG_OPTION_NON_VOLATILE, kAccess, nullptr, &parent, nullptr);
  if (rc != p::ERROR_SUCCESS) return err(failed("RegCreateKeyExW", rc));
  p::HKEY key = nullptr;
  rc = p::RegCreateKeyExW(parent, p::to_utf16(rule).c_str(), 0, nullptr, p::REG_OPTION_VOLATILE, kAccess, nullptr,
                          &key, nullptr);
  if (rc != p::ERROR_SUCCESS) {
    p::RegCloseKey(parent);
    return err(failed("RegCreateKeyExW", rc));
  }
  Result<void, Error> result = ok_v;
  for (const auto& v : values) {
    rc = p::RegSetValueExW(key, p::to_utf16(v.name).c_str(), 0, static_cast<p::DWORD>(v.type), v.data.data(),
                           static_cast<p::DWORD>(v.data.size()));
    if (rc != p::ERROR_SUCCESS) {
      result = err(failed("RegSetValueExW", rc));
      break;
    }
  }
  p::RegCloseKey(key);
  p::RegCloseKey(parent);
  return result;
}

namespace {

Result<void, Error> delete_key_tree(std::string_view path) {
  auto rc = p::RegDeleteTreeW(p::HKEY_LOCAL_MACHINE, p::to_utf16(path).c_str());
  if (rc != p::ERROR_SUCCESS && rc != static_cast<p::LSTATUS>(p::ERROR_FILE_NOT_FOUND))
    return err(failed("RegDeleteTreeW", rc));
  return ok_v;
}

}  // namespace

Result<void, Error> set_rule(bool& written, const TunConfig& config) {
  if (config.dns.empty()) return remove_rule(written);
  if (auto r = write(kParentPath, rule_name(), rule_values(config.dns)); !r) return r;
  written = true;
  flush_dns();
  return ok_v;
}

Result<void, Error> remove_rule(bool& written) {
  const bool had = written;
  if (auto r = delete_key_tree(rule_key()); !r) return r;
  written = false;
  if (had) flush_dns();
  return ok_v;
}

Result<void, Error> remove_via(Nrpt& store) {
  if (auto r = store.delete_tree(rule_key()); !r) return r;
  store.flush();
  return ok_v;
}

void flush_dns() {
  const char* root = std::getenv("SystemRoot");
  auto exe = std::filesystem::path(root ? root : "C:\\Windows") / "System32" / "ipconfig.exe";
  auto r = p::run_process({exe.string(), "/flushdns"});
  if (!r) {
    log::warn(kTarget, "flushing the DNS cache failed", {{"e", r.error().display()}});
  } else if (r->exit_code != 0) {
    log::warn(kTarget, "flushing the DNS cache failed", {{"status", r->exit_code}});
  }
}

Result<void, Error> RegistryNrpt::set_rule(std::string_view parent_path, std::string_view rule,
                                           const std::vector<RegValue>& values) {
  return write(parent_path, rule, values);
}

Result<void, Error> RegistryNrpt::delete_tree(std::string_view path) { return delete_key_tree(path); }

}  // namespace teskal::service::win::nrpt
