// The files a code-signature check reads: the signature beside the program and the machine's list of
// trusted publishers. The input is "<signature>\n===\n<list>"; the first byte's low bits say which of the two
// replace the genuine ones (a program signed by a trusted test publisher). Whatever they hold, a program is
// trusted only with a signature over its own contents that verifies under a key in the list; the subject
// reported is the list's binding for that key (never anything the signature file says), and every
// verification state is released.

#include "platform/authenticode/codesign.hpp"
#include "platform/authenticode/wintrust.hpp"
#include "platform/base/platform.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::platform;
using namespace teskal::testing::fuzzing;

namespace {

struct Genuine {
  std::filesystem::path program;
  std::string signature;
  std::string trust;
};

const Genuine& genuine() {
  static const Genuine g = [] {
    Genuine out;
    out.program = private_root() / "program";
    put_file(out.program, "the desktop program", 0755);
    auto key = codesign::generate_key("CN=Fuzz Signing, O=Fuzz, C=CH", private_root() / "publisher.key");
    check(key.ok());
    check(codesign::sign_file(*key, out.program).ok());
    check(codesign::trust_publisher({key->subject, key->public_key}).ok());
    out.signature = file_bytes(codesign::signature_path(out.program));
    out.trust = file_bytes(facility_dir("authenticode") / "trusted_publishers.json");
    return out;
  }();
  return g;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  const auto& g = genuine();
  if (size == 0) return 0;
  const auto text = std::string(as_text(data + 1, size - 1));
  const auto split = text.find("\n===\n");
  const auto sig = (data[0] & 1) ? text.substr(0, split) : g.signature;
  const auto trust = (data[0] & 2) ? (split == std::string::npos ? std::string() : text.substr(split + 5)) : g.trust;
  put_file(codesign::signature_path(g.program), sig);
  put_file(facility_dir("authenticode") / "trusted_publishers.json", trust);

  WINTRUST_FILE_INFO info;
  info.pcwszFilePath = g.program;
  WINTRUST_DATA wd;
  wd.pFile = &info;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  const auto rc = WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &wd);
  if (rc == 0) {
    auto parsed = codesign::parse_signature(sig);
    check(parsed.ok() && codesign::verify(*parsed));
    check(parsed->digest == *codesign::file_digest(g.program));
    auto listed = codesign::trusted_publishers();
    check(listed.ok());
    const codesign::TrustedPublisher* binding = nullptr;
    for (const auto& t : *listed)
      if (!binding && t.public_key == parsed->public_key) binding = &t;
    check(binding != nullptr);
    auto* prov = WTHelperProvDataFromStateData(wd.hWVTStateData);
    auto* signer = prov ? WTHelperGetProvSignerFromChain(prov, 0, false, 0) : nullptr;
    check(signer && signer->csCertChain == 1);
    check(signer->pasCertChain[0].pCert->pCertInfo->Subject.rdns == binding->subject);
  }
  wd.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &wd);
  check(wintrust_open_states() == 0);
  return 0;
}
