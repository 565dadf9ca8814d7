// Every validated value of the agent. See error.hpp for the conventions
// that all of them share.
#pragma once

#include "core/validation/backup.hpp"
#include "core/validation/cron.hpp"
#include "core/validation/error.hpp"
#include "core/validation/fs.hpp"
#include "core/validation/ip_address.hpp"
#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "core/validation/port.hpp"
#include "core/validation/web.hpp"
