#include "platform/pipe/named_pipe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "common/rt/runtime.hpp"
#include "platform/base/platform.hpp"
#include "platform/session/session_model.hpp"
#include "tools/pipeclient/child.hpp"

namespace teskal::platform {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::u16string_view kName = u"\\\\.\\pipe\\TESKALRPC";
constexpr std::u16string_view kServiceSddl = u"D:P(D;;GA;;;NU)(A;;GA;;;SY)(A;;GA;;;BA)(A;;0x0012019b;;;IU)";
constexpr DWORD kOpenFirst = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
constexpr DWORD kOpenNext = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED;
constexpr DWORD kMode = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
constexpr uid_t kConsoleUser = 4242;
constexpr uid_t kDaemonUser = 4343;  // logged on nowhere

class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/teskal-pipe-XXXXXX";
    root_ = ::mkdtemp(tmpl);
    set_root_for_tests(root_);
    faults::clear();
    ASSERT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceSddl.data(), SDDL_REVISION_1, &sd_),
              ERROR_SUCCESS);
    sa_.lpSecurityDescriptor = &sd_;
    SessionModel m;
    m.console_session = 1;
    m.logons = {{1, {kConsoleUser}}};
    ASSERT_TRUE(session_model::write(m));
  }
  void TearDown() override {
    set_root_for_tests({});
    faults::clear();
    stdfs::remove_all(root_);
  }

  Result<PipeInstance, DWORD> create(DWORD open_mode) {
    return CreateNamedPipeW(kName, open_mode, kMode, PIPE_UNLIMITED_INSTANCES, 65536, 65536, 0, &sa_);
  }
  std::unique_ptr<tools::Child> client(std::vector<std::string> args) {
    args.insert(args.begin(), TESKAL_PIPE_CLIENT);
    return std::make_unique<tools::Child>(args, std::vector<std::string>{"TESKAL_PLATFORM_ROOT=" + root_.string()});
  }
  // Runs `connect` on the instance until it completes or `limit` passes.
  bool connect(rt::Runtime& rt, PipeInstance& inst, std::chrono::milliseconds limit = 10s) {
    bool done = false;
    Result<void, DWORD> r = err(ERROR_INVALID_HANDLE);
    // Coroutine lambdas take what they use as parameters: captures die with the lambda object.
    auto h = rt.spawn([](PipeInstance* i, Result<void, DWORD>* out, bool* d) -> rt::awaitable<void> {
      *out = co_await i->connect();
      *d = true;
    }(&inst, &r, &done));
    rt.run_until([&] { return done; }, limit);
    if (!done) {
      h.abort();
      rt.run_until([&] { return h.is_finished(); }, 2s);
    }
    return done && r.ok();
  }

  stdfs::path root_;
  SecurityDescriptor sd_;
  SECURITY_ATTRIBUTES sa_;
};

TEST(PipeSecurity, ServiceDescriptorLetsInteractiveUsersOpenButNotServe) {
  SecurityDescriptor sd;
  ASSERT_EQ(ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceSddl.data(), SDDL_REVISION_1, &sd),
            ERROR_SUCCESS);
  auto interactive = Token::user_account(4242);
  interactive.groups.emplace_back("S-1-5-4");
  auto over_network = interactive;
  over_network.groups.emplace_back("S-1-5-2");
  struct Case {
    const char* who;
    Token token;
    DWORD desired;
    bool granted;
  } cases[] = {
      {"LocalSystem serves", Token::local_system(), kPipeClientReadWrite | FILE_CREATE_PIPE_INSTANCE, true},
      {"interactive user opens", interactive, kPipeClientReadWrite, true},
      {"interactive user serves", interactive, FILE_CREATE_PIPE_INSTANCE, false},
      {"interactive user changes the DACL", interactive, WRITE_DAC, false},
      {"network logon", over_network, FILE_READ_DATA, false},
      {"other user", Token::user_account(4343), FILE_READ_DATA, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(access_check(sd, c.token, c.desired, kPipeGenericMapping).status == ERROR_SUCCESS, c.granted) << c.who;
  }
}

TEST_F(NamedPipeTest, ClientAndServerTalk) {
  rt::Runtime rt(0);
  auto inst = create(kOpenFirst);
  ASSERT_TRUE(inst) << inst.error();
  struct stat st{};
  ASSERT_EQ(::stat(pipe_socket_path(kName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u) << "interactive users may open it";

  auto c = CreateFileW(u"\\\\.\\PIPE\\teskalrpc", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING,
                       SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION);
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(GetNamedPipeServerProcessId(*c).value_or(0), static_cast<DWORD>(::getpid()));
  ASSERT_TRUE(connect(rt, *inst));
  EXPECT_EQ(GetNamedPipeClientProcessId(*inst).value_or(0), static_cast<DWORD>(::getpid()));

  std::string hello = "hello\n";
  ASSERT_TRUE(c->write_all({reinterpret_cast<const std::uint8_t*>(hello.data()), hello.size()}));
  std::string got;
  rt.block_on([](PipeInstance* server, std::string* out, std::string expected) -> rt::awaitable<void> {
    auto [rd, wr] = server->split();
    std::uint8_t buf[64];
    while (out->size() < expected.size()) {
      auto n = co_await rd.read(buf);
      EXPECT_TRUE(n);
      if (!n || *n == 0) break;
      out->append(reinterpret_cast<char*>(buf), *n);
    }
    std::string reply = "world\n";
    EXPECT_TRUE(co_await wr.write_all({reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()}));
  }(&*inst, &got, hello));
  EXPECT_EQ(got, hello);
  std::uint8_t buf[64];
  auto n = c->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "world\n");

  // The instance keeps the connection after split; disconnecting ends it for the client.
  ASSERT_TRUE(inst->disconnect());
  EXPECT_EQ(c->read(buf).value_or(99), 0u);
  inst->close();
  EXPECT_FALSE(stdfs::exists(pipe_socket_path(kName))) << "the name vanishes with its last instance";
  auto gone = CreateFileW(kName, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), ERROR_FILE_NOT_FOUND);
}

TEST_F(NamedPipeTest, FirstInstanceRuleWithinAndAcrossProcesses) {
  {
    auto first = create(kOpenFirst);
    ASSERT_TRUE(first);
    auto again = create(kOpenFirst);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), ERROR_ACCESS_DENIED);
    EXPECT_TRUE(create(kOpenNext)) << "later instances join the name";
  }
  auto holder = client({"hold"});
  ASSERT_EQ(holder->read_line().value_or(""), "ready");
  for (DWORD mode : {kOpenFirst, kOpenNext}) {
    auto r = create(mode);
    ASSERT_FALSE(r) << "another live process owns the name";
    EXPECT_EQ(r.error(), ERROR_ACCESS_DENIED);
  }
  // Its socket stays behind when it dies; the name is free all the same.
  holder->kill();
  EXPECT_TRUE(stdfs::exists(pipe_socket_path(kName)));
  EXPECT_TRUE(create(kOpenFirst));
}

TEST_F(NamedPipeTest, OrdinaryUsersMayOpenButNeverServe) {
  rt::Runtime rt(0);
  auto inst = create(kOpenFirst);
  ASSERT_TRUE(inst);
  auto creator = client({"--uid", std::to_string(kConsoleUser), "create"});
  EXPECT_EQ(creator->read_line().value_or(""), "error 5");

  // Not interactive: dropped before the server sees it; the instance keeps waiting for the next client.
  auto daemon = client({"--uid", std::to_string(kDaemonUser), "open"});
  EXPECT_EQ(daemon->read_line().value_or(""), "ok " + std::to_string(::getpid()));
  bool done = false;
  Result<void, DWORD> connected = err(ERROR_INVALID_HANDLE);
  auto waiting = rt.spawn([](PipeInstance* i, Result<void, DWORD>* out, bool* d) -> rt::awaitable<void> {
    *out = co_await i->connect();
    *d = true;
  }(&*inst, &connected, &done));
  std::optional<std::string> heard;
  EXPECT_TRUE(rt.run_until([&] { return (heard = daemon->read_line(0ms)).has_value(); }));
  EXPECT_EQ(heard.value_or(""), "closed");
  EXPECT_FALSE(done) << "the connect went on waiting";

  auto user = client({"--uid", std::to_string(kConsoleUser), "open"});
  EXPECT_EQ(user->read_line().value_or(""), "ok " + std::to_string(::getpid()));
  ASSERT_TRUE(rt.run_until([&] { return done; }));
  ASSERT_TRUE(connected);
  EXPECT_EQ(GetNamedPipeClientProcessId(*inst).value_or(0), static_cast<DWORD>(user->pid()));

  // Impersonation reads the client's logon session from the model.
  ASSERT_TRUE(ImpersonateNamedPipeClient(*inst));
  auto token = OpenThreadToken(TOKEN_QUERY, true);
  ASSERT_TRUE(token);
  EXPECT_EQ(GetTokenInformation(*token, TokenInformationClass::TokenSessionId).value_or(99), 1u);
  EXPECT_TRUE(CloseHandle(*token));
  ASSERT_TRUE(RevertToSelf());
  EXPECT_FALSE(thread_is_impersonating());
  auto none = OpenThreadToken(TOKEN_QUERY, true);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ERROR_NO_TOKEN);

  // Once the client has gone its process id is no longer given out.
  user->kill();
  auto pid = GetNamedPipeClientProcessId(*inst);
  ASSERT_FALSE(pid);
  EXPECT_EQ(pid.error(), ERROR_BROKEN_PIPE);
}

TEST_F(NamedPipeTest, NamesAndSettingsThatAreRefused) {
  struct Case {
    std::u16string_view name;
    DWORD open_mode;
    DWORD pipe_mode;
    DWORD error;
  } cases[] = {
      {u"\\\\.\\pipe\\", kOpenFirst, kMode, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\a/b", kOpenFirst, kMode, ERROR_INVALID_NAME},
      {u"\\\\.\\pipe\\..", kOpenFirst, kMode, ERROR_INVALID_NAME},
      {u"C:\\TESKALRPC", kOpenFirst, kMode, ERROR_INVALID_NAME},
      {kName, PIPE_ACCESS_INBOUND, kMode, ERROR_INVALID_PARAMETER},
      {kName, kOpenFirst, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    auto r = CreateNamedPipeW(c.name, c.open_mode, c.pipe_mode, 255, 65536, 65536, 0, &sa_);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  auto remote = CreateFileW(u"\\\\otherhost\\pipe\\TESKALRPC", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING, 0);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), ERROR_BAD_NETPATH);

  faults::inject("CreateNamedPipeW", ERROR_NOT_ENOUGH_MEMORY);
  auto injected = create(kOpenFirst);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), ERROR_NOT_ENOUGH_MEMORY);
}

TEST_F(NamedPipeTest, AWaitingConnectEndsWhenItsTaskIsAborted) {
  rt::Runtime rt(0);
  auto inst = create(kOpenFirst);
  ASSERT_TRUE(inst);
  auto h = rt.spawn([](PipeInstance* i) -> rt::awaitable<void> { (void)co_await i->connect(); }(&*inst));
  rt.run_for(20ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  EXPECT_TRUE(rt.run_until([&] { return h.is_finished(); }, 2s));
}

}  // namespace
}  // namespace teskal::platform
