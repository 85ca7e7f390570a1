#pragma once
// A credential vault in memory, for tests that need the store to fail on purpose: each operation can be made
// to fail, and writes and removals are counted.

#include <map>
#include <mutex>
#include <string>

#include "apps/windows/account/credential_store.hpp"

namespace teskal::ui::account::testing {

class MemoryVault final : public CredentialVault {
 public:
  Result<std::optional<SecretBytes>, std::string> read(const CredentialName& name) override;
  Result<void, std::string> write(const CredentialName& name, std::string_view comment,
                                  const SecretBytes& secret) override;
  Result<void, std::string> erase(const CredentialName& name) override;

  // Faults, by user name (the entry name); "*" stands for every entry.
  void fail_reads(std::string entry) { std::lock_guard l(m_); read_faults_[std::move(entry)] = true; }
  void fail_writes(std::string entry) { std::lock_guard l(m_); write_faults_[std::move(entry)] = true; }
  void fail_erases(std::string entry) { std::lock_guard l(m_); erase_faults_[std::move(entry)] = true; }
  void heal() {
    std::lock_guard l(m_);
    read_faults_.clear();
    write_faults_.clear();
    erase_faults_.clear();
  }
  // Raw access for checks: the stored bytes of the entry with that target name.
  std::optional<std::string> raw(const std::string& target) const;
  void put_raw(const CredentialName& name, std::string bytes);
  std::size_t size() const;
  int writes() const { std::lock_guard l(m_); return writes_; }

 private:
  bool faulty(const std::map<std::string, bool>& faults, const std::string& user) const;
  mutable std::mutex m_;
  std::map<std::string, std::string> entries_;  // target name -> bytes
  std::map<std::string, bool> read_faults_, write_faults_, erase_faults_;
  int writes_ = 0;
};

}  // namespace teskal::ui::account::testing
