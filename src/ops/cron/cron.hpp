// The cron area under one roof, for the Cron service and the areas that
// inspect an account's crontab or take its cron lock.
#pragma once

#include "ops/cron/cron_error.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/cron_lock.hpp"
#include "ops/cron/cron_operations.hpp"
#include "ops/cron/crontab_spool.hpp"
#include "ops/cron/entry_files.hpp"
#include "ops/cron/installed_line.hpp"
#include "ops/cron/mint_entry_id.hpp"
#include "ops/cron/model/cron_entry.hpp"
#include "ops/cron/model/cron_entry_output.hpp"
#include "ops/cron/model/cron_environment.hpp"
#include "ops/cron/model/cron_inspection.hpp"
#include "ops/cron/model/cron_run_record.hpp"
#include "ops/cron/model/crontab_document.hpp"
#include "ops/cron/open_cron_directory.hpp"
#include "ops/cron/process_cron_host.hpp"
