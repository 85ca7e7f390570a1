#include "platform/registry/registry.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/platform.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {

struct RegKeyObject {
  bool predefined = false;
  std::string lower;  // lower-case path below HKLM ("" for HKLM itself)
  std::uint64_t id = 0;
  REGSAM granted = 0;
};

namespace {

RegKeyObject g_hklm{true, "", 0, 0};

constexpr std::size_t kMaxHiveBytes = 64u << 20;
constexpr REGSAM kWowFlags = KEY_WOW64_64KEY | KEY_WOW64_32KEY;
constexpr std::string_view kRootSddl = "O:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)(A;CI;KR;;;BU)";

struct Val {
  std::string name;
  DWORD type = REG_NONE;
  std::vector<std::uint8_t> data;
};

struct Node {
  std::string path;  // as first created
  bool is_volatile = false;
  std::uint64_t id = 0;
  SecurityDescriptor sd;
  std::vector<Val> values;
};

struct Hive {
  std::map<std::string, Node> keys;  // by lower-case path
  bool dirty = false;
};

const SecurityDescriptor& root_sd() {
  static const SecurityDescriptor sd = *from_sddl(kRootSddl);
  return sd;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string boot_id() {
  std::ifstream f("/proc/sys/kernel/random/boot_id");
  std::string id;
  std::getline(f, id);
  return id;
}

std::uint64_t new_id() {
  static std::mutex mu;
  static std::mt19937_64 rng{std::random_device{}()};
  std::lock_guard lock(mu);
  return rng() | 1;
}

std::filesystem::path dir() { return facility_dir("registry"); }

// Parses one hive file into `hive`; false when the file is not what this module writes.
bool parse_hive(std::string_view text, bool is_volatile, Hive& hive, std::string* boot) {
  auto doc = json::parse(text);
  if (!doc) return false;
  auto root = doc->root();
  if (!root.is_object()) return false;
  if (boot) {
    auto b = root.find("boot_id");
    if (!b || !b->is_string()) return false;
    *boot = std::string(b->as_string());
  }
  auto keys = root.find("keys");
  if (!keys || !keys->is_array()) return false;
  for (std::size_t ki = 0; ki < keys->size(); ++ki) {
    auto k = keys->at(ki);
    if (!k.is_object()) return false;
    auto path = k.find("path"), id = k.find("id"), sd = k.find("sd"), values = k.find("values");
    if (!path || !path->is_string() || !id || !id->is_string() || !sd || !sd->is_string() || !values ||
        !values->is_array())
      return false;
    Node n;
    n.path = std::string(path->as_string());
    n.is_volatile = is_volatile;
    auto idb = hex_decode(id->as_string());
    if (!idb || idb->size() != 8) return false;
    for (auto b : *idb) n.id = n.id << 8 | b;
    auto parsed = from_sddl(sd->as_string());
    if (!parsed) return false;
    n.sd = std::move(*parsed);
    for (std::size_t vi = 0; vi < values->size(); ++vi) {
      auto v = values->at(vi);
      auto name = v.find("name"), type = v.find("type"), data = v.find("data");
      if (!name || !name->is_string() || !type || type->kind() != json::Kind::Uint || type->as_uint() > 0xFFFFFFFF ||
          !data || !data->is_string())
        return false;
      auto bytes = hex_decode(data->as_string());
      if (!bytes) return false;
      n.values.push_back(Val{std::string(name->as_string()), static_cast<DWORD>(type->as_uint()), std::move(*bytes)});
    }
    auto key = lower(n.path);
    if (key.empty() || hive.keys.count(key)) return false;
    hive.keys.emplace(std::move(key), std::move(n));
  }
  return true;
}

std::string write_hive(const Hive& hive, bool is_volatile) {
  json::Writer w;
  w.begin_object();
  if (is_volatile) w.member("boot_id", boot_id());
  w.key("keys").begin_array();
  for (const auto& [key, n] : hive.keys) {
    if (n.is_volatile != is_volatile) continue;
    std::uint8_t idb[8];
    for (int i = 0; i < 8; ++i) idb[i] = static_cast<std::uint8_t>(n.id >> (56 - 8 * i));
    w.begin_object();
    w.member("path", n.path);
    w.member("id", hex_encode(idb));
    w.member("sd", to_sddl(n.sd, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION));
    w.key("values").begin_array();
    for (const auto& v : n.values) {
      w.begin_object();
      w.member("name", v.name);
      w.member("type", std::uint64_t{v.type});
      w.member("data", hex_encode(v.data));
      w.end_object();
    }
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return std::move(w).str();
}

// Loads both files; a corrupt file is ERROR_REGISTRY_CORRUPT and is never overwritten.
DWORD load(Hive& hive) {
  auto d = dir();
  auto nv = fs::read_file(d / "hklm.json", kMaxHiveBytes);
  if (nv) {
    if (!parse_hive(*nv, false, hive, nullptr)) return ERROR_REGISTRY_CORRUPT;
  } else if (!nv.error().missing) {
    return ERROR_REGISTRY_CORRUPT;
  }
  auto vol = fs::read_file(d / "volatile.json", kMaxHiveBytes);
  if (vol) {
    Hive v;
    std::string boot;
    if (!parse_hive(*vol, true, v, &boot)) return ERROR_REGISTRY_CORRUPT;
    if (boot == boot_id()) {
      for (auto& [k, n] : v.keys) {
        if (hive.keys.count(k)) return ERROR_REGISTRY_CORRUPT;
        hive.keys.emplace(k, std::move(n));
      }
    } else {
      hive.dirty = true;  // a restart happened since: its volatile keys are gone
    }
  } else if (!vol.error().missing) {
    return ERROR_REGISTRY_CORRUPT;
  }
  // A key whose parent is gone (volatile parent after a restart) is gone too.
  for (auto it = hive.keys.begin(); it != hive.keys.end();) {
    auto slash = it->first.rfind('\\');
    if (slash != std::string::npos && !hive.keys.count(it->first.substr(0, slash))) {
      it = hive.keys.erase(it);
      hive.dirty = true;
    } else {
      ++it;
    }
  }
  return ERROR_SUCCESS;
}

DWORD save(const Hive& hive) {
  auto d = dir();
  if (!fs::write_atomic(d / "hklm.json", write_hive(hive, false))) return ERROR_GEN_FAILURE;
  if (!fs::write_atomic(d / "volatile.json", write_hive(hive, true))) return ERROR_GEN_FAILURE;
  return ERROR_SUCCESS;
}

std::mutex g_process_mu;  // flock does not exclude threads of one process that share nothing else

template <class F>
LSTATUS with_hive(F&& f) {
  std::lock_guard plock(g_process_mu);
  auto lock = fs::FileLock::acquire(dir() / "lock");
  if (!lock) return static_cast<LSTATUS>(ERROR_GEN_FAILURE);
  Hive hive;
  if (auto rc = load(hive)) return static_cast<LSTATUS>(rc);
  LSTATUS rc = f(hive);
  if (hive.dirty) {
    if (auto s = save(hive); s && rc == ERROR_SUCCESS) rc = static_cast<LSTATUS>(s);
  }
  return rc;
}

// Splits "A\B\C" into lower-case-free components; empty components are refused.
bool split(std::u16string_view sub, std::vector<std::string>& out) {
  auto s = to_utf8(sub);
  if (s.empty()) return true;
  std::size_t start = 0;
  while (true) {
    auto bs = s.find('\\', start);
    auto part = s.substr(start, bs == std::string::npos ? std::string::npos : bs - start);
    if (part.empty() || part.size() > 255) return false;
    out.push_back(std::move(part));
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  return true;
}

std::string join(std::string_view a, std::string_view b) {
  return a.empty() ? std::string(b) : std::string(a) + "\\" + std::string(b);
}

struct Resolved {
  const SecurityDescriptor* sd = nullptr;
  Node* node = nullptr;  // null for HKLM itself
};

// The key a handle names, or an error when the handle is bad or its key was deleted.
DWORD resolve(Hive& hive, HKEY h, Resolved& r) {
  if (!h) return ERROR_INVALID_HANDLE;
  if (h->predefined) {
    if (h != HKEY_LOCAL_MACHINE) return ERROR_INVALID_HANDLE;
    r.sd = &root_sd();
    return ERROR_SUCCESS;
  }
  auto it = hive.keys.find(h->lower);
  if (it == hive.keys.end() || it->second.id != h->id) return ERROR_KEY_DELETED;
  r.node = &it->second;
  r.sd = &it->second.sd;
  return ERROR_SUCCESS;
}

// Whether the handle carries `rights`; a predefined handle is checked against the key's DACL each time.
DWORD handle_has(HKEY h, const Resolved& r, REGSAM rights) {
  if (h->predefined) return access_check(*r.sd, current_token(), rights, kKeyGenericMapping).status;
  return (h->granted & rights) == rights ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

Val* find_value(Node& n, std::string_view name) {
  auto l = lower(name);
  for (auto& v : n.values)
    if (lower(v.name) == l) return &v;
  return nullptr;
}

HKEY make_handle(const std::string& lower_path, std::uint64_t id, REGSAM granted) {
  return new RegKeyObject{false, lower_path, id, granted};
}

std::string base_path(HKEY h) { return h->predefined ? std::string() : h->lower; }

}  // namespace

const HKEY HKEY_LOCAL_MACHINE = &g_hklm;

LSTATUS RegCreateKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD Reserved, const char16_t*, DWORD dwOptions,
                        REGSAM samDesired, const SECURITY_ATTRIBUTES* lpSecurityAttributes, HKEY* phkResult,
                        DWORD* lpdwDisposition) {
  if (auto code = faults::take("RegCreateKeyExW")) return static_cast<LSTATUS>(*code);
  if (!phkResult || Reserved != 0 || dwOptions > REG_OPTION_VOLATILE) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (!split(wide_view(lpSubKey), parts)) return ERROR_INVALID_PARAMETER;
  const REGSAM desired = samDesired & ~kWowFlags;
  const SecurityDescriptor* explicit_sd = lpSecurityAttributes ? lpSecurityAttributes->lpSecurityDescriptor : nullptr;
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved base;
    if (auto rc = resolve(hive, hKey, base)) return static_cast<LSTATUS>(rc);
    const Token& token = current_token();
    std::string path = base_path(hKey);
    const SecurityDescriptor* parent_sd = base.sd;
    bool parent_volatile = base.node && base.node->is_volatile;
    std::vector<std::string> created;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      auto child_path = join(path, parts[i]);
      auto key = lower(child_path);
      auto it = hive.keys.find(key);
      if (it != hive.keys.end()) {
        path = it->second.path;
        parent_sd = &it->second.sd;
        parent_volatile = it->second.is_volatile;
        continue;
      }
      // Creating below the handle's own key uses the handle's rights; deeper, the new parent's DACL.
      DWORD rc = created.empty() && i == 0 && !hKey->predefined
                     ? handle_has(hKey, base, KEY_CREATE_SUB_KEY)
                     : access_check(*parent_sd, token, KEY_CREATE_SUB_KEY, kKeyGenericMapping).status;
      if (rc) return static_cast<LSTATUS>(rc);
      if (parent_volatile && dwOptions != REG_OPTION_VOLATILE) return ERROR_CHILD_MUST_BE_VOLATILE;
      Node n;
      n.path = child_path;
      n.is_volatile = dwOptions == REG_OPTION_VOLATILE;
      n.id = new_id();
      n.sd = inherit_from(*parent_sd, i + 1 == parts.size() ? explicit_sd : nullptr, token);
      auto [ins, _] = hive.keys.emplace(key, std::move(n));
      created.push_back(key);
      path = ins->second.path;
      parent_sd = &ins->second.sd;
      parent_volatile = ins->second.is_volatile;
    }
    auto final_key = lower(path);
    const SecurityDescriptor& sd = final_key.empty() ? root_sd() : hive.keys.at(final_key).sd;
    auto ac = access_check(sd, token, desired, kKeyGenericMapping);
    if (ac.status) {
      for (auto& k : created) hive.keys.erase(k);
      return static_cast<LSTATUS>(ac.status);
    }
    if (final_key.empty()) return ERROR_INVALID_PARAMETER;  // HKLM itself is not reopened through this call
    if (!created.empty()) hive.dirty = true;
    *phkResult = make_handle(final_key, hive.keys.at(final_key).id, ac.granted);
    if (lpdwDisposition) *lpdwDisposition = created.empty() ? REG_OPENED_EXISTING_KEY : REG_CREATED_NEW_KEY;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegOpenKeyExW(HKEY hKey, const char16_t* lpSubKey, DWORD, REGSAM samDesired, HKEY* phkResult) {
  if (auto code = faults::take("RegOpenKeyExW")) return static_cast<LSTATUS>(*code);
  if (!phkResult) return ERROR_INVALID_PARAMETER;
  std::vector<std::string> parts;
  if (!split(wide_view(lpSubKey), parts)) return ERROR_INVALID_PARAMETER;
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved base;
    if (auto rc = resolve(hive, hKey, base)) return static_cast<LSTATUS>(rc);
    std::string path = base_path(hKey);
    for (const auto& p : parts) path = join(path, p);
    auto key = lower(path);
    if (key.empty()) return ERROR_INVALID_PARAMETER;
    auto it = hive.keys.find(key);
    if (it == hive.keys.end()) return ERROR_FILE_NOT_FOUND;
    auto ac = access_check(it->second.sd, current_token(), samDesired & ~kWowFlags, kKeyGenericMapping);
    if (ac.status) return static_cast<LSTATUS>(ac.status);
    *phkResult = make_handle(key, it->second.id, ac.granted);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegCloseKey(HKEY hKey) {
  if (auto code = faults::take("RegCloseKey")) return static_cast<LSTATUS>(*code);
  if (!hKey) return ERROR_INVALID_HANDLE;
  if (hKey->predefined) return ERROR_SUCCESS;
  delete hKey;
  return ERROR_SUCCESS;
}

LSTATUS RegSetValueExW(HKEY hKey, const char16_t* lpValueName, DWORD Reserved, DWORD dwType,
                       const std::uint8_t* lpData, DWORD cbData) {
  if (auto code = faults::take("RegSetValueExW")) return static_cast<LSTATUS>(*code);
  if (Reserved != 0 || (!lpData && cbData)) return ERROR_INVALID_PARAMETER;
  auto name = to_utf8(wide_view(lpValueName));
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved r;
    if (auto rc = resolve(hive, hKey, r)) return static_cast<LSTATUS>(rc);
    if (auto rc = handle_has(hKey, r, KEY_SET_VALUE)) return static_cast<LSTATUS>(rc);
    if (!r.node) return ERROR_ACCESS_DENIED;
    std::vector<std::uint8_t> data(lpData, lpData + cbData);
    if (auto* v = find_value(*r.node, name)) {
      v->type = dwType;
      v->data = std::move(data);
    } else {
      r.node->values.push_back(Val{name, dwType, std::move(data)});
    }
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegQueryValueExW(HKEY hKey, const char16_t* lpValueName, DWORD* lpReserved, DWORD* lpType,
                         std::uint8_t* lpData, DWORD* lpcbData) {
  if (auto code = faults::take("RegQueryValueExW")) return static_cast<LSTATUS>(*code);
  if (lpReserved || (lpData && !lpcbData)) return ERROR_INVALID_PARAMETER;
  auto name = to_utf8(wide_view(lpValueName));
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved r;
    if (auto rc = resolve(hive, hKey, r)) return static_cast<LSTATUS>(rc);
    if (auto rc = handle_has(hKey, r, KEY_QUERY_VALUE)) return static_cast<LSTATUS>(rc);
    Val* v = r.node ? find_value(*r.node, name) : nullptr;
    if (!v) return ERROR_FILE_NOT_FOUND;
    if (lpType) *lpType = v->type;
    const auto size = static_cast<DWORD>(v->data.size());
    if (lpData) {
      if (*lpcbData < size) {
        *lpcbData = size;
        return ERROR_MORE_DATA;
      }
      std::copy(v->data.begin(), v->data.end(), lpData);
    }
    if (lpcbData) *lpcbData = size;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteValueW(HKEY hKey, const char16_t* lpValueName) {
  if (auto code = faults::take("RegDeleteValueW")) return static_cast<LSTATUS>(*code);
  auto name = lower(to_utf8(wide_view(lpValueName)));
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved r;
    if (auto rc = resolve(hive, hKey, r)) return static_cast<LSTATUS>(rc);
    if (auto rc = handle_has(hKey, r, KEY_SET_VALUE)) return static_cast<LSTATUS>(rc);
    if (!r.node) return ERROR_FILE_NOT_FOUND;
    auto& vals = r.node->values;
    auto it = std::find_if(vals.begin(), vals.end(), [&](const Val& v) { return lower(v.name) == name; });
    if (it == vals.end()) return ERROR_FILE_NOT_FOUND;
    vals.erase(it);
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegDeleteTreeW(HKEY hKey, const char16_t* lpSubKey) {
  if (auto code = faults::take("RegDeleteTreeW")) return static_cast<LSTATUS>(*code);
  std::vector<std::string> parts;
  if (!split(wide_view(lpSubKey), parts)) return ERROR_INVALID_PARAMETER;
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved base;
    if (auto rc = resolve(hive, hKey, base)) return static_cast<LSTATUS>(rc);
    std::string path = base_path(hKey);
    for (const auto& p : parts) path = join(path, p);
    auto key = lower(path);
    const bool keep_top = parts.empty();
    if (key.empty()) return ERROR_ACCESS_DENIED;  // never the whole hive
    auto top = hive.keys.find(key);
    if (top == hive.keys.end()) return ERROR_FILE_NOT_FOUND;
    constexpr REGSAM kNeed = DELETE | KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE;
    const Token& token = current_token();
    std::vector<std::string> doomed;
    if (auto rc = keep_top ? handle_has(hKey, base, kNeed | KEY_SET_VALUE)
                           : access_check(top->second.sd, token, kNeed, kKeyGenericMapping).status)
      return static_cast<LSTATUS>(rc);
    if (!keep_top) doomed.push_back(key);
    auto prefix = key + "\\";
    for (auto it = hive.keys.lower_bound(prefix);
         it != hive.keys.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
      if (auto rc = access_check(it->second.sd, token, kNeed, kKeyGenericMapping).status)
        return static_cast<LSTATUS>(rc);
      doomed.push_back(it->first);
    }
    for (const auto& k : doomed) hive.keys.erase(k);
    if (keep_top) top->second.values.clear();
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

LSTATUS RegGetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, SecurityDescriptor* out) {
  if (auto code = faults::take("RegGetKeySecurity")) return static_cast<LSTATUS>(*code);
  if (!out || (info & SACL_SECURITY_INFORMATION)) return ERROR_INVALID_PARAMETER;
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved r;
    if (auto rc = resolve(hive, hKey, r)) return static_cast<LSTATUS>(rc);
    if (auto rc = handle_has(hKey, r, READ_CONTROL)) return static_cast<LSTATUS>(rc);
    SecurityDescriptor sd;
    if (info & OWNER_SECURITY_INFORMATION) sd.owner = r.sd->owner;
    if (info & GROUP_SECURITY_INFORMATION) sd.group = r.sd->group;
    if (info & DACL_SECURITY_INFORMATION) {
      sd.dacl_present = r.sd->dacl_present;
      sd.dacl_protected = r.sd->dacl_protected;
      sd.dacl = r.sd->dacl;
    }
    *out = std::move(sd);
    return ERROR_SUCCESS;
  });
}

LSTATUS RegSetKeySecurity(HKEY hKey, SECURITY_INFORMATION info, const SecurityDescriptor* sd) {
  if (auto code = faults::take("RegSetKeySecurity")) return static_cast<LSTATUS>(*code);
  if (!sd || (info & SACL_SECURITY_INFORMATION)) return ERROR_INVALID_PARAMETER;
  if ((info & OWNER_SECURITY_INFORMATION) && !sd->owner) return ERROR_INVALID_PARAMETER;
  return with_hive([&](Hive& hive) -> LSTATUS {
    Resolved r;
    if (auto rc = resolve(hive, hKey, r)) return static_cast<LSTATUS>(rc);
    REGSAM need = 0;
    if (info & DACL_SECURITY_INFORMATION) need |= WRITE_DAC;
    if (info & (OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION)) need |= WRITE_OWNER;
    if (need)
      if (auto rc = handle_has(hKey, r, need)) return static_cast<LSTATUS>(rc);
    if (!r.node) return ERROR_ACCESS_DENIED;  // HKLM's own security is fixed
    Node& n = *r.node;
    if (info & OWNER_SECURITY_INFORMATION) n.sd.owner = sd->owner;
    if (info & GROUP_SECURITY_INFORMATION) n.sd.group = sd->group;
    if (info & DACL_SECURITY_INFORMATION) {
      bool prot = sd->dacl_protected;
      if (info & PROTECTED_DACL_SECURITY_INFORMATION) prot = true;
      if (info & UNPROTECTED_DACL_SECURITY_INFORMATION) prot = false;
      SecurityDescriptor explicit_sd = *sd;
      explicit_sd.dacl_protected = prot;
      explicit_sd.owner = n.sd.owner;
      auto slash = n.path.rfind('\\');
      const SecurityDescriptor* parent = &root_sd();
      if (slash != std::string::npos) parent = &hive.keys.at(lower(n.path.substr(0, slash))).sd;
      Token owner_only;
      owner_only.owner = n.sd.owner.value_or("");
      auto next = inherit_from(*parent, &explicit_sd, owner_only);
      n.sd.dacl_present = next.dacl_present;
      n.sd.dacl_protected = next.dacl_protected;
      n.sd.dacl = std::move(next.dacl);
    }
    hive.dirty = true;
    return ERROR_SUCCESS;
  });
}

namespace registry {

void simulate_reboot() {
  std::lock_guard plock(g_process_mu);
  auto lock = fs::FileLock::acquire(dir() / "lock");
  std::error_code ec;
  std::filesystem::remove(dir() / "volatile.json", ec);
}

}  // namespace registry
}  // namespace teskal::platform
