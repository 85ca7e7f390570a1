// teskal-scm: the service manager stand-in.
//
//   teskal-scm serve          run the manager in the foreground (starts automatic services, as at boot;
//                             SIGTERM or SIGINT is a system shutdown: pre-shutdown, then shutdown controls)
//   teskal-scm start NAME     start a service
//   teskal-scm stop NAME      send the stop control
//   teskal-scm query NAME     print state and process id

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/encoding.hpp"
#include "common/fs.hpp"
#include "common/json.hpp"
#include "platform/base/platform.hpp"
#include "platform/scm/scm.hpp"
#include "platform/scm/wire.hpp"

extern char** environ;

namespace teskal::platform::scm {
namespace {

using Clock = std::chrono::steady_clock;
constexpr DWORD ERROR_PROCESS_ABORTED = 1067;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_NO_THREAD = 1054;
constexpr DWORD ERROR_INVALID_NAME = 123;

volatile sig_atomic_t g_shutdown = 0;
void on_signal(int) { g_shutdown = 1; }

struct Service {
  ServiceRecord rec;
  ServiceStatus status;
  pid_t pid = 0;
  std::string token;
  std::optional<wire::LineSocket> conn;
  bool stopped_reported = false;
  int failures = 0;
  Clock::time_point last_failure{};
  std::optional<Clock::time_point> restart_at;
};

class Manager {
 public:
  int serve();

 private:
  void load();
  void save();
  void handle_client(int fd);
  std::string handle_request(json::Value req, uid_t uid);
  void handle_dispatch(int fd, json::Value req, pid_t peer_pid);
  void on_dispatch_line(Service& s, const std::string& line);
  DWORD start(Service& s);
  Result<ServiceStatus, DWORD> control(Service& s, DWORD code);
  void reap();
  void system_shutdown();
  static std::string error(DWORD code) { return "{\"error\":" + std::to_string(code) + "}"; }
  std::string record_json(const Service& s);

  std::map<std::string, Service> services_;
  std::filesystem::path db_;
};

bool running(const Service& s) { return s.pid != 0; }

std::vector<std::string> split_command_line(const std::string& cmd) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < cmd.size()) {
    while (i < cmd.size() && cmd[i] == ' ') ++i;
    if (i >= cmd.size()) break;
    std::string arg;
    if (cmd[i] == '"') {
      auto end = cmd.find('"', i + 1);
      if (end == std::string::npos) end = cmd.size();
      arg = cmd.substr(i + 1, end - i - 1);
      i = end + 1;
    } else {
      auto end = cmd.find(' ', i);
      if (end == std::string::npos) end = cmd.size();
      arg = cmd.substr(i, end - i);
      i = end;
    }
    out.push_back(arg);
  }
  return out;
}

void Manager::load() {
  auto text = fs::read_file(db_, 1 << 22);
  if (!text) return;
  auto doc = json::parse(*text);
  if (!doc || !doc->root().is_array()) return;
  for (auto [k, v] : doc->root()) {
    if (!v.is_object()) continue;
    Service s;
    auto str = [&](std::string_view key) {
      auto m = v.find(key);
      return m && m->is_string() ? std::string(m->as_string()) : std::string();
    };
    auto num = [&](std::string_view key) -> DWORD {
      auto m = v.find(key);
      return m && m->kind() == json::Kind::Uint ? static_cast<DWORD>(m->as_uint()) : 0;
    };
    s.rec.params.name = str("name");
    s.rec.params.display_name = str("display_name");
    s.rec.params.service_type = num("type");
    s.rec.params.start_type = num("start");
    s.rec.params.error_control = num("error_control");
    s.rec.params.binary_path = str("binary_path");
    if (auto d = v.find("dependencies"); d && d->is_array())
      for (auto [k2, dv] : *d)
        if (dv.is_string()) s.rec.params.dependencies.emplace_back(dv.as_string());
    s.rec.description = str("description");
    s.rec.reset_period_s = num("reset");
    if (auto a = v.find("actions"); a && a->is_array())
      for (auto [k2, av] : *a)
        if (av.is_array() && av.size() == 2)
          s.rec.failure_actions.push_back({static_cast<DWORD>(av.at(0).as_uint()), static_cast<DWORD>(av.at(1).as_uint())});
    if (!s.rec.params.name.empty()) services_[s.rec.params.name] = std::move(s);
  }
}

std::string Manager::record_json(const Service& s) {
  json::Writer w;
  const auto& p = s.rec.params;
  w.begin_object()
      .member("name", p.name)
      .member("display_name", p.display_name)
      .member("type", p.service_type)
      .member("start", p.start_type)
      .member("error_control", p.error_control)
      .member("binary_path", p.binary_path)
      .key("dependencies")
      .begin_array();
  for (const auto& d : p.dependencies) w.value(d);
  w.end_array().member("description", s.rec.description).member("reset", s.rec.reset_period_s).key("actions").begin_array();
  for (const auto& a : s.rec.failure_actions) w.begin_array().value(a.type).value(a.delay_ms).end_array();
  w.end_array().member("delete_pending", s.rec.delete_pending).end_object();
  return std::move(w).str();
}

void Manager::save() {
  std::string out = "[";
  bool first = true;
  for (const auto& [name, s] : services_) {
    if (s.rec.delete_pending) continue;
    out += (first ? "" : ",") + record_json(s);
    first = false;
  }
  out += "]";
  if (auto r = fs::write_atomic(db_, out, 0600); !r) std::fprintf(stderr, "teskal-scm: %s\n", r.error().message.c_str());
}

DWORD Manager::start(Service& s) {
  if (s.rec.delete_pending) return ERROR_SERVICE_MARKED_FOR_DELETE;
  if (running(s)) return ERROR_SERVICE_ALREADY_RUNNING;
  auto argv = split_command_line(s.rec.params.binary_path);
  if (argv.empty()) return ERROR_FILE_NOT_FOUND;
  std::random_device rd;
  std::array<std::uint8_t, 16> tok{};
  for (auto& b : tok) b = static_cast<std::uint8_t>(rd());
  s.token = hex_encode(tok);

  std::vector<std::string> env_store{"TESKAL_SCM_SERVICE=" + s.rec.params.name, "TESKAL_SCM_TOKEN=" + s.token,
                                     "TESKAL_PLATFORM_ROOT=" + root().string()};
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e) {
    std::string_view ev(*e);
    if (ev.starts_with("TESKAL_SCM_") || ev.starts_with("TESKAL_PLATFORM_ROOT=")) continue;
    envp.push_back(*e);
  }
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  auto out = facility_dir("scm") / (s.rec.params.name + ".out");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return rc == ENOENT ? ERROR_FILE_NOT_FOUND : ERROR_ACCESS_DENIED;
  s.pid = pid;
  s.stopped_reported = false;
  s.restart_at.reset();
  s.status = ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 30000};
  return NO_ERROR;
}

void Manager::on_dispatch_line(Service& s, const std::string& line) {
  auto doc = json::parse(line);
  if (!doc || !doc->root().is_object()) return;
  if (auto st = doc->root().find("status")) {
    if (auto parsed = wire::parse_status(*st)) {
      s.status = *parsed;
      if (parsed->current_state == SERVICE_STOPPED) s.stopped_reported = true;
    }
  }
}

Result<ServiceStatus, DWORD> Manager::control(Service& s, DWORD code) {
  if (!running(s) || !s.conn || s.status.current_state == SERVICE_STOPPED) return err(ERROR_SERVICE_NOT_ACTIVE);
  DWORD needed = 0;
  switch (code) {
    case SERVICE_CONTROL_STOP: needed = SERVICE_ACCEPT_STOP; break;
    case SERVICE_CONTROL_SHUTDOWN: needed = SERVICE_ACCEPT_SHUTDOWN; break;
    case SERVICE_CONTROL_PRESHUTDOWN: needed = SERVICE_ACCEPT_PRESHUTDOWN; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: needed = 0x2; break;
    default: break;
  }
  if (needed && !(s.status.controls_accepted & needed)) {
    if (s.status.current_state != SERVICE_RUNNING) return err(ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return err(ERROR_INVALID_SERVICE_CONTROL);
  }
  if (!s.conn->send_line("{\"control\":" + std::to_string(code) + "}")) return err(ERROR_SERVICE_NOT_ACTIVE);
  auto deadline = Clock::now() + std::chrono::seconds(30);
  while (Clock::now() < deadline) {
    auto line = s.conn->read_line(1000);
    if (!line) {
      if (s.conn->eof()) return err(ERROR_SERVICE_NOT_ACTIVE);
      continue;
    }
    if (line->find("\"result\"") != std::string::npos) {
      auto doc = json::parse(*line);
      DWORD r = 0;
      if (doc)
        if (auto v = doc->root().find("result"); v && v->kind() == json::Kind::Uint) r = static_cast<DWORD>(v->as_uint());
      if (r != NO_ERROR) return err(r);
      return s.status;
    }
    on_dispatch_line(s, *line);
  }
  return err(ERROR_SERVICE_REQUEST_TIMEOUT);
}

std::string Manager::handle_request(json::Value req, uid_t uid) {
  auto str = [&](std::string_view key) {
    auto m = req.find(key);
    return m && m->is_string() ? std::string(m->as_string()) : std::string();
  };
  auto num = [&](std::string_view key) -> DWORD {
    auto m = req.find(key);
    return m && m->kind() == json::Kind::Uint ? static_cast<DWORD>(m->as_uint()) : 0;
  };
  auto op = str("op");
  bool admin = uid == 0;
  DWORD access = num("access");
  // Rights a caller without administrator rights never gets (everything but connect and status queries).
  constexpr DWORD kUserRights = SC_MANAGER_CONNECT | SERVICE_QUERY_STATUS;
  if (!admin && (access & ~kUserRights)) return error(ERROR_ACCESS_DENIED);
  if (op == "open_manager") return "{\"ok\":true}";
  if (op == "create") {
    if (!admin || !(num("manager_access") & SC_MANAGER_CREATE_SERVICE)) return error(ERROR_ACCESS_DENIED);
    auto name = str("name");
    if (name.empty() || name.size() > 256 || name.find_first_of("/\\") != std::string::npos) return error(ERROR_INVALID_NAME);
    if (auto it = services_.find(name); it != services_.end())
      return error(it->second.rec.delete_pending ? ERROR_SERVICE_MARKED_FOR_DELETE : ERROR_SERVICE_EXISTS);
    Service s;
    s.rec.params = CreateParams{name, str("display_name"), num("type"), num("start"), num("error_control"),
                                str("binary_path"), {}};
    if (auto d = req.find("dependencies"); d && d->is_array())
      for (auto [k, v] : *d)
        if (v.is_string()) s.rec.params.dependencies.emplace_back(v.as_string());
    services_[name] = std::move(s);
    save();
    return "{\"ok\":true}";
  }
  auto it = services_.find(str("name"));
  if (it == services_.end()) return error(ERROR_SERVICE_DOES_NOT_EXIST);
  Service& s = it->second;
  if (op == "open") return s.rec.delete_pending ? error(ERROR_SERVICE_MARKED_FOR_DELETE) : "{\"ok\":true}";
  if (op == "query") {
    if (!(access & SERVICE_QUERY_STATUS)) return error(ERROR_ACCESS_DENIED);
    return "{\"status\":" + wire::status_json(s.status) + ",\"pid\":" + std::to_string(s.pid) + "}";
  }
  if (op == "config") return record_json(s);
  if (op == "description" || op == "failure_actions") {
    if (!(access & SERVICE_CHANGE_CONFIG)) return error(ERROR_ACCESS_DENIED);
    if (op == "description") {
      s.rec.description = str("text");
    } else {
      s.rec.reset_period_s = num("reset");
      s.rec.failure_actions.clear();
      if (auto a = req.find("actions"); a && a->is_array())
        for (auto [k, v] : *a)
          if (v.is_array() && v.size() == 2)
            s.rec.failure_actions.push_back({static_cast<DWORD>(v.at(0).as_uint()), static_cast<DWORD>(v.at(1).as_uint())});
    }
    save();
    return "{\"ok\":true}";
  }
  if (op == "start") {
    if (!(access & SERVICE_START)) return error(ERROR_ACCESS_DENIED);
    auto rc = start(s);
    return rc == NO_ERROR ? "{\"ok\":true}" : error(rc);
  }
  if (op == "control") {
    DWORD code = num("control");
    DWORD needed = code == SERVICE_CONTROL_INTERROGATE ? SERVICE_QUERY_STATUS : SERVICE_STOP;
    if (!(access & needed)) return error(ERROR_ACCESS_DENIED);
    auto r = control(s, code);
    if (!r) return error(r.error());
    return "{\"status\":" + wire::status_json(*r) + "}";
  }
  if (op == "delete") {
    if (!(access & DELETE_ACCESS)) return error(ERROR_ACCESS_DENIED);
    if (s.rec.delete_pending) return error(ERROR_SERVICE_MARKED_FOR_DELETE);
    s.rec.delete_pending = true;
    if (!running(s)) services_.erase(it);
    save();
    return "{\"ok\":true}";
  }
  return error(ERROR_INVALID_PARAMETER);
}

void Manager::handle_dispatch(int fd, json::Value req, pid_t peer_pid) {
  wire::LineSocket sock(fd);
  auto name = req.find("name");
  auto token = req.find("token");
  if (!name || !name->is_string() || !token || !token->is_string()) return;
  auto it = services_.find(std::string(name->as_string()));
  if (it == services_.end()) return;
  Service& s = it->second;
  // Only the process this manager started for the service, presenting its token, becomes its dispatcher.
  if (!running(s) || s.conn || s.pid != peer_pid || token->as_string() != s.token) return;
  if (!sock.send_line("{\"ok\":true}")) return;
  s.conn = std::move(sock);
}

void Manager::handle_client(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    ::close(fd);
    return;
  }
  wire::LineSocket sock(fd);
  auto line = sock.read_line(2000);
  if (!line) return;
  auto doc = json::parse(*line);
  if (!doc || !doc->root().is_object()) {
    sock.send_line(error(ERROR_INVALID_PARAMETER));
    return;
  }
  if (auto op = doc->root().find("op"); op && op->is_string() && op->as_string() == "dispatch") {
    int dup = ::dup(fd);
    handle_dispatch(dup, doc->root(), cred.pid);
    return;
  }
  sock.send_line(handle_request(doc->root(), cred.uid));
}

void Manager::reap() {
  for (;;) {
    int status = 0;
    pid_t pid = ::waitpid(-1, &status, WNOHANG);
    if (pid <= 0) return;
    for (auto it = services_.begin(); it != services_.end(); ++it) {
      Service& s = it->second;
      if (s.pid != pid) continue;
      // Read what the dispatcher still had to say.
      if (s.conn)
        while (auto line = s.conn->read_line(0)) on_dispatch_line(s, *line);
      s.pid = 0;
      s.conn.reset();
      if (!s.stopped_reported) {
        // The process ended without reporting stopped: a failure, handled by the failure actions.
        s.status = ServiceStatus{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_PROCESS_ABORTED, 0, 0, 0};
        auto now = Clock::now();
        if (s.failures > 0 && now - s.last_failure > std::chrono::seconds(s.rec.reset_period_s)) s.failures = 0;
        s.last_failure = now;
        ++s.failures;
        if (!s.rec.failure_actions.empty() && !s.rec.delete_pending) {
          auto idx = std::min<std::size_t>(static_cast<std::size_t>(s.failures), s.rec.failure_actions.size()) - 1;
          const auto& a = s.rec.failure_actions[idx];
          if (a.type == SC_ACTION_RESTART) s.restart_at = now + std::chrono::milliseconds(a.delay_ms);
        }
      } else {
        s.status.current_state = SERVICE_STOPPED;
        s.status.controls_accepted = 0;
      }
      if (s.rec.delete_pending) {
        services_.erase(it);
        save();
      }
      break;
    }
  }
}

void Manager::system_shutdown() {
  for (DWORD code : {SERVICE_CONTROL_PRESHUTDOWN, SERVICE_CONTROL_SHUTDOWN}) {
    for (auto& [name, s] : services_) {
      DWORD accept = code == SERVICE_CONTROL_PRESHUTDOWN ? SERVICE_ACCEPT_PRESHUTDOWN : SERVICE_ACCEPT_SHUTDOWN;
      if (running(s) && (s.status.controls_accepted & accept)) (void)control(s, code);
    }
  }
  auto deadline = Clock::now() + std::chrono::seconds(20);
  for (;;) {
    reap();
    bool any = false;
    for (auto& [name, s] : services_) any |= running(s);
    if (!any || Clock::now() > deadline) break;
    for (auto& [name, s] : services_)
      if (s.conn)
        while (auto line = s.conn->read_line(0)) on_dispatch_line(s, *line);
    ::usleep(50000);
  }
  for (auto& [name, s] : services_)
    if (running(s)) ::kill(s.pid, SIGKILL);
  reap();
}

int Manager::serve() {
  db_ = facility_dir("scm") / "services.json";
  load();
  auto path = socket_path();
  ::unlink(path.c_str());
  int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), std::min(path.size() + 1, sizeof addr.sun_path - 1));
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0) {
    std::perror("teskal-scm: listen");
    return 1;
  }
  ::chmod(path.c_str(), 0666);  // status queries are open to every local user; rights are checked per call
  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGINT, &sa, nullptr);

  // Boot: automatic services start.
  for (auto& [name, s] : services_)
    if (s.rec.params.start_type == SERVICE_AUTO_START) start(s);

  while (!g_shutdown) {
    std::vector<pollfd> fds{{lfd, POLLIN, 0}};
    std::vector<Service*> owners{nullptr};
    for (auto& [name, s] : services_)
      if (s.conn) {
        fds.push_back({s.conn->fd(), POLLIN, 0});
        owners.push_back(&s);
      }
    ::poll(fds.data(), fds.size(), 100);
    if (fds[0].revents & POLLIN)
      for (;;) {
        int cfd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
        if (cfd < 0) break;
        handle_client(cfd);
      }
    for (std::size_t i = 1; i < fds.size(); ++i)
      if (fds[i].revents)
        while (auto line = owners[i]->conn->read_line(0)) on_dispatch_line(*owners[i], *line);
    reap();
    auto now = Clock::now();
    for (auto& [name, s] : services_)
      if (s.restart_at && *s.restart_at <= now) {
        s.restart_at.reset();
        start(s);
      }
  }
  system_shutdown();
  ::close(lfd);
  ::unlink(path.c_str());
  return 0;
}

int print_result(const Result<void, DWORD>& r) {
  if (r) return 0;
  std::fprintf(stderr, "teskal-scm: error %u\n", r.error());
  return 1;
}

}  // namespace
}  // namespace teskal::platform::scm

int main(int argc, char** argv) {
  using namespace teskal::platform::scm;
  using teskal::platform::DWORD;
  std::string cmd = argc > 1 ? argv[1] : "";
  if (cmd == "serve") return Manager().serve();
  if (argc == 3 && (cmd == "start" || cmd == "stop" || cmd == "query")) {
    auto m = open_sc_manager(SC_MANAGER_CONNECT);
    if (!m) return print_result(teskal::err(m.error()));
    DWORD access = cmd == "start" ? SERVICE_START : cmd == "stop" ? SERVICE_STOP : SERVICE_QUERY_STATUS;
    auto s = open_service(*m, argv[2], access | SERVICE_QUERY_STATUS);
    if (!s) return print_result(teskal::err(s.error()));
    if (cmd == "start") return print_result(start_service(*s));
    if (cmd == "stop") {
      auto r = control_service(*s, SERVICE_CONTROL_STOP);
      return r ? 0 : print_result(teskal::err(r.error()));
    }
    auto q = query_status(*s);
    if (!q) return print_result(teskal::err(q.error()));
    std::printf("state=%u pid=%u exit=%u\n", q->status.current_state, q->process_id, q->status.win32_exit_code);
    return 0;
  }
  std::fprintf(stderr, "usage: teskal-scm serve | start NAME | stop NAME | query NAME\n");
  return 2;
}
