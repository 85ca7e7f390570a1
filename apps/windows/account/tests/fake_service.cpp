#include "apps/windows/account/tests/fake_service.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>

#include "common/encoding.hpp"

namespace teskal::ui::account::testing {

using protocol::Method;

// 32 random bytes, standard-base64 encoded into 44 characters.
std::string random_key() {
  std::array<std::uint8_t, 32> b{};
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  return base64_encode(b);
}

// Each instance starts with its own random key.
FakeService::FakeService() : key_(random_key()) {}

// The returned callable captures this, so the FakeService must outlive every copy of it.
RpcCaller FakeService::caller() {
  return [this](protocol::Call call) { return handle(std::move(call)); };
}

// Appends to the end of the queue, so faults queued earlier fire first; a times value of zero or
// less queues nothing.
void FakeService::fail(std::string method, std::string error, int times) {
  std::lock_guard l(m_);
  for (int i = 0; i < times; ++i) faults_[method].push_back(error);
}

// A counter, so several requests for the same method stack up.
void FakeService::wrong_kind(std::string method) {
  std::lock_guard l(m_);
  wrong_kind_[method]++;
}

std::vector<std::string> FakeService::calls() const {
  std::lock_guard l(m_);
  return calls_;
}
int FakeService::count(const std::string& method) const {
  std::lock_guard l(m_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), method));
}
void FakeService::clear_calls() {
  std::lock_guard l(m_);
  calls_.clear();
}
std::string FakeService::key() const {
  std::lock_guard l(m_);
  return key_;
}
void FakeService::set_key(std::string k) {
  std::lock_guard l(m_);
  key_ = std::move(k);
}
std::optional<WgInterface> FakeService::interface() const {
  std::lock_guard l(m_);
  return iface_;
}
std::uint32_t FakeService::tokens() const {
  std::lock_guard l(m_);
  return tokens_;
}
void FakeService::set_tokens(std::uint32_t n) {
  std::lock_guard l(m_);
  tokens_ = n;
}
void FakeService::set_issuer_key_ids(std::vector<std::string> ids) {
  std::lock_guard l(m_);
  issuer_key_ids_ = std::move(ids);
}
std::optional<protocol::Signed> FakeService::directory() const {
  std::lock_guard l(m_);
  return directory_;
}

Result<protocol::RpcResult, std::string> FakeService::handle(protocol::Call call) {
  std::string method(protocol::method_name(protocol::method_of(call)));
  // The hook runs before the lock is taken, so it can call accessors such as key() without
  // deadlocking on the non-recursive mutex.
  if (before_) before_(method);
  std::lock_guard l(m_);
  calls_.push_back(method);
  // The method's own fault queue is checked before the "*" queue. A faulted call is still recorded
  // in calls_.
  for (const std::string& k : {method, std::string("*")}) {
    auto& q = faults_[k];
    if (!q.empty()) {
      auto e = q.front();
      q.erase(q.begin());
      return err(std::move(e));
    }
  }
  if (wrong_kind_[method] > 0) {
    wrong_kind_[method]--;
    // Gives each method a result of a kind it does not expect: load_directory gets TokenInfo, and
    // every other method gets DirectoryInfo.
    if (method == "load_directory") return protocol::RpcResult(protocol::TokenInfo{});
    return protocol::RpcResult(protocol::DirectoryInfo{});
  }
  // Reports the current key and whether an interface is set.
  auto key_info = [&] { return protocol::RpcResult(protocol::WgKeyInfo{key_, iface_.has_value()}); };
  auto status = [&] {
    protocol::Status s;
    s.tokens_available = tokens_;
    return protocol::RpcResult(s);
  };
  switch (protocol::method_of(call)) {
    case Method::Status:
    case Method::Disconnect:
    case Method::Connect:
    case Method::SetKillSwitch:
    case Method::Subscribe:
      return status();
    case Method::LoadDirectory: {
      // Keeps the envelope for directory() and answers with a fixed one-relay directory that lists
      // the configured issuer key ids.
      directory_ = std::get<protocol::LoadDirectoryParams>(call).envelope;
      protocol::DirectoryInfo info;
      info.serial = 1;
      info.relays = {{"r1", "Switzerland", "Basel"}};
      info.issuer_key_ids = issuer_key_ids_;
      return protocol::RpcResult(info);
    }
    case Method::BlindTokens: {
      // Only key ids from set_issuer_key_ids are accepted, and their default is {"k1"}.
      auto& p = std::get<protocol::BlindTokensParams>(call);
      if (std::find(issuer_key_ids_.begin(), issuer_key_ids_.end(), p.key_id) == issuer_key_ids_.end())
        return err(std::string("unknown_issuer_key"));
      protocol::BlindedRequest b;
      b.request.key_id = p.key_id;
      for (std::uint32_t i = 0; i < p.count; ++i) {
        std::array<std::uint8_t, 200> m{};  // below any 2048-bit modulus
        RAND_bytes(m.data(), static_cast<int>(m.size()));
        b.request.blinded_messages.push_back(base64_encode(m));
      }
      // Sets the batch size that a later store_tokens must match exactly.
      pending_[p.key_id] = p.count;  // replaces an earlier batch of the same key
      return protocol::RpcResult(b);
    }
    case Method::StoreTokens: {
      auto& p = std::get<protocol::StoreTokensParams>(call);
      auto it = pending_.find(p.key_id);
      if (it == pending_.end()) return err(std::string("no_pending_request"));
      // The signature count must equal the pending batch, e.g. a batch of 5 with 3 tokens held
      // gives TokenInfo{5, 8}. Erasing the batch makes a second store for that key fail with
      // no_pending_request.
      if (p.response.blind_signatures.size() != it->second) return err(std::string("bad_issuer_response"));
      auto n = static_cast<std::uint32_t>(it->second);
      pending_.erase(it);
      tokens_ += n;
      return protocol::RpcResult(protocol::TokenInfo{n, tokens_});
    }
    case Method::ForgetTokens:
      tokens_ = 0;
      pending_.clear();
      return protocol::RpcResult(protocol::TokenInfo{0, 0});
    case Method::WgPublicKey:
      return key_info();
    case Method::RotateWgKey:
      // A new key carries no interface, so rotation drops the current one.
      key_ = random_key();
      iface_.reset();
      return key_info();
    case Method::SetWgInterface: {
      auto& w = std::get<protocol::WgInterface>(call);
      // An empty address list clears the interface even when DNS entries are given.
      if (w.addresses.empty()) {
        iface_.reset();
      } else {
        iface_ = w;
      }
      return key_info();
    }
  }
  // Reached only for a method value outside the cases above.
  return err(std::string("method not found"));
}

}  // namespace teskal::ui::account::testing
