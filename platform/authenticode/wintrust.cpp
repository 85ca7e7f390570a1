#include "platform/authenticode/wintrust.hpp"

#include <atomic>
#include <cstring>
#include <memory>

#include "common/fs.hpp"
#include "platform/authenticode/digest_cache.hpp"
#include "platform/base/platform.hpp"
#include "platform/security/wide.hpp"

namespace teskal::platform {
namespace {

constexpr std::size_t kMaxSignatureBytes = 64 * 1024;

struct VerifyState {
  CERT_INFO info;
  CERT_CONTEXT cert;
  CRYPT_PROVIDER_CERT chain[1];
  CRYPT_PROVIDER_SGNR signer;
  CRYPT_PROVIDER_DATA data;
};

std::atomic<std::size_t> g_open_states{0};

LONG as_long(HRESULT_T h) { return static_cast<LONG>(h); }

// The verification proper; on success `state` names the signer.
HRESULT_T verify_file(const std::filesystem::path& file, VerifyState& state) {
  auto digest = codesign::program_digests().digest(file);
  if (!digest) return CRYPT_E_FILE_ERROR;
  auto text = fs::read_file(codesign::signature_path(file), kMaxSignatureBytes);
  if (!text) return text.error().missing ? TRUST_E_NOSIGNATURE : CRYPT_E_BAD_MSG;
  auto sig = codesign::parse_signature(*text);
  if (!sig) return CRYPT_E_BAD_MSG;
  if (sig->digest != *digest || !codesign::verify(*sig)) return TRUST_E_BAD_DIGEST;
  auto trusted = codesign::trusted_publishers();
  if (!trusted) return CERT_E_UNTRUSTEDROOT;
  for (const auto& t : *trusted) {
    if (t.public_key != sig->public_key) continue;
    // The subject comes from the machine's binding of the key, never from the signature file.
    state.info.Subject.rdns = t.subject;
    state.cert.pCertInfo = &state.info;
    state.chain[0].pCert = &state.cert;
    state.signer.csCertChain = 1;
    state.signer.pasCertChain = state.chain;
    state.data.csSigners = 1;
    state.data.pasSigners = &state.signer;
    return 0;
  }
  return CERT_E_UNTRUSTEDROOT;
}

}  // namespace

LONG WinVerifyTrust(HWND /*hwnd*/, const GUID* action, WINTRUST_DATA* data) {
  if (!action || *action != WINTRUST_ACTION_GENERIC_VERIFY_V2) return as_long(TRUST_E_ACTION_UNKNOWN);
  if (!data) return as_long(E_INVALIDARG);
  if (data->dwStateAction == WTD_STATEACTION_CLOSE) {
    if (data->hWVTStateData) {
      delete static_cast<VerifyState*>(data->hWVTStateData);
      g_open_states.fetch_sub(1);
      data->hWVTStateData = nullptr;
    }
    return 0;
  }
  if (data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile) return as_long(TRUST_E_SUBJECT_FORM_UNKNOWN);
  auto state = std::make_unique<VerifyState>();
  HRESULT_T result = verify_file(data->pFile->pcwszFilePath, *state);
  if (auto f = faults::take("WinVerifyTrust")) result = *f;
  if (data->dwStateAction == WTD_STATEACTION_VERIFY) {
    data->hWVTStateData = state.release();
    g_open_states.fetch_add(1);
  }
  return as_long(result);
}

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  if (!state) return nullptr;
  return &static_cast<VerifyState*>(state)->data;
}

CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, bool counter_signer,
                                                    DWORD /*counter_signer_index*/) {
  if (!data || counter_signer || signer >= data->csSigners) return nullptr;
  return &data->pasSigners[signer];
}

DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, char16_t* psz, DWORD csz) {
  // Like the original, an unusable request still yields an (empty) terminated string of size 1.
  std::u16string text;
  if (name && encoding == X509_ASN_ENCODING && (str_type & 0xFFFF) == CERT_X500_NAME_STR) {
    text = to_utf16(codesign::render_name(name->rdns, (str_type & CERT_NAME_STR_REVERSE_FLAG) != 0));
  }
  auto needed = static_cast<DWORD>(text.size() + 1);
  if (!psz || csz == 0) return needed;
  auto n = std::min<DWORD>(csz - 1, static_cast<DWORD>(text.size()));
  std::memcpy(psz, text.data(), n * sizeof(char16_t));
  psz[n] = 0;
  return n + 1;
}

std::size_t wintrust_open_states() { return g_open_states.load(); }

}  // namespace teskal::platform
