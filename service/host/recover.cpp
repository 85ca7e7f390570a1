#include "service/host/recover.hpp"

#include "service/win/nrpt/nrpt.hpp"
#include "service/win/wfp/wfp_txn.hpp"

namespace teskal::service {

Result<void, Error> recover_firewall() {
  auto filters = win::wfp::recover();
  win::nrpt::RegistryNrpt store;
  auto rule = win::nrpt::remove_via(store);
  if (!filters) return err(Error(filters.error().display()));
  if (!rule) return err(Error("NRPT: " + rule.error().message));
  return ok_v;
}

}  // namespace teskal::service
