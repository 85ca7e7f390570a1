// The service body's road: the start-up probe, the checks that stop a start early, and the order of the
// shutdown, with stand-ins for the parts that touch the machine.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/rt/runtime.hpp"
#include "common/rt/time.hpp"
#include "platform/base/platform.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "service/host/run.hpp"
#include "service/win/pipe/instances.hpp"

namespace teskal::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

class Installation {
 public:
  Installation() {
    char tmpl[] = "/tmp/teskal-run-XXXXXX";
    dir = ::mkdtemp(tmpl);
    platform::set_root_for_tests(dir / "platform");
  }
  ~Installation() {
    platform::set_root_for_tests({});
    stdfs::remove_all(dir);
  }
  void config(const std::string& json) const { std::ofstream(dir / "service.json") << json; }
  stdfs::path dir;
};

// What happened, in order, across the threads of the runtime.
class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }
  std::vector<std::string> all() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool has(const std::string& e) const {
    auto a = all();
    return std::find(a.begin(), a.end(), e) != a.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

struct OnDrop {
  std::shared_ptr<Events> events;
  std::string what;
  ~OnDrop() { events->add(what); }
};

class NoTunProvider final : public TunProvider {
 public:
  explicit NoTunProvider(std::shared_ptr<Events> e) : released_{std::move(e), "tun provider released"} {}
  std::string debug() const override { return "NoTunProvider"; }
  Result<std::shared_ptr<TunDevice>, Error> open() override { return err(Error("no adapter in this test")); }

 private:
  OnDrop released_;
};

class NoFirewall final : public Firewall {
 public:
  explicit NoFirewall(std::shared_ptr<Events> e) : events_(e), released_{std::move(e), "firewall released"} {}
  std::string debug() const override { return "NoFirewall"; }
  Result<void, Error> apply(const win::wfp::FilterPlan&) override {
    events_->add("plan applied");
    return ok_v;
  }

 private:
  std::shared_ptr<Events> events_;
  OnDrop released_;
};

class RuleStore final : public Nrpt {
 public:
  explicit RuleStore(std::shared_ptr<Events> e) : events_(std::move(e)) {}
  std::string debug() const override { return "RuleStore"; }
  Result<void, Error> set_rule(std::string_view, std::string_view, const std::vector<RegValue>&) override { return ok_v; }
  Result<void, Error> delete_tree(std::string_view) override {
    events_->add("rule removed");
    return ok_v;
  }
  void flush() override {}

 private:
  std::shared_ptr<Events> events_;
};

ServiceParts stand_ins(const std::shared_ptr<Events>& events) {
  ServiceParts p = default_service_parts();
  p.filters_present = [] { return Result<bool, Error>(false); };
  p.tun_provider = [events](const ServiceConfig&) -> std::unique_ptr<TunProvider> {
    return std::make_unique<NoTunProvider>(events);
  };
  p.firewall = [events]() -> std::unique_ptr<Firewall> { return std::make_unique<NoFirewall>(events); };
  p.network_watch = [events](const rt::Executor& ex, std::shared_ptr<PathSink>) -> Result<rt::TaskHandle, Error> {
    return rt::spawn(ex, [](std::shared_ptr<Events> e) -> rt::awaitable<void> {
      OnDrop ended{e, "watch ended"};
      co_await rt::sleep(std::chrono::hours(24));
    }(events), "watch");
  };
  p.nrpt = [events]() -> std::unique_ptr<Nrpt> { return std::make_unique<RuleStore>(events); };
  return p;
}

TEST(ServiceStart, ProbeTriesFiveTimesFourHundredMillisecondsApart) {
  struct Case {
    const char* what;
    std::vector<std::optional<bool>> answers;  // none: the probe fails
    KillSwitchMode mode;
    int waits;
  };
  const Case cases[] = {
      {"filters present", {true}, KillSwitchMode::Persistent, 0},
      {"no filters", {false}, KillSwitchMode::WhileConnecting, 0},
      {"two failures, then no filters", {std::nullopt, std::nullopt, false}, KillSwitchMode::WhileConnecting, 2},
      {"five failures", {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, true},
       KillSwitchMode::Persistent, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto memory = std::make_shared<log::MemorySink>();
    log::ScopedSink sink(memory);
    rt::Runtime rt(0);
    rt::Clock::pause();
    std::size_t asked = 0;
    auto probe = [&]() -> Result<bool, Error> {
      auto a = c.answers.at(asked++);
      if (!a) return err(Error("WFP call FwpmEngineOpen0 failed with 0x80320009"));
      return *a;
    };
    std::optional<KillSwitchMode> mode;
    rt.spawn([](auto p, std::optional<KillSwitchMode>& out) -> rt::awaitable<void> {
      out = co_await probe_kill_switch(std::move(p));
    }(probe, mode));
    int waits = 0;
    for (rt.run_until_idle(); !mode && waits < 10; rt.run_until_idle()) {
      rt::Clock::advance(399ms);
      rt.run_until_idle();
      EXPECT_FALSE(mode) << "no attempt before 400 ms";
      rt::Clock::advance(1ms);
      ++waits;
    }
    rt::Clock::resume();
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(waits, c.waits);
    auto warnings = memory->find("cannot read the kill-switch filters");
    ASSERT_EQ(warnings.size(), static_cast<std::size_t>(c.waits));
    for (int i = 0; i < c.waits; ++i) EXPECT_EQ(*warnings[i].field("attempt"), std::to_string(i + 1));
    EXPECT_EQ(memory->find("kill-switch state unknown; starting in persistent mode").size(), c.waits == 5 ? 1u : 0u);
  }
}

TEST(ServiceStart, ABadTrustKeyStopsTheRunBeforeTheStateFolderAndTheRuntime) {
  Installation install;
  install.config(R"({"trusted_publisher": "CN=Test", "directory_trust_keys": ["not a key"]})");
  auto events = std::make_shared<Events>();
  auto parts = stand_ins(events);
  bool nrpt_made = false;
  parts.nrpt = [&]() -> std::unique_ptr<Nrpt> {
    nrpt_made = true;
    return std::make_unique<RuleStore>(events);
  };
  auto [stop_tx, stop_rx] = rt::watch(false);
  auto r = run_in(install.dir, std::move(stop_rx), parts);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("trust key"), std::string::npos) << r.error().message;
  EXPECT_FALSE(stdfs::exists(install.dir / "state"));
  EXPECT_FALSE(nrpt_made) << "the leftover rule is removed only once the runtime is built";
  EXPECT_TRUE(events->all().empty());
}

TEST(ServiceStart, ShutdownEndsTheWatchThenTheDriverThenRemovesTheRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (the state folder is given to the system account)";
  Installation install;
  install.config(R"({"trusted_publisher": "CN=Test"})");
  auto events = std::make_shared<Events>();
  auto [stop_tx, stop_rx] = rt::watch(false);
  Result<void, Error> result = err(Error("not run"));
  std::thread service([&, rx = std::move(stop_rx)]() mutable {
    result = run_in(install.dir, std::move(rx), stand_ins(events));
  });
  // Serving: the driver has put its first plan in force and the pipe waits for clients.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!(events->has("plan applied") && stdfs::exists(platform::pipe_socket_path(win::pipe::kPipeName))) &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  stop_tx.send(true);
  service.join();
  EXPECT_TRUE(result) << result.error().message;
  auto all = events->all();
  std::erase(all, "plan applied");
  // The watch ends first; the driver answers Shutdown once it has released the provider and the firewall;
  // the rule removed at the start is removed again only after that.
  const std::vector<std::string> want = {"rule removed", "watch ended", "firewall released", "tun provider released",
                                         "rule removed"};
  EXPECT_EQ(all, want);
}

}  // namespace
}  // namespace teskal::service
