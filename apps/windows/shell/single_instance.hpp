#pragma once
// One instance of the program per user: the first start holds a lock and listens on a socket in the user's
// private runtime folder; a second start hands its arguments and working directory to the first over that
// socket and ends. Only processes of the same user can reach the socket (the folder is the user's alone,
// and the first instance checks the caller's user id).

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/error.hpp"
#include "common/fs.hpp"
#include "common/result.hpp"

namespace teskal::ui::shell {

struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;
};

class SingleInstance {
 public:
  // Stops serving (the thread is joined), then gives the socket up.
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // The first start gets the guard (listening); a later start forwards `args` and `cwd` to the first and gets
  // none. Fails when neither works (the folder is unsafe, or the first instance does not answer).
  static Result<std::unique_ptr<SingleInstance>, Error> acquire(std::string_view identifier,
                                                                const std::vector<std::string>& args,
                                                                const std::string& cwd,
                                                                const std::filesystem::path& folder);

  // Serves second starts on a thread of its own until the guard is dropped. Connections are read side by
  // side, each for at most kSecondStartReadLimit, so one that says nothing holds back neither the others nor
  // the caller. `on_second_start` runs on that thread for each well-formed message of this user, after the
  // second process was answered. Called once.
  Result<void, Error> serve(std::function<void(SecondStart)> on_second_start);

 private:
  SingleInstance(fs::FileLock lock, int fd, std::filesystem::path socket)
      : lock_(std::move(lock)), listen_fd_(fd), socket_(std::move(socket)) {}
  void serve_loop(const std::function<void(SecondStart)>& on_second_start);
  fs::FileLock lock_;
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  std::thread server_;
  std::filesystem::path socket_;
};

// How long a second start may take to send its message, and how many may be read at once (a further one
// takes the place of the oldest).
inline constexpr std::chrono::seconds kSecondStartReadLimit{2};
inline constexpr std::size_t kSecondStartsAtOnce = 16;

// The user's private runtime folder: XDG_RUNTIME_DIR when it is the user's own and closed to others, else a
// folder of the user's under the temporary folder, created 0700. Refuses a folder that another user owns or
// that others can enter.
Result<std::filesystem::path, Error> private_runtime_folder(std::string_view identifier);

}  // namespace teskal::ui::shell
