// The control pipe end to end: the accept loop on the pipe stand-in, real client processes, and a fake
// request executor standing in for the driver and the directory.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <sys/stat.h>

#include <iostream>
#include <thread>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "service/rpc/response.hpp"
#include "service/win/pipe/accept.hpp"
#include "service/win/pipe/instances.hpp"
#include "service/win/pipe/testing/fake_dispatcher.hpp"
#include "service/win/pipe/tests/world.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace std::chrono_literals;
using testing::World;

using FakeDriver = testing::FakeDispatcher;

std::string status_line(std::uint64_t id, const core::Status& s) {
  auto line = rpc::encode_response(rpc::Response::success(id, s));
  line.pop_back();
  return line;
}
std::string notification_line(const core::Status& s) {
  auto line = rpc::encode_notification(rpc::status_changed(s));
  line.pop_back();
  return line;
}
std::string request(std::uint64_t id, std::string_view method) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + std::string(method) + "\"}\n";
}

constexpr std::string_view kNotConsole = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32002,"message":"not_console_session"}})";
constexpr std::string_view kFrameTooLarge = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"frame too large"}})";

// Holds every thread of the runtime's blocking pool, so that signature checks wait in its queue.
class PoolBlocker {
 public:
  explicit PoolBlocker(rt::Runtime& rt) {
    for (int i = 0; i < 4; ++i) {
      rt.spawn([](std::shared_ptr<std::latch> gate, std::atomic<int>* started) -> rt::awaitable<void> {
        auto hold = [gate, started] {
          started->fetch_add(1);
          gate->wait();
        };
        co_await rt::spawn_blocking(std::move(hold));
      }(gate_, &started_));
    }
  }
  ~PoolBlocker() { release(); }
  bool all_started() const { return started_.load() == 4; }
  void release() {
    if (!released_) gate_->count_down();
    released_ = true;
  }

 private:
  std::shared_ptr<std::latch> gate_ = std::make_shared<std::latch>(1);
  std::atomic<int> started_{0};
  bool released_ = false;
};

class PipeSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = std::make_shared<log::MemorySink>();
    sink_ = std::make_unique<log::ScopedSink>(log_);
    auto config = std::make_shared<ServiceConfig>();
    config->trusted_publisher = testing::kPublisher;
    config->ui_install_dir = world_.install;
    config_ = config;
  }
  void TearDown() override {
    if (HasFailure()) {
      for (const auto& r : log_->records()) {
        std::string fields;
        for (const auto& [k, v] : r.fields) fields += " " + k + "=" + v;
        std::cerr << "log: " << r.message << fields << "\n";
      }
    }
    stop();
    if (rt::Clock::paused()) rt::Clock::resume();
  }

  void start() {
    start_without_wait();
    ASSERT_TRUE(drive_until([&] { return std::filesystem::exists(platform::pipe_socket_path(kPipeName)); }));
  }
  void start_without_wait() {
    rt_ = std::make_unique<rt::Runtime>(workers_);
    auto [tx, rx] = rt::watch(false);
    stop_tx_ = std::move(tx);
    SessionContext ctx{config_, driver_->status, dispatcher_ ? dispatcher_ : driver_};
    loop_ = rt_->spawn(
        [](rt::WatchReceiver<bool> stop, SessionContext c, Result<void, Error>* out) -> rt::awaitable<void> {
          *out = co_await accept_loop(std::move(stop), std::move(c));
        }(std::move(rx), std::move(ctx), &loop_result_),
        "accept loop");
  }
  void stop() {
    if (!rt_) return;
    stop_tx_.send(true);
    EXPECT_TRUE(drive_until([&] { return loop_.is_finished(); }));
    rt_.reset();
  }

  // Runs the runtime (when the test drives it) until `pred` holds.
  bool drive_until(const std::function<bool()>& pred, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (rt_ && !workers_) {
        rt_->run_for(1ms);
      } else {
        std::this_thread::sleep_for(1ms);
      }
    }
    return true;
  }
  std::optional<std::string> line(tools::Child& c, std::chrono::milliseconds limit = 10s) {
    std::optional<std::string> got;
    bool eof = false;
    drive_until(
        [&] {
          if (auto l = c.read_line(0ms)) got = std::move(l);
          if (!got && c.wait(0ms) >= 0) eof = !(got = c.read_line(0ms));
          return got.has_value() || eof;
        },
        limit);
    return got;
  }
  // The client saw the server hang up (the relay ends with the pipe), with `lines` left unread.
  bool hung_up(tools::Child& c, std::string* rest = nullptr, std::chrono::milliseconds limit = 10s) {
    bool done = drive_until([&] { return c.wait(0ms) >= 0; }, limit);
    if (rest) *rest = c.read_all(100ms);
    return done;
  }
  // A write larger than the pipes between us and the server: the runtime must run meanwhile.
  void write_driven(tools::Child& c, std::string bytes) {
    std::atomic<bool> done{false};
    std::thread writer([&] {
      c.write(bytes);
      done = true;
    });
    drive_until([&] { return done.load(); });
    writer.join();
  }
  std::size_t logged(std::string_view message) const { return log_->find(message).size(); }

  World world_;
  std::shared_ptr<const ServiceConfig> config_;
  std::shared_ptr<FakeDriver> driver_ = std::make_shared<FakeDriver>();
  std::shared_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<log::MemorySink> log_;
  std::unique_ptr<log::ScopedSink> sink_;
  std::unique_ptr<rt::Runtime> rt_;
  unsigned workers_ = 0;
  rt::WatchSender<bool> stop_tx_;
  rt::TaskHandle loop_;
  Result<void, Error> loop_result_ = ok_v;
};

TEST_F(PipeSessionTest, AnAdmittedClientIsAnsweredLineByLine) {
  start();
  auto ui = world_.client();
  const core::Status idle;
  // Two requests in one write, "\r\n" as an end of line.
  ui->write(request(1, "status") + request(2, "status").insert(request(2, "status").size() - 1, "\r"));
  EXPECT_EQ(line(*ui), status_line(1, idle));
  EXPECT_EQ(line(*ui), status_line(2, idle));
  // An empty line and a stray "\r" are the decode's to answer; the session goes on.
  ui->write("\n");
  EXPECT_EQ(line(*ui), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  ui->write("{\"jsonrpc\":\"2.0\",\"id\":\"a\rb\",\"method\":\"status\"}\n");
  EXPECT_EQ(line(*ui), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error"}})");
  ui->write(R"({"jsonrpc":"2.0","id":3,"method":"connect","params":{"relay_id":"ch-zrh-1","kill_switch":"off","allow_lan":false}})"
            "\n");
  auto connected = line(*ui);
  ASSERT_TRUE(connected);
  EXPECT_NE(connected->find(R"("id":3,"result":{"protocol_version":5,"state":"connecting","relay_id":"ch-zrh-1")"),
            std::string::npos)
      << *connected;
  // A last request without its "\n" is not answered as a request.
  ui->write(request(4, "status").substr(0, request(4, "status").size() - 1));
  ui->close_stdin();
  EXPECT_EQ(line(*ui), kFrameTooLarge);
  EXPECT_TRUE(hung_up(*ui));
  EXPECT_EQ(driver_->calls.load(), 3);
}

TEST_F(PipeSessionTest, RefusedCallersGetTheFixedAnswer) {
  start();
  auto unsigned_ui = world_.variant("unsigned_ui", std::nullopt);
  auto foreign_ui = world_.variant("foreign_ui", "CN=Someone Else, O=Else, C=US");
  struct Case {
    const char* what;
    std::function<std::unique_ptr<tools::Child>()> start;
    std::string_view denied;
    std::string_view reply;
  } cases[] = {
      {"another session",
       [&] {
         world_.set_console(1, {});  // root runs as a service in session 0
         return world_.client();
       },
       "caller is not in the active console session", kNotConsole},
      {"outside the install directory", [&] { return world_.client({"relay"}, TESKAL_PIPE_CLIENT); },
       "caller image is outside the install directory", ""},
      {"unsigned", [&] { return world_.client({"relay"}, unsigned_ui); },
       "caller image has no trusted Authenticode signature", ""},
      {"another publisher", [&] { return world_.client({"relay"}, foreign_ui); },
       "caller is signed by an unexpected publisher", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    log_->clear();
    auto client = c.start();
    client->write(request(1, "status"));
    client->close_stdin();
    std::string rest;
    EXPECT_TRUE(hung_up(*client, &rest));
    EXPECT_EQ(rest, c.reply.empty() ? std::string() : std::string(c.reply) + "\n");
    auto rejected = log_->find("rejected pipe client");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(*rejected[0].field("denied"), c.denied);
    EXPECT_EQ(*rejected[0].field("pid"), std::to_string(client->pid()));
    EXPECT_EQ(rejected[0].level, log::Level::Warn);
    world_.set_console(1, {0});
  }
  EXPECT_EQ(driver_->calls.load(), 0);
}

TEST_F(PipeSessionTest, UnsignedCallersWhenTheConfigurationAllowsThem) {
  auto config = std::make_shared<ServiceConfig>(*config_);
  config->dev_allow_unsigned = true;
  config_ = config;
  start();
  auto unsigned_ui = world_.client({"relay"}, world_.variant("unsigned_ui", std::nullopt));
  unsigned_ui->write(request(1, "status"));
  EXPECT_EQ(line(*unsigned_ui), status_line(1, core::Status{}));
  auto outside = world_.client({"relay"}, TESKAL_PIPE_CLIENT);
  EXPECT_TRUE(hung_up(*outside)) << "the install directory still counts";
}

TEST_F(PipeSessionTest, AtMostFourCallersAreIdentifiedAtOnce) {
  start();
  rt::Clock::pause();
  PoolBlocker blocker(*rt_);
  ASSERT_TRUE(drive_until([&] { return blocker.all_started(); }));
  // Four callers wait for their signature checks, each holding a permit.
  std::vector<std::unique_ptr<tools::Child>> waiting;
  const auto tasks_before = rt::live_tasks(rt_->executor());
  for (int i = 0; i < 4; ++i) {
    waiting.push_back(world_.client());
    waiting.back()->write(request(i, "status"));
    // Accepted: its session runs.
    ASSERT_TRUE(drive_until([&] { return rt::live_tasks(rt_->executor()) == tasks_before + i + 1; }));
  }
  rt_->run_until_idle();  // each has started its identification, and its time limit with it
  auto fifth = world_.client();
  EXPECT_TRUE(hung_up(*fifth)) << "no permit left: dropped without a word";
  EXPECT_EQ(logged("too many unauthenticated pipe clients; refusing one"), 1u);

  // Their time runs out; the checks keep the permits until they return.
  rt_->run_until_idle();
  rt::Clock::advance(4900ms);
  rt_->run_until_idle();
  for (auto& c : waiting) EXPECT_LT(c->wait(0ms), 0) << "identified within 5 s";
  rt::Clock::advance(100ms);
  for (auto& c : waiting) {
    std::string rest;
    EXPECT_TRUE(hung_up(*c, &rest));
    EXPECT_EQ(rest, "");
  }
  EXPECT_EQ(logged("pipe client identification timed out"), 4u);
  auto sixth = world_.client();
  EXPECT_TRUE(hung_up(*sixth)) << "the permits are still with the checks";

  blocker.release();
  // The pool takes work in order: once four new jobs hold all its threads at once, the four checks queued
  // before them have returned, and their permits with them.
  PoolBlocker after(*rt_);
  ASSERT_TRUE(drive_until([&] { return after.all_started(); }));
  after.release();
  auto ui = world_.client();
  ui->write(request(7, "status"));
  EXPECT_EQ(line(*ui), status_line(7, core::Status{}));
}

TEST_F(PipeSessionTest, AtMostFourRefusedCallersAreAnswered) {
  world_.set_console(1, {});
  start();
  rt::Clock::pause();
  // Callers that keep the pipe open and silent hold a reply permit for a second.
  std::vector<std::unique_ptr<tools::Child>> refused;
  for (int i = 0; i < 4; ++i) {
    refused.push_back(world_.client());
    EXPECT_EQ(line(*refused.back()), kNotConsole);
  }
  auto fifth = world_.client();
  std::string rest;
  EXPECT_TRUE(hung_up(*fifth, &rest));
  EXPECT_EQ(rest, "") << "no reply permit left";

  rt_->run_until_idle();
  rt::Clock::advance(900ms);
  rt_->run_until_idle();
  for (auto& c : refused) EXPECT_LT(c->wait(0ms), 0) << "drained for a second";
  rt::Clock::advance(100ms);
  for (auto& c : refused) EXPECT_TRUE(hung_up(*c));
  auto next = world_.client();
  EXPECT_EQ(line(*next), kNotConsole) << "the permits are back";
  EXPECT_EQ(logged("rejected pipe client"), 6u);
}

TEST_F(PipeSessionTest, AnOversizedLineEndsOnlyItsSession) {
  start();
  auto other = world_.client();
  auto big = world_.client();
  other->write(request(1, "status"));
  EXPECT_EQ(line(*other), status_line(1, core::Status{}));

  // The longest line there may be is a request like any other.
  auto longest = request(2, "status");
  longest.insert(longest.size() - 2, rpc::kMaxFrame - (longest.size() - 1), ' ');
  ASSERT_EQ(longest.size(), rpc::kMaxFrame + 1);
  write_driven(*big, longest);
  EXPECT_EQ(line(*big), status_line(2, core::Status{}));

  std::string too_long(600 * 1024, 'x');
  write_driven(*big, too_long);
  EXPECT_EQ(line(*big), kFrameTooLarge);
  EXPECT_TRUE(hung_up(*big));

  other->write(request(3, "status"));
  EXPECT_EQ(line(*other), status_line(3, core::Status{}));
}

TEST_F(PipeSessionTest, NotificationsFollowTheSubscribeInOrder) {
  start();
  auto ui = world_.client();
  driver_->publish(1);  // before the subscribe: never notified
  ui->write(request(1, "subscribe"));
  core::Status s;
  s.tokens_available = 1;
  EXPECT_EQ(line(*ui), status_line(1, s));
  rt_->run_until_idle();
  for (std::uint32_t t = 2; t <= 4; ++t) {
    driver_->publish(t);
    s.tokens_available = t;
    EXPECT_EQ(line(*ui), notification_line(s));
  }
  // A second subscribe is answered like a status request and starts no second push.
  ui->write(request(2, "subscribe"));
  EXPECT_EQ(line(*ui), status_line(2, s));
  driver_->publish(5);
  s.tokens_available = 5;
  EXPECT_EQ(line(*ui), notification_line(s));
  ui->write(request(3, "status"));
  EXPECT_EQ(line(*ui), status_line(3, s)) << "exactly one notification per change";
}

// The driver answers the subscribe, then the status changes before the push has started.
class ChangeAfterSubscribe final : public Dispatcher {
 public:
  explicit ChangeAfterSubscribe(std::shared_ptr<FakeDriver> d) : driver(std::move(d)) {}
  rt::awaitable<rpc::Response> dispatch(rpc::Request r) override {
    auto answer = co_await driver->dispatch(r);
    if (rpc::method_of(r.call) == rpc::Method::Subscribe) driver->publish(42);
    co_return answer;
  }
  std::shared_ptr<FakeDriver> driver;
};

TEST_F(PipeSessionTest, AChangeRightAfterTheSubscribeAnswerIsNotLost) {
  dispatcher_ = std::make_shared<ChangeAfterSubscribe>(driver_);
  start();
  auto ui = world_.client();
  ui->write(request(1, "subscribe"));
  EXPECT_EQ(line(*ui), status_line(1, core::Status{}));
  core::Status changed;
  changed.tokens_available = 42;
  EXPECT_EQ(line(*ui), notification_line(changed));
}

std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                                std::filesystem::directory_iterator()));
}

// A crash-looping desktop program on an idle service: every session ends with its client, push task and
// pipe instance included, so the instances never run out and nothing stays open.
TEST_F(PipeSessionTest, SubscribersThatGoAwayLeaveNothingBehind) {
  start();
  const auto before = open_descriptors();
  for (int batch = 0; batch < 75; ++batch) {  // four at a time: a fifth unidentified client is refused
    std::vector<std::unique_ptr<tools::Child>> clients;
    for (int i = 0; i < 4; ++i) {
      clients.push_back(world_.client());
      clients.back()->write(request(1, "subscribe"));
    }
    for (auto& c : clients) ASSERT_EQ(line(*c), status_line(1, core::Status{})) << "batch " << batch;
    for (auto& c : clients) c->kill();
  }
  auto ui = world_.client();
  ui->write(request(2, "status"));
  EXPECT_EQ(line(*ui), status_line(2, core::Status{}));
  ui.reset();
  EXPECT_TRUE(drive_until([&] { return open_descriptors() == before; }))
      << open_descriptors() << " descriptors open, " << before << " before the clients";
}

TEST_F(PipeSessionTest, ASlowReaderHoldsUpNobody) {
  start();
  auto slow = world_.client();
  slow->write(request(1, "subscribe"));
  EXPECT_EQ(line(*slow), status_line(1, core::Status{}));
  auto ui = world_.client();
  // The slow client stops reading; its queue and the pipe fill while statuses keep coming.
  for (std::uint32_t t = 1; t <= 3000; ++t) {
    driver_->publish(t);
    rt_->run_for(1ms);
    if (t % 500 == 0) {
      ui->write(request(t, "status"));
      auto l = line(*ui);
      ASSERT_TRUE(l);
      EXPECT_NE(l->find("\"id\":" + std::to_string(t)), std::string::npos);
    }
  }
  // It still gets the newest status once it reads again, in order; changes it could not take while it
  // was stuck were merged into later ones.
  std::uint32_t last = 0;
  std::uint32_t received = 0;
  for (;;) {
    auto l = line(*slow);
    if (!l) break;
    auto at = l->find("\"tokens_available\":");
    ASSERT_NE(at, std::string::npos);
    auto t = static_cast<std::uint32_t>(std::stoul(l->substr(at + 19)));
    EXPECT_GT(t, last);
    last = t;
    ++received;
    if (t == 3000) break;
  }
  EXPECT_EQ(last, 3000u);
  EXPECT_LT(received, 3000u) << "the slow reader never filled its queue";
}

TEST_F(PipeSessionTest, AStopEndsTheLoopWhileSessionsGoOn) {
  start();
  auto ui = world_.client();
  ui->write(request(1, "status"));
  EXPECT_EQ(line(*ui), status_line(1, core::Status{}));
  stop_tx_.send(true);
  ASSERT_TRUE(drive_until([&] { return loop_.is_finished(); }));
  EXPECT_TRUE(loop_result_);
  ui->write(request(2, "status"));
  EXPECT_EQ(line(*ui), status_line(2, core::Status{}));
  auto late = platform::CreateFileW(kPipeName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                    platform::OPEN_EXISTING, 0);
  EXPECT_TRUE(late || late.error() == platform::ERROR_FILE_NOT_FOUND);
}

TEST_F(PipeSessionTest, CreationRetriesQuietlyUntilTheNameIsFree) {
  auto squatter = world_.client({"hold"}, TESKAL_PIPE_CLIENT);
  ASSERT_EQ(squatter->read_line().value_or(""), "ready");
  rt::Clock::pause();
  start_without_wait();
  for (int i = 0; i < 20; ++i) {
    rt_->run_until_idle();
    rt::Clock::advance(500ms);
  }
  rt_->run_until_idle();
  EXPECT_EQ(logged("cannot create the RPC pipe; retrying"), 1u);
  auto errors = log_->find("cannot create the RPC pipe; retrying");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(*errors[0].field("e"), "CreateNamedPipeW failed: 5");
  auto ino = [] {
    struct stat st{};
    return ::stat(platform::pipe_socket_path(kPipeName).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto stale = ino();
  squatter->kill();
  rt::Clock::advance(500ms);
  ASSERT_TRUE(drive_until([&] { return ino() != stale; })) << "the next attempt takes the name over";
  auto ui = world_.client();
  ui->write(request(1, "status"));
  EXPECT_EQ(line(*ui), status_line(1, core::Status{}));
}

// A failed accept is logged and followed by a pause, so a lasting failure cannot spin a worker; a client that
// connects meanwhile is served once the pause is over, and a stop cuts the pause short.
TEST_F(PipeSessionTest, AFailedAcceptPausesTheLoop) {
  start();
  rt::Clock::pause();
  // The loop already waits on an instance; the accept after the next client fails.
  platform::faults::inject("ConnectNamedPipe", platform::ERROR_NOT_ENOUGH_MEMORY);
  auto first = world_.client();
  first->write(request(1, "status"));
  EXPECT_EQ(line(*first), status_line(1, core::Status{}));
  ASSERT_TRUE(drive_until([&] { return logged("accepting a pipe client failed") == 1; }));
  EXPECT_EQ(*log_->find("accepting a pipe client failed")[0].field("e"), "ConnectNamedPipe failed: 8");
  auto during = world_.client();
  during->write(request(2, "status"));
  EXPECT_FALSE(line(*during, 100ms)) << "served during the pause";
  rt::Clock::advance(kAcceptFailurePause);
  EXPECT_EQ(line(*during), status_line(2, core::Status{}));

  platform::faults::inject("ConnectNamedPipe", platform::ERROR_NOT_ENOUGH_MEMORY);
  auto last = world_.client();
  last->write(request(3, "status"));
  EXPECT_EQ(line(*last), status_line(3, core::Status{}));
  ASSERT_TRUE(drive_until([&] { return logged("accepting a pipe client failed") == 2; }));
  stop_tx_.send(true);
  // On the paused clock the pause could not have ended by itself.
  EXPECT_TRUE(drive_until([&] { return loop_.is_finished(); })) << "the stop ends the pause";
  EXPECT_TRUE(loop_result_);
}

TEST_F(PipeSessionTest, AStopDuringTheRetryWaitEndsTheLoopAtOnce) {
  auto squatter = world_.client({"hold"}, TESKAL_PIPE_CLIENT);
  ASSERT_EQ(squatter->read_line().value_or(""), "ready");
  rt::Clock::pause();
  start_without_wait();
  rt_->run_until_idle();
  ASSERT_FALSE(loop_.is_finished());
  stop_tx_.send(true);
  // On the paused clock the retry wait could not have ended by itself.
  EXPECT_TRUE(drive_until([&] { return loop_.is_finished(); })) << "no further attempt, no 500 ms wait";
  EXPECT_TRUE(loop_result_);
}

}  // namespace
}  // namespace teskal::service::win::pipe
