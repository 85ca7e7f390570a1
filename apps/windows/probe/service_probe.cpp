/*
 * Turns one command line into one call of the service client and prints the answer, or with
 * "watch" runs the status watcher and prints what it hands on. A method name is looked up in
 * kMethodNames, the optional JSON object is wrapped in Params, and make_call builds the typed Call
 * with a default for whatever is missing. rpc_call then sends it, and the result is printed as
 * JSON. Because Params and make_call are lenient, only an unknown method, parameters that are not
 * a JSON object, or a DNS address that does not parse is turned away.
 */
#include "apps/windows/probe/service_probe.hpp"

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "apps/windows/service_client/client_codec.hpp"
#include "apps/windows/service_client/rpc_call.hpp"
#include "apps/windows/service_client/status_watcher.hpp"
#include "common/json.hpp"
#include "protocol/rpc_json.hpp"

namespace teskal::ui::probe {

namespace {

using namespace protocol;
using json::Value;

// Printed to standard error by usage() through fputs, which needs a terminated text; the view's
// data points into a string literal, which has one.
constexpr std::string_view kUsage =
    "usage: teskal_ui_test --probe METHOD [PARAMS-JSON] | --probe watch\n"
    "  METHOD: connect, disconnect, set_kill_switch, status, subscribe, load_directory, blind_tokens,\n"
    "          store_tokens, forget_tokens, wg_public_key, rotate_wg_key, set_wg_interface\n";

// Members of a parameter object, read leniently: a missing or mistyped member leaves its default.
struct Params {
  // Empty when no JSON was given or when a nested member was absent, so every lookup below gives
  // its default.
  std::optional<Value> root;
  std::optional<Value> get(std::string_view key) const {
    return root && root->is_object() ? root->find(key) : std::nullopt;
  }
  // A missing or non-string member gives the empty string, not an error.
  std::string text(std::string_view key) const {
    auto v = get(key);
    return v && v->is_string() ? std::string(v->as_string()) : std::string();
  }
  // Only string elements are kept, so ["a", 1] gives ["a"]; anything other than an array gives an
  // empty list.
  std::vector<std::string> texts(std::optional<Value> v) const {
    std::vector<std::string> out;
    if (v && v->is_array())
      for (auto [k, e] : *v)
        if (e.is_string()) out.emplace_back(e.as_string());
    return out;
  }
  // An unknown mode name falls back exactly like a missing one.
  KillSwitchMode mode(KillSwitchMode fallback) const {
    auto v = get("kill_switch");
    auto m = v && v->is_string() ? enum_from_name<KillSwitchMode>(v->as_string(), kKillSwitchNames) : std::nullopt;
    return m.value_or(fallback);
  }
};

std::optional<Call> make_call(Method m, const Params& p) {
  switch (m) {
    case Method::Connect: {
      // Only a JSON true turns LAN access on; the string "true" or the number 1 count as false.
      auto lan = p.get("allow_lan");
      return ConnectParams{p.text("relay_id"), p.mode(KillSwitchMode::WhileConnecting),
                           lan && lan->is_bool() && lan->as_bool()};
    }
    case Method::Disconnect: return NoParams<Method::Disconnect>{};
    case Method::SetKillSwitch: return SetKillSwitchParams{p.mode(KillSwitchMode::WhileConnecting)};
    case Method::Status: return NoParams<Method::Status>{};
    case Method::Subscribe: return NoParams<Method::Subscribe>{};
    case Method::LoadDirectory: {
      // The envelope's four members are read from the nested object; without an envelope all four
      // are empty strings.
      Params e{p.get("envelope")};
      return LoadDirectoryParams{{e.text("key_id"), e.text("payload"), e.text("signature"), e.text("domain")}};
    }
    case Method::BlindTokens: {
      auto c = p.get("count");
      // Only an unsigned integer that fits in 32 bits is taken; 5000000000 or 3.5 become 0 before
      // the cast.
      auto count = c && c->kind() == json::Kind::Uint && c->as_uint() <= 0xFFFF'FFFFu ? c->as_uint() : 0;
      return BlindTokensParams{p.text("key_id"), static_cast<std::uint32_t>(count)};
    }
    case Method::StoreTokens: {
      Params r{p.get("response")};
      return StoreTokensParams{p.text("key_id"), {r.texts(r.get("blind_signatures"))}};
    }
    case Method::ForgetTokens: return NoParams<Method::ForgetTokens>{};
    case Method::WgPublicKey: return NoParams<Method::WgPublicKey>{};
    case Method::RotateWgKey: return NoParams<Method::RotateWgKey>{};
    case Method::SetWgInterface: {
      WgInterface w{p.texts(p.get("addresses")), {}};
      // One DNS entry that does not parse rejects the whole call, which the caller reports with
      // the usage text.
      for (const auto& d : p.texts(p.get("dns"))) {
        auto ip = IpAddr::parse(d);
        if (!ip) return std::nullopt;
        w.dns.push_back(*ip);
      }
      return w;
    }
  }
  return std::nullopt;
}

// Prints what the watcher hands on, one line each: "status {...}" or "<event> <payload>".
class PrintingHost : public service_client::WatcherHost {
 public:
  // status_delivered belongs to the caller: the first status is preceded by the service event with
  // payload true, and later ones print only the status line.
  void status_hook(bool& status_delivered, Status status) override {
    if (!status_delivered) {
      status_delivered = true;
      emit(service_client::kServiceEvent, "true");
    }
    print("status", service_client::status_to_json(status));
  }
  void emit(std::string_view event, std::string_view json_payload) override { print(event, json_payload); }

 private:
  // The lock keeps lines from concurrent hooks from interleaving, and the flush after each line
  // lets a reader on a pipe see it at once instead of when the buffer fills.
  void print(std::string_view a, std::string_view b) {
    std::lock_guard lock(mu_);
    std::printf("%.*s %.*s\n", static_cast<int>(a.size()), a.data(), static_cast<int>(b.size()), b.data());
    std::fflush(stdout);
  }
  std::mutex mu_;
};

int usage() {
  std::fputs(kUsage.data(), stderr);
  return 2;
}

}  // namespace

int run_service_probe(int argc, const char* const* argv) {
  // argc counts only what follows --probe: CMD and at most one JSON text.
  if (argc < 1 || argc > 2) return usage();
  std::string_view cmd = argv[0];
  if (cmd == "watch" && argc == 1) {
    PrintingHost host;
    service_client::service_watch_loop(host);
  }
  auto method = enum_from_name<Method>(cmd, kMethodNames);
  if (!method) return usage();
  std::optional<json::Document> doc;
  if (argc == 2) {
    auto parsed = json::parse(argv[1]);
    if (!parsed || !parsed->root().is_object()) {
      std::fprintf(stderr, "teskal_ui_test: the parameters are not a JSON object\n");
      return 2;
    }
    doc = std::move(*parsed);
  }
  // Without a JSON argument the Params have no root, so each method gets its defaults.
  auto call = make_call(*method, Params{doc ? std::optional<Value>(doc->root()) : std::nullopt});
  if (!call) return usage();
  auto r = service_client::rpc_call(std::move(*call));
  // A failed call prints the error text and exits with 1, kept apart from the usage code 2.
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().c_str());
    return 1;
  }
  std::string out;
  append_json(out, *r);
  std::printf("%s\n", out.c_str());
  return 0;
}

}  // namespace teskal::ui::probe
