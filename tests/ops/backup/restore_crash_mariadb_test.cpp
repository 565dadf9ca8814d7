// A restore with real tar, gzip, mariadb-dump and a private MariaDB server,
// its process group killed at each durable step, then the start-up recovery
// on the agent's own places and a retry of the same restore. The home is
// compared entry by entry (type, mode, owner, content hash or link target)
// with the tree before the restore and the tree in the backup; each database
// by its tables and their checksums. From the first rename of the home on
// the end state is the restored one; before the first DROP it is the old one
// (at most with an unmarked staging tree); in between the home is the old
// one, the pre-restore dumps of every database dumped so far are kept, and a
// retry keeps them aside. A second recovery changes nothing.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "core/paths.hpp"
#include "core/process/child_setup.hpp"
#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "kill_at_step.hpp"
#include "ops/backup/archive/checksum_file.hpp"
#include "ops/backup/backup.hpp"
#include "ops/backup/recover_restores.hpp"
#include "ops/backup/reload_retry.hpp"
#include "ops/backup/rollback_set.hpp"
#include "ops/backup/restore_backup.hpp"
#include "ops/backup/step_hook.hpp"
#include "sandbox_setup.hpp"
#include "support/eventually.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using core::validation::AccountName;
using core::validation::DatabaseName;
using test::root_sql;

const distro::DebianAdapter kDebian;
const std::string kAccount = "crash";
const std::string kId = "5d1c0e2a-7b3f-4c8d-9e0f-1a2b3c4d5e6f";
const fs::path kHome = "/home/crash";
const fs::path kRestoreRoot = "/home/.qorin-restore";

// Each database of `dbs` as its tables and their checksums ("-" when it does
// not exist), read after `before` (statements that print nothing) in the
// same session: one block walks the tables in the server. Each database's
// part of the output opens with a line "= <name>".
std::vector<std::string> database_states(const std::vector<std::string>& dbs, const std::string& before = "") {
  std::string sql = before + "\nDELIMITER ;;\nBEGIN NOT ATOMIC\n";
  for (const std::string& db : dbs) {
    sql += "  SELECT '= " + db + "';\n"
           "  IF NOT EXISTS (SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = '" + db + "') THEN\n"
           "    SELECT '-';\n"
           "  ELSE\n"
           "    FOR t IN (SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = '" + db +
           "' ORDER BY TABLE_NAME) DO\n"
           "      EXECUTE IMMEDIATE CONCAT('CHECKSUM TABLE `" + db +
           "`.`', REPLACE(t.TABLE_NAME, '`', '``'), '` EXTENDED');\n"
           "    END FOR;\n"
           "  END IF;\n";
  }
  sql += "END;;\nDELIMITER ;\n";
  std::vector<std::string> states;
  std::istringstream lines(root_sql(sql));
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("= ")) {
      states.emplace_back();
    } else if (!states.empty()) {
      states.back() += line == "-" ? line : line + "\n";
    }
  }
  EXPECT_EQ(states.size(), dbs.size()) << sql;
  states.resize(dbs.size(), "?");
  return states;
}
std::string database_state(const std::string& db) { return database_states({db})[0]; }
// crash_one and crash_two as "one" and "two", read after `before`.
std::map<std::string, std::string> both_states(const std::string& before = "") {
  const std::vector<std::string> states = database_states({"crash_one", "crash_two"}, before);
  return {{"one", states[0]}, {"two", states[1]}};
}

const char* kNewDatabases =
    "DROP DATABASE IF EXISTS crash_one; DROP DATABASE IF EXISTS crash_two;\n"
    "CREATE DATABASE crash_one; CREATE DATABASE crash_two;\n"
    "CREATE TABLE crash_one.t (id INT PRIMARY KEY, v VARCHAR(20), b BLOB);\n"
    "INSERT INTO crash_one.t VALUES (1, 'new', UNHEX('00FF'));\n"
    "CREATE TABLE crash_two.u (id INT); INSERT INTO crash_two.u VALUES (10), (20);\n";
const char* kOldDatabases =
    "DROP DATABASE IF EXISTS crash_one; DROP DATABASE IF EXISTS crash_two;\n"
    "CREATE DATABASE crash_one; CREATE DATABASE crash_two;\n"
    "CREATE TABLE crash_one.t (id INT PRIMARY KEY, v VARCHAR(20), b BLOB);\n"
    "INSERT INTO crash_one.t VALUES (1, 'old', NULL), (2, 'old two', UNHEX('01'));\n"
    "CREATE TABLE crash_two.u (id INT); INSERT INTO crash_two.u VALUES (30);\n"
    "CREATE TABLE crash_two.extra (x INT); INSERT INTO crash_two.extra VALUES (1);\n";

struct Entry {
  const char* path;
  char kind;  // 'd' directory, 'f' file, 'l' link
  unsigned mode;
  const char* content;  // a file's bytes or a link's target
};

// The tree in the backup keeps no write bit for group or others, so the
// account's extraction (umask 022) gives it back exactly.
const Entry kNewTree[] = {
    {"index.html", 'f', 0644, "<p>new</p>\n"},
    {"site", 'd', 0755, ""},
    {"site/app.php", 'f', 0640, "<?php echo 1;\n"},
    {"private", 'd', 0700, ""},
    {"private/key", 'f', 0600, "new secret\n"},
    {"bin", 'd', 0711, ""},
    {"bin/run.sh", 'f', 0750, "#!/bin/sh\nexit 0\n"},
    {"current", 'l', 0, "site"},
    {"empty", 'd', 0755, ""},
};
const Entry kOldTree[] = {
    {"index.html", 'f', 0664, "<p>old</p>\n"},
    {"site", 'd', 0775, ""},
    {"site/app.php", 'f', 0644, "<?php echo 0;\n"},
    {"old-only.txt", 'f', 0600, "only in the old home\n"},
    {"current", 'l', 0, "old-only.txt"},
};

template <std::size_t N>
void write_home(const Entry (&entries)[N], const core::privs::AccountIds& ids) {
  fs::remove_all(kHome);
  fs::create_directory(kHome);
  ::chmod(kHome.c_str(), 0750);
  ::chown(kHome.c_str(), ids.uid, ids.gid);
  for (const Entry& e : entries) {
    const fs::path p = kHome / e.path;
    if (e.kind == 'd') fs::create_directory(p);
    if (e.kind == 'f') std::ofstream(p, std::ios::binary) << e.content;
    if (e.kind == 'l') fs::create_symlink(e.content, p);
    if (e.kind != 'l') ::chmod(p.c_str(), e.mode);
    ::lchown(p.c_str(), ids.uid, ids.gid);
  }
}

// Every entry of a tree, the tree itself first: path, type, mode, owner and
// the SHA-256 of a file or a link's target.
void list_into(const fs::path& dir, const std::string& rel, std::vector<std::string>& lines) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return;
  std::string line = rel + " " + std::to_string(st.st_mode & 0170000) + " " + std::to_string(st.st_mode & 07777) +
                     " " + std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
  if (S_ISREG(st.st_mode)) line += " " + checksum_file(dir).value().sha256;
  if (S_ISLNK(st.st_mode)) line += " -> " + fs::read_symlink(dir).string();
  lines.push_back(line);
  if (!S_ISDIR(st.st_mode)) return;
  for (const std::string& name : names_in(dir)) list_into(dir / name, rel + "/" + name, lines);
}
std::vector<std::string> listing(const fs::path& root) {
  std::vector<std::string> lines;
  list_into(root, ".", lines);
  return lines;
}

// The real host, with one load that can be made to fail: the backup's dump
// of crash_two, after its database was dropped.
class Host : public BackupHost {
 public:
  bool fail_backup_load_of_two = false;
  // Every load of a pre-restore dump fails with this server error (one that
  // passes) when set, as a statement past its time does on every try.
  std::optional<std::uint32_t> fail_reloads_with;
  mutable std::atomic<int> reloads_tried{0};
  // Runs before every load, with its database and dump.
  std::function<void(const DatabaseName&, const fs::path&)> before_load;

  std::int64_t now_unix() const override { return real_.now_unix(); }
  BackupResult<core::privs::AccountIds> account_identity(const AccountName& a) const override {
    return real_.account_identity(a);
  }
  BackupResult<std::uint64_t> dump_database(const DatabaseName& d, const fs::path& p) const override {
    return real_.dump_database(d, p);
  }
  BackupResult<std::uint64_t> create_archive(const ArchiveSpec& s, MemberNames& w) const override {
    return real_.create_archive(s, w);
  }
  BackupResult<void> list_members(const fs::path& a, MemberNames& to) const override {
    return real_.list_members(a, to);
  }
  BackupResult<void> extract(const ExtractSpec& s) const override { return real_.extract(s); }
  BackupResult<void> drop_database(const DatabaseName& d) const override { return real_.drop_database(d); }
  std::optional<std::uint64_t> statement_limit() const override { return real_.statement_limit(); }
  std::optional<bool> end_running_drop(const DatabaseName& d) const override { return real_.end_running_drop(d); }
  std::optional<bool> database_exists(const DatabaseName& d) const override { return real_.database_exists(d); }
  std::optional<std::string> database_mark(const DatabaseName& d) const override { return real_.database_mark(d); }
  BackupResult<void> load_dump(const DatabaseName& d, const fs::path& p, const std::string& mark) const override {
    if (fail_backup_load_of_two && d.str() == "crash_two" && p.string().find("/rollback/") == std::string::npos) {
      return core::Err{BackupError::load_failed(1)};
    }
    if (before_load) before_load(d, p);
    if (fail_reloads_with && p.string().find("/rollback/") != std::string::npos) {
      ++reloads_tried;
      return core::Err{BackupError::load_failed(1, *fail_reloads_with)};
    }
    return real_.load_dump(d, p, mark);
  }
  std::optional<QuotaRoom> quota_room(const core::validation::AccountName& a) const override {
    return real_.quota_room(a);
  }

 private:
  ProcessBackupHost real_{kDebian};
};

class Databases : public DatabaseCatalog {
 public:
  core::Result<std::vector<DatabaseName>, BackupError> databases_of(const AccountName&) const override {
    return std::vector<DatabaseName>{database_of(kAccount, "one"), database_of(kAccount, "two")};
  }
};

class NullSink : public RestoreSink, public ProgressSink {
 public:
  void report(RestoreStage, std::uint32_t) override {}
  void report(BackupStage, std::uint32_t) override {}
};

std::string sql_of(const fs::path& dump);

// A tree's entries as they are (type, mode, owner, times, bytes or link
// target), to put back where each test's start removes it.
struct SavedEntry {
  fs::path rel;
  struct stat st {};
  std::string bytes;
};
void save_into(const fs::path& root, const fs::path& rel, std::vector<SavedEntry>& out) {
  SavedEntry e{rel, {}, {}};
  if (::lstat((root / rel).c_str(), &e.st) != 0) return;
  if (S_ISREG(e.st.st_mode)) e.bytes = sql_of(root / rel);
  if (S_ISLNK(e.st.st_mode)) e.bytes = fs::read_symlink(root / rel).string();
  out.push_back(e);
  if (!S_ISDIR(e.st.st_mode)) return;
  for (const std::string& name : names_in(root / rel)) save_into(root, rel / name, out);
}
void put_back(const fs::path& root, const std::vector<SavedEntry>& saved) {
  fs::remove_all(root);
  for (const SavedEntry& e : saved) {
    const fs::path p = e.rel.empty() ? root : root / e.rel;
    if (S_ISDIR(e.st.st_mode)) fs::create_directory(p);
    if (S_ISREG(e.st.st_mode)) std::ofstream(p, std::ios::binary) << e.bytes;
    if (S_ISLNK(e.st.st_mode)) fs::create_symlink(e.bytes, p);
    ASSERT_EQ(::lchown(p.c_str(), e.st.st_uid, e.st.st_gid), 0) << p;
    if (!S_ISLNK(e.st.st_mode)) {
      ASSERT_EQ(::chmod(p.c_str(), e.st.st_mode & 07777), 0) << p;
    }
  }
  // Times last, deepest first: making an entry changes its directory's.
  for (auto e = saved.rbegin(); e != saved.rend(); ++e) {
    const fs::path p = e->rel.empty() ? root : root / e->rel;
    const struct timespec times[2] = {e->st.st_atim, e->st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
  }
}

// The backup the restores bring back: the new tree and databases, as
// create_backup makes it; `sha` is its checksum. Made once per process
// (again when the account's uid changed): a later call writes the new tree
// and databases again and puts the backup back as it was made, as the start
// of each test removes it.
void make_new_backup(Host& host, const core::privs::AccountIds& ids, std::string& sha) {
  struct Made {
    std::uint32_t uid;
    std::string sha;
    std::vector<SavedEntry> tree;
  };
  static std::optional<Made> made;
  write_home(kNewTree, ids);
  root_sql(kNewDatabases);
  if (made && made->uid == ids.uid) {
    ASSERT_NO_FATAL_FAILURE(put_back(kBackupRoot / kAccount, made->tree));
    sha = made->sha;
    return;
  }
  made.reset();
  NullSink sink;
  auto backup = create_backup(host, Databases(), account_named(kAccount), backup_id(kId), agent_root(), sink);
  ASSERT_TRUE(backup) << backup.error().to_string();
  sha = backup->state.readable_backup().artifact_sha256;
  made = Made{ids.uid, sha, {}};
  save_into(kBackupRoot / kAccount, "", made->tree);
}

enum class End { Old, Between, New };

struct Case {
  const char* what;
  Step step;
  int occurrence;
  End end;
  const char* one;  // crash_one after the kill and the recovery: "old" or "new"
  const char* two;
  int swap_event = 0;  // the recovery's event for the marker, if any
  bool fail_second_load = false;
  int reloaded = 0;  // databases the recovery loads back: dropped, or replaced by a restore that never swapped
  // Killed once crash_one's load is recorded and before it runs; the tenant
  // then makes crash_one again, with its own rows, while the daemon is down.
  bool tenant_remakes_one = false;
  // Databases the start dropped to load them back while they held rows (the
  // backup's, or anything written since): each kept first as a copy.
  int copies = 0;
};

// What the tenant puts in crash_one when it makes it again.
const char* kTenantsDatabase =
    "CREATE DATABASE crash_one; CREATE TABLE crash_one.mine (id INT PRIMARY KEY, v VARCHAR(20));\n"
    "INSERT INTO crash_one.mine VALUES (7, 'tenant row'), (8, 'another');\n";

// Runs `sql` as the account's own database user, which may make databases
// of the account's names.
const char* kTenantUser =
    "CREATE USER IF NOT EXISTS 'crash'@'localhost' IDENTIFIED BY 'tenant-pw';\n"
    "GRANT ALL ON `crash\\_%`.* TO 'crash'@'localhost';\n";
void tenant_sql(const std::string& sql) {
  root_sql(kTenantUser);
  const test::BatchOutcome outcome = test::mysql_batch(sql, test::login_as("crash", "tenant-pw"));
  ASSERT_EQ(outcome.exit_status, 0) << sql << "\n" << outcome.error;
}

void reset_places() {
  for (const std::string& name : names_in(kRestoreRoot)) fs::remove_all(kRestoreRoot / name);
  fs::remove_all(kScratchRoot / "backup");
}

// What each test starts from: the agent's trees, the account, a server
// holding only what it held when it started (no databases, users, limits or
// connections of another test), and nothing of another test's restores,
// staging trees or backups. One server serves every test of the binary,
// whatever its suite: a start costs more than a whole test's own statements.
class RestoreCrashWithRealPrograms : public ::testing::Test {
 public:
  static void start_server() {
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_ = new test::PrivateService(std::move(*started));
    pristine_ = new std::string(root_sql(
        "SELECT CONCAT('SET GLOBAL max_allowed_packet = ', @@global.max_allowed_packet, ';');\n"));
    schemas_ = new std::string(root_sql(kSchemaNames));
  }
  static void stop_server() {
    delete schemas_;
    delete pristine_;
    delete server_;
    schemas_ = nullptr;
    pristine_ = nullptr;
    server_ = nullptr;
  }

 protected:

  void SetUp() override { ASSERT_NO_FATAL_FAILURE(reset_all("")); }

  // The start of every test, then `then` (a test's own statements) in the
  // same client run as the server's reset.
  void reset_all(const std::string& then) {
    ASSERT_NE(server_, nullptr);
    // A test that failed while the socket was out of reach.
    const fs::path away = std::string(test::kMariadbSocket) + ".away";
    if (fs::exists(away)) {
      ASSERT_EQ(::rename(away.c_str(), test::kMariadbSocket), 0);
    }
    std::istringstream schemas(*schemas_);
    std::string kept = "'mysql', 'information_schema', 'performance_schema', 'sys'";
    for (std::string name; std::getline(schemas, name);) kept += ", '" + name + "'";
    // One client: every other connection ended (one may end between the
    // listing and its KILL, whose error is passed over), the server's
    // settings and users as at its start, then every database it did not
    // start with dropped.
    root_sql(
        "DELIMITER ;;\n"
        "BEGIN NOT ATOMIC\n"
        "  FOR p IN (SELECT ID FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID()"
        " AND COMMAND NOT IN ('Daemon', 'Killed') AND USER NOT IN ('system user', 'event_scheduler')) DO\n"
        "    BEGIN\n"
        "      DECLARE CONTINUE HANDLER FOR SQLEXCEPTION BEGIN END;\n"
        "      EXECUTE IMMEDIATE CONCAT('KILL ', p.ID);\n"
        "    END;\n"
        "  END FOR;\n"
        "END;;\n"
        "DELIMITER ;\n" +
        *pristine_ + "DROP USER IF EXISTS 'crash'@'localhost';\n"
        "DELIMITER ;;\n"
        "BEGIN NOT ATOMIC\n"
        "  FOR s IN (SELECT SCHEMA_NAME FROM information_schema.SCHEMATA WHERE SCHEMA_NAME NOT IN (" + kept + ")) DO\n"
        "    EXECUTE IMMEDIATE CONCAT('DROP DATABASE `', REPLACE(s.SCHEMA_NAME, '`', '``'), '`');\n"
        "  END FOR;\n"
        "END;;\n"
        "DELIMITER ;\n" + then);
    make_agent_trees();
    ids = make_account(kAccount);
    fs::create_directories(kRestoreRoot);
    ::chmod(kRestoreRoot.c_str(), 0711);
    reset_places();
    fs::remove_all(kBackupRoot / kAccount);
  }

  // The backup the restores bring back, and what a whole restore of it
  // leaves: the home (the home itself with the web server's group and mode
  // 0750) and each database ("one", "two").
  struct Expected {
    std::string sha;
    std::vector<std::string> home;
    std::map<std::string, std::string> databases;
  };
  void make_expected_backup(Host& host, Expected& out) {
    ASSERT_NO_FATAL_FAILURE(make_new_backup(host, ids, out.sha));
    out.home = listing(kHome);
    out.home[0] = ". 16384 488 " + std::to_string(ids.uid) + ":" + std::to_string(web_gid);
    out.databases = both_states();
  }

  // The backup made, the old home and databases in place, and a restore of
  // the backup killed the first time it reaches `step`.
  void restore_killed_at(Host& host, Step step) {
    NullSink sink;
    std::string sha;
    ASSERT_NO_FATAL_FAILURE(make_new_backup(host, ids, sha));
    write_home(kOldTree, ids);
    root_sql(kOldDatabases);
    ASSERT_NO_FATAL_FAILURE(run_killed_at(step, 1, [&] {
      return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid,
                            sink);
    }));
  }

  static constexpr const char* kSchemaNames = "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA;\n";
  static inline test::PrivateService* server_ = nullptr;
  static inline std::string* pristine_ = nullptr;  // the statements that set the server's own settings back
  static inline std::string* schemas_ = nullptr;   // the databases of a fresh server
  core::privs::AccountIds ids{};
  const std::uint32_t web_gid = ::getgrnam("www-data")->gr_gid;
  const std::vector<DatabaseName> allowed = {database_of(kAccount, "one"), database_of(kAccount, "two")};
};

// Started only when a test of this process runs: a filter may select none.
class PrivateServer : public ::testing::Environment {
 public:
  void SetUp() override { RestoreCrashWithRealPrograms::start_server(); }
  void TearDown() override { RestoreCrashWithRealPrograms::stop_server(); }
};
::testing::Environment* const kPrivateServer = ::testing::AddGlobalTestEnvironment(new PrivateServer);

// The rows of the kill at each durable step: where the restore dies, and
// what the start-up recovery must leave.
const Case kKilledAtEachStep[] = {
    {"scratch made", Step::RestoreScratchReady, 1, End::Old, "old", "old"},
    {"staging extracted", Step::StagingExtracted, 1, End::Old, "old", "old"},
    {"rollback directory made", Step::RollbackReady, 1, End::Old, "old", "old"},
    {"first pre-restore dump", Step::PreRestoreDumped, 1, End::Old, "old", "old"},
    {"first drop", Step::Dropped, 1, End::Between, "old", "old", 0, false, 1},
    {"first load", Step::Loaded, 1, End::Between, "old", "old", 0, false, 1, false, 1},
    {"second pre-restore dump", Step::PreRestoreDumped, 2, End::Between, "old", "old", 0, false, 1, false, 1},
    {"second drop", Step::Dropped, 2, End::Between, "old", "old", 0, false, 2, false, 1},
    {"second load", Step::Loaded, 2, End::Between, "old", "old", 0, false, 2, false, 2},
    {"during the rollback", Step::Unwound, 1, End::Between, "old", "old", 0, true, 1, false, 1},
    {"marker written", Step::MarkerWritten, 1, End::Between, "old", "old", 7, false, 2, false, 2},
    {"first load recorded, made again by the tenant", Step::Loaded, 1, End::Between, "tenant", "old", 0, false, 0,
     true},
    {"home parked", Step::HomeParked, 1, End::New, "new", "new", 8},
    {"staging moved in", Step::StagingMovedIn, 1, End::New, "new", "new", 11},
    {"owner set", Step::OwnerSet, 1, End::New, "new", "new", 11},
    {"parked home removed", Step::ParkedRemoved, 1, End::New, "new", "new"},
    {"marker removed", Step::MarkerRemoved, 1, End::New, "new", "new"},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.what; }

// A row's name in the test's name: its text, each run of other characters
// than letters and digits made one '_'.
std::string row_name(const ::testing::TestParamInfo<Case>& info) {
  std::string name;
  for (const char* p = info.param.what; *p != '\0'; ++p) {
    if (std::isalnum(static_cast<unsigned char>(*p))) {
      name += *p;
    } else if (!name.empty() && name.back() != '_') {
      name += '_';
    }
  }
  return name;
}

// One row per test, so that a row runs alone (--gtest_filter). What every row
// shares (the backup, the old and new states, the tenant's database) is
// made once per process by its first row; every later row gets the backup
// back as it was made, as the start of each test removes it.
class RestoreKilledAtEachDurableStep : public RestoreCrashWithRealPrograms, public ::testing::WithParamInterface<Case> {
 protected:
  struct Shared {
    Expected backup;
    std::vector<SavedEntry> backup_tree;
    std::vector<std::string> old_home;
    std::map<std::string, std::string> db_old;
    std::string db_tenant;
  };

  // Every row starts from the old databases: the first row's start leaves
  // them, a later row's makes them again in the client that resets the
  // server, with the account's own database user that the first row made.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(reset_all(shared_ != nullptr ? std::string(kTenantUser) + kOldDatabases : ""));
    if (shared_ != nullptr) {
      ASSERT_NO_FATAL_FAILURE(put_back(kBackupRoot / kAccount, shared_->backup_tree));
      return;
    }
    auto made = std::make_unique<Shared>();
    // The backup: the new tree and databases.
    Host host;
    ASSERT_NO_FATAL_FAILURE(make_expected_backup(host, made->backup));
    save_into(kBackupRoot / kAccount, "", made->backup_tree);
    write_home(kOldTree, ids);
    made->db_old = both_states(kOldDatabases);
    made->old_home = listing(kHome);
    ASSERT_NE(made->old_home, made->backup.home);
    ASSERT_NE(made->db_old, made->backup.databases);
    root_sql("DROP DATABASE IF EXISTS crash_one;");
    ASSERT_NO_FATAL_FAILURE(tenant_sql(kTenantsDatabase));
    made->db_tenant = database_state("crash_one");
    root_sql(kOldDatabases);
    shared_ = made.release();
  }

  static inline Shared* shared_ = nullptr;
};

INSTANTIATE_TEST_SUITE_P(Rows, RestoreKilledAtEachDurableStep, ::testing::ValuesIn(kKilledAtEachStep), row_name);

TEST_P(RestoreKilledAtEachDurableStep, EndsWhollyOldOrWhollyNew) {
  const Case& c = GetParam();
  SCOPED_TRACE(c.what);
  const fs::path scratch = core::agent_paths::AgentPaths::backup_scratch_dir(backup_id(kId));
  Host host;
  NullSink sink;
  const Shared& shared = *shared_;
  const std::string& sha = shared.backup.sha;
  const std::vector<std::string>& new_home = shared.backup.home;
  const std::map<std::string, std::string>& db_new = shared.backup.databases;
  const std::vector<std::string>& old_home = shared.old_home;
  const std::map<std::string, std::string>& db_old = shared.db_old;
  const std::string& db_tenant = shared.db_tenant;
  auto named = [&](const std::string& which, const std::string& db) {
    if (which == "-") return std::string("-");
    if (which == "tenant") return db_tenant;
    return which == "old" ? db_old.at(db) : db_new.at(db);
  };
  auto restore = [&] {
    return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
  };


  // Each case from the same start: the old home and databases (made by the
  // start of the test), no leftovers.
  write_home(kOldTree, ids);
  for (const std::string& name : names_in(kRestoreRoot)) fs::remove_all(kRestoreRoot / name);
  fs::remove_all(kScratchRoot / "backup");
  host.fail_backup_load_of_two = c.fail_second_load;

  if (c.tenant_remakes_one) {
    // In the restore's child: its process group dies as at a step.
    host.before_load = [](const DatabaseName& d, const fs::path& p) {
      if (d.str() == "crash_one" && p.string().find("/rollback/") == std::string::npos) ::kill(0, SIGKILL);
    };
  }
  ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, c.occurrence, [&] { return restore(); }));
  host.fail_backup_load_of_two = false;
  host.before_load = nullptr;
  if (c.tenant_remakes_one) {
    ASSERT_EQ(database_state("crash_one"), "-");
    ASSERT_NO_FATAL_FAILURE(tenant_sql(kTenantsDatabase));
  }

  std::vector<RecoveryEvent> events;
  // The log, which must name where anything kept aside is.
  ::testing::internal::CaptureStdout();
  const RecoveryReport first = recover_in(RecoveryPlaces{}, &events, &host);
  const std::string logged = ::testing::internal::GetCapturedStdout();
  std::map<int, int> counted;
  for (const auto& e : events) ++counted[e.number];
  const auto home_after = listing(kHome);
  const std::map<std::string, std::string> after = both_states();
  const std::string& one_after = after.at("one");
  const std::string& two_after = after.at("two");
  // Both existed before: whatever the step, neither is missing now.
  EXPECT_NE(one_after, "-");
  EXPECT_NE(two_after, "-");
  EXPECT_EQ(one_after, named(c.one, "one"));
  EXPECT_EQ(two_after, named(c.two, "two"));
  if (c.swap_event != 0) {
    EXPECT_EQ(counted[c.swap_event], 1);
  }
  EXPECT_EQ(counted[23], c.reloaded);
  if (c.tenant_remakes_one) {
    // The tenant's database stays as it is, and the log names the dump
    // that keeps crash_one's contents from before the restore.
    const std::string kept_dump = (scratch / "rollback" / "crash_one.sql").string();
    EXPECT_EQ(counted[31], 1);
    EXPECT_NE(logged.find("path=" + kept_dump), std::string::npos) << logged;
    EXPECT_NE(sql_of(kept_dump).find("'old two'"), std::string::npos);
  }
  EXPECT_EQ(first.databases_reloaded, static_cast<std::uint32_t>(c.reloaded));
  EXPECT_EQ(counted[4] + counted[5] + counted[6] + counted[10] + counted[12] + counted[13] + counted[15] +
                counted[16] + counted[20] + counted[24],
            0);
  EXPECT_FALSE(present(restore_marker_path(account_named(kAccount), backup_id(kId))));
  {
    // A second start changes nothing.
    std::vector<RecoveryEvent> again_events;
    const RecoveryReport second = recover_in(RecoveryPlaces{}, &again_events, &host);
    EXPECT_EQ(second.swaps_completed + second.swaps_rolled_back + second.swaps_abandoned +
                  second.swaps_already_done + second.scratch_entries_removed + second.refused +
                  second.databases_reloaded,
              0u);
    EXPECT_EQ(second.rollback_sets_kept, first.rollback_sets_kept);
    EXPECT_EQ(listing(kHome), home_after);
    const std::map<std::string, std::string> again_after = both_states();
    EXPECT_EQ(again_after.at("one"), one_after);
    EXPECT_EQ(again_after.at("two"), two_after);
  }

  // The pre-restore dumps of every database dumped before the kill are
  // kept as a rollback set (E18), but one loaded back at the start.
  // What the start dropped to load a database back is kept beside them,
  // as a copy of its own.
  const std::vector<std::string> kept_in_set = names_in(scratch / "rollback");
  std::vector<std::string> dumps_kept = kept_in_set;
  std::erase_if(dumps_kept, [](const std::string& name) { return name.find(".dropped-") != std::string::npos; });
  EXPECT_EQ(static_cast<int>(kept_in_set.size() - dumps_kept.size()), c.copies);
  EXPECT_EQ(counted[32], c.copies);
  EXPECT_EQ(first.rollback_sets_kept, kept_in_set.empty() ? 0u : 1u);
  EXPECT_EQ(counted[18], kept_in_set.empty() ? 0 : 1);
  if (c.end != End::Old) {
    // A database rolled back before the kill, or loaded back at the
    // start, holds its earlier contents again: its dump is not kept.
    // A dump of a database that was never dropped is a duplicate: gone.
    const bool first_only = (c.occurrence == 1 && (c.step == Step::Dropped || c.step == Step::Loaded)) ||
                            c.step == Step::Unwound || c.step == Step::PreRestoreDumped;
    const std::size_t expected = (first_only ? 1u : 2u) - static_cast<std::size_t>(c.reloaded);
    ASSERT_EQ(dumps_kept.size(), expected);
    if (expected > 0) {
      EXPECT_EQ(dumps_kept.front(), "crash_one.sql");
    }
  }
  // No marker left; without one, at most the staging tree stays, reported
  // unmarked (E3). What the start took out of the way goes once the
  // daemon serves.
  auto left = names_in(kRestoreRoot);
  std::erase_if(left, [](const std::string& name) { return is_discarded(name); });
  remove_discarded_trees(kRestoreRoot);
  for (const std::string& name : names_in(kRestoreRoot)) EXPECT_FALSE(is_discarded(name)) << name;
  if (c.swap_event == 0 && c.end != End::New) {
    for (const std::string& name : left) EXPECT_EQ(name, kAccount + "." + kId);
    EXPECT_EQ(counted[3], static_cast<int>(left.size()));
  } else {
    EXPECT_TRUE(left.empty());
  }
  switch (c.end) {
    case End::Old:
      EXPECT_EQ(home_after, old_home);
      EXPECT_EQ(first.swaps_completed + first.swaps_rolled_back + first.swaps_abandoned, 0u);
      break;
    case End::Between:
      EXPECT_EQ(home_after, old_home);
      break;
    case End::New:
      EXPECT_EQ(home_after, new_home);
      break;
  }

  // A retry of the same restore ends wholly new, and keeps an earlier
  // rollback set aside as it is.
  auto again = restore();
  std::vector<std::string> kept;
  for (const std::string& name : names_in(scratch.parent_path())) {
    if (name.starts_with(kId + ".kept-")) kept.push_back(name);
  }
  if (!kept_in_set.empty()) {
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(names_in(scratch.parent_path() / kept[0] / "rollback"), kept_in_set);
  } else {
    EXPECT_TRUE(kept.empty());
  }
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(listing(kHome), new_home);
  const std::map<std::string, std::string> retried = both_states();
  EXPECT_EQ(retried.at("one"), db_new.at("one"));
  EXPECT_EQ(retried.at("two"), db_new.at("two"));
}

std::string sql_of(const fs::path& dump) {
  std::ifstream in(dump);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every dump file the scratch tree keeps, with its contents.
std::vector<std::string> kept_dumps() {
  std::vector<std::string> out;
  for (const std::string& set : names_in(kScratchRoot / "backup")) {
    for (const std::string& dump : names_in(kScratchRoot / "backup" / set / "rollback")) {
      out.push_back(sql_of(kScratchRoot / "backup" / set / "rollback" / dump));
    }
  }
  return out;
}

// Six restores of one account in a row, each killed at another step and
// followed by a start of the daemon, with new rows in its databases before
// each: every row that existed before some restore is afterwards in a
// database or in a kept dump, no dump is kept whose content a database
// still holds, and once four sets hold only copies the account's next
// restore is refused with their names (they are never removed).
TEST_F(RestoreCrashWithRealPrograms, SixKilledRestoresInARowLoseNothingAndKeepNoDuplicate) {
  Host host;
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(host, ids, sha));
  write_home(kOldTree, ids);
  root_sql(kOldDatabases);
  auto restore = [&] {
    return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
  };

  struct Round {
    Step step;
    int occurrence;
  };
  const Round rounds[] = {
      {Step::Dropped, 1},           // crash_one dropped: loaded back at the start
      {Step::PreRestoreDumped, 1},  // a dump of a database never dropped: a duplicate
      {Step::HomeParked, 1},        // both replaced, the swap completed at the start
      {Step::OwnerSet, 1},          // both replaced
      {Step::StagingMovedIn, 1},    // both replaced
      {Step::MarkerRemoved, 1},     // both replaced
  };
  std::vector<std::string> rows;  // "one:<tag>" or "two:<number>"
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    const std::string tag = "round-" + std::to_string(i);
    const std::string number = std::to_string(7000 + i);
    root_sql("INSERT INTO crash_one.t VALUES (" + std::to_string(100 + i) + ", '" + tag + "', NULL);"
             "INSERT INTO crash_two.u VALUES (" + number + ");");
    rows.push_back("one:" + tag);
    rows.push_back("two:" + number);
    ASSERT_NO_FATAL_FAILURE(run_killed_at(rounds[i].step, rounds[i].occurrence, [&] { return restore(); }));
    std::vector<RecoveryEvent> events;
    recover_in(RecoveryPlaces{}, &events, &host);
    for (const auto& e : events) EXPECT_NE(e.number, 24);
  }

  const std::string one = root_sql("SELECT v FROM crash_one.t");
  const std::string two = root_sql("SELECT id FROM crash_two.u");
  const std::vector<std::string> dumps = kept_dumps();
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const bool in_one = row.starts_with("one:");
    const std::string value = row.substr(4);
    const bool live = (in_one ? one : two).find(value) != std::string::npos;
    const bool kept = std::any_of(dumps.begin(), dumps.end(), [&](const std::string& d) {
      return d.find(in_one ? "'" + value + "'" : "(" + value + ")") != std::string::npos;
    });
    EXPECT_TRUE(live || kept);
  }
  // No duplicate: every kept dump is of a database the restore replaced.
  std::vector<std::string> only_copy_sets;
  for (const std::string& set : names_in(kScratchRoot / "backup")) {
    auto ledger = read_ledger(kScratchRoot / "backup" / set);
    ASSERT_TRUE(ledger) << set;
    EXPECT_EQ(ledger->uid, ids.uid);
    for (const LedgerEntry& e : ledger->databases) EXPECT_EQ(e.state, DumpState::Loaded) << set;
    only_copy_sets.push_back((kScratchRoot / "backup" / set).string());
  }
  // Rounds 3 to 6 each left one.
  ASSERT_EQ(only_copy_sets.size(), 4u);

  auto refused = restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackupError::Kind::OnlyCopiesPiledUp);
  // Named as they are now (the last one was moved aside by this attempt).
  const std::vector<std::string> now = names_in(kScratchRoot / "backup");
  ASSERT_EQ(now.size(), 4u);
  for (const std::string& set : now) {
    EXPECT_NE(refused.error().text().find((kScratchRoot / "backup" / set).string()), std::string::npos) << set;
  }
  std::vector<RecoveryEvent> events;
  recover_in(RecoveryPlaces{}, &events, &host);
  EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.number == 28; }), 1);
  EXPECT_EQ(names_in(kScratchRoot / "backup").size(), 4u);
  reset_places();
}

// A restore killed after a DROP, then a start while the database server
// does not answer (its socket out of reach, as before it is up at boot):
// the dump is kept with what its reload needs, the start says a reload is
// pending, the account's restores are refused, and another start changes
// nothing. Once the server answers, the running daemon's retry loads the
// database back with its earlier contents, without a restart.
TEST_F(RestoreCrashWithRealPrograms, ADatabaseDroppedBeforeAStartWithoutTheServerComesBackWhenItAnswers) {
  auto host = std::make_shared<Host>();
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(*host, ids, sha));
  write_home(kOldTree, ids);
  const std::string one_old = database_states({"crash_one"}, kOldDatabases)[0];
  auto restore = [&] {
    return restore_backup(*host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid,
                          sink);
  };
  ASSERT_NO_FATAL_FAILURE(run_killed_at(Step::Dropped, 1, [&] { return restore(); }));
  ASSERT_EQ(database_state("crash_one"), "-");

  const fs::path socket = test::kMariadbSocket;
  const fs::path away = socket.string() + ".away";
  ASSERT_EQ(::rename(socket.c_str(), away.c_str()), 0);
  for (int start = 0; start < 2; ++start) {
    std::vector<RecoveryEvent> events;
    const RecoveryReport r = recover_in(RecoveryPlaces{}, &events, host.get());
    EXPECT_EQ(r.reloads_pending, 1u);
    EXPECT_EQ(r.databases_reloaded, 0u);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), [](const auto& e) { return e.number == 26; }), 1);
  }
  EXPECT_EQ(reloads_awaiting(*host, account_named(kAccount)).size(), 1u);
  auto refused = restore();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackupError::Kind::ReloadPending);

  ReloadRetry retry(host, RecoveryPlaces{}, std::chrono::milliseconds(200));
  ASSERT_EQ(::rename(away.c_str(), socket.c_str()), 0);
  EXPECT_TRUE(test::eventually([&] { return reloads_awaiting(*host, account_named(kAccount)).empty(); },
                               std::chrono::seconds(60), std::chrono::milliseconds(200)));
  retry.stop();
  EXPECT_EQ(database_state("crash_one"), one_old);
  EXPECT_TRUE(names_in(kScratchRoot / "backup").empty());
  auto again = restore();
  EXPECT_TRUE(again) << again.error().to_string();
}

// The reasons people restore: a database dropped by mistake and a home
// wiped by hand. The restore creates the database from the backup with
// every row and moves the staged home to the home path with every byte,
// mode and owner. Killed at each step and recovered, the account has no
// home and the dropped database missing, or both restored whole, and the
// one that existed is old or new (with the home), never missing; a retry
// ends wholly new.
TEST_F(RestoreCrashWithRealPrograms, ALostHomeAndADroppedDatabaseComeBackWhole) {

  Host host;
  NullSink sink;
  Expected backup;
  ASSERT_NO_FATAL_FAILURE(make_expected_backup(host, backup));
  const std::string& sha = backup.sha;
  const std::vector<std::string>& new_home = backup.home;
  const std::string& one_new = backup.databases.at("one");
  const std::string& two_new = backup.databases.at("two");
  const std::string one_old = database_states({"crash_one"}, kOldDatabases)[0];
  ASSERT_NE(one_old, one_new);
  auto lose = [&] {
    for (const std::string& name : names_in(kRestoreRoot)) fs::remove_all(kRestoreRoot / name);
    fs::remove_all(kScratchRoot / "backup");
    fs::remove_all(kHome);
    root_sql(std::string(kOldDatabases) + "DROP DATABASE crash_two;\n");
  };
  auto restore = [&] {
    return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
  };

  // Uninterrupted.
  lose();
  auto done = restore();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(*done, (RestoreOutcome{2, 2, true}));
  EXPECT_EQ(listing(kHome), new_home);
  const std::map<std::string, std::string> restored = both_states();
  EXPECT_EQ(restored.at("one"), one_new);
  EXPECT_EQ(restored.at("two"), two_new);
  EXPECT_TRUE(names_in(kRestoreRoot).empty());

  struct LostCase {
    const char* what;
    Step step;
    int occurrence;
    bool home_new;
    const char* one;  // "old" or "new"
    bool two_new;
  };
  const LostCase cases[] = {
      {"staging extracted", Step::StagingExtracted, 1, false, "old", false},
      {"first pre-restore dump", Step::PreRestoreDumped, 1, false, "old", false},
      {"first drop", Step::Dropped, 1, false, "old", false},
      // The databases it replaced or created go back with the home it never
      // swapped.
      {"first load", Step::Loaded, 1, false, "old", false},
      {"the dropped database created", Step::Loaded, 2, false, "old", false},
      {"marker written", Step::MarkerWritten, 1, true, "new", true},
      {"staging moved in", Step::StagingMovedIn, 1, true, "new", true},
      {"owner set", Step::OwnerSet, 1, true, "new", true},
  };
  for (const LostCase& c : cases) {
    SCOPED_TRACE(c.what);
    lose();
    ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, c.occurrence, [&] { return restore(); }));

    std::vector<RecoveryEvent> events;
    recover_in(RecoveryPlaces{}, &events, &host);
    for (const auto& e : events) {
      EXPECT_TRUE(e.number != 10 && e.number != 13 && e.number != 22 && e.number != 24) << e.number;
    }
    if (c.home_new) {
      EXPECT_EQ(listing(kHome), new_home);
    } else {
      EXPECT_FALSE(present(kHome));
    }
    const std::string one = c.one == std::string("old") ? one_old : c.one == std::string("new") ? one_new : "-";
    const std::map<std::string, std::string> recovered = both_states();
    EXPECT_EQ(recovered.at("one"), one);
    EXPECT_EQ(recovered.at("two"), c.two_new ? two_new : "-");
    EXPECT_FALSE(present(restore_marker_path(account_named(kAccount), backup_id(kId))));

    auto again = restore();
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(listing(kHome), new_home);
    const std::map<std::string, std::string> retried = both_states();
    EXPECT_EQ(retried.at("one"), one_new);
    EXPECT_EQ(retried.at("two"), two_new);
  }
}

// An account deleted and made again under the same name (another uid):
// its deletion removes what restores kept for the old uid, and the new
// account's restore of the old account's backup holds the backup's
// content, never the old account's live content.
TEST_F(RestoreCrashWithRealPrograms, ANameMadeAgainNeverGetsTheFormerAccountsKeptData) {
  const auto old_ids = ids;
  Host host;
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(host, old_ids, sha));
  const std::string one_new = database_state("crash_one");
  std::vector<std::string> new_home = listing(kHome);
  write_home(kOldTree, old_ids);
  root_sql(kOldDatabases);
  auto restore = [&] {
    return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
  };
  // The old account's live data, only in the kept dump; its staging tree.
  ASSERT_NO_FATAL_FAILURE(run_killed_at(Step::Dropped, 1, [&] { return restore(); }));
  ASSERT_EQ(sets_awaiting_reload(kScratchRoot, old_ids.uid).size(), 1u);
  ASSERT_TRUE(present(kRestoreRoot / (kAccount + "." + kId)));

  // The deletion: what restores kept for the uid, then the user.
  forget_account_restores(account_named(kAccount), old_ids.uid);
  EXPECT_TRUE(sets_awaiting_reload(kScratchRoot, old_ids.uid).empty());
  EXPECT_FALSE(present(kRestoreRoot / (kAccount + "." + kId)));
  root_sql("DROP DATABASE IF EXISTS crash_one; DROP DATABASE IF EXISTS crash_two;");
  ASSERT_EQ(sh("userdel -r " + kAccount + " 2>/dev/null; useradd -m -U -K UID_MIN=" +
               std::to_string(old_ids.uid + 1) + " -s /usr/sbin/nologin " + kAccount),
            0);
  const auto new_ids = make_account(kAccount);
  ASSERT_NE(new_ids.uid, old_ids.uid);
  new_home[0] = ". 16384 488 " + std::to_string(new_ids.uid) + ":" + std::to_string(web_gid);
  for (std::string& line : new_home) {
    const std::string was = " " + std::to_string(old_ids.uid) + ":" + std::to_string(old_ids.gid);
    if (auto at = line.find(was); at != std::string::npos) {
      line.replace(at, was.size(), " " + std::to_string(new_ids.uid) + ":" + std::to_string(new_ids.gid));
    }
  }

  auto done = restore();
  ASSERT_TRUE(done) << done.error().to_string();
  EXPECT_EQ(database_state("crash_one"), one_new);
  EXPECT_EQ(listing(kHome), new_home);
  EXPECT_TRUE(names_in(kScratchRoot / "backup").empty());
  reset_places();
}

// The DROP DATABASE statements the server has run, counted after `before`
// (statements that print nothing) in the same client run.
std::uint64_t drops_so_far(const std::string& before = "") {
  const std::string line = root_sql(before + "SHOW GLOBAL STATUS LIKE 'Com_drop_db'");
  return std::stoull(line.substr(line.find('\t') + 1));
}

// A start of the daemon: the recovery, then a round of the running
// daemon's retry. Gives the recovery's events; `due` whether the retry
// left a reload due.
std::vector<RecoveryEvent> start_daemon(Host& host, bool* due) {
  std::vector<RecoveryEvent> events;
  recover_in(RecoveryPlaces{}, &events, &host);
  retry_pending_reloads(host, RecoveryPlaces{}, &events, due);
  return events;
}

int counted(const std::vector<RecoveryEvent>& events, int number) {
  return static_cast<int>(std::count_if(events.begin(), events.end(), [&](const auto& e) { return e.number == number; }));
}

// Restores of a site whose data the tools stretch, killed or refused, then
// a start of the daemon. Afterwards every row that existed before the
// restore is in a database or a kept dump, the home and the databases are
// whole old or whole new together, no reload is left due, and further
// starts and retry rounds drop nothing: a database the panel creates after
// the start keeps its rows.
TEST_F(RestoreCrashWithRealPrograms, RestoreSequencesLoseNoRowAndSettle) {
  Host host;
  NullSink sink;
  Expected backup;
  ASSERT_NO_FATAL_FAILURE(make_expected_backup(host, backup));
  const std::string& sha = backup.sha;
  const std::vector<std::string>& new_home = backup.home;
  const std::map<std::string, std::string>& db_new = backup.databases;
  const std::string default_limit = root_sql("SELECT @@global.max_allowed_packet");
  auto restore = [&] {
    return restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
  };
  // A row the dump client writes as one INSERT of twice its size in hex.
  const std::string big_row = "CREATE TABLE crash_one.big (id INT PRIMARY KEY, b LONGBLOB);"
                              "INSERT INTO crash_one.big VALUES (1, REPEAT(UNHEX('A5'), 12582912));";
  const std::string middling_row = "CREATE TABLE crash_one.big (id INT PRIMARY KEY, b LONGBLOB);"
                                   "INSERT INTO crash_one.big VALUES (1, REPEAT(UNHEX('A5'), 3145728));";

  struct Sequence {
    const char* what;
    std::string old_extra;       // run on the old databases before the restore
    const char* limit_during;    // the server's packet limit during the restore ("": its default)
    Step step;
    int occurrence;              // 0: the restore runs to its answer
    const char* limit_at_start;  // the server's packet limit at the start ("": its default)
    std::optional<BackupError::Kind> answer;  // of a restore that is not killed
    // crash_one and crash_two after the start: "old" (as before the
    // restore, missing if it was), "new", "-" (missing, its rows from before
    // in a kept dump, reported), or "tenant" (the tenant's own database made
    // while the daemon was down; its rows from before, if it existed, in a
    // kept dump, reported).
    const char* one;
    const char* two;
    bool home_new = false;
    const char* while_down = "";  // what the tenant runs before the start
  };
  const Sequence sequences[] = {
      {"a 12 MiB BLOB row over the server's limit", big_row, "", Step::Dropped, 0, "",
       BackupError::Kind::StatementTooLong, "old", "old"},
      {"a 12 MiB BLOB row under a raised limit, killed after its DROP", big_row, "67108864", Step::Dropped, 1,
       "67108864", std::nullopt, "old", "old"},
      {"a dump the server refuses at the start", middling_row, "67108864", Step::Dropped, 1, "4194304",
       std::nullopt, "-", "old"},
      {"a kill before the second database's load", "", "", Step::Dropped, 2, "", std::nullopt, "old", "old"},
      {"a database the tenant made again while the daemon was down", "", "", Step::Dropped, 1, "", std::nullopt,
       "tenant", "old", false,
       "CREATE DATABASE crash_one; CREATE TABLE crash_one.mine (x INT); INSERT INTO crash_one.mine VALUES (7);"},
      // crash_two did not exist before: the restore created it, and it goes
      // with the home the restore never swapped in.
      {"a database the restore created, killed after its load", "DROP DATABASE crash_two;", "", Step::Loaded, 2, "",
       std::nullopt, "old", "old"},
      // Killed before it was loaded: the name was never the restore's, and
      // what the tenant made under it meanwhile is the tenant's.
      {"a database the restore would create, made by the tenant while the daemon was down",
       "DROP DATABASE crash_two;", "", Step::Loaded, 1, "", std::nullopt, "old", "tenant", false,
       "CREATE DATABASE crash_two; CREATE TABLE crash_two.mine (x INT); INSERT INTO crash_two.mine VALUES (7);"},
  };
  for (const Sequence& c : sequences) {
    SCOPED_TRACE(c.what);
    reset_places();
    root_sql("SET GLOBAL max_allowed_packet = " + default_limit);
    write_home(kOldTree, ids);
    const std::map<std::string, std::string> db_old = both_states(kOldDatabases + c.old_extra);
    const std::vector<std::string> old_home = listing(kHome);
    const std::uint64_t drops_before = drops_so_far(
        *c.limit_during != '\0' ? std::string("SET GLOBAL max_allowed_packet = ") + c.limit_during + ";\n" : "");
    if (c.occurrence == 0) {
      auto r = restore();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.answer) << r.error().to_string();
      // Refused before anything was dropped.
      EXPECT_EQ(drops_so_far(), drops_before);
    } else {
      ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, c.occurrence, [&] { return restore(); }));
    }
    root_sql(std::string("SET GLOBAL max_allowed_packet = ") +
             (*c.limit_at_start != '\0' ? c.limit_at_start : default_limit.c_str()) + ";\n" + c.while_down);

    bool due = true;
    const std::vector<RecoveryEvent> events = start_daemon(host, &due);
    EXPECT_FALSE(due);
    // A database's rows from before are in a kept dump when the start did
    // not (or could not) put them back.
    const auto kept = [&](const char* which, const std::string& db) {
      return which == std::string("-") || (which == std::string("tenant") && db_old.at(db) != "-");
    };
    const bool one_kept = kept(c.one, "one");
    EXPECT_EQ(counted(events, 24), (one_kept ? 1 : 0) + (kept(c.two, "two") ? 1 : 0));
    // Missing before and after: the restore's own creation was undone.
    EXPECT_EQ(counted(events, 29), db_old.at("two") == "-" && c.two == std::string("old") ? 1 : 0);
    auto named = [&](const char* which, const std::string& db) {
      if (which == std::string("-")) return std::string("-");
      return which == std::string("old") ? db_old.at(db) : db_new.at(db);
    };
    const std::map<std::string, std::string> db_after = both_states();
    for (const auto& [which, db] : {std::pair{c.one, std::string("one")}, std::pair{c.two, std::string("two")}}) {
      if (which == std::string("tenant")) {
        EXPECT_EQ(root_sql("SELECT x FROM crash_" + db + ".mine"), "7\n") << db;
      } else {
        EXPECT_EQ(db_after.at(db), named(which, db)) << db;
      }
    }
    EXPECT_EQ(listing(kHome), c.home_new ? new_home : old_home);
    // The rows of a missing database are in a kept dump.
    const std::vector<std::string> dumps = kept_dumps();
    if (one_kept) {
      EXPECT_TRUE(std::any_of(dumps.begin(), dumps.end(),
                              [](const std::string& d) { return d.find("'old two'") != std::string::npos; }));
    }

    // Nothing is dropped any more: neither by further starts and rounds nor
    // in a database the panel creates now.
    const std::uint64_t settled =
        drops_so_far("CREATE DATABASE IF NOT EXISTS crash_one; CREATE TABLE IF NOT EXISTS crash_one.panel (x INT);"
                     "INSERT INTO crash_one.panel VALUES (42);\n");
    for (int round = 0; round < 3; ++round) {
      start_daemon(host, &due);
      EXPECT_FALSE(due);
    }
    // The count, then the panel's row, then the table goes: one client.
    EXPECT_EQ(root_sql("SHOW GLOBAL STATUS LIKE 'Com_drop_db';\nSELECT x FROM crash_one.panel;\n"
                       "DROP TABLE crash_one.panel;\n"),
              "Com_drop_db\t" + std::to_string(settled) + "\n42\n");
  }
  root_sql("SET GLOBAL max_allowed_packet = " + default_limit);
  reset_places();
}

// The connection ids of the server's statements whose text is `info`.
std::string connections_running(const std::string& info) {
  return root_sql("SELECT ID FROM information_schema.PROCESSLIST WHERE INFO = '" + info + "'");
}

// A restore killed while its DROP runs in the server: the DROP goes on
// without its client (here it waits for a tenant's open transaction, as a
// DROP of many tables takes its time). The start ends that DROP before it
// judges the database, takes it as dropped and loads the dump back, so the
// database holds its rows from before whatever the DROP would have done.
TEST_F(RestoreCrashWithRealPrograms, AKillWhileTheDropRunsInTheServerLosesNoRow) {
  Host host;
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(host, ids, sha));
  write_home(kOldTree, ids);
  const std::map<std::string, std::string> old = both_states(kOldDatabases);
  const std::string& one_old = old.at("one");
  const std::string& two_old = old.at("two");

  // The tenant's transaction holds crash_one.t open.
  core::process::ChildCommand tenant("/usr/bin/mysql");
  tenant.args({"--batch", "--execute", "BEGIN; SELECT COUNT(*) FROM crash_one.t; DO SLEEP(600);"})
      .set_stdin(core::process::Stdio::null())
      .set_stdout(core::process::Stdio::null())
      .set_stderr(core::process::Stdio::null());
  core::process::apply_child_environment(tenant);
  auto tenant_child = tenant.spawn();
  ASSERT_TRUE(tenant_child);
  std::string tenant_id;
  ASSERT_TRUE(test::eventually_costly([&] { return !(tenant_id = connections_running("DO SLEEP(600)")).empty(); },
                                      std::chrono::seconds(60)));

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);
    // Its clients outlive it. A client of the daemon gets the parent-death
    // signal, and a server that waits for a lock drops a statement whose
    // client is gone at its next check, within a second: whether a start
    // came soon enough to find the DROP still waiting was a matter of load.
    // Here it always does, as any start does that comes before that check.
    core::testing::set_prepared_hook([]() noexcept { (void)::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0); });
    (void)restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
    ::_exit(0);
  }
  const std::string drop = "DROP DATABASE IF EXISTS `crash_one`";
  std::string drop_id;
  const bool dropping = test::eventually_costly([&] { return !(drop_id = connections_running(drop)).empty(); },
                                                std::chrono::seconds(120));
  // The daemon alone dies, as under a kill -9 of its pid: its client lives
  // on, and the DROP with it.
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(dropping);

  // The start, while the DROP still waits in the server.
  std::vector<RecoveryEvent> events;
  std::thread start([&] { recover_in(RecoveryPlaces{}, &events, &host); });
  const bool ended = test::eventually_costly(
      [&] { return connections_running(drop).find(drop_id) == std::string::npos; }, std::chrono::seconds(60));
  // The tenant's transaction ends: whatever DROP still waits goes on.
  root_sql("KILL " + tenant_id);
  start.join();
  (void)tenant_child->wait();
  EXPECT_TRUE(ended);

  const std::map<std::string, std::string> states = both_states();
  EXPECT_EQ(states.at("one"), one_old);
  EXPECT_EQ(states.at("two"), two_old);
  EXPECT_EQ(counted(events, 23), 1);
  EXPECT_TRUE(kept_dumps().empty());
  EXPECT_TRUE(reloads_awaiting(host, account_named(kAccount)).empty());
  reset_places();
}

// Failed restores of a backup, retried: each rolls every database back,
// and none leaves an extracted dump, a manifest or a pre-restore dump in
// the scratch tree.
TEST_F(RestoreCrashWithRealPrograms, RetriedFailuresLeaveNoCopiesOfTheDatabases) {

  Host host;
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(host, ids, sha));
  write_home(kOldTree, ids);
  const std::map<std::string, std::string> old = both_states(kOldDatabases);
  const std::vector<std::string> old_home = listing(kHome);
  const std::string& one_old = old.at("one");
  const std::string& two_old = old.at("two");

  host.fail_backup_load_of_two = true;
  for (int i = 0; i < 5; ++i) {
    auto r = restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid, sink);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::rolled_back("crash_two", {"crash_two", "crash_one"}));
    EXPECT_TRUE(names_in(kScratchRoot / "backup").empty()) << i;
    const std::map<std::string, std::string> states = both_states();
    EXPECT_EQ(states.at("one"), one_old);
    EXPECT_EQ(states.at("two"), two_old);
    EXPECT_EQ(listing(kHome), old_home);
  }
}

// A home that is a mount point cannot be moved aside: the restore answers
// that the staging directory is unusable, with every database it replaced
// back as it was, no marker and nothing staged, and the account's next
// restore (once the home is a plain directory) runs at once, with no start
// in between.
TEST_F(RestoreCrashWithRealPrograms, AHomeThatIsAMountPointLeavesTheAccountWholeOldAndRestorableAtOnce) {
  Host host;
  NullSink sink;
  Expected backup;
  ASSERT_NO_FATAL_FAILURE(make_expected_backup(host, backup));
  write_home(kOldTree, ids);
  const std::map<std::string, std::string> old = both_states(kOldDatabases);
  const std::string& one_old = old.at("one");
  const std::string& two_old = old.at("two");
  // Bound over itself: the same tree, now a mount point.
  ASSERT_EQ(::mount(kHome.c_str(), kHome.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  const std::vector<std::string> old_home = listing(kHome);

  auto refused =
      restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, backup.sha, web_gid, sink);
  const bool unmounted = ::umount2(kHome.c_str(), MNT_DETACH) == 0;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), BackupError::Kind::StagingUnusable) << refused.error().to_string();
  EXPECT_EQ(listing(kHome), old_home);
  const std::map<std::string, std::string> states = both_states();
  EXPECT_EQ(states.at("one"), one_old);
  EXPECT_EQ(states.at("two"), two_old);
  EXPECT_TRUE(names_in(kRestoreRoot).empty());
  EXPECT_TRUE(find_sets(kScratchRoot).empty());
  ASSERT_TRUE(unmounted);

  auto again =
      restore_backup(host, account_named(kAccount), backup_id(kId), agent_root(), allowed, backup.sha, web_gid, sink);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(listing(kHome), backup.home);
  EXPECT_EQ(database_state("crash_one"), backup.databases.at("one"));
}

// A killed restore's reload whose load a tenant's session holds up: the
// session locks the table the load has just made, for 20 s, past the load's
// 10 s lock wait (and then the DROP's before the next try). The load's own
// error number (a lock wait) says the failure passes: the reload stays due,
// and the running daemon's retry loads the database back with every row
// soon after the lock is released, keeping nothing aside for an operator.
TEST_F(RestoreCrashWithRealPrograms, AReloadHeldOnATenantsLockCompletesOnceTheLockIsReleased) {
  auto host = std::make_shared<Host>();
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(*host, ids, sha));
  write_home(kOldTree, ids);
  const std::string one_old = database_states({"crash_one"}, kOldDatabases)[0];
  ASSERT_NO_FATAL_FAILURE(run_killed_at(Step::Dropped, 1, [&] {
    return restore_backup(*host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid,
                          sink);
  }));
  ASSERT_EQ(database_state("crash_one"), "-");

  // The first reload's load makes crash_one.t (crash_one bearing the
  // load's mark), and the tenant takes it at once (played here before the
  // load runs, so that the lock is certain).
  std::optional<core::process::Child> holder;
  std::atomic<bool> released = false;
  std::chrono::steady_clock::time_point released_at{};
  std::thread waiter;
  host->before_load = [&](const DatabaseName& d, const fs::path& p) {
    if (holder || d.str() != "crash_one" || p.string().find("/rollback/") == std::string::npos) return;
    auto ledger = read_ledger(p.parent_path().parent_path());
    ASSERT_TRUE(ledger && ledger->find("crash_one") != nullptr);
    const std::string mark = ledger->find("crash_one")->mark;
    ASSERT_FALSE(mark.empty());
    root_sql("CREATE DATABASE crash_one COMMENT '" + mark +
             "'; CREATE TABLE crash_one.t (id INT PRIMARY KEY, v VARCHAR(20), b BLOB);");
    core::process::ChildCommand tenant("/usr/bin/mysql");
    tenant.args({"--batch", "--execute", "LOCK TABLES crash_one.t WRITE; DO SLEEP(20); UNLOCK TABLES;"})
        .set_stdin(core::process::Stdio::null())
        .set_stdout(core::process::Stdio::null())
        .set_stderr(core::process::Stdio::null());
    core::process::apply_child_environment(tenant);
    auto spawned = tenant.spawn();
    ASSERT_TRUE(spawned);
    holder.emplace(std::move(*spawned));
    ASSERT_TRUE(test::eventually_costly([] { return !connections_running("DO SLEEP(20)").empty(); },
                                        std::chrono::seconds(30)));
    waiter = std::thread([&] {
      (void)holder->wait();
      released_at = std::chrono::steady_clock::now();
      released = true;
    });
  };

  ReloadRetry retry(host, RecoveryPlaces{});
  ASSERT_TRUE(test::eventually([&] { return released.load(); }, std::chrono::seconds(120),
                               std::chrono::milliseconds(100)));
  waiter.join();
  // Held past the load's lock wait: the reload is still due, its dump not
  // kept aside for an operator.
  for (const FoundSet& set : find_sets(kScratchRoot)) {
    ASSERT_TRUE(set.ledger);
    for (const LedgerEntry& e : set.ledger->databases) EXPECT_NE(e.state, DumpState::Kept) << e.database;
  }
  const bool back = test::eventually([&] { return reloads_awaiting(*host, account_named(kAccount)).empty(); },
                                     std::chrono::minutes(3), std::chrono::milliseconds(200));
  retry.stop();
  EXPECT_TRUE(back);
  EXPECT_LT(std::chrono::steady_clock::now() - released_at, std::chrono::minutes(3));
  EXPECT_EQ(database_state("crash_one"), one_old);
  EXPECT_TRUE(names_in(kScratchRoot / "backup").empty());
  reset_places();
}

// A row the account writes into a database that a killed restore left to
// be replaced: killed right after the backup's rows were loaded into it,
// the row written right after the daemon's start (which serves before its
// retry replaces the database); or killed once its load had made the
// database, empty and bearing the load's mark, the row written while the
// daemon is down. Within 20 s of the start the retry has put the database
// back as it was before the restore, and the row is in the database or in
// a dump the set keeps for an operator, which an event names.
TEST_F(RestoreCrashWithRealPrograms, AWriteIntoADatabaseAKilledRestoreLeftIsNeverDroppedWithoutACopy) {
  auto host = std::make_shared<Host>();
  NullSink sink;
  std::string sha;
  ASSERT_NO_FATAL_FAILURE(make_new_backup(*host, ids, sha));
  struct Case {
    const char* what;
    Step step;                    // where the restore is killed
    bool killed_in_its_load;      // instead: killed once its load made crash_one
    const char* written;          // by the account, as its own database user
    bool while_down;              // written before the start, else right after it
  };
  const Case cases[] = {
      {"killed after its load, written after the start", Step::Loaded, false,
       "INSERT INTO crash_one.t VALUES (4242, 'tenant row', NULL);", false},
      {"killed in its load, written while the daemon is down", Step::MarkerRemoved, true,
       "CREATE TABLE crash_one.mine (id INT PRIMARY KEY, v VARCHAR(20));"
       "INSERT INTO crash_one.mine VALUES (4242, 'tenant row');",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_places();
    write_home(kOldTree, ids);
    const std::map<std::string, std::string> old = both_states(kOldDatabases);
    const std::string& one_old = old.at("one");
    const std::string& two_old = old.at("two");
    host->before_load = nullptr;
    if (c.killed_in_its_load) {
      // What a daemon killed between its load's CREATE and the dump's first
      // statement leaves: the database made, empty, bearing the mark the
      // ledger records for the load.
      host->before_load = [](const DatabaseName& d, const fs::path& p) {
        if (d.str() != "crash_one" || p.string().find("/rollback/") != std::string::npos) return;
        auto ledger = read_ledger(kScratchRoot / "backup" / kId);
        if (!ledger || ledger->find("crash_one") == nullptr) ::_exit(3);
        root_sql("CREATE DATABASE crash_one COMMENT '" + ledger->find("crash_one")->mark + "'");
        ::kill(0, SIGKILL);
      };
    }
    ASSERT_NO_FATAL_FAILURE(run_killed_at(c.step, 1, [&] {
      return restore_backup(*host, account_named(kAccount), backup_id(kId), agent_root(), allowed, sha, web_gid,
                            sink);
    }));
    host->before_load = nullptr;
    if (c.while_down) {
      ASSERT_NO_FATAL_FAILURE(tenant_sql(c.written));
    }

    std::vector<RecoveryEvent> events;
    recover_in(RecoveryPlaces{}, &events, host.get(), false);
    ASSERT_EQ(reloads_awaiting(*host, account_named(kAccount)).size(), 1u);
    if (!c.while_down) {
      ASSERT_NO_FATAL_FAILURE(tenant_sql(c.written));
    }
    {
      ReloadRetry retry(host, RecoveryPlaces{}, std::chrono::milliseconds(200));
      EXPECT_TRUE(test::eventually([&] { return reloads_awaiting(*host, account_named(kAccount)).empty(); },
                                   std::chrono::seconds(20), std::chrono::milliseconds(100)));
      retry.stop();
    }
    const std::map<std::string, std::string> states = both_states();
    EXPECT_EQ(states.at("one"), one_old);
    EXPECT_EQ(states.at("two"), two_old);
    const std::vector<std::string> dumps = kept_dumps();
    EXPECT_TRUE(std::any_of(dumps.begin(), dumps.end(),
                            [](const std::string& d) { return d.find("'tenant row'") != std::string::npos; }));
    // Named where it is kept: a dump of crash_one beside the set's ledger.
    bool named = false;
    for (const FoundSet& set : find_sets(kScratchRoot)) {
      for (const std::string& dump : names_in(set.dir / "rollback")) {
        named = named || (dump.starts_with("crash_one.dropped-") &&
                          sql_of(set.dir / "rollback" / dump).find("'tenant row'") != std::string::npos);
      }
      ASSERT_TRUE(set.ledger);
      EXPECT_FALSE(reload_due(*set.ledger));
    }
    EXPECT_TRUE(named);
    // A further start keeps it, and reports it.
    std::vector<RecoveryEvent> again;
    recover_in(RecoveryPlaces{}, &again, host.get(), false);
    EXPECT_EQ(counted(again, 18), 1);
    EXPECT_EQ(kept_dumps(), dumps);
  }
  reset_places();
}

// A killed restore's reload that fails the same way on every try (here a
// statement past its time): the running daemon tries it with growing waits,
// and after kReloadTries tries gives it up. The pre-restore dump stays in
// its set for an operator, reported at every start, and no reload of it is
// due any more.
TEST_F(RestoreCrashWithRealPrograms, AReloadThatFailsOnEveryTryIsGivenUpAndItsDumpKept) {
  auto host = std::make_shared<Host>();
  ASSERT_NO_FATAL_FAILURE(restore_killed_at(*host, Step::Dropped));
  ASSERT_EQ(database_state("crash_one"), "-");
  host->fail_reloads_with = 1969;
  recover_in(RecoveryPlaces{}, nullptr, host.get(), false);
  const auto given_up = [&] {
    for (const FoundSet& set : find_sets(kScratchRoot)) {
      if (!set.ledger) continue;
      const LedgerEntry* e = const_cast<RollbackLedger&>(*set.ledger).find("crash_one");
      if (e != nullptr && e->state == DumpState::Kept) return true;
    }
    return false;
  };
  {
    ReloadRetry retry(host, RecoveryPlaces{}, std::chrono::milliseconds(20));
    EXPECT_TRUE(test::eventually(given_up, std::chrono::seconds(120), std::chrono::milliseconds(50)));
    retry.stop();
  }
  EXPECT_EQ(host->reloads_tried.load(), static_cast<int>(kReloadTries));
  EXPECT_TRUE(reloads_awaiting(*host, account_named(kAccount)).empty());
  // Left as it is (missing), its rows from before in the kept dump.
  EXPECT_EQ(database_state("crash_one"), "-");
  const std::vector<std::string> dumps = kept_dumps();
  EXPECT_TRUE(std::any_of(dumps.begin(), dumps.end(),
                          [](const std::string& d) { return d.find("'old two'") != std::string::npos; }));
  std::vector<RecoveryEvent> events;
  recover_in(RecoveryPlaces{}, &events, host.get(), false);
  EXPECT_EQ(counted(events, 18), 1);
  EXPECT_EQ(counted(events, 26), 0);
  reset_places();
}

}  // namespace
}  // namespace qorin::ops::backup
