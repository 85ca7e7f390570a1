/*
 * Implements the account commands over AccountContext: creating an account at the account service,
 * logging in, logging out, and reading the stored state or number. Login and logout both hold
 * credential_lock and call note_token_change before asking the service to forget its tokens, so a
 * sync that read its count earlier asks for it again. Registration, deletion and interface
 * application come from device_registration, and the store keeps the number, the device credential
 * and the interface entry.
 */
#include "apps/windows/account/account_session.hpp"

#include <array>

#include "apps/windows/account/device_registration.hpp"

namespace teskal::ui::account {
namespace {

using protocol::Method;
using protocol::NoParams;

// Decodes the reply to POST /v1/accounts, an object whose required account_number must be a
// string; any other shape is a json error, which read_json turns into bad_response.
Result<SecretString, json::Error> decode_created_account(json::Value v) {
  static constexpr std::array<json::FieldSpec, 1> kFields{{{"account_number", true}}};
  auto r = json::Record::open(v, "struct CreatedAccount", kFields);
  if (!r) return err(std::move(r).error());
  auto s = json::read_string(*r->get(0));
  if (!s) return err(std::move(s).error());
  return SecretString(*s);
}

}  // namespace

CodeResult<AccountState> account_state(const AccountContext& ctx) { return account_hint(*ctx.credentials); }

CodeResult<SecretString> create_account(const AccountContext& ctx) {
  auto r = api_request(ctx.http, ApiRequest{HttpMethod::Post, "/v1/accounts"});
  if (!r) return err(std::move(r).error());
  auto created = read_json(*r, decode_created_account);
  if (!created) return err(std::move(created).error());
  // The number in the reply is validated like a typed one, so a malformed reply fails here instead
  // of being shown.
  return validate_account_number(created->expose());
}

CodeResult<AccountState> finish_login(const AccountContext& ctx, std::string_view typed_number) {
  auto number = validate_account_number(typed_number);
  if (!number) return err(std::move(number).error());
  std::lock_guard lock(credential_lock());
  auto& store = *ctx.credentials;

  // Counted before the forget call, so a sync comparing counts sees a change even when the call
  // then fails.
  note_token_change();
  auto forgot = rpc_expect<protocol::TokenInfo>(ctx, NoParams<Method::ForgetTokens>{});
  if (!forgot) return err(std::move(forgot).error());
  auto registration = register_device(ctx, *number);
  if (!registration) return err(std::move(registration).error());
  if (auto r = store.credential_set(CredentialKind::AccountNumber, number->expose()); !r) return err(std::move(r).error());
  if (auto r = store.save_registration(*registration); !r) return err(std::move(r).error());
  // Reached only after the registration was saved; any earlier failure returns first and leaves
  // this entry in place.
  store.credential_delete(CredentialKind::WgPrivateKey);

  // The interface the registration already carries, with the registration's public key, is handed
  // on as known; without one, apply_device_interface gets nothing.
  std::optional<StoredWg> known;
  if (registration->device.wg_interface)
    known = StoredWg{registration->wg_public_key, *registration->device.wg_interface};
  // The login stands even when this fails: sync applies the interface later.
  (void)apply_device_interface(ctx, *number, known);
  return account_hint(store);
}

CodeResult<AccountState> login(const AccountContext& ctx, std::string_view account_number) {
  return finish_login(ctx, account_number);
}

CodeResult<AccountState> logout(const AccountContext& ctx) {
  std::lock_guard lock(credential_lock());
  auto& store = *ctx.credentials;
  (void)ctx.rpc(NoParams<Method::Disconnect>{});
  note_token_change();
  (void)ctx.rpc(NoParams<Method::ForgetTokens>{});

  auto number = store.credential_get(CredentialKind::AccountNumber);
  if (!number) return err(std::move(number).error());
  if (*number) {
    const SecretString& n = **number;
    // Deletes the registration of the service's current key, then that of an older installation's
    // key, both under the stored number; failures are ignored.
    if (auto key = rpc_expect<protocol::WgKeyInfo>(ctx, NoParams<Method::WgPublicKey>{}))
      (void)delete_device(ctx, n, key->wg_public_key);
    if (auto older = store.credential_get(CredentialKind::WgPrivateKey); older && *older) {
      if (auto pub = wg_public_key_from_private(**older)) (void)delete_device(ctx, n, *pub);
    }
    // The number's copy is cleared before the entries are deleted.
    number->reset();
  }
  (void)ctx.rpc(NoParams<Method::RotateWgKey>{});
  for (auto kind : {CredentialKind::AccountNumber, CredentialKind::DeviceCredential, CredentialKind::WgPrivateKey,
                    CredentialKind::WgInterfaceEntry})
    store.credential_delete(kind);
  return account_hint(store);
}

CodeResult<SecretString> reveal_account_number(const AccountContext& ctx) {
  return ctx.credentials->account_number();
}

}  // namespace teskal::ui::account
