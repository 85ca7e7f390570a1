#include "platform/base/platform.hpp"

#include <sys/stat.h>

#include <cstdlib>
#include <map>
#include <mutex>

namespace teskal::platform {
namespace {

std::mutex g_mu;
std::filesystem::path g_root_override;

struct Fault {
  std::uint32_t code;
  int times;      // < 0: unlimited
  int after = 0;  // calls that still go through first
};
std::map<std::string, Fault, std::less<>> g_faults;
bool g_env_loaded = false;

void load_env_faults() {
  if (g_env_loaded) return;
  g_env_loaded = true;
  const char* spec = std::getenv("TESKAL_PLATFORM_FAULTS");
  if (!spec) return;
  std::string_view s(spec);
  while (!s.empty()) {
    auto comma = s.find(',');
    auto item = s.substr(0, comma);
    s = comma == std::string_view::npos ? std::string_view{} : s.substr(comma + 1);
    auto eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name(item.substr(0, eq));
    std::string rest(item.substr(eq + 1));
    int times = -1;
    if (auto x = rest.find('x', 2); x != std::string::npos) {
      times = std::atoi(rest.c_str() + x + 1);
      rest.resize(x);
    }
    auto code = static_cast<std::uint32_t>(std::strtoul(rest.c_str(), nullptr, 0));
    g_faults[name] = Fault{code, times};
  }
}

void make_dir(const std::filesystem::path& p, unsigned mode) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  ::chmod(p.c_str(), mode);
}

}  // namespace

std::filesystem::path root() {
  std::filesystem::path r;
  {
    std::lock_guard lock(g_mu);
    r = g_root_override;
  }
  if (r.empty()) {
    const char* env = std::getenv("TESKAL_PLATFORM_ROOT");
    r = env && *env ? std::filesystem::path(env) : std::filesystem::path("/var/lib/teskal/platform");
  }
  make_dir(r, 0711);
  return r;
}

std::filesystem::path facility_dir(std::string_view name) {
  auto d = root() / std::string(name);
  make_dir(d, 0700);
  return d;
}

std::filesystem::path public_dir(std::string_view name) {
  auto d = root() / std::string(name);
  make_dir(d, 0755);
  return d;
}

void set_root_for_tests(const std::filesystem::path& p) {
  std::lock_guard lock(g_mu);
  g_root_override = p;
}

namespace faults {

void inject(std::string_view call, std::uint32_t code, int times, int after) {
  std::lock_guard lock(g_mu);
  load_env_faults();
  g_faults[std::string(call)] = Fault{code, times, after};
}

void clear() {
  std::lock_guard lock(g_mu);
  g_env_loaded = true;
  g_faults.clear();
}

std::optional<std::uint32_t> take(std::string_view call) {
  std::lock_guard lock(g_mu);
  load_env_faults();
  auto it = g_faults.find(call);
  if (it == g_faults.end()) return std::nullopt;
  if (it->second.after > 0) {
    --it->second.after;
    return std::nullopt;
  }
  auto code = it->second.code;
  if (it->second.times > 0 && --it->second.times == 0) g_faults.erase(it);
  return code;
}

}  // namespace faults
}  // namespace teskal::platform
