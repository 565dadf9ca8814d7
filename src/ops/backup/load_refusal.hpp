// Whether a failed load of a dump may take the dump back later, decided on
// the error number the load ended on and nothing else.
//
// A refusal of the dump's own content (a statement over the server's packet
// limit, a syntax or character-set error, a row or key this server's
// settings cannot hold) fails again on every try: its dump is kept for an
// operator and never tried again. Everything else passes: a tenant's lock
// the load waited for past its bound, a statement past its time, a session
// the server killed or lost, a server that was busy, full or going away, or
// a load that reported no number. Such a reload stays due and the next
// round (start-up, the running daemon's retry, a restore of the account)
// drops what the failed load made and loads the dump again.
#pragma once

#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

// True for a LoadFailed whose server error number is a final refusal of the
// dump (see above); false for every other error.
bool load_refusal_is_final(const BackupError& error);

}  // namespace qorin::ops::backup
