// Every backup error's text, and the reply code each one maps to.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {
namespace {

using K = BackupError::Kind;

// Each row pairs an error with its complete text. The loop compares the two and gathers the kinds
// it meets, and the count at the end fails the test when a kind has no row. A new kind therefore
// needs a row here as well as its text.
TEST(BackupError, TextsOfAllKinds) {
  // The error member is a whole BackupError, so a row may start with a bare Kind, which converts
  // implicitly, or with a factory call when the text carries details such as a path, a status or a
  // size.
  struct Case {
    BackupError error;
    std::string text;
  };
  // The paired numbers in a row differ, so swapped arguments would show. dump_over_ceiling(100,
  // 101) takes the ceiling first but prints the size first: "101 bytes over 100". The archive
  // ceiling of 68719476736 is 64 GiB, which a 32-bit count could not hold. Database lists are
  // printed in brackets with quotes and backslashes escaped, so the name a"b\c appears as
  // "a\"b\\c", and an empty list prints as []. Lists of kept paths are joined with a comma and a
  // space, without brackets or quotes.
  const std::vector<Case> cases = {
      {BackupError::tool_not_executable("gzip", "/usr/bin/gzip"),
       "gzip is required for backups but is not executable at /usr/bin/gzip"},
      {K::Busy, "a backup or restore is already running for this account"},
      {K::AlreadyExists, "that backup already exists"},
      {K::RootNotRootOnly, "the backup root's ownership or mode is not root-only"},
      {K::RootUnusable, "the backup root is unusable"},
      {BackupError::unminted_artifact_name("notes.tar.gz"),
       "the backup directory holds an artifact name this agent never minted: notes.tar.gz"},
      {K::ScratchUnusable, "the backup scratch directory is unusable"},
      {K::ScratchSpaceUnmeasured, "the free space on the backup scratch filesystem could not be measured"},
      {BackupError::scratch_too_small(9, 10), "the backup scratch has 9 bytes free and needs 10"},
      {K::DatabasesUnlisted, "the account's databases could not be listed"},
      {BackupError::dump_failed(-1), "the database dump client failed with status -1"},
      {BackupError::dump_over_ceiling(100, 101), "a database dump exceeded the ceiling: 101 bytes over 100"},
      {BackupError::archiver_failed(2), "the archiver failed with status 2"},
      {BackupError::archive_over_ceiling(68719476736, 68719476737),
       "the archive exceeded the ceiling: 68719476737 bytes over 68719476736"},
      {K::ManifestFailed, "the manifest could not be written"},
      {K::ChecksumUnreadable, "a file could not be read for checksumming"},
      {K::HomeUnmeasured, "the account's home could not be measured"},
      {K::PublishFailed, "the artifact could not be published"},
      {K::NoSuchBackup, "no such backup"},
      {K::DeleteFailed, "the backup could not be deleted"},
      {K::ChecksumMismatch, "the artifact's checksum does not match the one recorded for it"},
      {K::UnsupportedManifestVersion, "the archive's manifest version is not one this agent understands"},
      {K::ForeignAccount, "the archive belongs to a different account"},
      {K::ManifestSidecarMismatch, "the archive's manifest disagrees with its sidecar"},
      {BackupError::member_outside_layout("/etc/passwd"),
       "the archive holds a member outside its layout: /etc/passwd"},
      {BackupError::unlisted_database("alice_x"),
       "the archive names a database this panel does not know: alice_x"},
      {BackupError::dump_checksum_mismatch("alice_x"),
       "the extracted dump for alice_x does not match its recorded checksum"},
      {BackupError::drop_failed(1), "a database could not be dropped, status 1"},
      {BackupError::load_failed(-1), "a dump could not be loaded, status -1"},
      {K::StagingUnusable, "the restore staging directory is unusable"},
      {K::IdentityUnavailable, "the account's identity could not be entered for the extraction"},
      {K::IdentityChanged, "the account's identity changed while the restore was running"},
      {BackupError::rolled_back("restoring_databases", {"a_one", "a_two"}),
       "the restore failed at restoring_databases and every replaced database was rolled back: "
       "[\"a_one\", \"a_two\"]"},
      {BackupError::rolled_back("verifying", {}),
       "the restore failed at verifying and every replaced database was rolled back: []"},
      {BackupError::rollback_incomplete("restoring_databases", {"a_one"}, {"a_two", "a\"b\\c"}),
       "the restore failed at restoring_databases and could not roll back: [\"a_two\", \"a\\\"b\\\\c\"]"},
      {BackupError::home_parked("/home/.qorin-restore/alice.previous.x"),
       "the restore left the account's home parked at /home/.qorin-restore/alice.previous.x"},
      {K::EndpointNotHttps, "the destination's endpoint is not https"},
      {K::ObjectMissing, "the destination does not hold that object"},
      {BackupError::destination_failed("timeout"), "the backup destination failed: timeout"},
      {BackupError::quota_too_small(1024, 5000),
       "the account's quota has 1024 bytes free and the restored home needs 5000; raise the quota and retry"},
      {BackupError::reload_pending({"/s/a.kept-1", "/s/b"}),
       "a reload is pending for this account: earlier contents of its databases wait in a killed restore's "
       "dumps to be loaded back, and no restore runs before they are back: /s/a.kept-1, /s/b"},
      {BackupError::only_copies_piled_up({"/s/a"}),
       "this account has too many kept sets of pre-restore dumps that are the only copy of its databases' "
       "earlier contents; no restore runs until an operator has dealt with them: /s/a"},
      {BackupError::statement_too_long("a_one", 25165900, 16777216),
       "a dump of a_one holds a statement of 25165900 bytes, over the database server's limit of 16777216; "
       "nothing was dropped for it"},
      {BackupError::path_too_long("a/b", 4096),
       "the account's home holds a path of 4096 bytes, longer than a restore can write (at most 4095); shorten it "
       "and back up again: a/b"},
      {BackupError::no_spare_connection("a_one"),
       "the database server had no connection to spare for the dump of a_one; nothing was dumped, back up again "
       "once its connections are free"},
      {BackupError::inode_quota_too_small(3, 2000),
       "the account's quota has 3 files free and the restored home needs 2000; raise the quota and retry"},
  };
  // A set, because a kind may have several rows: the two rolled_back rows, one with names and one
  // with an empty list, add a single entry.
  std::set<K> seen;
  for (const auto& c : cases) {
    // EXPECT rather than ASSERT, so one wrong text does not hide the mismatches in later rows or
    // stop the collection of kinds that the final count depends on.
    EXPECT_EQ(c.error.to_string(), c.text);
    // The kind is read back from the built error, so a factory that sets another factory's kind
    // leaves its own out of the set and the count below comes up short.
    seen.insert(c.error.kind());
    // A lower-case sentence without a final period.
    EXPECT_NE(c.text.back(), '.');
    // The style checks read the expected text, and the equality above carries them over to the
    // real one. front() and back() need a non-empty string, so no row may have an empty text.
    EXPECT_FALSE(c.text.front() >= 'A' && c.text.front() <= 'Z');
  }
  // This holds only while kKinds equals the number of distinct kinds. A kind counted there but
  // given no row makes the set too small, and a kind with a row but not counted makes it too
  // large. The cast gives both sides the same unsigned type.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(BackupError::kKinds));
}

}  // namespace
}  // namespace qorin::ops::backup
