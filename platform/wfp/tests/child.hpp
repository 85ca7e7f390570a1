#pragma once
// Runs work in a forked process that reports when it is done and then waits to be killed with SIGKILL, the way
// a crashed service leaves its state behind.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace teskal::platform::testing {

// True when the child finished `work` (returning true) before it was killed.
inline bool run_and_kill(const std::function<bool()>& work, const std::function<void()>& while_alive = {}) {
  int fds[2];
  if (::pipe(fds) != 0) return false;
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::close(fds[0]);
    char c = work() ? 'y' : 'n';
    (void)!::write(fds[1], &c, 1);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char c = 0;
  bool ready = ::read(fds[0], &c, 1) == 1 && c == 'y';
  ::close(fds[0]);
  if (ready && while_alive) while_alive();
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return ready;
}

}  // namespace teskal::platform::testing
