// What the agent itself remembers about hosting accounts, beyond what the
// host's user databases say: the highest uid and gid it ever handed out, and
// the creations and deletions it has started and not yet finished.
//
// Both exist because the user databases forget. Once a user is deleted its
// uid looks free, and useradd would give it to the next account, together
// with whatever the old one left behind (a home a cut deletion did not
// remove, files in /tmp, PHP sessions, a surviving process). And a deletion
// cut after userdel rewrote /etc/passwd leaves a home that no user database
// connects to the account any more: only the deletion record tells the next
// DeleteAccount (or the next start-up) that the home is a leftover to remove,
// and that a home no record names must never be removed.
//
// The records live in root's own directory kAccountRecordDir (0700), each a
// small text file replaced durably (written, flushed, renamed, directory
// flushed), so a record read back after a crash is one that was written
// whole. This header holds the pure parts: the file names, the text form and
// the choice of the next id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/priv/privs.hpp"
#include "core/validation/name.hpp"

namespace qorin::ops::accounts {

inline constexpr std::string_view kAccountRecordDir = "/var/lib/qorin-accounts";
// The record of the highest uid and gid handed out.
inline constexpr std::string_view kIdRecord = "ids";
// Holds one record per deletion that started and has not finished, named
// after the account.
inline constexpr std::string_view kDeletionRecordDir = "deleting";
// Holds one record per creation that started and has not finished, named
// after the account: the ids useradd was given.
inline constexpr std::string_view kCreationRecordDir = "creating";
inline constexpr std::string_view kGroupDatabase = "/etc/group";
inline constexpr std::string_view kShadowDatabase = "/etc/shadow";
inline constexpr std::string_view kGroupShadowDatabase = "/etc/gshadow";

// A uid and a gid: the highest handed out, or those of an account whose
// deletion started.
using AccountIds = core::privs::AccountIds;

// "uid N\ngid N\n".
std::string format_ids(const AccountIds& ids);
// The text format_ids writes, exactly; anything else is nothing (a record
// that was tampered with is not guessed at).
std::optional<AccountIds> parse_ids(std::string_view text);

// A creation's record: the ids useradd was given and the quota asked for,
// so that start-up can finish a creation cut short without its request.
struct CreationRecord {
  AccountIds ids;
  // Nothing in a record written before the quota was kept in it.
  std::optional<std::uint64_t> quota_bytes;
  // Finished by start-up: the account is whole, and the record waits only
  // for the panel's repeat, which then answers OK rather than "already
  // exists" (or for the account's deletion).
  bool finished = false;
};

// "uid N\ngid N\nquota N\n", then "finished\n" when finished.
std::string format_creation(const CreationRecord& record);
// The text format_creation writes, or the ids alone as format_ids writes
// them; anything else is nothing.
std::optional<CreationRecord> parse_creation(std::string_view text);

// "deleting/NAME", relative to kAccountRecordDir.
std::string deletion_record_name(const core::validation::AccountName& account);
// "creating/NAME", relative to kAccountRecordDir.
std::string creation_record_name(const core::validation::AccountName& account);

// The id the next hosting account gets as both its uid and its gid: one
// above the highest of the record, every uid of the password database within
// [UID_MIN, UID_MAX] and every gid of the group database within [GID_MIN,
// GID_MAX] of login.defs (1000 and 60000 where it says nothing), and at
// least both floors. Nothing when that id lies above either ceiling.
std::optional<std::uint32_t> next_account_id(std::string_view passwd, std::string_view group,
                                             std::string_view login_defs,
                                             const std::optional<AccountIds>& record);

}  // namespace qorin::ops::accounts
