// The FTPS logins of hosting accounts and their jails: every operation.
#pragma once

#include "ops/ftps/create_ftps_user.hpp"
#include "ops/ftps/delete_ftps_user.hpp"
#include "ops/ftps/ensure_account_jail.hpp"
#include "ops/ftps/remove_account_ftps.hpp"
#include "ops/ftps/set_ftps_password.hpp"
