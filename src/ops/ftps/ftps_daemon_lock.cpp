/*
 * Hands out one process-wide mutex, built on first use.
 */
#include "ops/ftps/ftps_daemon_lock.hpp"

namespace qorin::ops::ftps {

std::mutex& ftps_daemon_lock() {
  static std::mutex lock;
  return lock;
}

}  // namespace qorin::ops::ftps
