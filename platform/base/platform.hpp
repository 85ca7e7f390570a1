#pragma once
// Shared by every stand-in: where machine state lives (the platform root), and fault injection.
//
// Machine state that outlives a process on Windows (registry hives, persistent filters, service records,
// machine keys, trusted publishers, the console-session model) lives in files under the platform root:
// TESKAL_PLATFORM_ROOT, default /var/lib/teskal/platform; root-owned, mode 0700 for folders (the root may also be
// passed through by others, for the pipe sockets) and 0600 for files,
// locked and written atomically, shared by every process.
//
// Fault injection: any stand-in call can be made to fail with a chosen Windows error, in-process through
// faults::inject() or across processes through TESKAL_PLATFORM_FAULTS="Call=code[xN],Call2=code" (N times,
// default every time; codes in decimal or 0x hex).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::platform {

// The platform root, created (mode 0700) on first use.
std::filesystem::path root();
// A folder under the root for one facility (e.g. "registry"), created 0700.
std::filesystem::path facility_dir(std::string_view name);
// A folder under the root that every local user may reach (0755), for endpoints such as pipes that callers
// without privileges must connect to. The root itself is 0711: traversable, not listable.
std::filesystem::path public_dir(std::string_view name);
// Overrides the root for this process (tests); empty restores the environment's or the default.
void set_root_for_tests(const std::filesystem::path& p);

namespace faults {
// The next `times` calls of `call` fail with `code` (times < 0: every call until cleared), after the first
// `after` calls have gone through (to fail a call in the middle of a sequence).
void inject(std::string_view call, std::uint32_t code, int times = 1, int after = 0);
void clear();
// Consumes one injected fault of `call`, if any; the stand-in then fails with that code.
std::optional<std::uint32_t> take(std::string_view call);
}  // namespace faults

}  // namespace teskal::platform
