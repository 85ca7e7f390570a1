#pragma once
// Who is at the other end of a pipe instance.

#include "common/error.hpp"
#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/semaphore.hpp"
#include "service/admission/admission.hpp"

namespace teskal::platform {
class PipeInstance;
}

namespace teskal::service::win::pipe {

// Gathers the client's identity. The signature check runs on the blocking pool, and only for a client that
// would pass the session and install-directory checks. `permit` (one of the unidentified-client permits) is
// released when identification ends, or, once a signature check has started, when that check returns, even
// if nobody waits for it any more: so no more checks run at once than there are permits.
rt::awaitable<Result<admission::ClientIdentity, Error>> identify_client(platform::PipeInstance& pipe,
                                                                       const admission::AdmissionConfig& config,
                                                                       rt::Permit permit);

}  // namespace teskal::service::win::pipe
