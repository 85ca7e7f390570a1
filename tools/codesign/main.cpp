// Code signing for this machine's signature check:
//   teskal_codesign keygen --subject "CN=..., O=..., C=.." --out KEY   a publisher key (mode 0600)
//   teskal_codesign trust KEY                                           trust its publisher (root)
//   teskal_codesign sign --key KEY FILE...                              write FILE.sig
//   teskal_codesign verify FILE                                         the check's result and signer

#include <cstdio>
#include <string>
#include <vector>

#include "platform/authenticode/codesign.hpp"
#include "platform/authenticode/wintrust.hpp"

using namespace teskal::platform;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: teskal_codesign keygen --subject SUBJECT --out KEY | trust KEY | sign --key KEY FILE... | "
               "verify FILE\n");
  return 2;
}

int fail(const teskal::Error& e) {
  std::fprintf(stderr, "teskal_codesign: %s\n", e.message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return usage();
  auto option = [&](const std::string& name) -> std::string {
    for (std::size_t i = 1; i + 1 < args.size(); ++i) {
      if (args[i] == name) {
        auto v = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return v;
      }
    }
    return {};
  };
  const auto cmd = args[0];
  if (cmd == "keygen") {
    auto subject = option("--subject");
    auto out = option("--out");
    if (subject.empty() || out.empty()) return usage();
    auto key = codesign::generate_key(subject, out);
    if (!key) return fail(key.error());
    std::printf("%s\n", codesign::render_name(key->subject, true).c_str());
    return 0;
  }
  if (cmd == "trust" && args.size() == 2) {
    auto key = codesign::load_key(args[1]);
    if (!key) return fail(key.error());
    auto r = codesign::trust_publisher({key->subject, key->public_key});
    return r ? 0 : fail(r.error());
  }
  if (cmd == "sign") {
    auto key_path = option("--key");
    if (key_path.empty() || args.size() < 2) return usage();
    auto key = codesign::load_key(key_path);
    if (!key) return fail(key.error());
    for (std::size_t i = 1; i < args.size(); ++i) {
      auto r = codesign::sign_file(*key, args[i]);
      if (!r) return fail(r.error());
    }
    return 0;
  }
  if (cmd == "verify" && args.size() == 2) {
    WINTRUST_FILE_INFO file;
    file.pcwszFilePath = args[1];
    WINTRUST_DATA data;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    auto rc = WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    std::printf("0x%08X", static_cast<unsigned>(rc));
    if (auto* s = WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, false, 0)) {
      std::printf(" %s", codesign::render_name(s->pasCertChain[0].pCert->pCertInfo->Subject.rdns, true).c_str());
    }
    std::printf("\n");
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(INVALID_HANDLE_VALUE, &WINTRUST_ACTION_GENERIC_VERIFY_V2, &data);
    return rc == 0 ? 0 : 1;
  }
  return usage();
}
