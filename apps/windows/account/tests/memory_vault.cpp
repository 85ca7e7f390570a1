/*
 * An in-memory CredentialVault keyed by target name, with a fault map per operation that is
 * checked by user name before anything is read or changed. Every method takes the one mutex, so
 * faults can be set and raw bytes read while the store under test uses the vault.
 */
#include "apps/windows/account/tests/memory_vault.hpp"

#include "common/encoding.hpp"

namespace teskal::ui::account::testing {

// A fault matches the entry's user name or the wildcard "*"; only the key's presence counts, and
// the bool value is never read.
bool MemoryVault::faulty(const std::map<std::string, bool>& faults, const std::string& user) const {
  return faults.contains(user) || faults.contains("*");
}

Result<std::optional<SecretBytes>, std::string> MemoryVault::read(const CredentialName& name) {
  std::lock_guard l(m_);
  if (faulty(read_faults_, name.user)) return err(std::string("injected read failure"));
  auto it = entries_.find(name.target);
  // A missing entry is not an error: it comes back as an empty optional.
  if (it == entries_.end()) return std::optional<SecretBytes>();
  return std::optional<SecretBytes>(SecretBytes(as_bytes(it->second)));
}

Result<void, std::string> MemoryVault::write(const CredentialName& name, std::string_view,
                                             const SecretBytes& secret) {
  std::lock_guard l(m_);
  if (faulty(write_faults_, name.user)) return err(std::string("injected write failure"));
  // writes_ counts only writes that got past the fault check; put_raw stores bytes without
  // counting.
  entries_[name.target] = std::string(reinterpret_cast<const char*>(secret.data()), secret.size());
  ++writes_;
  return ok_v;
}

Result<void, std::string> MemoryVault::erase(const CredentialName& name) {
  std::lock_guard l(m_);
  if (faulty(erase_faults_, name.user)) return err(std::string("injected erase failure"));
  entries_.erase(name.target);
  return ok_v;
}

std::optional<std::string> MemoryVault::raw(const std::string& target) const {
  std::lock_guard l(m_);
  auto it = entries_.find(target);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void MemoryVault::put_raw(const CredentialName& name, std::string bytes) {
  std::lock_guard l(m_);
  entries_[name.target] = std::move(bytes);
}

std::size_t MemoryVault::size() const {
  std::lock_guard l(m_);
  return entries_.size();
}

}  // namespace teskal::ui::account::testing
