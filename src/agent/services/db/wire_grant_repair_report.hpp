// The grant repair's report as the protocol carries it.
#pragma once

#include "agent/v1/db.pb.h"
#include "ops/db/model/grant_repair_report.hpp"

namespace qorin::agent::services {

// The three lists in order; each counter as it is, or 4294967295 when it is
// larger; each refusal's reason as its number plus one (1 not localhost, 2
// not a pair, 3 not exactly ALL PRIVILEGES, 4 foreign escaping), never 0.
v1::RepairDatabaseGrantsOk wire_grant_repair_report(const ops::db::GrantRepairReport& report);

v1::RepairedGrant wire_repaired(const ops::db::RepairedGrant& grant);
v1::RefusedGrant wire_refused(const ops::db::RefusedGrant& grant);

}  // namespace qorin::agent::services
