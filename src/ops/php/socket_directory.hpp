// The directory the pool sockets live in, made ready for the web server.
#pragma once

#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

// Makes kRunDirectory searchable by everyone (created 0751 when missing,
// else only its others-search bit is added: the daemon makes it 0750, and
// the web server's workers could not reach a socket below it), then
// kSocketDirectory with mode 0755. /run is emptied at every boot, so both
// are made again by the first pool write or the start-up reload after one.
PhpResult<void> prepare_socket_directory(PhpHost& host);

}  // namespace qorin::ops::php
