#pragma once
// The setting of a flow test: the local account service over real TLS (two standard token issuers), a
// credential store in memory, and the service stand-in.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "apps/windows/account/account_context.hpp"
#include "apps/windows/account/tests/fake_service.hpp"
#include "apps/windows/account/tests/memory_vault.hpp"
#include "tools/account/local_account_service.hpp"

namespace teskal::ui::account::testing {

// RFC 7748's test key pair stands for an older installation's key.
inline constexpr const char* kOlderPrivate = "dwdtCnMYpX08FsFyUbJmRd9ML4frwJkqsXf7pR25LCo=";
inline constexpr const char* kOlderPublic = "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=";

class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override;

  // A new account at the account service (control fields as JSON members, e.g. "\"device_slots\":1").
  std::string new_account(const std::string& fields = "");
  // The account service's view of one account (from its control interface), kept alive with the document.
  json::Value account(const std::string& number);
  // Public keys of the account's devices at the account service.
  std::vector<std::string> remote_keys(const std::string& number);
  int requests(std::string_view method, std::string_view path) { return svc_->count_requests(method, path); }
  void clear_requests() { svc_->control("DELETE", "/requests"); }
  bool fault(std::string_view rule) { return svc_->fault(rule); }
  // The body of the last API request with this method and path.
  std::optional<std::string> last_body(std::string_view method, std::string_view path);
  std::optional<std::string> last_authorization(std::string_view method, std::string_view path);
  // The last code the account service "sent" to this address.
  std::string sent_code(std::string_view email);
  // The text of a stored entry, or nothing.
  std::optional<std::string> entry(CredentialKind kind);
  // Stores every entry of a logged-in device of `number`, registered with the service's current key.
  void log_in_directly(const std::string& number);

  std::unique_ptr<tools::account::LocalAccountService> svc_;
  std::shared_ptr<MemoryVault> vault_ = std::make_shared<MemoryVault>();
  std::shared_ptr<CredentialStore> store_ = std::make_shared<CredentialStore>(vault_);
  FakeService service_;
  AccountContext ctx_;
  // What the URL opener was handed; it fails while `opener_fails` is set.
  std::vector<std::string> opened_;
  bool opener_fails_ = false;
  std::optional<std::string> region_;
  std::vector<std::string> issuer_ids_;

 private:
  std::vector<json::Document> docs_;
};

}  // namespace teskal::ui::account::testing
