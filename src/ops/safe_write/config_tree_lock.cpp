#include "ops/safe_write/config_tree_lock.hpp"

namespace qorin::ops::safe_write {

std::mutex CONFIG_WRITES;  // NOLINT

}  // namespace qorin::ops::safe_write
