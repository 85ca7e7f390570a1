#include "service/win/pipe/caller_verification.hpp"

#include <cstdlib>

#include "platform/authenticode/wintrust.hpp"
#include "platform/pipe/named_pipe.hpp"
#include "platform/security/wide.hpp"
#include "platform/session/session_model.hpp"

namespace teskal::service::win::pipe {
namespace {

using namespace teskal::platform;

constexpr DWORD kImageBufferUnits = 32768;

// Reverts on every way out of the scope, exceptions included.
class RevertGuard {
 public:
  RevertGuard() = default;
  RevertGuard(const RevertGuard&) = delete;
  RevertGuard& operator=(const RevertGuard&) = delete;
  ~RevertGuard() {
    if (auto r = RevertToSelf(); !r && r.error() != 0) std::abort();
  }
};

class TrustState {
 public:
  explicit TrustState(WINTRUST_DATA& data) : data_(data) {}
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    data_.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data_);
  }

 private:
  WINTRUST_DATA& data_;
};

}  // namespace

Result<std::uint32_t, Error> client_token_session(const platform::PipeInstance& pipe) {
  if (auto r = ImpersonateNamedPipeClient(pipe); !r) return err(Error::call_failed("ImpersonateNamedPipeClient", r.error()));
  RevertGuard revert;
  auto token = OpenThreadToken(TOKEN_QUERY, true);
  if (!token) return err(Error::call_failed("OpenThreadToken", token.error()));
  auto session = GetTokenInformation(*token, TokenInformationClass::TokenSessionId);
  (void)CloseHandle(*token);
  if (!session) return err(Error::call_failed("GetTokenInformation", session.error()));
  return *session;
}

Result<std::string, Error> process_image(std::uint32_t pid) {
  auto process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, false, pid);
  if (!process) return err(Error::call_failed("OpenProcess", process.error()));
  auto path = QueryFullProcessImageNameW(*process, 0, kImageBufferUnits);
  process->close();
  if (!path) return err(Error::call_failed("QueryFullProcessImageNameW", path.error()));
  return std::move(*path);
}

std::optional<std::string> verify_signature(const std::string& path) {
  WINTRUST_FILE_INFO file;
  file.pcwszFilePath = path;
  WINTRUST_DATA data;
  data.dwUIChoice = WTD_UI_NONE;
  data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
  data.dwUnionChoice = WTD_CHOICE_FILE;
  data.pFile = &file;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  // No revocation data from the network: an unknown revocation state is accepted below.
  data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT | WTD_CACHE_ONLY_URL_RETRIEVAL;
  auto result = WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
  TrustState close(data);
  if (result != 0 && result != static_cast<LONG>(CERT_E_REVOCATION_FAILURE)) return std::nullopt;
  auto* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
  if (!provider) return std::nullopt;
  auto* signer = WTHelperGetProvSignerFromChain(provider, 0, false, 0);
  if (!signer || signer->csCertChain == 0 || !signer->pasCertChain[0].pCert) return std::nullopt;
  const auto* name = &signer->pasCertChain[0].pCert->pCertInfo->Subject;
  constexpr DWORD kFlags = CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG;
  auto size = CertNameToStrW(X509_ASN_ENCODING, name, kFlags, nullptr, 0);
  if (size < 2) return std::nullopt;
  std::u16string buf(size, u'\0');
  CertNameToStrW(X509_ASN_ENCODING, name, kFlags, buf.data(), size);
  auto end = buf.find(u'\0');
  return to_utf8(std::u16string_view(buf).substr(0, end));
}

}  // namespace teskal::service::win::pipe
