#pragma once
// The kill-switch policy as a pure function of the connection state and the driver's configuration.

#include <vector>

#include "core/state_machine.hpp"
#include "service/engine_interfaces/interfaces.hpp"
#include "service/win/wfp/filter_plan.hpp"

namespace teskal::service::win::wfp {

// The plan to put in force: the full list in persistent mode, and while connecting in while_connecting mode;
// with the kill switch off, only the leak plan once a tunnel is connected; otherwise nothing.
FilterPlan plan(const core::CoreState& state, const KillSwitchConfig& config);

// Every filter the kill switch can need in this state, in install order.
std::vector<FilterSpec> full_plan(const core::CoreState& state, const KillSwitchConfig& config);

// True when the plan blocks everything outside its permits: an unconditional block of weight 0 on each of the
// four layers.
bool blocks_everything(const FilterPlan& plan);

}  // namespace teskal::service::win::wfp
