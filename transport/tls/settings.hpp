#pragma once
// The one TLS client configuration of the system (GnuTLS): TLS 1.3 only, a fixed order of cipher suites and
// key-exchange groups, the built-in trust anchors, one ALPN protocol per transport. Built once per transport
// and shared read-only by all its connects.

#include <gnutls/gnutls.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::transport::tls {

// The host a connection is checked against. An IP literal (brackets removed) is matched against the
// certificate's IP addresses and never sent as SNI, which carries DNS names only.
struct ServerName {
  std::string text;
  bool ip_literal = false;
  friend bool operator==(const ServerName&, const ServerName&) = default;
};
// Nothing when the host is neither a DNS name nor an IP literal.
std::optional<ServerName> server_name(std::string_view host);

// Trust anchors as PEM certificates.
class RootStore {
 public:
  // The roots built into the program.
  static RootStore built_in();
  // Only the given certificates (tests: a CA made for the test).
  static RootStore from_pem(std::string pem) { return RootStore(std::move(pem)); }
  const std::string& pem() const { return pem_; }

 private:
  explicit RootStore(std::string pem) : pem_(std::move(pem)) {}
  std::string pem_;
};

// GnuTLS priority string: TLS 1.3; AES-256-GCM, AES-128-GCM, ChaCha20-Poly1305; X25519, secp256r1,
// secp384r1. (The hybrid X25519MLKEM768 group would lead the groups; no library here offers it.)
std::string_view crypto_provider();

struct SessionDeleter {
  void operator()(gnutls_session_t s) const noexcept { gnutls_deinit(s); }
};
// An owned GnuTLS session. GnuTLS keeps a pointer to the name it verifies, so the name lives here too.
struct Session {
  std::unique_ptr<std::string> verify_name;  // declared first: outlives the handle
  std::unique_ptr<std::remove_pointer_t<gnutls_session_t>, SessionDeleter> handle;
  gnutls_session_t get() const noexcept { return handle.get(); }
  explicit operator bool() const noexcept { return handle != nullptr; }
};

class ClientConfig {
 public:
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;
  ~ClientConfig();

  const std::string& alpn() const { return alpn_; }
  std::size_t anchor_count() const { return anchors_; }

  // A client session for `name` with these settings. `quic` disables the TLS 1.3 middlebox compatibility
  // mode, which QUIC forbids; `init_flags` are added to gnutls_init's.
  Result<Session, Error> new_session(const ServerName& name, bool quic = false, unsigned init_flags = 0) const;

  friend Result<std::shared_ptr<const ClientConfig>, Error> client_config(const RootStore&, std::string_view);

 private:
  ClientConfig() = default;

  gnutls_certificate_credentials_t creds_ = nullptr;
  gnutls_priority_t priority_ = nullptr;
  gnutls_priority_t priority_quic_ = nullptr;
  std::string alpn_;
  std::size_t anchors_ = 0;
};

// Fails only when the root store holds no usable certificate (a test CA that did not parse).
Result<std::shared_ptr<const ClientConfig>, Error> client_config(const RootStore& roots, std::string_view alpn);
// The settings over the built-in anchors; those always parse, so a failure throws (a broken build).
std::shared_ptr<const ClientConfig> built_in_client_config(std::string_view alpn);

}  // namespace teskal::transport::tls
