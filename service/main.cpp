// teskal-service: the service program.

#include "service/host/cli.hpp"
#include "service/host/run.hpp"

namespace {
teskal::Result<void, teskal::Error> recover_firewall() { return teskal::ok_v; }
}  // namespace

int main(int argc, char** argv) { return teskal::service::cli::main(argc, argv, {teskal::service::run, recover_firewall}); }
