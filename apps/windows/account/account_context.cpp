/*
 * Provides the single process-wide credential mutex, a function-local static, and an atomic count
 * of token changes that note_token_change increments.
 */
#include "apps/windows/account/account_context.hpp"

#include <atomic>

namespace teskal::ui::account {
namespace {

std::atomic<std::uint64_t> g_token_changes{0};

}  // namespace

std::mutex& credential_lock() {
  static std::mutex m;
  return m;
}

std::uint64_t token_changes() { return g_token_changes.load(); }
void note_token_change() { g_token_changes.fetch_add(1); }

}  // namespace teskal::ui::account
