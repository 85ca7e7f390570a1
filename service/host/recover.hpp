#pragma once
// recover-firewall: removes what the kill switch and the name-resolution rule may have left behind.

#include "common/error.hpp"
#include "common/result.hpp"

namespace teskal::service {

// Every filtering-platform object of the service, then the rule (also when the first step failed). Fails with
// the first step's text, else with "NRPT: " and the second's.
Result<void, Error> recover_firewall();

}  // namespace teskal::service
