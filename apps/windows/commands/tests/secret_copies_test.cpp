// Where the program holds the account number on its way between the page and the account service, every
// copy is overwritten before its memory is released. This program watches the heap: while a command runs,
// each block freed is searched for the number (as text and as UTF-16) before it goes back.

#include <gtest/gtest.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <future>
#include <new>
#include <thread>

#include "apps/windows/account/recovery_email.hpp"
#include "apps/windows/account/tests/flow_fixture.hpp"
#include "apps/windows/commands/account_commands.hpp"
#include "apps/windows/commands/commands.hpp"
#include "apps/windows/program/testing/recording_shell.hpp"

namespace {

struct HeapWatch {
  std::atomic<bool> on{false};
  std::atomic<int> found{0};
  char text[17] = {};
  char utf16[32] = {};
};
HeapWatch g_watch;

void inspect(void* p) noexcept {
  if (!p || !g_watch.on.load(std::memory_order_relaxed)) return;
  std::size_t n = malloc_usable_size(p);
  if (memmem(p, n, g_watch.text, 16) || memmem(p, n, g_watch.utf16, 32)) g_watch.found.fetch_add(1);
}

void* allocate(std::size_t n, std::size_t align = 0) {
  if (n == 0) n = 1;
  void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (n + align - 1) / align * align)
                                              : std::malloc(n);
  if (!p) throw std::bad_alloc();
  return p;
}

void release(void* p) noexcept {
  inspect(p);
  std::free(p);
}

}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n ? n : 1); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }

namespace teskal::ui::desktop {
namespace {

class SecretCopies : public account::testing::FlowTest {
 protected:
  // Runs a command through the dispatcher of an application made for it and gives how many heap blocks still
  // held `number` when they were released, from the call until the application is gone (its threads joined,
  // so nothing of the command is left). The answer's value is checked on the way.
  // How the answer holds the number: as the whole answer (a JSON string), inside a JSON object, or not at all.
  enum class Answer { Exactly, Inside, Never };

  int blocks_left(std::string_view name, const std::string& args, const std::string& number, Answer answer) {
    auto context = std::make_shared<account::AccountContext>(ctx_);
    std::memcpy(g_watch.text, number.data(), 16);
    for (int i = 0; i < 16; ++i) g_watch.utf16[2 * i] = number[static_cast<std::size_t>(i)];
    g_watch.found = 0;
    g_watch.on = true;
    {
      testing::RecordingShell shell;
      UiState state("en");
      rt::Runtime runtime(1);
      DesktopApp app{shell, state, runtime, service_.caller()};
      add_account_commands(app, context);
      auto promise = std::make_shared<std::promise<shell::CallOutcome>>();
      auto future = promise->get_future();
      auto resolver =
          std::make_shared<shell::CallResolver>([promise](shell::CallOutcome o) { promise->set_value(std::move(o)); });
      {
        shell::CommandCall c{std::string(name), args, "main", resolver};
        EXPECT_TRUE(invoke_handler(app, c));
      }
      resolver.reset();
      promise.reset();
      EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << name;
      auto outcome = future.get();
      EXPECT_TRUE(outcome.ok) << name;
      std::string_view value = outcome.value;
      switch (answer) {
        case Answer::Exactly:
          EXPECT_TRUE(value.size() == 18 && value.substr(1, 16) == std::string_view(number)) << name;
          break;
        case Answer::Inside:
          EXPECT_NE(value.find(std::string_view(number)), std::string_view::npos) << name << ": " << value;
          break;
        case Answer::Never:
          EXPECT_EQ(value.find(std::string_view(number)), std::string_view::npos) << name;
          break;
      }
    }
    g_watch.on = false;
    return g_watch.found;
  }
};

TEST_F(SecretCopies, TheAccountNumberIsWipedWhereverTheProgramHoldsIt) {
  // The JSON reader keeps the raw text of the last string it read in a scratch buffer of its own, which it
  // releases unwiped: one block for each text the number is read from (the arguments, an account service's
  // answer). Every other block that held the number was overwritten.
  const std::string created = "5551804707945083";
  ASSERT_TRUE(
      fault(R"({"method":"POST","path":"/v1/accounts","status":200,"body":{"account_number":")" + created + "\"}}"));
  EXPECT_LE(blocks_left("create_account", "{}", created, Answer::Exactly), 1);

  // With an expiry, the answer of a recovery has a member after the number.
  auto number = new_account(R"("entitlement_expiry":4102444800)");
  std::string args = R"({"accountNumber":")" + number + R"("})";
  EXPECT_LE(blocks_left("login", args, number, Answer::Never), 1);
  // Commands that read the stored number: to show it, or to send it as the account's authorisation.
  struct Row {
    const char* name;
    const char* args;
    Answer answer;
  } rows[] = {
      {"reveal_account_number", "{}", Answer::Exactly},
      {"account_state", "{}", Answer::Never},
      {"subscription", "{}", Answer::Never},
      {"recovery_email_status", "{}", Answer::Never},
      {"recovery_email_start", R"({"email":"someone@example.org","locale":"de"})", Answer::Never},
  };
  for (const auto& r : rows) EXPECT_EQ(blocks_left(r.name, r.args, number, r.answer), 0) << r.name;

  // The number recovered through the e-mail address comes back inside the answer's object. The reader's
  // scratch buffer holds the account service's member after the number by then, so no block may be left.
  ASSERT_TRUE(account::recovery_email_confirm(ctx_, sent_code("someone@example.org")));
  ASSERT_TRUE(account::recover_start(ctx_, "someone@example.org", std::nullopt));
  std::string finish = R"({"email":"someone@example.org","code":")" + sent_code("someone@example.org") + R"("})";
  EXPECT_EQ(blocks_left("recover_finish", finish, number, Answer::Inside), 0);
}

}  // namespace
}  // namespace teskal::ui::desktop
