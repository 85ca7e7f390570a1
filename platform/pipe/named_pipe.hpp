#pragma once
// Named pipes: "\\.\pipe\NAME" is a Unix-domain stream socket at <platform root>/pipe/NAME.
//
// - Only root can create server instances: the pipe folder is root's and lets others only pass through. The
//   first instance of a name takes the name's lock for as long as any instance of this process lives, so
//   FILE_FLAG_FIRST_PIPE_INSTANCE (and any instance at all) fails with ERROR_ACCESS_DENIED while another
//   live process owns the name; a name left behind by a dead owner is taken over.
// - The security descriptor is enforced when a client connects: the client's user (SO_PEERCRED) stands
//   for its principals (root: LocalSystem and Administrators; a user logged on in some session of the
//   console-session model: Interactive; everyone: Everyone), and a client that is not granted read and
//   write is dropped before ConnectNamedPipe returns. No client is ever remote.
// - The client's process id is fixed when it connects, together with the process's start time; the id is
//   given out only while that same process still runs.
// - Impersonation marks the calling thread with the client's user until RevertToSelf; the token's session
//   comes from the console-session model (a user in no session has no token session).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "common/rt/asio.hpp"
#include "platform/base/winerror.hpp"
#include "platform/security/security.hpp"

namespace teskal::platform {

// ---- Access rights ----
// Security descriptors, tokens and the access check are those of platform/security.

inline constexpr DWORD FILE_READ_DATA = 0x0001;
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;
inline constexpr DWORD FILE_CREATE_PIPE_INSTANCE = 0x0004;
inline constexpr DWORD FILE_READ_EA = 0x0008;
inline constexpr DWORD FILE_WRITE_EA = 0x0010;
inline constexpr DWORD FILE_READ_ATTRIBUTES = 0x0080;
inline constexpr DWORD FILE_WRITE_ATTRIBUTES = 0x0100;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD ACCESS_SYSTEM_SECURITY = 0x01000000;
inline constexpr DWORD FILE_ALL_ACCESS = 0x001F01FF;
// Generic rights of a pipe in terms of its specific ones.
inline constexpr GenericMapping kPipeGenericMapping{0x00120089, 0x00120116, 0x001200A0, FILE_ALL_ACCESS};
// What a client opening a pipe for reading and writing asks for: read and write without
// FILE_CREATE_PIPE_INSTANCE, which only a server needs.
inline constexpr DWORD kPipeClientReadWrite = 0x0012019B;

// The token a connecting user stands for: root is LocalSystem; another user is an ordinary user, and
// Interactive when logged on in a session of the console-session model.
Token token_of_user(uid_t uid);

// ---- Server instances ----

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;
inline constexpr DWORD FILE_FLAG_FIRST_PIPE_INSTANCE = 0x00080000;
inline constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000;
inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_REJECT_REMOTE_CLIENTS = 0x00000008;
inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

namespace detail {
struct PipeName;
struct Connection;
}  // namespace detail

// One end of a connected pipe, for asynchronous reads and writes on the runtime. One read and one write may
// be in flight at once.
class PipeStream {
 public:
  PipeStream();
  PipeStream(PipeStream&&) noexcept;
  PipeStream& operator=(PipeStream&&) noexcept;
  ~PipeStream();

  // Reads what is there (at most out.size() bytes); 0 when the other end has closed.
  rt::awaitable<Result<std::size_t, DWORD>> read(std::span<std::uint8_t> out);
  // Writes the whole buffer. ERROR_NO_DATA when the other end has closed.
  rt::awaitable<Result<void, DWORD>> write_all(std::span<const std::uint8_t> bytes);
  explicit operator bool() const { return impl_ != nullptr; }

 private:
  friend class PipeInstance;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A server instance (the handle CreateNamedPipeW returns). Closing it (CloseHandle, or dropping it) ends the
// connection it carries.
class PipeInstance {
 public:
  PipeInstance();
  PipeInstance(PipeInstance&&) noexcept;
  PipeInstance& operator=(PipeInstance&&) noexcept;
  ~PipeInstance();

  // ConnectNamedPipe: waits until a client is connected to this instance. A client that connected before
  // the call counts (ERROR_PIPE_CONNECTED on Windows; here simply success).
  rt::awaitable<Result<void, DWORD>> connect();
  // DisconnectNamedPipe: ends the client's connection at once; unread data is discarded.
  Result<void, DWORD> disconnect();
  // CloseHandle.
  void close();

  // Asynchronous I/O on the connection.
  rt::awaitable<Result<std::size_t, DWORD>> read(std::span<std::uint8_t> out);
  rt::awaitable<Result<void, DWORD>> write_all(std::span<const std::uint8_t> bytes);
  // The reading and the writing side as two streams; the connection ends when both and this instance are
  // gone. The instance keeps serving the calls below.
  std::pair<PipeStream, PipeStream> split();

  bool connected() const;
  explicit operator bool() const { return name_ != nullptr; }

 private:
  friend Result<PipeInstance, DWORD> CreateNamedPipeW(std::u16string_view, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD,
                                                       const SECURITY_ATTRIBUTES*);
  friend Result<DWORD, DWORD> GetNamedPipeClientProcessId(const PipeInstance&);
  friend Result<void, DWORD> ImpersonateNamedPipeClient(const PipeInstance&);
  struct ListenWaiter;
  static PipeStream stream_of(const std::shared_ptr<detail::Connection>& conn);
  std::shared_ptr<detail::PipeName> name_;
  std::shared_ptr<detail::Connection> conn_;
  std::unique_ptr<PipeStream> io_;
  std::unique_ptr<ListenWaiter> listen_waiter_;
};

// CreateNamedPipeW. Errors: ERROR_INVALID_NAME (not "\\.\pipe\..." or too long for this machine),
// ERROR_INVALID_PARAMETER (settings this stand-in cannot honour), ERROR_ACCESS_DENIED (the first-instance
// flag while the name exists, another process owns the name, or the caller may not create instances),
// ERROR_PIPE_BUSY (the maximum number of instances exists).
Result<PipeInstance, DWORD> CreateNamedPipeW(std::u16string_view name, DWORD open_mode, DWORD pipe_mode,
                                             DWORD max_instances, DWORD out_buffer_size, DWORD in_buffer_size,
                                             DWORD default_timeout, const SECURITY_ATTRIBUTES* security);

// GetNamedPipeClientProcessId. ERROR_PIPE_NOT_CONNECTED without a client; ERROR_BROKEN_PIPE once the
// client process has ended (its id could have been reused).
Result<DWORD, DWORD> GetNamedPipeClientProcessId(const PipeInstance& pipe);

// ---- Impersonation and tokens ----

class TokenHandle {
 public:
  TokenHandle() = default;
  TokenHandle(Token token, uid_t uid) : token_(std::move(token)), uid_(uid) {}
  const Token& token() const { return *token_; }
  uid_t uid() const { return uid_; }
  explicit operator bool() const { return token_.has_value(); }

 private:
  std::optional<Token> token_;
  uid_t uid_ = 0;
};

inline constexpr DWORD TOKEN_QUERY = 0x0008;
enum class TokenInformationClass { TokenSessionId = 12 };

// ImpersonateNamedPipeClient: the calling thread acts as the client (current_token()) until RevertToSelf.
Result<void, DWORD> ImpersonateNamedPipeClient(const PipeInstance& pipe);
// OpenThreadToken(GetCurrentThread(), ...): ERROR_NO_TOKEN when the thread is not impersonating.
Result<TokenHandle, DWORD> OpenThreadToken(DWORD desired_access, bool open_as_self);
// GetTokenInformation(TokenSessionId): the session of the token's user in the console-session model.
Result<DWORD, DWORD> GetTokenInformation(const TokenHandle& token, TokenInformationClass cls);
// CloseHandle of a token.
Result<void, DWORD> CloseHandle(TokenHandle& token);
// RevertToSelf.
Result<void, DWORD> RevertToSelf();
// Whether the calling thread is impersonating (for tests of the revert).
bool thread_is_impersonating();

// ---- Client side ----

inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD SECURITY_SQOS_PRESENT = 0x00100000;
inline constexpr DWORD SECURITY_IDENTIFICATION = 0x00010000;

// A client's handle on a pipe, with blocking reads and writes.
class PipeClient {
 public:
  PipeClient() = default;
  explicit PipeClient(int fd) : fd_(fd) {}
  PipeClient(PipeClient&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  PipeClient& operator=(PipeClient&& o) noexcept;
  PipeClient(const PipeClient&) = delete;
  PipeClient& operator=(const PipeClient&) = delete;
  ~PipeClient() { close(); }

  // ReadFile: 0 bytes once the server has closed or disconnected.
  Result<std::size_t, DWORD> read(std::span<std::uint8_t> out);
  // ReadFile that gives up when nothing arrived within `limit`: ERROR_SEM_TIMEOUT (on Windows the read a
  // timer cancels with CancelSynchronousIo). Nothing is lost: bytes that come later wait for the next read.
  Result<std::size_t, DWORD> read_within(std::span<std::uint8_t> out, std::chrono::milliseconds limit);
  // WriteFile of the whole buffer.
  Result<void, DWORD> write_all(std::span<const std::uint8_t> bytes);
  void close();
  int native_handle() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// CreateFileW on a pipe name. ERROR_FILE_NOT_FOUND when no instance of the name exists, ERROR_PIPE_BUSY when
// none is free, ERROR_BAD_NETPATH for a pipe on another machine, ERROR_ACCESS_DENIED as the pipe's
// descriptor decides.
Result<PipeClient, DWORD> CreateFileW(std::u16string_view name, DWORD desired_access, DWORD share_mode,
                                      DWORD creation_disposition, DWORD flags_and_attributes);

// GetNamedPipeServerProcessId.
Result<DWORD, DWORD> GetNamedPipeServerProcessId(const PipeClient& client);

// The socket standing in for a pipe name (tests).
std::string pipe_socket_path(std::u16string_view name);

}  // namespace teskal::platform
