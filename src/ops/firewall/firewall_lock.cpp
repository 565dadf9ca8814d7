#include "ops/firewall/firewall_lock.hpp"

namespace qorin::ops::firewall {

std::mutex FIREWALL_MUTATIONS;  // NOLINT: the process-wide name

}  // namespace qorin::ops::firewall
