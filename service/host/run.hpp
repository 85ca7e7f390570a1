#pragma once
// The service body: everything between the service main (or console mode) and the components.

#include <functional>
#include <memory>

#include "service/connector/connector.hpp"
#include "service/win/lifecycle/lifecycle.hpp"

namespace teskal::service {

// How the three transports are made. The service's own makers use the built-in trust anchors; the
// end-to-end build of the service passes makers that also trust a test authority.
connector::TransportMakers default_transport_makers();

// Prepares configuration, trust keys, the stored directory and the runtime, serves until the stop signal,
// then shuts down in order. Blocks the calling thread.
Result<void, Error> run(ShutdownReceiver stop, const connector::TransportMakers& makers = default_transport_makers());

}  // namespace teskal::service
