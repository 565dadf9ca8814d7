// The accounts area under one roof, for the Accounts service and the areas
// that take the per-account lock.
#pragma once

#include "ops/accounts/account_error.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/accounts/account_operations.hpp"
#include "ops/accounts/model/account_usage.hpp"
#include "ops/accounts/model/created_account.hpp"
#include "ops/accounts/model/stored_password.hpp"
#include "ops/accounts/process_system_host.hpp"
#include "ops/accounts/quota_blocks.hpp"
#include "ops/accounts/quota_enforceability.hpp"
#include "ops/accounts/system_host.hpp"
