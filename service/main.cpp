// teskal-service: the service program.

#include "service/host/cli.hpp"
#include "service/host/recover.hpp"
#include "service/host/run.hpp"

int main(int argc, char** argv) {
  auto body = [](teskal::service::ShutdownReceiver stop) { return teskal::service::run(std::move(stop)); };
  return teskal::service::cli::main(argc, argv, {body, teskal::service::recover_firewall});
}
