#include "platform/pipe/named_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/system_error.hpp>
#include <asio/write.hpp>
#include <atomic>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "common/utf.hpp"
#include "platform/base/platform.hpp"
#include "platform/session/session_model.hpp"

namespace teskal::platform {

namespace detail {

// The name as this process serves it: the listening socket and the lock that makes this process its owner.
struct PipeName {
  std::string key;
  std::string socket_path;
  int listen_fd = -1;
  int lock_fd = -1;
  SecurityDescriptor sd;
  DWORD max_instances = PIPE_UNLIMITED_INSTANCES;
  std::atomic<DWORD> instances{0};
  ~PipeName();
};

struct Connection {
  int fd = -1;
  uid_t uid = 0;
  Token token;
  ProcessHandle process;
  ~Connection() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace detail

namespace {

std::mutex g_names_mu;
std::map<std::string, std::weak_ptr<detail::PipeName>, std::less<>> g_names;

thread_local std::optional<ScopedImpersonation> t_impersonation;
thread_local std::optional<uid_t> t_impersonated_uid;

constexpr std::u16string_view kLocalPrefix = u"\\\\.\\pipe\\";

bool ieq_ascii(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = a[i] < 0x80 ? std::tolower(a[i]) : a[i];
    auto y = b[i] < 0x80 ? std::tolower(b[i]) : b[i];
    if (x != y) return false;
  }
  return true;
}

// The file name standing for a local pipe name; pipe names are case-insensitive, so one name has one file.
std::optional<std::string> local_pipe_key(std::u16string_view name) {
  if (name.size() <= kLocalPrefix.size() || !ieq_ascii(name.substr(0, kLocalPrefix.size()), kLocalPrefix)) {
    return std::nullopt;
  }
  auto rest = name.substr(kLocalPrefix.size());
  if (rest.size() > 256) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < rest.size();) {
    auto d = utf::decode_utf16(rest, i);
    if (!d.ok) return std::nullopt;
    i += d.len;
    char32_t c = d.cp;
    if (c == 0 || c == '/') return std::nullopt;
    if (c < 0x80) c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
    utf::append_utf8(out, c);
  }
  if (out == "." || out == "..") return std::nullopt;
  return out;
}

bool is_remote_pipe_name(std::u16string_view name) {
  if (!name.starts_with(u"\\\\") || name.starts_with(u"\\\\.\\")) return false;
  auto sep = name.find(u'\\', 2);
  return sep != std::u16string_view::npos && ieq_ascii(name.substr(sep, 6), u"\\pipe\\");
}

// The folder of pipe sockets: root's; others may only pass through to a socket whose own mode lets them in.
Result<std::filesystem::path, DWORD> pipe_dir() {
  auto dir = root() / "pipe";
  if (::geteuid() != 0) return err(ERROR_ACCESS_DENIED);
  if (::mkdir(dir.c_str(), 0711) != 0 && errno != EEXIST) return err(ERROR_ACCESS_DENIED);
  struct stat st{};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0) return err(ERROR_ACCESS_DENIED);
  ::chmod(dir.c_str(), 0711);
  return dir;
}

bool others_may_open(const SecurityDescriptor& sd) {
  auto user = Token::user_account(65534);
  user.groups.emplace_back("S-1-5-4");
  return access_check(sd, user, kPipeClientReadWrite, kPipeGenericMapping).status == ERROR_SUCCESS;
}

DWORD errno_to_win(int e) {
  switch (e) {
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case ENOENT:
    case ECONNREFUSED:
      return ERROR_FILE_NOT_FOUND;
    case EAGAIN:
      return ERROR_PIPE_BUSY;
    case EPIPE:
    case ECONNRESET:
      return ERROR_NO_DATA;
    case ENOTCONN:
      return ERROR_PIPE_NOT_CONNECTED;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_INVALID_HANDLE;
  }
}

void fill_sockaddr(sockaddr_un& addr, const std::string& path) {
  addr = {};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
}

[[noreturn]] void throw_aborted() { throw asio::system_error(asio::error::operation_aborted); }

}  // namespace

Token token_of_user(uid_t uid) {
  if (uid == 0) return Token::local_system();
  auto t = Token::user_account(uid);
  // An unreadable model makes nobody interactive.
  if (auto m = session_model::read()) {
    for (const auto& l : m->logons) {
      if (std::find(l.uids.begin(), l.uids.end(), uid) != l.uids.end()) {
        t.groups.emplace_back("S-1-5-4");
        break;
      }
    }
  }
  return t;
}

detail::PipeName::~PipeName() {
  std::lock_guard lock(g_names_mu);
  if (listen_fd >= 0) {
    ::unlink(socket_path.c_str());
    ::close(listen_fd);
  }
  if (lock_fd >= 0) ::close(lock_fd);
  auto it = g_names.find(key);
  if (it != g_names.end() && it->second.expired()) g_names.erase(it);
}

// ---- Streams ----

struct PipeStream::Impl {
  std::shared_ptr<detail::Connection> conn;
  int fd = -1;  // owned until the descriptor takes it
  std::optional<asio::posix::stream_descriptor> desc;

  explicit Impl(std::shared_ptr<detail::Connection> c) : conn(std::move(c)), fd(::fcntl(conn->fd, F_DUPFD_CLOEXEC, 0)) {}
  ~Impl() {
    if (!desc && fd >= 0) ::close(fd);
  }
  rt::awaitable<bool> bind() {
    if (!desc) {
      if (fd < 0) co_return false;
      desc.emplace(co_await rt::this_executor, fd);
    }
    co_return true;
  }
};

PipeStream::PipeStream() = default;
PipeStream::PipeStream(PipeStream&&) noexcept = default;
PipeStream& PipeStream::operator=(PipeStream&&) noexcept = default;
PipeStream::~PipeStream() = default;

rt::awaitable<Result<std::size_t, DWORD>> PipeStream::read(std::span<std::uint8_t> out) {
  if (!impl_ || !co_await impl_->bind()) co_return err(ERROR_INVALID_HANDLE);
  if (out.empty()) co_return std::size_t{0};
  asio::error_code ec;
  auto n = co_await impl_->desc->async_read_some(asio::buffer(out.data(), out.size()),
                                                 asio::redirect_error(rt::use_awaitable, ec));
  if (ec == asio::error::operation_aborted) throw_aborted();
  // A client that closed with our replies unread shows as a reset; either way its end is closed.
  if (ec == asio::error::eof || ec == asio::error::connection_reset) co_return std::size_t{0};
  if (ec) co_return err(errno_to_win(ec.value()));
  co_return n;
}

rt::awaitable<Result<void, DWORD>> PipeStream::write_all(std::span<const std::uint8_t> bytes) {
  if (!impl_ || !co_await impl_->bind()) co_return err(ERROR_INVALID_HANDLE);
  while (!bytes.empty()) {
    // send() rather than write(): a closed peer must be an error here, never SIGPIPE.
    auto n = ::send(impl_->desc->native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) co_return err(errno_to_win(errno));
    asio::error_code ec;
    co_await impl_->desc->async_wait(asio::posix::descriptor_base::wait_write,
                                     asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return err(errno_to_win(ec.value()));
  }
  co_return Result<void, DWORD>{};
}

// ---- Server instances ----

struct PipeInstance::ListenWaiter {
  ListenWaiter(const rt::Executor& ex, int fd) : desc(ex, fd) {}
  asio::posix::stream_descriptor desc;
};

PipeInstance::PipeInstance() = default;
PipeInstance::PipeInstance(PipeInstance&& o) noexcept
    : name_(std::move(o.name_)), conn_(std::move(o.conn_)), io_(std::move(o.io_)), listen_waiter_(std::move(o.listen_waiter_)) {}
PipeInstance& PipeInstance::operator=(PipeInstance&& o) noexcept {
  if (this != &o) {
    close();
    name_ = std::move(o.name_);
    conn_ = std::move(o.conn_);
    io_ = std::move(o.io_);
    listen_waiter_ = std::move(o.listen_waiter_);
  }
  return *this;
}
PipeInstance::~PipeInstance() { close(); }

void PipeInstance::close() {
  io_.reset();
  listen_waiter_.reset();
  conn_.reset();
  if (name_) {
    name_->instances.fetch_sub(1);
    name_.reset();
  }
}

bool PipeInstance::connected() const { return conn_ != nullptr; }

rt::awaitable<Result<void, DWORD>> PipeInstance::connect() {
  if (!name_) co_return err(ERROR_INVALID_HANDLE);
  if (conn_) co_return Result<void, DWORD>{};
  if (auto f = faults::take("ConnectNamedPipe")) co_return err(*f);
  for (;;) {
    int fd = ::accept4(name_->listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      auto conn = std::make_shared<detail::Connection>();
      conn->fd = fd;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) continue;
      conn->uid = cred.uid;
      conn->token = token_of_user(cred.uid);
      // Pinned now, so that a later query can tell whether the id still names the client.
      if (auto p = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, static_cast<DWORD>(cred.pid))) {
        conn->process = std::move(*p);
      }
      if (access_check(name_->sd, conn->token, kPipeClientReadWrite, kPipeGenericMapping).status != ERROR_SUCCESS) {
        continue;  // dropped, as its open would have been refused
      }
      conn_ = std::move(conn);
      co_return Result<void, DWORD>{};
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN) co_return err(errno_to_win(errno));
    if (!listen_waiter_) {
      int dup = ::fcntl(name_->listen_fd, F_DUPFD_CLOEXEC, 0);
      if (dup < 0) co_return err(errno_to_win(errno));
      listen_waiter_ = std::make_unique<ListenWaiter>(co_await rt::this_executor, dup);
    }
    asio::error_code ec;
    co_await listen_waiter_->desc.async_wait(asio::posix::descriptor_base::wait_read,
                                             asio::redirect_error(rt::use_awaitable, ec));
    if (ec == asio::error::operation_aborted) throw_aborted();
    if (ec) co_return err(errno_to_win(ec.value()));
  }
}

Result<void, DWORD> PipeInstance::disconnect() {
  if (auto f = faults::take("DisconnectNamedPipe")) return err(*f);
  if (!name_) return err(ERROR_INVALID_HANDLE);
  if (!conn_) return err(ERROR_PIPE_NOT_CONNECTED);
  ::shutdown(conn_->fd, SHUT_RDWR);
  io_.reset();
  conn_.reset();
  return {};
}

rt::awaitable<Result<std::size_t, DWORD>> PipeInstance::read(std::span<std::uint8_t> out) {
  if (!conn_) co_return err(ERROR_PIPE_NOT_CONNECTED);
  if (!io_) io_ = std::make_unique<PipeStream>(stream_of(conn_));
  co_return co_await io_->read(out);
}

rt::awaitable<Result<void, DWORD>> PipeInstance::write_all(std::span<const std::uint8_t> bytes) {
  if (!conn_) co_return err(ERROR_PIPE_NOT_CONNECTED);
  if (!io_) io_ = std::make_unique<PipeStream>(stream_of(conn_));
  co_return co_await io_->write_all(bytes);
}

std::pair<PipeStream, PipeStream> PipeInstance::split() {
  if (!conn_) return {};
  return {stream_of(conn_), stream_of(conn_)};
}

PipeStream PipeInstance::stream_of(const std::shared_ptr<detail::Connection>& conn) {
  PipeStream s;
  s.impl_ = std::make_unique<PipeStream::Impl>(conn);
  return s;
}


Result<PipeInstance, DWORD> CreateNamedPipeW(std::u16string_view name, DWORD open_mode, DWORD pipe_mode,
                                             DWORD max_instances, DWORD /*out_buffer_size*/,
                                             DWORD /*in_buffer_size*/, DWORD /*default_timeout*/,
                                             const SECURITY_ATTRIBUTES* security) {
  if (auto f = faults::take("CreateNamedPipeW")) return err(*f);
  auto key = local_pipe_key(name);
  if (!key) return err(ERROR_INVALID_NAME);
  constexpr DWORD kKnownOpen = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED |
                               WRITE_DAC | WRITE_OWNER | ACCESS_SYSTEM_SECURITY;
  // Only duplex byte pipes in wait mode exist here.
  if ((open_mode & PIPE_ACCESS_DUPLEX) != PIPE_ACCESS_DUPLEX || (open_mode & ~kKnownOpen) != 0) {
    return err(ERROR_INVALID_PARAMETER);
  }
  if ((pipe_mode & ~PIPE_REJECT_REMOTE_CLIENTS) != 0) return err(ERROR_INVALID_PARAMETER);
  if (max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES) return err(ERROR_INVALID_PARAMETER);

  std::shared_ptr<detail::PipeName> shared;
  {
    std::lock_guard lock(g_names_mu);
    auto it = g_names.find(*key);
    if (it != g_names.end()) shared = it->second.lock();
    if (shared) {
      if (open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) return err(ERROR_ACCESS_DENIED);
      if (shared->instances.load() >= shared->max_instances) return err(ERROR_PIPE_BUSY);
      shared->instances.fetch_add(1);
    }
  }
  if (!shared) {
    auto dir = pipe_dir();
    if (!dir) return err(dir.error());
    auto n = std::make_shared<detail::PipeName>();
    n->key = *key;
    n->socket_path = (*dir / *key).string();
    n->max_instances = max_instances;
    if (security && security->lpSecurityDescriptor) {
      n->sd = *security->lpSecurityDescriptor;
    } else {
      // The default descriptor: full access for LocalSystem and administrators, reading for everyone.
      n->sd.dacl_present = true;
      n->sd.dacl = {{AceType::Allow, 0, FILE_ALL_ACCESS, std::string(sid::kLocalSystem)},
                    {AceType::Allow, 0, FILE_ALL_ACCESS, std::string(sid::kAdministrators)},
                    {AceType::Allow, 0, 0x00120089, std::string(sid::kEveryone)}};
    }
    if (n->socket_path.size() + 4 >= sizeof(sockaddr_un::sun_path)) return err(ERROR_INVALID_NAME);
    auto lock_path = n->socket_path + ".lock";
    n->lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (n->lock_fd < 0) return err(ERROR_ACCESS_DENIED);
    // A live owner elsewhere holds the lock; a dead one's socket is taken over.
    if (::flock(n->lock_fd, LOCK_EX | LOCK_NB) != 0) return err(ERROR_ACCESS_DENIED);
    // Bound and listening under a private name first: the name appears only once clients can connect.
    auto staging = n->socket_path + ".new";
    ::unlink(staging.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(errno_to_win(errno));
    sockaddr_un addr;
    fill_sockaddr(addr, staging);
    // Created unreachable for others; opened up only as far as the descriptor allows.
    auto old_mask = ::umask(0077);
    int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old_mask);
    if (rc != 0 || ::chmod(staging.c_str(), others_may_open(n->sd) ? 0666 : 0600) != 0 || ::listen(fd, 128) != 0 ||
        ::rename(staging.c_str(), n->socket_path.c_str()) != 0) {
      auto e = errno;
      ::close(fd);
      ::unlink(staging.c_str());
      return err(errno_to_win(e));
    }
    n->listen_fd = fd;
    n->instances.store(1);
    std::lock_guard lock(g_names_mu);
    g_names[*key] = n;
    shared = std::move(n);
  }
  PipeInstance inst;
  inst.name_ = std::move(shared);
  return inst;
}

Result<DWORD, DWORD> GetNamedPipeClientProcessId(const PipeInstance& pipe) {
  if (auto f = faults::take("GetNamedPipeClientProcessId")) return err(*f);
  if (!pipe.name_) return err(ERROR_INVALID_HANDLE);
  if (!pipe.conn_) return err(ERROR_PIPE_NOT_CONNECTED);
  if (!pipe.conn_->process.same_process()) return err(ERROR_BROKEN_PIPE);
  return static_cast<DWORD>(pipe.conn_->process.pid());
}

// ---- Impersonation ----

Result<void, DWORD> ImpersonateNamedPipeClient(const PipeInstance& pipe) {
  if (auto f = faults::take("ImpersonateNamedPipeClient")) return err(*f);
  if (!pipe.conn_) return err(ERROR_CANNOT_IMPERSONATE);
  t_impersonation.reset();
  t_impersonation.emplace(pipe.conn_->token);
  t_impersonated_uid = pipe.conn_->uid;
  return {};
}

Result<TokenHandle, DWORD> OpenThreadToken(DWORD desired_access, bool /*open_as_self*/) {
  if (auto f = faults::take("OpenThreadToken")) return err(*f);
  if (!t_impersonated_uid) return err(ERROR_NO_TOKEN);
  if ((desired_access & TOKEN_QUERY) == 0) return err(ERROR_ACCESS_DENIED);
  return TokenHandle(current_token(), *t_impersonated_uid);
}

Result<DWORD, DWORD> GetTokenInformation(const TokenHandle& token, TokenInformationClass cls) {
  if (auto f = faults::take("GetTokenInformation")) return err(*f);
  if (!token) return err(ERROR_INVALID_HANDLE);
  if (cls != TokenInformationClass::TokenSessionId) return err(ERROR_INVALID_PARAMETER);
  auto m = session_model::read();
  if (!m) return err(ERROR_ACCESS_DENIED);
  return session_model::session_of_user(*m, token.uid());
}

Result<void, DWORD> CloseHandle(TokenHandle& token) {
  if (!token) return err(ERROR_INVALID_HANDLE);
  token = TokenHandle{};
  return {};
}

Result<void, DWORD> RevertToSelf() {
  if (auto f = faults::take("RevertToSelf")) return err(*f);
  t_impersonation.reset();
  t_impersonated_uid.reset();
  return {};
}

bool thread_is_impersonating() { return t_impersonated_uid.has_value(); }

// ---- Client side ----

PipeClient& PipeClient::operator=(PipeClient&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void PipeClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<std::size_t, DWORD> PipeClient::read(std::span<std::uint8_t> out) {
  for (;;) {
    auto n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return std::size_t{0};
    return err(errno_to_win(errno));
  }
}

Result<std::size_t, DWORD> PipeClient::read_within(std::span<std::uint8_t> out, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 0x7FFFFFFF)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return err(errno_to_win(errno));
    if (n == 0 && std::chrono::steady_clock::now() < deadline) continue;
    if (n == 0) return err(ERROR_SEM_TIMEOUT);
    return read(out);
  }
}

Result<void, DWORD> PipeClient::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno_to_win(errno));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

Result<PipeClient, DWORD> CreateFileW(std::u16string_view name, DWORD /*desired_access*/, DWORD /*share_mode*/,
                                      DWORD creation_disposition, DWORD /*flags_and_attributes*/) {
  if (auto f = faults::take("CreateFileW")) return err(*f);
  if (is_remote_pipe_name(name)) return err(ERROR_BAD_NETPATH);
  auto key = local_pipe_key(name);
  if (!key) return err(ERROR_INVALID_NAME);
  if (creation_disposition != OPEN_EXISTING) return err(ERROR_INVALID_PARAMETER);
  auto path = (root() / "pipe" / *key).string();
  if (path.size() >= sizeof(sockaddr_un::sun_path)) return err(ERROR_FILE_NOT_FOUND);
  PipeClient c(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!c) return err(errno_to_win(errno));
  sockaddr_un addr;
  fill_sockaddr(addr, path);
  // Non-blocking, so that a full backlog reads as a busy pipe instead of a wait.
  if (::connect(c.native_handle(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return err(errno_to_win(errno));
  }
  int flags = ::fcntl(c.native_handle(), F_GETFL);
  ::fcntl(c.native_handle(), F_SETFL, flags & ~O_NONBLOCK);
  return c;
}

Result<DWORD, DWORD> GetNamedPipeServerProcessId(const PipeClient& client) {
  if (auto f = faults::take("GetNamedPipeServerProcessId")) return err(*f);
  if (!client) return err(ERROR_INVALID_HANDLE);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return err(errno_to_win(errno));
  }
  return static_cast<DWORD>(cred.pid);
}

std::string pipe_socket_path(std::u16string_view name) {
  auto key = local_pipe_key(name);
  return key ? (root() / "pipe" / *key).string() : std::string{};
}

}  // namespace teskal::platform
