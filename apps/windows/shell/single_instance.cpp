/*
 * Enforces one running instance per user with a file lock and a Unix socket in a private folder.
 * acquire takes the lock; a process that fails to get it sends its arguments and working directory
 * as one JSON line through forward and waits for "ok", while the holder clears any stale socket,
 * then binds and listens. serve starts a thread running serve_loop, which polls an eventfd for
 * stopping, the listening socket for newcomers and each pending connection for its line. The
 * destructor signals the eventfd, joins that thread, and only then closes and unlinks the socket
 * while the lock is still held.
 */
#include "apps/windows/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "common/json.hpp"

namespace teskal::ui::shell {

namespace {

// Bounds both the line forward may send and what serve_loop buffers for one connection before
// dropping it.
constexpr std::size_t kMaxMessage = 64 * 1024;
// Used twice in forward, once for the connect retries and once for the answer, so a second start
// can wait about ten seconds in all.
constexpr auto kAnswerWait = std::chrono::seconds(5);

Error sys_error(std::string_view what) { return Error(std::string(what) + ": " + std::strerror(errno)); }

// A folder is private when it is a real directory of this user that nobody else can enter or change.
bool is_private_folder(const std::filesystem::path& p) {
  struct stat st{};
  // lstat refuses a symlink pointing at a directory, and a mode with any group or other bit set
  // fails the 077 test.
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0;
}

Result<sockaddr_un, Error> socket_address(const std::filesystem::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path must also hold the terminating NUL, so a path exactly as long as the array is
  // refused.
  if (p.native().size() >= sizeof addr.sun_path) return err(Error("socket path too long: " + p.string()));
  std::memcpy(addr.sun_path, p.c_str(), p.native().size() + 1);
  return addr;
}

// Waits until fd is readable (or writable) for at most `limit`.
bool wait_fd(int fd, short events, std::chrono::milliseconds limit) {
  pollfd p{fd, events, 0};
  int rc;
  // An interrupted poll restarts with the full limit; a timeout returns 0 and so false, and any
  // revents, including hang-up, count as ready.
  do rc = ::poll(&p, 1, static_cast<int>(limit.count()));
  while (rc < 0 && errno == EINTR);
  return rc > 0;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE failure instead of a SIGPIPE that
    // would end the process.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads up to a line feed, at most `max` bytes, giving up after `limit`.
std::optional<std::string> read_line(int fd, std::size_t max, std::chrono::milliseconds limit) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // The deadline is fixed before the loop, so EINTR retries and partial reads never extend it;
  // bytes after the first line feed are discarded.
  while (out.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_fd(fd, POLLIN, left)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, static_cast<std::size_t>(n));
    // The size check runs after appending, so a reply over `max` is refused even if it holds a
    // line feed; "ok\n" fits the 16 used by forward.
    if (out.size() > max) return std::nullopt;
  }
  return out.substr(0, out.find('\n'));
}

Result<void, Error> forward(const std::filesystem::path& socket, const std::vector<std::string>& args,
                            const std::string& cwd) {
  auto addr = socket_address(socket);
  if (!addr) return err(addr.error());
  json::Writer w;
  w.begin_object().key("args").begin_array();
  for (const auto& a : args) w.value(a);
  w.end_array().member("cwd", cwd).end_object();
  std::string message = std::move(w).str() + "\n";
  if (message.size() > kMaxMessage) return err(Error("arguments too long to hand over"));
  // The first instance may hold the lock but not listen yet: try for a while.
  auto deadline = std::chrono::steady_clock::now() + kAnswerWait;
  while (true) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return err(sys_error("socket"));
    // A fresh socket is made for each attempt because a socket whose connect failed is not reused.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      bool done = write_all(fd, message);
      auto answer = done ? read_line(fd, 16, kAnswerWait) : std::nullopt;
      ::close(fd);
      if (answer == "ok") return ok_v;
      // Once connected there is no retry: a missing or different answer is final.
      return err(Error("the running instance did not answer"));
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return err(Error("the running instance cannot be reached"));
    // Retried every 50 ms until kAnswerWait has passed, roughly a hundred attempts.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

}  // namespace

Result<std::filesystem::path, Error> private_runtime_folder(std::string_view identifier) {
  // An empty or relative XDG_RUNTIME_DIR falls through to the temporary folder.
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg == '/' && is_private_folder(xdg)) return std::filesystem::path(xdg);
  // The user id keeps users who share a temporary folder apart, e.g. identifier "x" and uid 1000
  // give "x-1000".
  auto folder = std::filesystem::temp_directory_path() / (std::string(identifier) + "-" + std::to_string(::getuid()));
  // EEXIST is accepted; the privacy check below then refuses an existing folder of another user or
  // one open to others.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return err(sys_error("mkdir " + folder.string()));
  if (!is_private_folder(folder)) return err(Error(folder.string() + " is not a private folder of this user"));
  return folder;
}

SingleInstance::~SingleInstance() {
  // joinable only after serve succeeded; writing 1 to the eventfd makes fds[0] readable, which
  // ends serve_loop.
  if (server_.joinable()) {
    std::uint64_t one = 1;
    (void)!::write(stop_fd_, &one, sizeof one);
    server_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(socket_.c_str());  // still under the lock: no later instance has bound it
  }
}

Result<std::unique_ptr<SingleInstance>, Error> SingleInstance::acquire(std::string_view identifier,
                                                                       const std::vector<std::string>& args,
                                                                       const std::string& cwd,
                                                                       const std::filesystem::path& folder) {
  // Checked before the lock so neither lock nor socket is ever made where another user could
  // replace them.
  if (!is_private_folder(folder)) return err(Error(folder.string() + " is not a private folder of this user"));
  auto base = folder / std::string(identifier);
  auto lock_path = base;
  lock_path += ".lock";
  auto socket_path = base;
  socket_path += ".sock";
  auto lock = fs::FileLock::try_acquire(lock_path);
  if (!lock) return err(lock.error());
  // Lock held elsewhere: after a successful hand-over an empty pointer tells the caller it is not
  // the first instance.
  if (!*lock) {
    if (auto r = forward(socket_path, args, cwd); !r) return err(r.error());
    return std::unique_ptr<SingleInstance>();
  }
  // The lock is ours: a socket left behind by an instance that died is stale.
  ::unlink(socket_path.c_str());
  auto addr = socket_address(socket_path);
  if (!addr) return err(addr.error());
  // Non-blocking so the accept4 loop in serve_loop stops at EAGAIN rather than blocking the
  // thread.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return err(sys_error("socket"));
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 || ::listen(fd, 8) != 0) {
    // The error text is built before close so errno still comes from bind or listen.
    auto e = sys_error("listen on " + socket_path.string());
    ::close(fd);
    return err(e);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(**lock), fd, socket_path));
}

namespace {

// A second start whose message is still being read.
struct PendingStart {
  int fd = -1;
  std::string message;
  std::chrono::steady_clock::time_point deadline;
};

std::optional<SecondStart> parse_second_start(std::string_view line) {
  auto doc = json::parse(line);
  if (!doc || !doc->root().is_object()) return std::nullopt;
  SecondStart s;
  if (auto args = doc->root().find("args"); args && args->is_array())
    for (auto [k, a] : *args)
      if (a.is_string()) s.args.emplace_back(a.as_string());
  if (auto cwd = doc->root().find("cwd"); cwd && cwd->is_string()) s.cwd = cwd->as_string();
  return s;
}

}  // namespace

Result<void, Error> SingleInstance::serve(std::function<void(SecondStart)> on_second_start) {
  if (server_.joinable()) return err(Error("second starts are served already"));
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0) return err(sys_error("eventfd"));
  try {
    // The callback is moved into the thread; listen_fd_ and stop_fd_ are set before it starts. If
    // creation throws, the destructor still closes stop_fd_.
    server_ = std::thread([this, f = std::move(on_second_start)] { serve_loop(f); });
  } catch (const std::system_error& e) {
    return err(Error(std::string("the second-start thread cannot be started: ") + e.what()));
  }
  return ok_v;
}

void SingleInstance::serve_loop(const std::function<void(SecondStart)>& on_second_start) {
  using Clock = std::chrono::steady_clock;
  std::vector<PendingStart> pending;
  // drop closes and erases, shifting later entries down, which is why the loop below walks
  // backwards.
  auto drop = [&](std::size_t i) {
    ::close(pending[i].fd);
    pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(i));
  };
  // Closes every connection still pending on each return from the loop.
  struct CloseAll {
    std::vector<PendingStart>& pending;
    ~CloseAll() {
      for (const auto& p : pending) ::close(p.fd);
    }
  } close_all{pending};
  for (;;) {
    // Rebuilt every round: fds[0] stop, fds[1] listener, fds[2 + i] pending[i].
    std::vector<pollfd> fds{{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    for (const auto& p : pending) fds.push_back({p.fd, POLLIN, 0});
    // No pending connection waits forever; otherwise until the nearest deadline, rounded up so
    // poll does not wake early and spin, e.g. 1.2 ms left gives 2, clamped to 0..60000.
    int timeout = -1;
    if (!pending.empty()) {
      auto first = std::min_element(pending.begin(), pending.end(),
                                    [](const auto& a, const auto& b) { return a.deadline < b.deadline; })->deadline;
      auto left = std::chrono::ceil<std::chrono::milliseconds>(first - Clock::now()).count();
      timeout = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
    }
    int rc = ::poll(fds.data(), fds.size(), timeout);
    if (rc < 0 && errno != EINTR) return;
    // Any event on the stop fd, an error included, ends serving.
    if (fds[0].revents) return;
    // Messages first, then newcomers: a slot freed here is free for them.
    auto now = Clock::now();
    // Walking down keeps indexes still to visit in line with fds; newcomers are appended only
    // after this loop.
    for (std::size_t i = pending.size(); i-- > 0;) {
      auto& p = pending[i];
      if (fds[2 + i].revents) {
        char buf[4096];
        ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) {
          drop(i);
          continue;
        }
        p.message.append(buf, static_cast<std::size_t>(n));
        auto lf = p.message.find('\n');
        if (lf == std::string::npos) {
          // A line still unfinished past kMaxMessage is dropped without an answer.
          if (p.message.size() > kMaxMessage) drop(i);
          continue;
        }
        auto start = parse_second_start(std::string_view(p.message).substr(0, lf));
        if (start) write_all(p.fd, "ok\n");  // a few bytes into an empty socket buffer: never blocks
        drop(i);
        // Runs after the connection is closed; while it runs the loop serves no one.
        if (start) on_second_start(std::move(*start));
      } else if (p.deadline <= now) {
        drop(i);
      }
    }
    if (fds[1].revents & POLLIN) {
      for (;;) {
        // Drains every queued connection; any failure, EAGAIN included, ends the drain.
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) break;
        ucred peer{};
        socklen_t len = sizeof peer;
        // Connections whose peer credentials cannot be read or belong to another user are closed
        // unread.
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != ::getuid()) {
          ::close(fd);
          continue;
        }
        // Entries are appended in arrival order and erasing keeps it, so index 0 is the oldest.
        if (pending.size() >= kSecondStartsAtOnce) drop(0);
        pending.push_back({fd, {}, Clock::now() + kSecondStartReadLimit});
      }
    }
  }
}

}  // namespace teskal::ui::shell
