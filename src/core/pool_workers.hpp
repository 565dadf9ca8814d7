// The most PHP workers one pool may run, and so the database connections
// each database user of an account is assured of.
//
// A worker serves one request at a time and a request of a common
// application holds one database connection, so a pool of this many
// workers needs this many connections of whichever of the account's users
// its site logs in as. The PHP area refuses a larger worker budget; the
// database area gives every user at least this many whenever the server
// can (it refuses the user that would leave the account's users less).
#pragma once

#include <cstdint>

namespace qorin::core {

inline constexpr std::uint32_t kMaxPoolWorkers = 32;

}  // namespace qorin::core
