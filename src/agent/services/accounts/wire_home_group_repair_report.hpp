// The home-group repair report in the shape of RepairAccountHomeGroupsOk.
#pragma once

#include "agent/v1/accounts.pb.h"
#include "ops/accounts/model/home_group_repair_report.hpp"

namespace qorin::agent::services::account_replies {

// Repaired homes, then planned ones, both into `repaired` and `planned` in
// order; refusals with their reason's index plus one (1 to 6); the two
// counts saturate at 4294967295.
v1::RepairAccountHomeGroupsOk wire_home_group_repair_report(
    const ops::accounts::HomeGroupRepairReport& report);

v1::RepairedHome wire_repaired(const ops::accounts::RepairedHome& home);
v1::RefusedHome wire_refused(const ops::accounts::RefusedHome& home);

}  // namespace qorin::agent::services::account_replies
