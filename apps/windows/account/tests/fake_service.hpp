#pragma once
// A stand-in for the service's side of the pipe in flow tests: it keeps a device key, an interface, a token
// count and pending batches as the service does, records every call, and fails calls on request.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apps/windows/account/account_context.hpp"

namespace teskal::ui::account::testing {

class FakeService {
 public:
  FakeService();
  RpcCaller caller();

  // The next `times` calls of `method` fail with `error` ("*" for every method).
  void fail(std::string method, std::string error, int times = 1);
  // The next call of `method` answers with a result of the wrong kind.
  void wrong_kind(std::string method);
  // Runs before every call is handled, with the method's name (set it before calls start).
  void before_each(std::function<void(const std::string& method)> hook) { before_ = std::move(hook); }

  std::vector<std::string> calls() const;
  int count(const std::string& method) const;
  void clear_calls();

  std::string key() const;
  void set_key(std::string k);
  std::optional<WgInterface> interface() const;
  std::uint32_t tokens() const;
  void set_tokens(std::uint32_t n);
  void set_issuer_key_ids(std::vector<std::string> ids);
  // What load_directory last received.
  std::optional<protocol::Signed> directory() const;

 private:
  Result<protocol::RpcResult, std::string> handle(protocol::Call call);
  mutable std::mutex m_;
  std::string key_;
  std::optional<WgInterface> iface_;
  std::uint32_t tokens_ = 0;
  std::map<std::string, std::size_t> pending_;
  std::vector<std::string> issuer_key_ids_ = {"k1"};
  std::optional<protocol::Signed> directory_;
  std::vector<std::string> calls_;
  std::map<std::string, std::vector<std::string>> faults_;
  std::map<std::string, int> wrong_kind_;
  std::function<void(const std::string&)> before_;
};

// A random standard base64 public key.
std::string random_key();

}  // namespace teskal::ui::account::testing
