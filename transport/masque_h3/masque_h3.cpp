#include "transport/masque_h3/masque_h3.hpp"

#include <gnutls/gnutls.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>

#include "common/log.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "transport/masque/capsule.hpp"
#include "transport/masque/connect_ip_request.hpp"
#include "transport/masque_h3/h3_tunnel.hpp"
#include "transport/masque_h3/quic_client.hpp"
#include "transport/tls/settings.hpp"

namespace teskal::transport::masque_h3 {

namespace {

constexpr auto kConnectDeadline = std::chrono::seconds(6);
constexpr auto kMigrateDeadline = std::chrono::milliseconds(1500);
constexpr auto kMigratePoll = std::chrono::milliseconds(20);

class H3Migrator final : public Migrator {
 public:
  H3Migrator(std::shared_ptr<Shared> sh, std::shared_ptr<const SocketHook> hook)
      : sh_(std::move(sh)), hook_(std::move(hook)) {}

  std::string debug() const override { return "H3Migrator"; }

  rt::awaitable<Result<void, TransportError>> migrate() override {
    auto sh = sh_;
    SocketAddr remote;
    std::uint64_t kept = 0;
    {
      std::lock_guard lock(sh->mu);
      if (sh->closed || !sh->remote) co_return err(TransportError::unreachable());
      remote = *sh->remote;
      // ngtcp2 counts no PATH_CHALLENGE frames; a validated new path is the sign that the relay follows.
      kept = sh->validated_paths;
    }
    auto fd = udp_socket(remote, hook_.get());
    if (!fd) co_return err(std::move(fd).error());
    std::uint64_t asked = 0;
    std::shared_ptr<rt::detail::WaitNode> w;
    {
      std::lock_guard lock(sh->mu);
      if (sh->closed) co_return err(TransportError::unreachable());
      sh->rebind_fd = std::move(*fd);
      asked = ++sh->rebinds_asked;
      w = sh->poke_task();
    }
    rt::detail::wake(std::move(w));
    co_await wait_user(sh, [&] { return sh->rebinds_done >= asked || sh->closed; });
    {
      std::lock_guard lock(sh->mu);
      if (sh->rebinds_done < asked) co_return err(TransportError::unreachable());
      if (sh->rebind_error) co_return err(*sh->rebind_error);
    }
    const auto deadline = rt::Clock::now() + kMigrateDeadline;
    for (;;) {
      {
        std::lock_guard lock(sh->mu);
        if (sh->closed) co_return err(TransportError::unreachable());
        if (sh->validated_paths > kept) co_return Result<void, TransportError>{};
      }
      if (rt::Clock::now() >= deadline) co_return err(TransportError::handshake_timeout());
      co_await rt::sleep(kMigratePoll);
    }
  }

 private:
  std::shared_ptr<Shared> sh_;
  std::shared_ptr<const SocketHook> hook_;
};

struct Attempt {
  const Endpoint& endpoint;
  const Credentials& credentials;
  std::shared_ptr<const tls::ClientConfig> tls;
  std::shared_ptr<const Resolver> resolver;
  std::shared_ptr<const SocketHook> socket_hook;

  rt::awaitable<std::optional<SocketAddr>> relay_address() {
    if (resolver && *resolver) {
      if (auto a = (*resolver)(endpoint.host, endpoint.port)) co_return a;
    }
    // A literal (also one in brackets) needs no lookup; the system resolver would refuse the bracketed form.
    if (auto lit = masque::host_literal(endpoint.host)) co_return SocketAddr{*lit, endpoint.port};
    asio::ip::udp::resolver dns(co_await rt::this_executor);
    std::error_code ec;
    auto results = co_await dns.async_resolve(endpoint.host, std::to_string(endpoint.port),
                                              asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw std::system_error(ec);
    if (ec || results.empty()) co_return std::nullopt;
    co_return SocketAddr::from_sockaddr(results.begin()->endpoint().data());
  }

  rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> run() {
    auto ex = co_await rt::this_executor;
    auto addr = co_await relay_address();
    if (!addr) co_return err(TransportError::unreachable());
    auto fd = udp_socket(*addr, socket_hook.get());
    if (!fd) co_return err(std::move(fd).error());

    auto name = tls::server_name(endpoint.host);
    if (!name) co_return err(TransportError::unsupported());
    auto session = tls->new_session(*name, true, GNUTLS_NO_END_OF_EARLY_DATA);
    if (!session) {
      log::debug(kLog, "TLS settings unusable for QUIC", {{"error", session.error().message}});
      co_return err(TransportError::unsupported());
    }

    auto sh = std::make_shared<Shared>();
    auto started = start_connection(ex, sh, {std::move(*fd), *addr, std::move(*session)});
    if (!started) co_return err(std::move(started).error());
    rt::ScopedTask task(std::move(*started));

    co_await wait_user(sh, [&] { return sh->handshake_done || sh->closed; });
    {
      std::lock_guard lock(sh->mu);
      if (!sh->handshake_done) co_return err(TransportError::unreachable());
      if (!sh->alpn_h3) co_return err(TransportError::unsupported());
    }
    // The request waits for the relay's SETTINGS: nghttp3 would send an extended CONNECT to a relay that
    // never enabled it, and only SETTINGS tell whether HTTP datagrams may be used.
    co_await wait_user(sh, [&] { return sh->settings.has_value() || sh->closed; });
    {
      std::lock_guard lock(sh->mu);
      if (!sh->settings || !sh->h3_ready) co_return err(TransportError::unreachable());
      if (!sh->settings->enable_connect_protocol) co_return err(TransportError::unsupported());
    }

    auto request = masque::build_connect_ip_request(endpoint.host, endpoint.port, credentials.value);
    if (!request) co_return err(std::move(request).error());
    {
      std::shared_ptr<rt::detail::WaitNode> w;
      {
        std::lock_guard lock(sh->mu);
        sh->request = std::move(*request);
        w = sh->poke_task();
      }
      rt::detail::wake(std::move(w));
    }

    co_await wait_user(sh, [&] { return sh->status || sh->response_bad || sh->stream_ended || sh->closed; });
    std::uint64_t qsid = 0;
    {
      std::lock_guard lock(sh->mu);
      if (!sh->status) co_return err(TransportError::unreachable());
      if (auto judged = masque::judge_status(*sh->status); !judged) co_return err(std::move(judged).error());
      qsid = static_cast<std::uint64_t>(sh->stream_id) >> 2;
    }

    auto migrator = std::make_shared<H3Migrator>(sh, socket_hook);
    auto tunnel = std::make_unique<MasqueH3Tunnel>(sh, std::move(task), qsid, std::move(migrator), addr->ip);
    if (auto assigned = co_await tunnel->await_address(); !assigned) co_return err(std::move(assigned).error());
    co_return std::unique_ptr<Tunnel>(std::move(tunnel));
  }
};

}  // namespace

MasqueH3Transport::MasqueH3Transport() : tls_(tls::built_in_client_config("h3")) {}
MasqueH3Transport::MasqueH3Transport(std::shared_ptr<const tls::ClientConfig> tls) : tls_(std::move(tls)) {}
MasqueH3Transport::~MasqueH3Transport() = default;

MasqueH3Transport& MasqueH3Transport::with_resolver(Resolver resolver) {
  resolver_ = std::make_shared<const Resolver>(std::move(resolver));
  return *this;
}

MasqueH3Transport& MasqueH3Transport::with_socket_hook(SocketHook hook) {
  socket_hook_ = std::make_shared<const SocketHook>(std::move(hook));
  return *this;
}

std::string MasqueH3Transport::debug() const {
  return fmt::format("MasqueH3Transport {{ socket_hook: {}, resolver: {} }}", socket_hook_ && *socket_hook_,
                     resolver_ && *resolver_);
}

rt::awaitable<Result<std::unique_ptr<Tunnel>, TransportError>> MasqueH3Transport::connect(
    const Endpoint& endpoint, const Credentials& credentials) {
  if (auto bad = check_connect_inputs(TransportKind::MasqueH3, Credentials::Kind::Token, endpoint, credentials))
    co_return err(std::move(*bad));
  Attempt attempt{endpoint, credentials, tls_, resolver_, socket_hook_};
  auto r = co_await rt::timeout(kConnectDeadline, attempt.run());
  if (!r) co_return err(TransportError::handshake_timeout());
  co_return std::move(*r);
}

}  // namespace teskal::transport::masque_h3
