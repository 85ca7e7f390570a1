#include "service/connector/connector.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "common/log.hpp"
#include "common/rt/channel.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/task.hpp"
#include "common/rt/time.hpp"
#include "core/race.hpp"

namespace teskal::service::connector {

namespace race = core::race;

namespace {

constexpr std::string_view kTarget = "teskal_service::connector";
constexpr auto kResolveLimit = std::chrono::seconds(3);

std::vector<IpAddr> sorted_unique(std::vector<IpAddr> v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
  return v;
}

// What one attempt of the race delivers: a tunnel, a transport error, or (ended abnormally) a text.
struct Outcome {
  TransportKind kind;
  std::variant<std::unique_ptr<transport::Tunnel>, transport::TransportError, std::string> result;
};

// Every attempt delivers exactly one outcome, also when it ends abnormally, so the race can count them.
class Reporter {
 public:
  Reporter(rt::Sender<Outcome> tx, TransportKind kind) : tx_(std::move(tx)), kind_(kind) {}
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;
  ~Reporter() {
    if (tx_) tx_.send_now(Outcome{kind_, std::string("cancelled")});
  }
  void deliver(Result<std::unique_ptr<transport::Tunnel>, transport::TransportError> r) {
    Outcome o{kind_, {}};
    if (r)
      o.result = std::move(r).value();
    else
      o.result = std::move(r).error();
    send(std::move(o));
  }
  void abnormal(std::string what) { send(Outcome{kind_, std::move(what)}); }

 private:
  void send(Outcome o) {
    auto tx = std::move(tx_);
    tx.send_now(std::move(o));  // a race that has ended drops it, closing any tunnel in it
  }
  rt::Sender<Outcome> tx_;
  TransportKind kind_;
};

rt::awaitable<void> run_attempt(std::shared_ptr<transport::Transport> transport, core::Endpoint endpoint,
                                transport::Credentials credentials, rt::TimePoint start_at, TransportKind kind,
                                rt::Sender<Outcome> tx) {
  Reporter reporter(std::move(tx), kind);
  co_await rt::sleep_until(start_at);
  std::optional<Result<std::unique_ptr<transport::Tunnel>, transport::TransportError>> r;
  try {
    r.emplace(co_await transport->connect(endpoint, credentials));
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;
    reporter.abnormal(e.what());
    co_return;
  } catch (const std::exception& e) {
    reporter.abnormal(e.what());
    co_return;
  }
  reporter.deliver(std::move(*r));
}

struct Candidate {
  core::Endpoint endpoint;
  transport::Credentials credentials;
  TransportKind kind;
  std::chrono::milliseconds delay;
};

}  // namespace

std::optional<IpAddr> host_literal(std::string_view host) {
  auto first = host.find_first_not_of('[');
  if (first == std::string_view::npos) return std::nullopt;
  host.remove_prefix(first);
  host.remove_suffix(host.size() - 1 - host.find_last_not_of(']'));
  return IpAddr::parse(host);
}

HostLookup system_lookup() {
  return [](std::string host, std::uint16_t port) -> rt::awaitable<Result<std::vector<IpAddr>, Error>> {
    // getaddrinfo cannot be cancelled; on the blocking pool a lookup that hangs only costs that pool thread.
    co_return co_await rt::spawn_blocking([host = std::move(host), port]() -> Result<std::vector<IpAddr>, Error> {
      addrinfo hints{};
      hints.ai_family = AF_UNSPEC;
      hints.ai_socktype = SOCK_STREAM;
      addrinfo* res = nullptr;
      auto service = std::to_string(port);
      int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
      if (rc != 0) return err(Error(std::string("getaddrinfo: ") + ::gai_strerror(rc)));
      std::vector<IpAddr> out;
      for (auto* ai = res; ai; ai = ai->ai_next)
        if (auto sa = SocketAddr::from_sockaddr(ai->ai_addr)) out.push_back(sa->ip);
      ::freeaddrinfo(res);
      return out;
    });
  };
}

std::vector<std::shared_ptr<transport::Transport>> build_transports(const std::shared_ptr<Pins>& pins,
                                                                    const TransportMakers& make) {
  std::vector<std::shared_ptr<transport::Transport>> out;
  for (const auto* maker : {&make.wg, &make.masque_h3, &make.masque_h2})
    if (*maker) out.push_back((*maker)(make_resolver(pins)));
  return out;
}

CoreRaceConnector::CoreRaceConnector(std::vector<std::shared_ptr<transport::Transport>> transports,
                                     std::shared_ptr<DirectoryView> directory, std::shared_ptr<Pins> pins,
                                     HostLookup lookup)
    : transports_(std::move(transports)),
      directory_(std::move(directory)),
      pins_(std::move(pins)),
      lookup_(std::move(lookup)) {}

std::string CoreRaceConnector::debug() const {
  std::string out = "CoreRaceConnector { transports: [";
  for (std::size_t i = 0; i < transports_.size(); ++i) out += (i ? ", " : "") + transports_[i]->debug();
  return out + "], directory: DirectoryView, pins: " + pins_->debug() + " }";
}

std::shared_ptr<transport::Transport> CoreRaceConnector::transport_of(TransportKind kind) const {
  for (const auto& t : transports_)
    if (t->kind() == kind) return t;
  return nullptr;
}

std::vector<core::Endpoint> CoreRaceConnector::usable(const Relay& relay, bool has_wg_interface) const {
  std::vector<TransportKind> kinds;
  for (const auto& t : transports_) kinds.push_back(t->kind());
  return race::usable_endpoints(relay, kinds, has_wg_interface);
}

void CoreRaceConnector::seed_pins(const std::vector<core::Endpoint>& usable) {
  for (const auto& e : usable)
    if (!host_literal(e.host) && !e.addrs.empty()) pins_->set(e.host, sorted_unique(e.addrs));
}

rt::awaitable<void> CoreRaceConnector::prepare(std::string relay_id) {
  auto relay = directory_->relay(relay_id);
  if (!relay) co_return;
  auto endpoints = usable(*relay, directory_->wg_interface().has_value());
  seed_pins(endpoints);
  for (const auto& e : endpoints) {
    if (host_literal(e.host) || !e.addrs.empty()) continue;
    auto r = co_await rt::timeout(kResolveLimit, lookup_(e.host, e.port));
    if (!r || !r->ok()) {
      log::debug(kTarget, "edge name resolution failed; keeping cached pin", {{"host", e.host}});
      continue;
    }
    const auto& addrs = r->value();
    if (addrs.empty()) continue;
    pins_->set(e.host, {*std::min_element(addrs.begin(), addrs.end())});
  }
}

Result<std::vector<RelayTarget>, std::string> CoreRaceConnector::relay_targets(std::string_view relay_id) {
  auto relay = directory_->relay(relay_id);
  if (!relay) return err(std::string(race::kUnknownRelay));
  auto endpoints = usable(*relay, directory_->wg_interface().has_value());
  if (endpoints.empty()) return err(std::string(race::kNothingToTry));
  seed_pins(endpoints);
  std::vector<RelayTarget> out;
  for (const auto& e : endpoints) {
    std::vector<IpAddr> addrs;
    if (auto lit = host_literal(e.host))
      addrs = {*lit};
    else if (!e.addrs.empty())
      addrs = sorted_unique(e.addrs);
    else
      addrs = pins_->get(e.host);
    std::uint16_t lo = e.port, hi = e.port_range_end.value_or(e.port);
    if (hi < lo) return err(std::string("relay_port_range_invalid"));
    if (addrs.empty()) return err(std::string("relay_unresolved"));
    std::uint8_t proto = e.transport == TransportKind::MasqueH2 ? 0 : 1;
    for (const auto& a : addrs) out.push_back(RelayTarget{lo, hi, a, proto});
  }
  return out;
}

std::vector<IpAddr> CoreRaceConnector::dns_servers(TransportKind kind) {
  switch (kind) {
    case TransportKind::MasqueH3:
    case TransportKind::MasqueH2:
      return {*IpAddr::parse("100.64.0.1"), *IpAddr::parse("fd00:a17::1")};
    case TransportKind::Wg:
      if (auto iface = directory_->wg_interface()) return iface->dns;
      return {};
    case TransportKind::WgObfs:
      return {};
  }
  return {};
}

std::uint32_t CoreRaceConnector::tokens_available() { return directory_->tokens_available(); }

rt::awaitable<Result<ConnectedTunnel, std::string>> CoreRaceConnector::connect(std::string relay_id) {
  auto relay = directory_->relay(relay_id);
  if (!relay) co_return err(std::string(race::kUnknownRelay));
  // The race works on its own copies, so a directory change meanwhile does not affect it.
  const auto iface = directory_->wg_interface();
  const auto endpoints = usable(*relay, iface.has_value());

  std::vector<Candidate> candidates;
  std::optional<transport::Credentials> token;
  bool token_taken = false;
  for (const auto& pick : race::pick_endpoints(endpoints)) {
    std::optional<transport::Credentials> creds;
    if (race::uses_token(pick.kind)) {
      // One token per race, shared by both MASQUE kinds.
      if (!token_taken) {
        token = directory_->credentials(pick.kind);
        token_taken = true;
      }
      if (token) creds = token->clone();
    } else {
      creds = directory_->credentials(pick.kind);
    }
    if (!creds) continue;
    candidates.push_back({endpoints[pick.endpoint], std::move(*creds), pick.kind,
                          race::start_delay(candidates.size())});
  }
  token.reset();
  if (candidates.empty()) co_return err(std::string(race::kNoCredentials));

  const auto start = rt::Clock::now();
  const auto deadline = start + race::kDeadline;
  auto ex = co_await rt::this_executor;
  auto [tx, rx] = rt::unbounded_channel<Outcome>();
  std::vector<rt::ScopedTask> attempts;  // dropping them (winner, deadline, cancellation) aborts the rest
  for (auto& c : candidates) {
    auto t = transport_of(c.kind);
    if (!t) continue;
    attempts.emplace_back(rt::spawn(
        ex, run_attempt(std::move(t), std::move(c.endpoint), std::move(c.credentials), start + c.delay, c.kind, tx),
        "race attempt"));
  }
  tx = {};
  if (attempts.empty()) co_return err(std::string(race::kNothingToTry));

  std::vector<transport::TransportError> errors;
  for (std::size_t left = attempts.size(); left > 0; --left) {
    auto next = co_await rt::timeout_at(deadline, rx.recv());
    if (!next) co_return err(std::string(race::kTimeout));
    if (!*next) break;  // every attempt is gone
    auto& outcome = **next;
    if (auto* e = std::get_if<transport::TransportError>(&outcome.result)) {
      errors.push_back(std::move(*e));
      continue;
    }
    if (auto* why = std::get_if<std::string>(&outcome.result)) {
      log::warn(race::kLogTarget, "transport attempt panicked or was cancelled", {{"join_err", *why}});
      continue;
    }
    auto tunnel = std::move(std::get<std::unique_ptr<transport::Tunnel>>(outcome.result));
    if (outcome.kind != TransportKind::Wg && outcome.kind != TransportKind::WgObfs)
      co_return ConnectedTunnel{std::move(tunnel), outcome.kind};
    if (!iface || iface->addresses.empty()) co_return err(std::string(race::kWgInterfaceMissing));
    co_return ConnectedTunnel{std::make_unique<WgAddressed>(iface->addresses, std::move(tunnel)), outcome.kind};
  }
  co_return err(std::string(race::exhausted_code(errors)));
}

}  // namespace teskal::service::connector
