#include "service/win/pipe/identify.hpp"

#include <gtest/gtest.h>

#include "common/rt/runtime.hpp"
#include "platform/authenticode/wintrust.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "service/win/pipe/caller_verification.hpp"
#include "service/win/pipe/tests/world.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace std::chrono_literals;
using testing::World;

constexpr std::u16string_view kName = u"\\\\.\\pipe\\TESKALRPC";

class IdentifyTest : public ::testing::Test {
 protected:
  platform::PipeInstance listen() {
    auto inst = platform::CreateNamedPipeW(kName, platform::PIPE_ACCESS_DUPLEX | platform::FILE_FLAG_OVERLAPPED,
                                           platform::PIPE_REJECT_REMOTE_CLIENTS, 255, 65536, 65536, 0, nullptr);
    EXPECT_TRUE(inst);
    return std::move(*inst);
  }
  // Accepts the next client and identifies it with one permit of a pool of one.
  Result<admission::ClientIdentity, Error> identify(platform::PipeInstance& inst) {
    return rt_.block_on([](platform::PipeInstance* i, const admission::AdmissionConfig* c,
                           rt::Semaphore* pool) -> rt::awaitable<Result<admission::ClientIdentity, Error>> {
      auto connected = co_await i->connect();
      EXPECT_TRUE(connected);
      co_return co_await identify_client(*i, *c, *pool->try_acquire());
    }(&inst, &world_.config, &pool_));
  }

  World world_;
  rt::Runtime rt_{0};
  rt::Semaphore pool_{1};
};

TEST_F(IdentifyTest, TheConsoleUsersProgramIsFullyIdentified) {
  auto inst = listen();
  auto ui = world_.client();
  auto id = identify(inst);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->pid, static_cast<std::uint32_t>(ui->pid()));
  EXPECT_EQ(id->token_session, 1u);
  EXPECT_EQ(id->process_session, 1u);
  EXPECT_EQ(id->console_session, 1u);
  EXPECT_EQ(id->image, world_.ui.string());
  EXPECT_EQ(id->signer, std::string(testing::kPublisher));
  EXPECT_TRUE(admission::decide(*id, world_.config));
  EXPECT_EQ(pool_.available(), 1u);
}

TEST_F(IdentifyTest, NoSignatureCheckForACallerThatFailsEarlierChecks) {
  struct Case {
    const char* what;
    std::function<std::unique_ptr<tools::Child>()> start;
    std::optional<std::uint32_t> console;
  } cases[] = {
      {"outside the install directory", [&] { return world_.client({"relay"}, TESKAL_PIPE_CLIENT); }, 1u},
      {"a service in session 0",
       [&] {
         world_.set_console(1, {});
         return world_.client();
       },
       1u},
      {"no console", [&] {
         world_.set_console(std::nullopt, {});
         return world_.client();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto inst = listen();
    auto client = c.start();
    // A check that ran would take this fault and report a signer.
    platform::faults::inject("WinVerifyTrust", platform::CERT_E_REVOCATION_FAILURE);
    auto id = identify(inst);
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->console_session, c.console);
    EXPECT_FALSE(id->signer);
    EXPECT_TRUE(platform::faults::take("WinVerifyTrust")) << "the signature check ran";
    EXPECT_FALSE(admission::decide(*id, world_.config));
    EXPECT_EQ(pool_.available(), 1u);
    world_.set_console(1, {0});
  }
}

TEST_F(IdentifyTest, ProcessSessionComesFromTheProcessTokenSessionFromItsUser) {
  auto inst = listen();
  auto ui = world_.client({"--wait", "relay"});
  auto start = platform::process_start_time(static_cast<std::uint32_t>(ui->pid()));
  ASSERT_TRUE(start);
  world_.set_console(1, {0}, {{static_cast<std::uint32_t>(ui->pid()), *start, 2}});
  ui->write("go\n");
  auto id = identify(inst);
  ASSERT_TRUE(id) << id.error();
  EXPECT_EQ(id->token_session, 1u);
  EXPECT_EQ(id->process_session, 2u);
  auto d = admission::decide(*id, world_.config);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error(), admission::Rejection::SessionMismatch);
}

TEST_F(IdentifyTest, FailedQueriesEndIdentification) {
  struct Case {
    const char* call;
    std::uint32_t code;
    std::string error;
  } cases[] = {
      {"ImpersonateNamedPipeClient", platform::ERROR_CANNOT_IMPERSONATE, "ImpersonateNamedPipeClient failed: 1368"},
      {"GetTokenInformation", platform::ERROR_ACCESS_DENIED, "GetTokenInformation failed: 5"},
      {"GetNamedPipeClientProcessId", platform::ERROR_BROKEN_PIPE, "GetNamedPipeClientProcessId failed: 109"},
      {"QueryFullProcessImageNameW", platform::ERROR_ACCESS_DENIED, "QueryFullProcessImageNameW failed: 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.call);
    auto inst = listen();
    auto ui = world_.client();
    platform::faults::inject(c.call, c.code);
    auto id = identify(inst);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message, c.error);
    EXPECT_FALSE(platform::thread_is_impersonating());
    EXPECT_EQ(pool_.available(), 1u);
  }
  // A failed session query is no failure: the process session stays unknown.
  auto inst = listen();
  auto ui = world_.client();
  platform::faults::inject("ProcessIdToSessionId", platform::ERROR_ACCESS_DENIED);
  auto id = identify(inst);
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->process_session);
}

TEST_F(IdentifyTest, SignatureOfAnUnsignedOrForeignProgram) {
  auto unsigned_ui = world_.variant("unsigned_ui", std::nullopt);
  auto foreign_ui = world_.variant("foreign_ui", "CN=Someone Else, O=Else, C=US");
  EXPECT_FALSE(verify_signature(unsigned_ui.string()));
  EXPECT_EQ(verify_signature(foreign_ui.string()), "CN=Someone Else, O=Else, C=US");
  // An unknown revocation state does not void a valid signature; any other failure does.
  platform::faults::inject("WinVerifyTrust", platform::CERT_E_REVOCATION_FAILURE);
  EXPECT_EQ(verify_signature(world_.ui.string()), std::string(testing::kPublisher));
  platform::faults::inject("WinVerifyTrust", platform::TRUST_E_BAD_DIGEST);
  EXPECT_FALSE(verify_signature(world_.ui.string()));
  EXPECT_EQ(platform::wintrust_open_states(), 0u);
}

TEST_F(IdentifyTest, AFailedRevertEndsTheProcess) {
  // Forked, not re-run: the child then shares this test's platform root, which the parent removes. No
  // thread runs here yet (the runtime has none, the blocking pool starts with its first job).
  GTEST_FLAG_SET(death_test_style, "fast");
  EXPECT_DEATH(
      {
        auto inst = listen();
        auto c = platform::CreateFileW(kName, platform::GENERIC_READ | platform::GENERIC_WRITE, 0,
                                       platform::OPEN_EXISTING, 0);
        rt::Runtime rt(0);
        rt.block_on([](platform::PipeInstance* i) -> rt::awaitable<void> { (void)co_await i->connect(); }(&inst));
        platform::faults::inject("RevertToSelf", platform::ERROR_ACCESS_DENIED);
        (void)client_token_session(inst);
      },
      "");
}

}  // namespace
}  // namespace teskal::service::win::pipe
