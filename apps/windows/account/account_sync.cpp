/*
 * Runs a sync: the signed directory is fetched from the account service and loaded into the
 * service. Then, under credential_lock, an older installation's key gives way to the service's
 * key, the device's interface is reconciled and, when the count is below kTokenRefillBelow, one
 * batch is blinded at the service, signed at the account service and stored at the service.
 * Failures of these later steps go into SyncResult's token_error and wg_error instead of failing
 * the sync; only the directory step and reading the login state fail it. A token-change count
 * taken before the count was read decides whether the service is asked for its count again.
 */
#include "apps/windows/account/account_sync.hpp"

#include <array>

#include "apps/windows/account/device_registration.hpp"
#include "apps/windows/account/input_checks.hpp"

namespace teskal::ui::account {
namespace {

using protocol::Method;
using protocol::NoParams;

// Codes for one issuer key that refill_tokens passes over, trying the directory's next key instead
// of stopping.
constexpr std::array<std::string_view, 5> kSkippableTokenCodes = {
    "key_expired", "class_mismatch", "unknown_key_id", "issuer_key_expired", "unknown_issuer_key"};

// All four fields are required strings, handed to protocol::Signed in the order listed.
Result<protocol::Signed, json::Error> decode_signed(json::Value v) {
  static constexpr std::array<json::FieldSpec, 4> kFields{
      {{"key_id", true}, {"payload", true}, {"signature", true}, {"domain", true}}};
  auto r = json::Record::open(v, "struct Signed", kFields);
  if (!r) return err(std::move(r).error());
  std::array<std::string, 4> texts;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    auto s = json::read_string(*r->get(i));
    if (!s) return err(std::move(s).error());
    texts[i] = std::string(*s);
  }
  return protocol::Signed{std::move(texts[0]), std::move(texts[1]), std::move(texts[2]), std::move(texts[3])};
}

// blind_signatures must be an array of strings; a non-array, or a single non-string element, fails
// the whole decode.
Result<protocol::IssueTokensResponse, json::Error> decode_issue_tokens_response(json::Value v) {
  static constexpr std::array<json::FieldSpec, 1> kFields{{{"blind_signatures", true}}};
  auto r = json::Record::open(v, "struct IssueTokensResponse", kFields);
  if (!r) return err(std::move(r).error());
  auto list = *r->get(0);
  if (!list.is_array()) return err(json::invalid_type(list, "a sequence"));
  protocol::IssueTokensResponse out;
  for (auto [k, e] : list) {
    auto s = json::read_string(e);
    if (!s) return err(std::move(s).error());
    out.blind_signatures.emplace_back(*s);
  }
  return out;
}

// Builds {"class", "key_id", "blinded_messages"} from the service's blinded request; the token
// class goes out as protocol::name gives it.
std::string issue_tokens_body(const protocol::IssueTokensRequest& request) {
  json::Writer w;
  w.begin_object().member("class", protocol::name(request.token_class)).member("key_id", request.key_id);
  w.key("blinded_messages").begin_array();
  for (const auto& m : request.blinded_messages) w.value(m);
  w.end_array().end_object();
  return std::move(w).str();
}

bool skippable(std::string_view code) {
  for (auto c : kSkippableTokenCodes)
    if (c == code) return true;
  return false;
}

// Step A: the directory from the account service into the service.
CodeResult<protocol::DirectoryInfo> load_directory(const AccountContext& ctx) {
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Get, "/v1/directory"});
  if (!r) return err(std::move(r).error());
  auto envelope = read_json(*r, decode_signed);
  if (!envelope) return err(std::move(envelope).error());
  return rpc_expect<protocol::DirectoryInfo>(ctx, protocol::LoadDirectoryParams{std::move(*envelope)});
}

// Step B: an older installation's key gives way to the service's own. Gives the failure to record.
std::optional<std::string> migrate_older_key(const AccountContext& ctx) {
  auto& store = *ctx.credentials;
  auto number = store.credential_get(CredentialKind::AccountNumber);
  if (!number) return std::move(number).error();
  auto older = store.credential_get(CredentialKind::WgPrivateKey);
  if (!older) return std::move(older).error();
  // Nothing to migrate unless both a number and an older private key are stored; a failure to read
  // either is returned as the error instead.
  if (!*number || !*older) return std::nullopt;
  const SecretString& n = **number;

  // A usable older key whose public key differs from the service's has its registration deleted
  // first; a key that yields no public key skips straight to registering.
  if (auto older_pub = wg_public_key_from_private(**older)) {
    auto key = rpc_expect<protocol::WgKeyInfo>(ctx, NoParams<Method::WgPublicKey>{});
    if (!key) return std::move(key).error();
    if (key->wg_public_key != *older_pub) {
      auto deleted = delete_device(ctx, n, *older_pub);  // deleted or unknown: both done
      if (!deleted) return std::move(deleted).error();
    }
  }
  // The service's key is registered and saved before the older key is removed, so any failure
  // above leaves it for the next sync to try again.
  auto registration = register_device(ctx, n);
  if (!registration) return std::move(registration).error();
  if (auto saved = store.save_registration(*registration); !saved) return std::move(saved).error();
  store.credential_delete(CredentialKind::WgPrivateKey);
  return std::nullopt;
}

// Step D: the service holds the interface the account service assigned to its key. Gives wg_error.
std::optional<std::string> reconcile_interface(const AccountContext& ctx) {
  auto& store = *ctx.credentials;
  auto number = store.credential_get(CredentialKind::AccountNumber);
  if (!number) return std::move(number).error();
  // Logged out: nothing to reconcile and no error.
  if (!*number) return std::nullopt;
  auto stored = store.credential_get(CredentialKind::WgInterfaceEntry);
  if (!stored) return std::move(stored).error();
  std::optional<StoredWg> known;
  // An entry that does not parse leaves known empty, as if nothing were stored.
  if (*stored) known = parse_stored_wg((*stored)->expose());
  auto applied = apply_device_interface(ctx, **number, known);
  if (!applied) return std::move(applied).error();
  // Only a returned value is stored; an empty one leaves the entry as it was.
  if (*applied) {
    if (auto r = store.store_wg(**applied); !r) return std::move(r).error();
  }
  return std::nullopt;
}

// Step E, for one issuer key: blind at the service, sign at the account service, finish at the service.
CodeResult<protocol::TokenInfo> refill_with(const AccountContext& ctx, const SecretString& credential,
                                            const std::string& key_id) {
  // Asks the service for kTokenBatch (32) blinded messages under key_id, posts them with the
  // device credential as bearer, and hands the signatures back with the same key_id.
  auto blinded = rpc_expect<protocol::BlindedRequest>(ctx, protocol::BlindTokensParams{key_id, kTokenBatch});
  if (!blinded) return err(std::move(blinded).error());
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Post, "/v1/tokens", &credential,
                                            SecretString(issue_tokens_body(blinded->request))});
  if (!r) return err(std::move(r).error());
  auto signatures = read_json(*r, decode_issue_tokens_response);
  if (!signatures) return err(std::move(signatures).error());
  return rpc_expect<protocol::TokenInfo>(ctx, protocol::StoreTokensParams{key_id, std::move(*signatures)});
}

void refill_tokens(const AccountContext& ctx, const protocol::DirectoryInfo& directory, SyncResult& out) {
  auto credential = ctx.credentials->credential_get(CredentialKind::DeviceCredential);
  if (!credential) {
    out.token_error = std::move(credential).error();
    return;
  }
  if (!*credential) {
    out.token_error = std::string(kNotLoggedIn);
    return;
  }
  // Stays no_issuer_key when the directory lists no issuer key; otherwise it ends as the last
  // skippable code met.
  std::string last_skipped(kNoIssuerKey);
  for (const auto& key_id : directory.issuer_key_ids) {
    auto info = refill_with(ctx, **credential, key_id);
    // The first key that yields a batch ends the loop, and the count the service reports after
    // storing replaces the sync's count.
    if (info) {
      note_token_change();
      out.tokens_available = info->tokens_available;
      return;
    }
    // Example: with keys [a, b], a answering key_expired moves on to b; b answering network_error
    // makes that the token_error, and no further key is tried.
    if (!skippable(info.error())) {
      out.token_error = std::move(info).error();
      return;
    }
    last_skipped = std::move(info).error();
  }
  out.token_error = std::move(last_skipped);
}

std::uint32_t status_count(const AccountContext& ctx) {
  auto status = rpc_expect<protocol::Status>(ctx, NoParams<Method::Status>{});
  // A failed status call counts as 0, which is below kTokenRefillBelow, so a logged-in run then
  // attempts a refill.
  return status ? status->tokens_available : 0;
}

}  // namespace

// Relays are written as objects of id, country and city; token_error and wg_error are each written
// as text or null, so both keys are always present.
std::string sync_result_json(const SyncResult& result) {
  json::Writer w;
  w.begin_object().key("directory").begin_object().member("serial", result.directory.serial);
  w.key("relays").begin_array();
  for (const auto& r : result.directory.relays)
    w.begin_object().member("id", r.id).member("country", r.country).member("city", r.city).end_object();
  w.end_array().key("issuer_key_ids").begin_array();
  for (const auto& id : result.directory.issuer_key_ids) w.value(id);
  w.end_array().end_object();
  w.member("tokens_available", result.tokens_available);
  for (auto [name, value] : {std::pair{"token_error", &result.token_error}, std::pair{"wg_error", &result.wg_error}}) {
    w.key(name);
    if (*value) {
      w.value(**value);
    } else {
      w.null();
    }
  }
  w.end_object();
  return std::move(w).str();
}

namespace {

// `seen`: the token changes counted when `tokens_available` was read.
CodeResult<SyncResult> run_sync(const AccountContext& ctx, std::uint32_t tokens_available, std::uint64_t seen) {
  // Runs before the lock; its failure is the only network failure that fails the whole sync.
  auto directory = load_directory(ctx);
  if (!directory) return err(std::move(directory).error());
  SyncResult out{std::move(*directory), tokens_available, std::nullopt, std::nullopt};

  // From here on every credential read and write and any token batch happens under the lock, so
  // login, logout and recovery cannot interleave with them.
  std::lock_guard lock(credential_lock());
  // A migration failure is kept as token_error; a later refill outcome can overwrite it.
  out.token_error = migrate_older_key(ctx);
  auto state = account_hint(*ctx.credentials);
  if (!state) return err(std::move(state).error());
  // Read after migration; when logged out, the interface and token steps are skipped and the given
  // count is returned.
  if (state->logged_in) out.wg_error = reconcile_interface(ctx);
  if (state->logged_in) {
    // Another flow stored or dropped tokens since the count was read: it is stale, and a second batch
    // may be needless.
    if (token_changes() != seen) out.tokens_available = status_count(ctx);
    // Example: a count of 5 with no change since it was read is below 8, so one batch is fetched;
    // if another run stored a batch meanwhile, the count is read again (say 37) and no batch
    // follows.
    if (out.tokens_available < kTokenRefillBelow) refill_tokens(ctx, out.directory, out);
  }
  return out;
}

}  // namespace

CodeResult<SyncResult> sync(const AccountContext& ctx) {
  // Taken before the status call, so a change made between the two also causes the count to be
  // read again.
  auto seen = token_changes();
  return run_sync(ctx, status_count(ctx), seen);
}

CodeResult<SyncResult> sync_directory_and_tokens(const AccountContext& ctx, std::uint32_t tokens_available) {
  // Taken as the run starts, so only changes from this point on cause the given count to be read
  // again.
  return run_sync(ctx, tokens_available, token_changes());
}

}  // namespace teskal::ui::account
