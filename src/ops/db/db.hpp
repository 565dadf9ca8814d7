// The database area's operations, for the Db service, the account deletion
// and the backup catalogue.
#pragma once

#include "ops/db/connection_budget.hpp"
#include "ops/db/create_database.hpp"
#include "ops/db/database_size.hpp"
#include "ops/db/drop_account_databases.hpp"
#include "ops/db/drop_database.hpp"
#include "ops/db/grant_pattern.hpp"
#include "ops/db/list_databases.hpp"
#include "ops/db/process_db_host.hpp"
#include "ops/db/repair_grants.hpp"
#include "ops/db/server_sessions.hpp"
#include "ops/db/set_database_password.hpp"
