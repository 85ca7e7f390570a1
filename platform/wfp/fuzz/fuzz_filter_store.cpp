// The filtering engine's store of committed objects as it might be found. A store that cannot be read makes
// the classifier and every transaction fail with ERROR_INVALID_DATA (nothing is decided on a guess) and is
// left as it is; one that can is used, and what a transaction commits to it reads back.

#include "platform/base/platform.hpp"
#include "platform/wfp/classify.hpp"
#include "platform/wfp/fwpm.hpp"
#include "tools/testing/stored_file_fuzzing.hpp"

using namespace teskal;
using namespace teskal::platform;
using namespace teskal::platform::wfp;
using namespace teskal::testing::fuzzing;

namespace {

constexpr GUID kProvider = {0x0f0f0f0f, 0x1234, 0x5678, {9, 9, 9, 9, 9, 9, 9, 9}};

Result<Decision, DWORD> decide() {
  Connection c;
  c.remote = *IpAddr::parse("192.0.2.1");
  c.remote_port = 53;
  return classify(c);
}

// A non-dynamic session adds a provider and commits: the first failing call's code.
DWORD commit_a_provider() {
  std::u16string name = u"fuzz";
  FWPM_SESSION0 s{};
  s.displayData.name = name.data();
  s.txnWaitTimeoutInMSec = 1000;
  HANDLE h = nullptr;
  if (auto rc = FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h)) return rc;
  DWORD rc = FwpmTransactionBegin0(h, 0);
  if (rc == ERROR_SUCCESS) {
    FWPM_PROVIDER0 p{};
    p.providerKey = kProvider;
    p.displayData.name = name.data();
    p.flags = FWPM_PROVIDER_FLAG_PERSISTENT;
    rc = FwpmProviderAdd0(h, &p, nullptr);
    if (rc == FWP_E_ALREADY_EXISTS) rc = ERROR_SUCCESS;
    rc = rc == ERROR_SUCCESS ? FwpmTransactionCommit0(h) : (FwpmTransactionAbort0(h), rc);
  }
  FwpmEngineClose0(h);
  return rc;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  private_root();
  const auto path = facility_dir("wfp") / "state.json";
  const auto text = as_text(data, size);
  put_file(path, text);
  const auto decided = decide();
  const auto committed = commit_a_provider();
  if (!decided) {
    check(decided.error() == ERROR_INVALID_DATA);
    check(committed == ERROR_INVALID_DATA);
    check(file_bytes(path) == text);
    return 0;
  }
  check(committed == ERROR_SUCCESS);
  const auto again = decide();
  check(again.ok());
  FWPM_PROVIDER0* p = nullptr;
  std::u16string name = u"fuzz";
  FWPM_SESSION0 s{};
  s.displayData.name = name.data();
  HANDLE h = nullptr;
  check(FwpmEngineOpen0(nullptr, RPC_C_AUTHN_WINNT, nullptr, &s, &h) == ERROR_SUCCESS);
  check(FwpmProviderGetByKey0(h, &kProvider, &p) == ERROR_SUCCESS);
  FwpmFreeMemory0(reinterpret_cast<void**>(&p));
  FwpmEngineClose0(h);
  return 0;
}
