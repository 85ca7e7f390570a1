#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/log.hpp"
#include "service/directory/service_directory.hpp"
#include "service/directory/tests/fixtures.hpp"

namespace teskal::service::directory {
namespace {

using testing::kNow;

class MemoryStore final : public EnvelopeStore {
 public:
  std::string debug() const override { return "MemoryStore"; }
  Result<std::optional<Signed>, Error> load() override {
    if (fail_load) return err(Error("disk on fire"));
    return stored;
  }
  Result<void, Error> save(const Signed& e) override {
    if (fail_save) return err(Error("disk full"));
    ++saves;
    stored = e;
    return ok_v;
  }
  std::optional<Signed> stored;
  bool fail_load = false;
  bool fail_save = false;
  std::atomic<int> saves = 0;
};

struct Fixture {
  std::shared_ptr<log::MemorySink> sink = std::make_shared<log::MemorySink>();
  log::ScopedSink guard{sink};
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kNow);
  MemoryStore* store = nullptr;
  std::unique_ptr<ServiceDirectory> dir;

  explicit Fixture(bool with_store = true) {
    std::unique_ptr<MemoryStore> s;
    if (with_store) {
      s = std::make_unique<MemoryStore>();
      store = s.get();
    }
    dir = std::make_unique<ServiceDirectory>(testing::trust_of(testing::test_key()), std::move(s),
                                             std::make_unique<identity::MemoryVault>(), clock);
  }
};

core::Signed env(std::uint64_t serial, std::uint64_t expires_at = kNow + 3600) {
  return testing::envelope(testing::directory(serial, expires_at));
}

TEST(ServiceDirectory, PushingTheSameEnvelopeAgainChangesNothing) {
  Fixture f;
  auto first = f.dir->load(env(4), kNow);
  ASSERT_TRUE(first.ok()) << first.error();
  EXPECT_EQ(first->serial, 4u);
  EXPECT_EQ(f.store->saves, 1);
  f.sink->clear();
  auto again = f.dir->load(env(4), kNow);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_TRUE(f.sink->records().empty());
}

TEST(ServiceDirectory, RefusedPushes) {
  Fixture f;
  // Nothing held: serial 0 is the "same again" case with nothing to keep, refused without a word.
  auto zero = f.dir->load(env(0), kNow);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), "directory_rejected");
  EXPECT_TRUE(f.sink->records().empty());
  ASSERT_TRUE(f.dir->load(env(1), kNow).ok());
  ASSERT_TRUE(f.dir->load(env(6), kNow).ok());

  struct Case {
    const char* name;
    core::Signed envelope;
    std::string e;
  } cases[] = {
      {"older serial", env(5), "rollback: serial 5 is not newer than 6"},
      {"expired", env(7, kNow), "document expired at 1700000000, now 1700000000"},
      {"other signer", testing::envelope(testing::directory(7), testing::test_key(3)), "unknown signing key id"},
  };
  for (const auto& c : cases) {
    f.sink->clear();
    auto r = f.dir->load(c.envelope, kNow);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), "directory_rejected");
    auto warns = f.sink->find("directory rejected");
    ASSERT_EQ(warns.size(), 1u) << c.name;
    EXPECT_EQ(warns[0].level, log::Level::Warn);
    EXPECT_EQ(warns[0].target, "teskal_service::directory");
    EXPECT_EQ(*warns[0].field("e"), c.e) << c.name;
  }
  EXPECT_EQ(f.dir->find_relay("se-got-001", kNow)->id, "se-got-001");
  EXPECT_EQ(f.store->stored->payload, env(6).payload);
}

TEST(ServiceDirectory, HiddenRelaysAndIssuerKeys) {
  Fixture f;
  auto d = testing::directory(3);
  d.relays = {testing::relay("a", 0), testing::relay("b"), testing::relay("a", 5)};
  d.relays[2].city = "second";
  d.issuer_keys = {{"k-old", "pk", kNow - 10, core::TokenClass::Standard},
                   {"k-new", "pk", kNow + 10, core::TokenClass::DedicatedIp}};
  auto info = f.dir->load(testing::envelope(d), kNow);
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->relays.size(), 2u);
  EXPECT_EQ(info->relays[0], (core::RelaySummary{"b", "se", "got"}));
  EXPECT_EQ(info->relays[1], (core::RelaySummary{"a", "se", "second"}));
  EXPECT_EQ(info->issuer_key_ids, (std::vector<std::string>{"k-old", "k-new"}));
  auto a = f.dir->relay("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->city, "second");
  EXPECT_EQ(*a, d.relays[2]);
  EXPECT_FALSE(f.dir->relay("A"));
  EXPECT_FALSE(f.dir->relay("c"));
}

TEST(ServiceDirectory, RestoredDirectoryServesOnlyUntilItExpires) {
  Fixture f;
  f.store->stored = env(8, kNow + 100);
  auto serial = f.dir->restore(kNow);
  ASSERT_TRUE(serial.ok()) << serial.error();
  EXPECT_EQ(*serial, 8u);
  EXPECT_EQ(f.store->saves, 0);  // not rewritten
  EXPECT_TRUE(f.dir->find_relay("se-got-001", kNow + 99));
  EXPECT_FALSE(f.dir->find_relay("se-got-001", kNow + 100));
  f.clock->set(kNow + 100);
  EXPECT_FALSE(f.dir->relay("se-got-001"));

  // The same serial pushed while still valid confirms it: no expiry for lookups any more.
  Fixture g;
  g.store->stored = env(8, kNow + 100);
  ASSERT_TRUE(g.dir->restore(kNow).ok());
  ASSERT_TRUE(g.dir->load(env(8, kNow + 100), kNow + 50).ok());
  EXPECT_EQ(g.store->saves, 0);
  EXPECT_TRUE(g.dir->find_relay("se-got-001", kNow + 1'000'000));
}

TEST(ServiceDirectory, PushedDirectoryServesPastItsExpiry) {
  Fixture f;
  ASSERT_TRUE(f.dir->load(env(2, kNow + 10), kNow).ok());
  EXPECT_TRUE(f.dir->find_relay("de-fra-002", kNow + 10'000));
}

TEST(ServiceDirectory, RestoreOutcomes) {
  {
    Fixture f(false);
    EXPECT_EQ(f.dir->restore(kNow).error(), "no_store");
    // Without a store pushes still work, they are just not kept.
    EXPECT_TRUE(f.dir->load(env(1), kNow).ok());
    EXPECT_EQ(f.dir->restore(kNow).error(), "no_store");
  }
  {
    Fixture f;
    EXPECT_EQ(f.dir->restore(kNow).error(), "nothing_stored");
  }
  {
    Fixture f;
    f.store->fail_load = true;
    EXPECT_EQ(f.dir->restore(kNow).error(), "store_unreadable");
    auto ev = f.sink->find("reading stored directory failed");
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].level, log::Level::Debug);
    EXPECT_EQ(*ev[0].field("e"), "disk on fire");
  }
  {
    Fixture f;
    ASSERT_TRUE(f.dir->load(env(3), kNow).ok());
    f.store->stored = env(9);
    EXPECT_EQ(f.dir->restore(kNow).error(), "already_loaded");
    EXPECT_EQ(f.dir->load(env(3), kNow)->serial, 3u);
  }
  struct Case {
    const char* name;
    core::Signed stored;
    std::string e;
  } refused[] = {
      {"expired", env(3, kNow), "document expired at 1700000000, now 1700000000"},
      {"serial 0", env(0), "rollback: serial 0 is not newer than 0"},
      {"no longer trusted", testing::envelope(testing::directory(3), testing::test_key(4)), "unknown signing key id"},
  };
  for (const auto& c : refused) {
    Fixture f;
    f.store->stored = c.stored;
    EXPECT_EQ(f.dir->restore(kNow).error(), "directory_rejected") << c.name;
    auto ev = f.sink->find("stored directory not usable");
    ASSERT_EQ(ev.size(), 1u) << c.name;
    EXPECT_EQ(ev[0].level, log::Level::Info);
    EXPECT_EQ(*ev[0].field("e"), c.e) << c.name;
    EXPECT_FALSE(f.dir->find_relay("se-got-001", kNow)) << c.name;
  }
}

TEST(ServiceDirectory, FailedSaveKeepsTheNewDirectoryInForce) {
  Fixture f;
  ASSERT_TRUE(f.dir->load(env(1), kNow).ok());
  f.store->fail_save = true;
  auto d = testing::directory(2);
  d.relays.push_back(testing::relay("new"));
  auto r = f.dir->load(testing::envelope(d), kNow);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->serial, 2u);
  auto ev = f.sink->find("persisting directory failed");
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].level, log::Level::Warn);
  EXPECT_EQ(*ev[0].field("e"), "disk full");
  EXPECT_TRUE(f.dir->relay("new"));
  EXPECT_EQ(f.store->stored->payload, env(1).payload);  // the file keeps the older envelope
}

TEST(ServiceDirectory, DirectorySurvivesARestartThroughTheFile) {
  auto folder = std::filesystem::temp_directory_path() / ("teskal-sd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  auto path = folder / "directory.json";
  auto make = [&] {
    return std::make_unique<ServiceDirectory>(testing::trust_of(testing::test_key()),
                                              std::make_unique<FileEnvelopeStore>(path),
                                              std::make_unique<identity::MemoryVault>(),
                                              std::make_shared<ManualClock>(kNow));
  };
  auto before = make();
  ASSERT_TRUE(before->load(env(11), kNow).ok());
  auto info = before->load(env(11), kNow).value();
  before.reset();

  auto after = make();
  auto serial = after->restore(kNow + 5);
  std::filesystem::remove_all(folder);
  ASSERT_TRUE(serial.ok()) << serial.error();
  EXPECT_EQ(*serial, 11u);
  EXPECT_EQ(after->relay("se-got-001"), testing::directory(11).relays[0]);
  // The restored directory answers a push of itself with the same info.
  EXPECT_EQ(after->load(env(11), kNow + 5).value(), info);
}

TEST(ServiceDirectory, ConcurrentPushesOfOneSerialSaveOnce) {
  Fixture f;
  auto e = env(5);
  std::vector<std::thread> threads;
  std::atomic<int> ok = 0;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (f.dir->load(e, kNow).ok()) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(f.store->saves, 1);
  EXPECT_TRUE(f.sink->records().empty());
}

TEST(ServiceDirectory, Credentials) {
  Fixture f;
  EXPECT_FALSE(f.dir->credentials(TransportKind::Wg));  // no interface assigned yet
  EXPECT_FALSE(f.dir->wg_interface());
  auto key = f.dir->wg().set_interface({*IpNetwork::parse("10.64.0.2/32")}, {*IpAddr::parse("10.64.0.1")});
  ASSERT_TRUE(key.ok());
  auto wg = f.dir->credentials(TransportKind::Wg);
  ASSERT_TRUE(wg);
  EXPECT_EQ(wg->kind, Credentials::Kind::WgKey);
  EXPECT_EQ(wg->value.size(), 44u);
  ASSERT_TRUE(f.dir->wg_interface());
  EXPECT_EQ(f.dir->wg_interface()->dns, (std::vector<IpAddr>{*IpAddr::parse("10.64.0.1")}));
  EXPECT_FALSE(f.dir->credentials(TransportKind::WgObfs));
  EXPECT_FALSE(f.dir->credentials(TransportKind::MasqueH3));
  EXPECT_EQ(f.dir->tokens_available(), 0u);
}

}  // namespace
}  // namespace teskal::service::directory
