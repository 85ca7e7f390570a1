#pragma once
// The one place that pulls in Asio for the async layer. Kept small: components include the rt header they
// need, never Asio's umbrella header.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace teskal::rt {

template <class T>
using awaitable = asio::awaitable<T>;
using Executor = asio::any_io_executor;
inline constexpr asio::use_awaitable_t<> use_awaitable{};

// The executor of the running coroutine.
inline constexpr auto this_executor = asio::this_coro::executor;

}  // namespace teskal::rt
