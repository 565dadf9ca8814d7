// The one error of every backup operation: 39 kinds in a fixed order, each
// with the fields its text shows. No kind wraps another error: a failure
// underneath (a system call, a failed child, a parse error) is replaced by
// the kind of the step that failed, and its own text is dropped. The text
// is what the client reads; the Backup service maps each kind to a reply
// code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qorin::ops::backup {

class BackupError {
 public:
  enum class Kind : std::uint8_t {
    ToolNotExecutable = 0,          // tool, path
    Busy = 1,
    AlreadyExists = 2,
    RootNotRootOnly = 3,
    RootUnusable = 4,
    UnmintedArtifactName = 5,       // name
    ScratchUnusable = 6,
    ScratchSpaceUnmeasured = 7,
    ScratchTooSmall = 8,            // free, needed
    DatabasesUnlisted = 9,
    DumpFailed = 10,                // status
    DumpOverCeiling = 11,           // ceiling, bytes
    ArchiverFailed = 12,            // status
    ArchiveOverCeiling = 13,        // ceiling, bytes
    ManifestFailed = 14,
    ChecksumUnreadable = 15,
    HomeUnmeasured = 16,
    PublishFailed = 17,
    NoSuchBackup = 18,
    DeleteFailed = 19,
    ChecksumMismatch = 20,
    UnsupportedManifestVersion = 21,
    ForeignAccount = 22,
    ManifestSidecarMismatch = 23,
    MemberOutsideLayout = 24,       // member
    UnlistedDatabase = 25,          // database
    DumpChecksumMismatch = 26,      // database
    DropFailed = 27,                // status
    LoadFailed = 28,                // status
    StagingUnusable = 29,
    IdentityUnavailable = 30,
    IdentityChanged = 31,
    RolledBack = 32,                // stage, rolled_back
    RollbackIncomplete = 33,        // stage, rolled_back, not_rolled_back
    HomeParked = 34,                // path
    EndpointNotHttps = 35,
    ObjectMissing = 36,
    DestinationFailed = 37,         // detail
    QuotaTooSmall = 38,             // free, needed
    ReloadPending = 39,             // sets
    OnlyCopiesPiledUp = 40,         // sets
    StatementTooLong = 41,          // database, longest, limit
    PathTooLong = 42,               // path, bytes
    NoSpareConnection = 43,         // database
  };
  static constexpr int kKinds = 44;

  // The kinds without fields.
  BackupError(Kind kind) : kind_(kind) {}  // NOLINT: implicit by design

  static BackupError tool_not_executable(std::string tool, std::string path);
  static BackupError unminted_artifact_name(std::string name);
  static BackupError scratch_too_small(std::uint64_t free, std::uint64_t needed);
  // A restore whose home would not fit under the account's user quota.
  static BackupError quota_too_small(std::uint64_t free, std::uint64_t needed);
  // The same where the account's inode limit is what the home does not fit:
  // the counts are files (inodes), and the text says so.
  static BackupError inode_quota_too_small(std::uint64_t free, std::uint64_t needed);
  static BackupError dump_failed(std::int32_t status);
  static BackupError dump_over_ceiling(std::uint64_t ceiling, std::uint64_t bytes);
  static BackupError archiver_failed(std::int32_t status);
  static BackupError archive_over_ceiling(std::uint64_t ceiling, std::uint64_t bytes);
  static BackupError member_outside_layout(std::string member);
  static BackupError unlisted_database(std::string database);
  static BackupError dump_checksum_mismatch(std::string database);
  static BackupError drop_failed(std::int32_t status);
  // `server_error`: the database server's error number the load ended on,
  // as the client reported it (0 when it reported none).
  static BackupError load_failed(std::int32_t status, std::uint32_t server_error = 0);
  static BackupError rolled_back(std::string stage, std::vector<std::string> rolled_back);
  static BackupError rollback_incomplete(std::string stage, std::vector<std::string> rolled_back,
                                         std::vector<std::string> not_rolled_back);
  static BackupError home_parked(std::string path);
  static BackupError destination_failed(std::string detail);
  // A killed restore's dumps of this account wait to be loaded back (the
  // database server did not answer): no restore runs over them.
  static BackupError reload_pending(std::vector<std::string> sets);
  // This account has so many sets of dumps that are the only copy of
  // earlier contents that no new restore runs until an operator acts.
  static BackupError only_copies_piled_up(std::vector<std::string> sets);
  // A dump of `database` (the backup's, or its present state) holds a
  // statement of `longest` bytes that the database server's limit of
  // `limit` would refuse: nothing was dropped for it.
  static BackupError statement_too_long(std::string database, std::uint64_t longest, std::uint64_t limit);
  // The home holds `path` (relative to the home, as the archiver lists it),
  // `bytes` long: longer than the restore's extraction can open, so the
  // backup is refused rather than answered with an archive that never
  // restores.
  static BackupError path_too_long(std::string path, std::uint64_t bytes);
  // The dump of `database` was not started: the database server had no
  // ordinary connection to spare for it (connections the daemon keeps for
  // its own statements are never taken by a dump).
  static BackupError no_spare_connection(std::string database);

  Kind kind() const { return kind_; }
  // The exit status of DumpFailed, ArchiverFailed, DropFailed and LoadFailed
  // (-1 when no program ran or a signal ended it); 0 otherwise.
  std::int32_t status() const { return status_; }
  // The first and second counts: free and needed (ScratchTooSmall,
  // QuotaTooSmall), ceiling
  // and bytes (DumpOverCeiling, ArchiveOverCeiling), longest and limit
  // (StatementTooLong), the server's error number (LoadFailed), the path's
  // bytes (PathTooLong); 0 otherwise.
  std::uint64_t first_count() const { return first_; }
  std::uint64_t second_count() const { return second_; }
  // LoadFailed's server error number (0: none was reported).
  std::uint32_t server_error() const {
    return kind_ == Kind::LoadFailed ? static_cast<std::uint32_t>(first_) : 0;
  }
  // The one text field of a kind (tool, name, member, database (also
  // NoSpareConnection's), stage,
  // path, detail; the sets of ReloadPending and OnlyCopiesPiledUp joined
  // by ", "; "files" for QuotaTooSmall counted in inodes); empty otherwise.
  const std::string& text() const { return text_; }
  // ToolNotExecutable's path; empty otherwise.
  const std::string& path() const { return second_text_; }
  // RolledBack and RollbackIncomplete: the databases rolled back, and (only
  // RollbackIncomplete) the ones that could not be.
  const std::vector<std::string>& rolled_back_list() const { return rolled_back_; }
  const std::vector<std::string>& not_rolled_back_list() const { return not_rolled_back_; }

  // The display text: the reply's message.
  std::string to_string() const;

  bool operator==(const BackupError&) const = default;

 private:
  Kind kind_;
  std::int32_t status_ = 0;
  std::uint64_t first_ = 0;
  std::uint64_t second_ = 0;
  std::string text_;
  std::string second_text_;
  std::vector<std::string> rolled_back_;
  std::vector<std::string> not_rolled_back_;
};

}  // namespace qorin::ops::backup
