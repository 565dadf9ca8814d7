/*
 * Readies the run directory before the socket directory below it; a failure in the first skips the
 * second.
 */
#include "ops/php/socket_directory.hpp"

#include <string>

#include "ops/php/model/pool_paths.hpp"

namespace qorin::ops::php {

PhpResult<void> prepare_socket_directory(PhpHost& host) {
  QORIN_TRY_VOID(host.make_searchable(std::string(kRunDirectory)));
  return host.create_directory(std::string(kSocketDirectory), 0755);
}

}  // namespace qorin::ops::php
