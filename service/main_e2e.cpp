// teskal_service_e2e: the service program for end-to-end tests and the demo. It is the service in every
// respect but one: its MASQUE transports also trust the test certificate authority named by
// TESKAL_E2E_EXTRA_CA, so they can reach the local test relays. It is built only where tests are, and never
// installed.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "service/host/cli.hpp"
#include "service/host/recover.hpp"
#include "service/host/run.hpp"
#include "transport/masque_h2/masque_h2.hpp"
#include "transport/masque_h3/masque_h3.hpp"
#include "transport/tls/settings.hpp"

using namespace teskal;
namespace tls = transport::tls;

namespace {

std::shared_ptr<const tls::ClientConfig> config_with_test_ca(std::string_view alpn) {
  std::string pem = tls::RootStore::built_in().pem();
  if (const char* path = std::getenv("TESKAL_E2E_EXTRA_CA")) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    pem += "\n" + ss.str();
  }
  auto c = tls::client_config(tls::RootStore::from_pem(pem), alpn);
  if (!c) {
    std::fprintf(stderr, "teskal-service: test trust anchors: %s\n", c.error().message.c_str());
    std::exit(1);
  }
  return *c;
}

service::connector::TransportMakers e2e_makers() {
  auto makers = service::default_transport_makers();
  makers.masque_h2 = [](transport::Resolver r) {
    auto t = std::make_shared<transport::masque_h2::MasqueH2Transport>(config_with_test_ca("h2"));
    t->with_resolver(std::move(r));
    return t;
  };
  makers.masque_h3 = [](transport::Resolver r) {
    auto t = std::make_shared<transport::masque_h3::MasqueH3Transport>(config_with_test_ca("h3"));
    t->with_resolver(std::move(r));
    return t;
  };
  return makers;
}

}  // namespace

int main(int argc, char** argv) {
  auto body = [](service::ShutdownReceiver stop) {
    auto parts = service::default_service_parts();
    parts.transports = e2e_makers();
    return service::run(std::move(stop), parts);
  };
  return service::cli::main(argc, argv, {body, service::recover_firewall});
}
