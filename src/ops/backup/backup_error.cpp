/*
 * Builds each backup error that carries data and turns any error into the text the client reads.
 * Each factory picks a kind and puts its values into a few general slots (one status, two counts,
 * two texts, two name lists), so a slot's meaning depends on the kind. Nothing in the object
 * records that meaning: a factory and its case in to_string must agree on which slot holds what.
 * Kinds without data skip the factories and convert straight from the enumerator, leaving the
 * slots zero or empty.
 */
#include "ops/backup/backup_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "ops/backup/archive/restorable_paths.hpp"

namespace qorin::ops::backup {

namespace {

// A list of names as `["a_one", "a_two"]`: each name quoted, with a quote or
// backslash inside it escaped.
std::string name_list(const std::vector<std::string>& names) {
  std::string out = "[";
  // An empty list gives "[]". The names a_one and x"y give ["a_one", "x\"y"].
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (const char c : names[i]) {
      // The backslash is escaped as well as the quote, so a name ending in a backslash can't
      // appear to escape its closing quote. Other bytes, control characters included, pass through
      // unchanged.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// The one factory that fills the second text slot, which path() reads back.
BackupError BackupError::tool_not_executable(std::string tool, std::string path) {
  BackupError e(Kind::ToolNotExecutable);
  e.text_ = std::move(tool);
  e.second_text_ = std::move(path);
  return e;
}

BackupError BackupError::unminted_artifact_name(std::string name) {
  BackupError e(Kind::UnmintedArtifactName);
  e.text_ = std::move(name);
  return e;
}

// Both counts have the same type, so swapping them compiles silently and only the message would
// show it; free goes first here, and to_string prints them in that order.
BackupError BackupError::scratch_too_small(std::uint64_t free, std::uint64_t needed) {
  BackupError e(Kind::ScratchTooSmall);
  e.first_ = free;
  e.second_ = needed;
  return e;
}

BackupError BackupError::quota_too_small(std::uint64_t free, std::uint64_t needed) {
  BackupError e(Kind::QuotaTooSmall);
  e.first_ = free;
  e.second_ = needed;
  return e;
}

// Shares the kind of the byte quota, so callers that switch on kind() treat both alike. The text
// slot alone tells them apart and doubles as the unit in the message: 12 free and 40 needed reads
// "has 12 files free and the restored home needs 40". It also makes the two unequal under
// operator== when their counts match.
BackupError BackupError::inode_quota_too_small(std::uint64_t free, std::uint64_t needed) {
  BackupError e = quota_too_small(free, needed);
  e.text_ = "files";
  return e;
}

BackupError BackupError::dump_failed(std::int32_t status) {
  BackupError e(Kind::DumpFailed);
  e.status_ = status;
  return e;
}

// The limit is stored first and the measured size second, the reverse of the order in which the
// message gives them.
BackupError BackupError::dump_over_ceiling(std::uint64_t ceiling, std::uint64_t bytes) {
  BackupError e(Kind::DumpOverCeiling);
  e.first_ = ceiling;
  e.second_ = bytes;
  return e;
}

BackupError BackupError::archiver_failed(std::int32_t status) {
  BackupError e(Kind::ArchiverFailed);
  e.status_ = status;
  return e;
}

BackupError BackupError::archive_over_ceiling(std::uint64_t ceiling, std::uint64_t bytes) {
  BackupError e(Kind::ArchiveOverCeiling);
  e.first_ = ceiling;
  e.second_ = bytes;
  return e;
}

// The name is stored and later shown as given, with no escaping here: the caller escapes and cuts
// it first, as LayoutScan::name_end does with escape_member_name.
BackupError BackupError::member_outside_layout(std::string member) {
  BackupError e(Kind::MemberOutsideLayout);
  e.text_ = std::move(member);
  return e;
}

BackupError BackupError::unlisted_database(std::string database) {
  BackupError e(Kind::UnlistedDatabase);
  e.text_ = std::move(database);
  return e;
}

BackupError BackupError::dump_checksum_mismatch(std::string database) {
  BackupError e(Kind::DumpChecksumMismatch);
  e.text_ = std::move(database);
  return e;
}

BackupError BackupError::drop_failed(std::int32_t status) {
  BackupError e(Kind::DropFailed);
  e.status_ = status;
  return e;
}

// The server's error number travels in the first count, widened from 32 bits, so server_error()
// narrows it back without loss. The display text leaves it out; code that needs it must ask the
// accessor.
BackupError BackupError::load_failed(std::int32_t status, std::uint32_t server_error) {
  BackupError e(Kind::LoadFailed);
  e.status_ = status;
  e.first_ = server_error;
  return e;
}

BackupError BackupError::rolled_back(std::string stage, std::vector<std::string> rolled_back) {
  BackupError e(Kind::RolledBack);
  e.text_ = std::move(stage);
  e.rolled_back_ = std::move(rolled_back);
  return e;
}

// Both lists are kept, but the message names only the databases that could not be rolled back; the
// others are reachable through rolled_back_list() alone.
BackupError BackupError::rollback_incomplete(std::string stage,
                                             std::vector<std::string> rolled_back,
                                             std::vector<std::string> not_rolled_back) {
  BackupError e(Kind::RollbackIncomplete);
  e.text_ = std::move(stage);
  e.rolled_back_ = std::move(rolled_back);
  e.not_rolled_back_ = std::move(not_rolled_back);
  return e;
}

BackupError BackupError::home_parked(std::string path) {
  BackupError e(Kind::HomeParked);
  e.text_ = std::move(path);
  return e;
}

BackupError BackupError::destination_failed(std::string detail) {
  BackupError e(Kind::DestinationFailed);
  e.text_ = std::move(detail);
  return e;
}

namespace {

// The separator depends on the text so far, not on an index: "a" and "b" give "a, b", and no sets
// give an empty string. Unlike name_list, it neither quotes nor escapes.
std::string joined_sets(const std::vector<std::string>& sets) {
  std::string text;
  for (const std::string& set : sets) text += (text.empty() ? "" : ", ") + set;
  return text;
}

}  // namespace

// The list is flattened at once, so the sets can't be had back one by one; rolled_back_list()
// stays empty for this kind.
BackupError BackupError::reload_pending(std::vector<std::string> sets) {
  BackupError e(Kind::ReloadPending);
  e.text_ = joined_sets(sets);
  return e;
}

BackupError BackupError::only_copies_piled_up(std::vector<std::string> sets) {
  BackupError e(Kind::OnlyCopiesPiledUp);
  e.text_ = joined_sets(sets);
  return e;
}

BackupError BackupError::statement_too_long(std::string database, std::uint64_t longest, std::uint64_t limit) {
  BackupError e(Kind::StatementTooLong);
  e.text_ = std::move(database);
  e.first_ = longest;
  e.second_ = limit;
  return e;
}

// The length is passed separately because it can't be taken from the text: the path is in its
// listed form, where an escape of several characters stands for one byte, and a very long one
// arrives cut.
BackupError BackupError::path_too_long(std::string path, std::uint64_t bytes) {
  BackupError e(Kind::PathTooLong);
  e.text_ = std::move(path);
  e.first_ = bytes;
  return e;
}

BackupError BackupError::no_spare_connection(std::string database) {
  BackupError e(Kind::NoSpareConnection);
  e.text_ = std::move(database);
  return e;
}

std::string BackupError::to_string() const {
  // The switch has no default, so a compiler that warns about unhandled enumerators points out a
  // new kind that still lacks its text.
  switch (kind_) {
    case Kind::ToolNotExecutable:
      return fmt::format("{} is required for backups but is not executable at {}", text_,
                         second_text_);
    case Kind::Busy:
      return "a backup or restore is already running for this account";
    case Kind::AlreadyExists:
      return "that backup already exists";
    case Kind::RootNotRootOnly:
      return "the backup root's ownership or mode is not root-only";
    case Kind::RootUnusable:
      return "the backup root is unusable";
    case Kind::UnmintedArtifactName:
      return "the backup directory holds an artifact name this agent never minted: " + text_;
    case Kind::ScratchUnusable:
      return "the backup scratch directory is unusable";
    case Kind::ScratchSpaceUnmeasured:
      return "the free space on the backup scratch filesystem could not be measured";
    case Kind::ScratchTooSmall:
      return fmt::format("the backup scratch has {} bytes free and needs {}", first_, second_);
    case Kind::DatabasesUnlisted:
      return "the account's databases could not be listed";
    case Kind::DumpFailed:
      return fmt::format("the database dump client failed with status {}", status_);
    // With a ceiling of 100 and a dump of 150 this gives "150 bytes over 100", meaning the limit
    // was 100, not that it was exceeded by that much.
    case Kind::DumpOverCeiling:
      // The size first, the ceiling second.
      return fmt::format("a database dump exceeded the ceiling: {} bytes over {}", second_, first_);
    case Kind::ArchiverFailed:
      return fmt::format("the archiver failed with status {}", status_);
    case Kind::ArchiveOverCeiling:
      return fmt::format("the archive exceeded the ceiling: {} bytes over {}", second_, first_);
    case Kind::ManifestFailed:
      return "the manifest could not be written";
    case Kind::ChecksumUnreadable:
      return "a file could not be read for checksumming";
    case Kind::HomeUnmeasured:
      return "the account's home could not be measured";
    case Kind::PublishFailed:
      return "the artifact could not be published";
    case Kind::NoSuchBackup:
      return "no such backup";
    case Kind::DeleteFailed:
      return "the backup could not be deleted";
    case Kind::ChecksumMismatch:
      return "the artifact's checksum does not match the one recorded for it";
    case Kind::UnsupportedManifestVersion:
      return "the archive's manifest version is not one this agent understands";
    case Kind::ForeignAccount:
      return "the archive belongs to a different account";
    case Kind::ManifestSidecarMismatch:
      return "the archive's manifest disagrees with its sidecar";
    case Kind::MemberOutsideLayout:
      return "the archive holds a member outside its layout: " + text_;
    case Kind::UnlistedDatabase:
      return "the archive names a database this panel does not know: " + text_;
    case Kind::DumpChecksumMismatch:
      return fmt::format("the extracted dump for {} does not match its recorded checksum", text_);
    case Kind::DropFailed:
      return fmt::format("a database could not be dropped, status {}", status_);
    case Kind::LoadFailed:
      return fmt::format("a dump could not be loaded, status {}", status_);
    case Kind::StagingUnusable:
      return "the restore staging directory is unusable";
    case Kind::IdentityUnavailable:
      return "the account's identity could not be entered for the extraction";
    case Kind::IdentityChanged:
      return "the account's identity changed while the restore was running";
    case Kind::RolledBack:
      return fmt::format("the restore failed at {} and every replaced database was rolled back: {}",
                         text_, name_list(rolled_back_));
    case Kind::RollbackIncomplete:
      return fmt::format("the restore failed at {} and could not roll back: {}", text_,
                         name_list(not_rolled_back_));
    case Kind::HomeParked:
      return "the restore left the account's home parked at " + text_;
    case Kind::EndpointNotHttps:
      return "the destination's endpoint is not https";
    case Kind::ObjectMissing:
      return "the destination does not hold that object";
    case Kind::DestinationFailed:
      return "the backup destination failed: " + text_;
    // An empty text slot means the counts are bytes; otherwise it holds the unit, as set by
    // inode_quota_too_small.
    case Kind::QuotaTooSmall:
      return fmt::format(
          "the account's quota has {} {} free and the restored home needs {}; raise the quota and retry",
          first_, text_.empty() ? "bytes" : text_, second_);
    case Kind::ReloadPending:
      return "a reload is pending for this account: earlier contents of its databases wait in a killed "
             "restore's dumps to be loaded back, and no restore runs before they are back: " + text_;
    case Kind::OnlyCopiesPiledUp:
      return "this account has too many kept sets of pre-restore dumps that are the only copy of its "
             "databases' earlier contents; no restore runs until an operator has dealt with them: " + text_;
    case Kind::StatementTooLong:
      return fmt::format(
          "a dump of {} holds a statement of {} bytes, over the database server's limit of {}; nothing was "
          "dropped for it",
          text_, first_, second_);
    case Kind::NoSpareConnection:
      return fmt::format(
          "the database server had no connection to spare for the dump of {}; nothing was dumped, back up "
          "again once its connections are free",
          text_);
    // The limit comes from the constant RestorablePaths checks against, so message and check can't
    // drift apart. The path goes last, since it may run to many kilobytes and would otherwise bury
    // the advice.
    case Kind::PathTooLong:
      return fmt::format(
          "the account's home holds a path of {} bytes, longer than a restore can write (at most {}); shorten "
          "it and back up again: {}",
          first_, kLongestRestorablePath, text_);
  }
  // Reached only if the kind holds a value that is none of the enumerators, for example after a
  // cast from an integer.
  return "unknown backup error";
}

}  // namespace qorin::ops::backup
