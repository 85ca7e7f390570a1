#pragma once
// A child process for tests, with its standard input and output on pipes.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace teskal::tools {

class Child {
 public:
  // Starts `argv` (argv[0] an absolute path) with the environment plus `extra_env` ("NAME=value").
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env = {});
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();  // kills and reaps

  pid_t pid() const { return pid_; }
  bool write(std::string_view bytes);
  // Closes the child's standard input.
  void close_stdin();
  // The next line of its output without "\n"; nothing on end of output or when `limit` passed.
  std::optional<std::string> read_line(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // All output until it ends (or `limit` passed).
  std::string read_all(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Exit status (-1 when killed or still running after `limit`).
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  void kill();
  int stdout_fd() const { return out_; }

 private:
  bool fill(std::chrono::steady_clock::time_point deadline);
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  bool eof_ = false;
  bool reaped_ = false;
  int status_ = -1;
};

}  // namespace teskal::tools
