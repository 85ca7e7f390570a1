#pragma once
// Server instances of the control pipe.

#include <optional>
#include <string_view>

#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "common/rt/watch.hpp"
#include "platform/pipe/named_pipe.hpp"

namespace teskal::service::win::pipe {

inline constexpr std::string_view kLogTarget = "teskal_service::win::pipe";
inline constexpr std::u16string_view kPipeName = u"\\\\.\\pipe\\TESKALRPC";
// Network logons are refused everything; LocalSystem and administrators may do anything; interactive users
// may open, read and write, but not create an instance of their own.
inline constexpr std::u16string_view kPipeSddl = u"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";

struct InstanceSettings {
  bool first_instance = false;  // set by the caller for the attempts that create its first instance
  std::uint32_t pipe_mode = platform::PIPE_TYPE_BYTE | platform::PIPE_READMODE_BYTE | platform::PIPE_WAIT |
                            platform::PIPE_REJECT_REMOTE_CLIENTS;
  std::uint32_t max_instances = platform::PIPE_UNLIMITED_INSTANCES;
  std::uint32_t out_buffer_size = 65536;
  std::uint32_t in_buffer_size = 65536;
  std::uint32_t default_timeout = 0;

  // 0x40000003, or 0x40080003 with the first-instance flag.
  std::uint32_t open_mode() const {
    return platform::PIPE_ACCESS_DUPLEX | platform::FILE_FLAG_OVERLAPPED |
           (first_instance ? platform::FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
  }
};

// The pipe's security descriptor, or the error of its conversion.
Result<platform::SecurityDescriptor, std::uint32_t> security_attributes();

// An unconnected instance; tries every 500 ms until one exists or `stop` says the service is stopping
// (then nothing). The first failure of a call is logged, later ones are not.
rt::awaitable<std::optional<platform::PipeInstance>> create_instance(const InstanceSettings& settings,
                                                                      const platform::SecurityDescriptor& sd,
                                                                      rt::WatchReceiver<bool>& stop);

// Whether the stop signal has been given (or can no longer be given).
bool stopping(const rt::WatchReceiver<bool>& stop);

}  // namespace teskal::service::win::pipe
