// The FTPS daemon operations in one include.
#pragma once

#include "ops/ftps/disable_ftps.hpp"
#include "ops/ftps/enable_ftps.hpp"
#include "ops/ftps/ftps_daemon.hpp"
#include "ops/ftps/ftps_error.hpp"
#include "ops/ftps/ftps_host.hpp"
#include "ops/ftps/get_ftps_status.hpp"
#include "ops/ftps/probe_listen_mode.hpp"
#include "ops/ftps/probe_tls_version_keys.hpp"
#include "ops/ftps/reload_ftps_tls.hpp"
#include "ops/ftps/validate_candidate_config.hpp"
