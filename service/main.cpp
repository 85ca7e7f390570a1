// teskal-service: the service program.

#include "service/host/cli.hpp"
#include "service/host/recover.hpp"
#include "service/host/run.hpp"

int main(int argc, char** argv) {
  return teskal::service::cli::main(argc, argv, {teskal::service::run, teskal::service::recover_firewall});
}
