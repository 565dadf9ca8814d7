// The transactional configuration writes: the one way configuration files of
// outside programs are changed.
#pragma once

#include "ops/safe_write/config_file.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/config_tree_lock.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/safe_write/remove_config.hpp"
#include "ops/safe_write/render_validate_swap.hpp"
#include "ops/safe_write/rollback_guard.hpp"
#include "ops/safe_write/safe_write_error.hpp"
#include "ops/safe_write/write_config_set.hpp"
