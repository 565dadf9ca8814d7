// What ended backups and restores left in the scratch root. Every creation
// and restore claims its backup id (backup_id_claims.hpp) before it makes
// its scratch directory and holds the claim until its own clean-up has run,
// so a directory named by an id that nobody claims, and that holds no
// rollback set, is what such work left when its clean-up could not finish:
// nobody's work any more, only copies of an account's databases (dumps, a
// manifest) that the next start would reap. The account's deletion removes
// it at once instead, so that a deleted customer's dumps do not wait for
// that start.
#pragma once

#include <filesystem>

namespace qorin::ops::backup {

// Removes every directory "<scratch_root>/backup/<id>" (a live backup id,
// never a set moved aside) whose id no running operation holds (it is
// claimed while it is looked at and removed) and that holds no rollback set
// (a ledger, even one that no longer reads, or dumps in its "rollback"
// directory: those are forget_account_restores' and the start-up's to
// judge). The removal is clean-up: it runs to its end whatever work of the
// calling thread was ended. Never fails; what cannot be removed stays for
// the next start.
void forget_ended_scratch(const std::filesystem::path& scratch_root = "/var/lib/qorin-scratch");

}  // namespace qorin::ops::backup
