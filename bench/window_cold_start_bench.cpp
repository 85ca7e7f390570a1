// Cold start of teskal_ui to its first painted page under Xvfb, beside a bare WebKitGTK window that loads the
// same page, in the same run: each program is started fresh, alternately, and timed from its start to its
// end, which both take right after the page's first paint. Each pair of runs gives a ratio; the figure is
// their median.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/ratio.hpp"

extern char** environ;

namespace {

constexpr int kRuns = 9;

std::string temp_dir(const char* name) {
  std::string tmpl = std::string("/tmp/") + name + "-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int out_fd = -1) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&fa, out_fd, out_fd);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), e.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// Xvfb on a display it picks itself.
std::string start_xvfb(pid_t& pid) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24", "-nolisten", "tcp"}, env,
              fds[1]);
  ::close(fds[1]);
  std::string number;
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  ::close(fds[0]);
  return number.empty() ? std::string() : ":" + number;
}

// Seconds from start to end of one run; negative when the program failed.
double time_run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = spawn(argv, env);
  if (pid < 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? s : -1;
}


}  // namespace

int main() {
  pid_t xvfb = -1;
  auto display = start_xvfb(xvfb);
  if (display.empty()) {
    std::fprintf(stderr, "window_cold_start_bench: Xvfb did not start\n");
    return 1;
  }
  auto runtime = temp_dir("teskal-bench-run");
  auto data = temp_dir("teskal-bench-data");
  auto root = temp_dir("teskal-bench-platform");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    for (auto name : {"DISPLAY=", "XDG_RUNTIME_DIR=", "XDG_DATA_HOME=", "XDG_CACHE_HOME=", "TESKAL_PLATFORM_ROOT="})
      if (s.starts_with(name)) s.clear();
    if (!s.empty()) env.push_back(s);
  }
  env.insert(env.end(), {"DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime, "XDG_DATA_HOME=" + data,
                         "XDG_CACHE_HOME=" + data + "/cache", "TESKAL_PLATFORM_ROOT=" + root, "NO_AT_BRIDGE=1"});
  std::vector<std::string> ui = {TESKAL_UI_TEST_BIN, "--exit-after-first-paint"};
  std::vector<std::string> bare = {TESKAL_BARE_PAGE_BIN};

  std::vector<double> ours, reference;
  bool failed = false;
  for (int i = -1; i < kRuns && !failed; ++i) {  // run -1 warms the caches and is not counted
    double b = time_run(bare, env);
    double u = time_run(ui, env);
    failed = b < 0 || u < 0;
    if (i >= 0) {
      reference.push_back(b);
      ours.push_back(u);
    }
  }
  ::kill(xvfb, SIGTERM);
  ::waitpid(xvfb, nullptr, 0);
  std::error_code ec;
  for (const auto& d : {runtime, data, root}) std::filesystem::remove_all(d, ec);
  if (failed) {
    std::fprintf(stderr, "window_cold_start_bench: a program did not reach its first paint\n");
    return 1;
  }
  const double o = teskal::bench::median(ours), r = teskal::bench::median(reference);
  std::printf("teskal_ui to first paint: %.0f ms (median of %d)\n", o * 1000, kRuns);
  std::printf("bare WebKitGTK window to first paint: %.0f ms (median of %d)\n", r * 1000, kRuns);
  teskal::bench::print_ratio("window_cold_start_vs_bare_webkit", teskal::bench::ratio_of(reference, ours), 0.7,
                             "wall time to first paint, runs taken in turns");
  return 0;
}
