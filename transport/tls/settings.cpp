#include "transport/tls/settings.hpp"

#include <stdexcept>

#include "common/ip.hpp"
#include "transport/tls/anchors.hpp"

namespace teskal::transport::tls {

namespace {

bool dns_label_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

bool dns_name(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty() || host.size() > 253) return false;
  while (true) {
    const auto dot = host.find('.');
    const auto label = host.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!dns_label_char(c)) return false;
    if (dot == std::string_view::npos) return true;
    host.remove_prefix(dot + 1);
  }
}

std::string gnutls_text(int rc) { return std::string(gnutls_strerror(rc)); }

}  // namespace

std::optional<ServerName> server_name(std::string_view host) {
  std::string_view bare = host;
  while (!bare.empty() && bare.front() == '[') bare.remove_prefix(1);
  while (!bare.empty() && bare.back() == ']') bare.remove_suffix(1);
  if (auto ip = IpAddr::parse(bare)) return ServerName{ip->to_string(), true};
  if (dns_name(host)) return ServerName{std::string(host), false};
  return std::nullopt;
}

RootStore RootStore::built_in() { return RootStore(std::string(kBuiltInAnchorsPem)); }

std::string_view crypto_provider() {
  return "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-256-GCM:+AES-128-GCM:+CHACHA20-POLY1305:"
         "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1";
}

ClientConfig::~ClientConfig() {
  if (priority_quic_) gnutls_priority_deinit(priority_quic_);
  if (priority_) gnutls_priority_deinit(priority_);
  if (creds_) gnutls_certificate_free_credentials(creds_);
}

Result<std::shared_ptr<const ClientConfig>, Error> client_config(const RootStore& roots, std::string_view alpn) {
  std::shared_ptr<ClientConfig> cfg(new ClientConfig());
  cfg->alpn_ = std::string(alpn);
  if (int rc = gnutls_certificate_allocate_credentials(&cfg->creds_); rc < 0)
    return err(Error("TLS credentials: " + gnutls_text(rc)));
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(roots.pem().data())),
                     static_cast<unsigned>(roots.pem().size())};
  const int n = gnutls_certificate_set_x509_trust_mem(cfg->creds_, &pem, GNUTLS_X509_FMT_PEM);
  if (n <= 0) return err(Error("TLS trust anchors: " + (n < 0 ? gnutls_text(n) : std::string("none"))));
  cfg->anchors_ = static_cast<std::size_t>(n);
  const std::string prio(crypto_provider());
  const std::string prio_quic = prio + ":%DISABLE_TLS13_COMPAT_MODE";
  if (int rc = gnutls_priority_init2(&cfg->priority_, prio.c_str(), nullptr, 0); rc < 0)
    return err(Error("TLS priorities: " + gnutls_text(rc)));
  if (int rc = gnutls_priority_init2(&cfg->priority_quic_, prio_quic.c_str(), nullptr, 0); rc < 0)
    return err(Error("TLS priorities: " + gnutls_text(rc)));
  return std::shared_ptr<const ClientConfig>(std::move(cfg));
}

Result<Session, Error> ClientConfig::new_session(const ServerName& name, bool quic, unsigned init_flags) const {
  gnutls_session_t raw = nullptr;
  // GnuTLS writes to the socket itself; a relay that has closed its end must give an error, never SIGPIPE.
  if (int rc = gnutls_init(&raw, GNUTLS_CLIENT | GNUTLS_NO_SIGNAL | init_flags); rc < 0)
    return err(Error("TLS session: " + gnutls_text(rc)));
  Session s;
  s.handle.reset(raw);
  auto fail = [](const char* what, int rc) { return err(Error(std::string(what) + ": " + gnutls_text(rc))); };
  if (int rc = gnutls_priority_set(raw, quic ? priority_quic_ : priority_); rc < 0) return fail("TLS priorities", rc);
  if (int rc = gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, creds_); rc < 0) return fail("TLS credentials", rc);
  if (!name.ip_literal) {
    if (int rc = gnutls_server_name_set(raw, GNUTLS_NAME_DNS, name.text.data(), name.text.size()); rc < 0)
      return fail("TLS server name", rc);
  }
  s.verify_name = std::make_unique<std::string>(name.text);
  gnutls_session_set_verify_cert(raw, s.verify_name->c_str(), 0);
  gnutls_datum_t proto{reinterpret_cast<unsigned char*>(const_cast<char*>(alpn_.data())),
                       static_cast<unsigned>(alpn_.size())};
  if (int rc = gnutls_alpn_set_protocols(raw, &proto, 1, 0); rc < 0) return fail("TLS ALPN", rc);
  return s;
}

std::shared_ptr<const ClientConfig> built_in_client_config(std::string_view alpn) {
  auto cfg = client_config(RootStore::built_in(), alpn);
  if (!cfg) throw std::runtime_error("built-in TLS settings: " + cfg.error().message);
  return std::move(*cfg);
}

}  // namespace teskal::transport::tls
