#pragma once
// The service body: everything between the service main (or console mode) and the components.

#include "service/host/lifecycle.hpp"

namespace teskal::service {

// Prepares configuration, trust keys, the stored directory and the runtime, serves until the stop signal,
// then shuts down in order. Blocks the calling thread.
Result<void, Error> run(ShutdownReceiver stop);

}  // namespace teskal::service
