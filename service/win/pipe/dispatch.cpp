#include "service/win/pipe/dispatch.hpp"

#include "common/rt/oneshot.hpp"
#include "service/directory/service_directory.hpp"
#include "service/win/tun/tunnel_plan.hpp"

namespace teskal::service::win::pipe {
namespace {

using rpc::Method;
using rpc::Response;

Response app_error(const rpc::Id& id, std::string_view code) {
  return Response::failure(id, rpc::kApplicationError, code);
}

template <class T>
Response answer(const rpc::Id& id, const Result<T, std::string>& r) {
  if (!r) return app_error(id, r.error());
  return Response::success(id, *r);
}

// Sends a command that carries a reply slot and waits for the status it is answered with. A closed queue
// and a slot dropped unanswered both mean the driver has gone.
template <class Command, class... Fields>
rt::awaitable<Response> driver_call(const rpc::Id& id, rt::Sender<driver::DriverCommand>& commands,
                                    Fields&&... fields) {
  auto [reply, answer_rx] = rt::oneshot<core::Status>();
  Command cmd{std::forward<Fields>(fields)..., std::move(reply)};
  if (!co_await commands.send(driver::DriverCommand(std::move(cmd)))) co_return app_error(id, kServiceShuttingDown);
  auto status = co_await answer_rx.recv();
  if (!status) co_return app_error(id, kServiceShuttingDown);
  co_return Response::success(id, std::move(*status));
}

// Publishes the new token count to subscribers; a driver that has gone needs no telling.
rt::awaitable<void> refresh(rt::Sender<driver::DriverCommand>& commands) {
  (void)co_await commands.send(driver::DriverCommand(driver::command::Refresh{}));
}

}  // namespace

rt::awaitable<rpc::Response> dispatch(rpc::Request request, rt::Sender<driver::DriverCommand>& commands,
                                      directory::ServiceDirectory& directory, const Clock& clock) {
  const auto now = clock.now_unix();
  const auto& id = request.id;
  switch (rpc::method_of(request.call)) {
    case Method::Connect: {
      auto& p = std::get<rpc::ConnectParams>(request.call);
      co_return co_await driver_call<driver::command::Connect>(id, commands, std::move(p.relay_id), p.kill_switch,
                                                               p.allow_lan);
    }
    case Method::Disconnect:
      co_return co_await driver_call<driver::command::Disconnect>(id, commands);
    case Method::SetKillSwitch:
      co_return co_await driver_call<driver::command::SetKillSwitch>(
          id, commands, std::get<rpc::SetKillSwitchParams>(request.call).kill_switch);
    case Method::Status:
    case Method::Subscribe:
      co_return co_await driver_call<driver::command::Status>(id, commands);
    case Method::LoadDirectory:
      co_return answer(id, directory.load(std::get<rpc::LoadDirectoryParams>(request.call).envelope, now));
    case Method::BlindTokens: {
      const auto& p = std::get<rpc::BlindTokensParams>(request.call);
      auto r = directory.blind_tokens(p.key_id, p.count, now);
      if (!r) co_return app_error(id, r.error());
      co_return Response::success(id, core::BlindedRequest{std::move(*r)});
    }
    case Method::StoreTokens: {
      const auto& p = std::get<rpc::StoreTokensParams>(request.call);
      auto r = directory.store_tokens(p.key_id, p.response, now);
      if (!r) co_return app_error(id, r.error());
      co_await refresh(commands);
      co_return Response::success(id, *r);
    }
    case Method::ForgetTokens: {
      auto info = directory.forget_tokens();
      co_await refresh(commands);
      co_return Response::success(id, info);
    }
    case Method::WgPublicKey:
      co_return answer(id, directory.wg().public_key());
    case Method::RotateWgKey:
      co_return answer(id, directory.wg().rotate());
    case Method::SetWgInterface: {
      const auto& p = std::get<rpc::WgInterfaceParams>(request.call);
      auto networks = rpc::parse_wg_interface(p);
      if (!networks || !tunnel_plan::check_wg_interface(*networks, p.dns)) co_return app_error(id, kInvalidWgInterface);
      co_return answer(id, directory.wg().set_interface(std::move(*networks), p.dns));
    }
  }
  co_return app_error(id, kServiceShuttingDown);  // unreachable: every method is handled above
}

rt::awaitable<rpc::Response> RpcDispatcher::dispatch(rpc::Request request) {
  co_return co_await pipe::dispatch(std::move(request), commands_, *directory_, *clock_);
}

}  // namespace teskal::service::win::pipe
