#pragma once
// Verifying a pipe caller: the Windows queries behind its identification (its token's session, its image, the
// signature of that image), made by the admission of callers.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::platform {
class PipeInstance;
}

namespace teskal::service::win::pipe {

// The session of the client's token, read while impersonating it on this thread. Never yields; the thread
// is always reverted, and a revert that fails ends the process rather than go on as the client.
Result<std::uint32_t, Error> client_token_session(const platform::PipeInstance& pipe);

// Full path of a process's executable.
Result<std::string, Error> process_image(std::uint32_t pid);

// Subject of the certificate that signed `path`, when the signature is valid (an unknown revocation state is
// accepted); nothing otherwise. Blocks: run it on the blocking pool.
std::optional<std::string> verify_signature(const std::string& path);

}  // namespace teskal::service::win::pipe
