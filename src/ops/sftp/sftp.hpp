// The SFTP logins of hosting accounts: every operation of the area.
#pragma once

#include "ops/sftp/create_sftp_user.hpp"
#include "ops/sftp/delete_sftp_user.hpp"
#include "ops/sftp/remove_account_sftp.hpp"
#include "ops/sftp/set_sftp_password.hpp"
#include "ops/sftp/sftp_error.hpp"
#include "ops/sftp/sftp_host.hpp"
#include "ops/sftp/sftp_jail.hpp"
