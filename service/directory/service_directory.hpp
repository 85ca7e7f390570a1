#pragma once
// The service's one holder of the relay directory and the credentials that go with it. Client sessions push
// directories and tokens; the connector reads relays and credentials through DirectoryView.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/clock.hpp"
#include "common/result.hpp"
#include "core/model.hpp"
#include "service/directory/envelope.hpp"
#include "service/directory/envelope_store.hpp"
#include "service/directory/trust.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/identity/wg_identity.hpp"
#include "service/tokens/token_store.hpp"

namespace teskal::service::directory {

inline constexpr std::string_view kLogTarget = "teskal_service::directory";

inline constexpr std::string_view kDirectoryRejected = "directory_rejected";
inline constexpr std::string_view kNoStore = "no_store";
inline constexpr std::string_view kStoreUnreadable = "store_unreadable";
inline constexpr std::string_view kNothingStored = "nothing_stored";
inline constexpr std::string_view kAlreadyLoaded = "already_loaded";

// A directory with its relays indexed by id. Not movable: the index points into the directory it holds.
class IndexedDirectory {
 public:
  explicit IndexedDirectory(core::Directory d);
  IndexedDirectory(const IndexedDirectory&) = delete;
  IndexedDirectory& operator=(const IndexedDirectory&) = delete;

  const core::Directory& directory() const { return dir_; }
  // The first relay in directory order with this id and a weight other than 0.
  const core::Relay* find(std::string_view relay_id) const;
  core::DirectoryInfo info() const;

 private:
  core::Directory dir_;
  std::unordered_map<std::string_view, std::size_t> by_id_;
};

class ServiceDirectory final : public DirectoryView {
 public:
  // `store` may be null (no state directory). `clock` is what the DirectoryView operations read.
  ServiceDirectory(TrustStore trust, std::unique_ptr<EnvelopeStore> store,
                   std::unique_ptr<identity::SecretVault> vault,
                   std::shared_ptr<const Clock> clock = system_clock());

  // A pushed envelope; the error is "directory_rejected".
  Result<core::DirectoryInfo, std::string> load(const core::Signed& envelope, std::uint64_t now);
  // Adopts the stored envelope once at start; gives its serial or one of "no_store", "store_unreadable",
  // "nothing_stored", "already_loaded", "directory_rejected".
  Result<std::uint64_t, std::string> restore(std::uint64_t now);
  std::optional<core::Relay> find_relay(std::string_view relay_id, std::uint64_t now);

  // Access tokens. Errors are the codes of the token store ("unknown_issuer_key" when the held directory has
  // no issuer key of that id).
  Result<core::IssueTokensRequest, std::string> blind_tokens(std::string_view key_id, std::uint32_t count,
                                                             std::uint64_t now);
  Result<core::TokenInfo, std::string> store_tokens(std::string_view key_id, const core::IssueTokensResponse& response,
                                                    std::uint64_t now);
  core::TokenInfo forget_tokens();

  // DirectoryView
  std::optional<core::Relay> relay(std::string_view relay_id) override;
  std::optional<Credentials> credentials(TransportKind kind) override;
  std::uint32_t tokens_available() override;
  std::optional<WgInterface> wg_interface() override;

  identity::WgIdentity& wg() { return wg_; }
  const TrustStore& trust() const { return trust_; }
  std::string debug() const;

 private:
  struct Inner {
    std::optional<IndexedDirectory> directory;
    std::optional<std::uint64_t> restored_until;
    tokens::TokenStore tokens;
  };

  const TrustStore trust_;
  mutable std::mutex mu_;
  Inner inner_;
  identity::WgIdentity wg_;
  std::unique_ptr<EnvelopeStore> store_;
  std::shared_ptr<const Clock> clock_;
};

}  // namespace teskal::service::directory
