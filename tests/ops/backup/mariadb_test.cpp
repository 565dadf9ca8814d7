// Creation with the account's databases dumped by the real dump client from
// a private MariaDB server in the sandbox; the dumps checked, dropped and
// loaded back; and full file systems under the scratch and the backup root.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <random>

#include "distro/distro.hpp"
#include "ops/backup/backup.hpp"
#include "ops/db/db.hpp"
#include "core/paths.hpp"
#include "name_list.hpp"
#include "sandbox_setup.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using K = BackupError::Kind;
using core::validation::DatabaseName;
using test::root_sql;

const distro::DebianAdapter kDebian;

// The catalogue as the Backup service builds it: the database area's
// listing of the account's databases.
class ServerCatalog : public DatabaseCatalog {
 public:
  core::Result<std::vector<DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName& account) const override {
    auto listed = db::list_databases(db_host_, account);
    if (!listed) return core::Err{BackupError(K::DatabasesUnlisted)};
    std::vector<DatabaseName> names;
    for (const auto& d : *listed) names.push_back(d.name);
    return names;
  }

 private:
  db::ProcessDbHost db_host_{kDebian};
};

class DiscardingSink : public ProgressSink {
 public:
  void report(BackupStage, std::uint32_t) override {}
};

std::string fresh_id(unsigned n) {
  char text[37];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", n, ::getpid());
  return text;
}

class Databases : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto started = test::start_mariadb();
    if (!started) {
      ADD_FAILURE() << started.error();
      return;
    }
    server_.emplace(std::move(*started));
  }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_) << "the private server did not start";
    make_agent_trees();
  }

  BackupResult<BackupSummary> create(const std::string& account, const std::string& id) {
    DiscardingSink sink;
    return create_backup(host, ServerCatalog(), account_named(account), backup_id(id), agent_root(), sink);
  }
  static fs::path artifact(const std::string& account, const std::string& id) {
    return kBackupRoot / account / (id + ".tar.gz");
  }
  std::vector<std::string> listed_ids(const std::string& account) {
    std::vector<std::string> ids;
    auto listed = list_backups(agent_root(), account_named(account));
    EXPECT_TRUE(listed) << listed.error().to_string();
    if (listed) {
      for (const auto& s : *listed) ids.push_back(s.backup_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static inline std::optional<test::PrivateService> server_;
  const ProcessBackupHost host{kDebian};
};

TEST_F(Databases, EachDatabaseIsDumpedCheckedAndLoadsBack) {
  make_account("shop");
  root_sql(
      "CREATE DATABASE shop_main CHARACTER SET latin1 COLLATE latin1_bin; CREATE DATABASE shop_blog;\n"
      "CREATE DATABASE other_x;\n"
      "CREATE TABLE shop_main.items (id INT PRIMARY KEY, name VARCHAR(40), picture LONGBLOB);\n"
      "INSERT INTO shop_main.items VALUES (1, 'caf\xC3\xA9 ''quoted''', UNHEX('00FF10')), (2, NULL, NULL);\n"
      "CREATE PROCEDURE shop_main.count_items() SELECT COUNT(*) FROM shop_main.items;\n"
      "CREATE TABLE shop_blog.posts (id INT);\n"
      "CREATE TABLE other_x.secret (id INT);\n");
  const std::string id = fresh_id(1);
  auto created = create("shop", id);
  ASSERT_TRUE(created) << created.error().to_string();
  const BackupManifest& manifest = created->state.readable_backup().manifest;
  ASSERT_EQ(manifest.databases.size(), 2u);
  EXPECT_EQ(manifest.databases[0].name, "shop_blog");
  EXPECT_EQ(manifest.databases[1].name, "shop_main");

  auto members = testing::scanned_members(host, artifact("shop", id));
  ASSERT_TRUE(members);
  for (const char* want : {"databases/shop_blog.sql", "databases/shop_main.sql"}) {
    EXPECT_NE(std::find(members->begin(), members->end(), want), members->end()) << want;
  }
  EXPECT_EQ(std::find(members->begin(), members->end(), "databases/other_x.sql"), members->end());

  const fs::path work = "/root/qorin-restore-work";
  fs::create_directories(work);
  ::chmod(work.c_str(), 0700);
  const auto main_db = DatabaseName::for_account(account_named("shop"), "main").value();
  const auto blog_db = DatabaseName::for_account(account_named("shop"), "blog").value();
  ASSERT_TRUE(extract_databases_as_root(host, artifact("shop", id), work,
                                        {{blog_db, manifest.databases[0]}, {main_db, manifest.databases[1]}}));
  ManifestDatabase tampered = manifest.databases[1];
  tampered.sha256[0] = tampered.sha256[0] == '0' ? '1' : '0';
  EXPECT_EQ(extract_databases_as_root(host, artifact("shop", id), work, {{main_db, tampered}}).error(),
            BackupError::dump_checksum_mismatch("shop_main"));

  // Dropped, then loaded back from the extracted dump as it was.
  const std::string before = root_sql("SELECT id, name, HEX(picture) FROM shop_main.items ORDER BY id");
  const std::string charset = root_sql("SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, ' ', DEFAULT_COLLATION_NAME) FROM "
                                       "information_schema.SCHEMATA WHERE SCHEMA_NAME = 'shop_main'");
  EXPECT_EQ(host.database_exists(main_db), true);
  ASSERT_TRUE(host.drop_database(main_db));
  EXPECT_EQ(root_sql("SHOW DATABASES LIKE 'shop\\_main'"), "");
  EXPECT_EQ(host.database_exists(main_db), false);
  ASSERT_TRUE(host.load_dump(main_db, extracted_dump_path(work, main_db), "qorin-load-1"));
  EXPECT_EQ(root_sql("SELECT id, name, HEX(picture) FROM shop_main.items ORDER BY id"), before);
  EXPECT_EQ(root_sql("CALL shop_main.count_items()"), "2\n");
  // The load made the database bearing its mark, with the dump's own
  // character set and collation; a name already taken is never loaded into.
  EXPECT_EQ(host.database_mark(main_db), "qorin-load-1");
  EXPECT_EQ(root_sql("SELECT CONCAT(DEFAULT_CHARACTER_SET_NAME, ' ', DEFAULT_COLLATION_NAME) FROM "
                     "information_schema.SCHEMATA WHERE SCHEMA_NAME = 'shop_main'"),
            charset);
  // The CREATE and the dump run in one session: a name taken fails the
  // CREATE (a failure that passes), and nothing of the dump runs into it.
  root_sql("INSERT INTO shop_main.items VALUES (3, 'written since', NULL)");
  EXPECT_EQ(host.load_dump(main_db, extracted_dump_path(work, main_db), "qorin-load-2").error(),
            BackupError::load_failed(1));
  EXPECT_EQ(host.database_mark(main_db), "qorin-load-1");
  EXPECT_EQ(root_sql("SELECT name FROM shop_main.items WHERE id = 3"), "written since\n");
  EXPECT_EQ(host.database_mark(blog_db), "");

  // A database is dropped only while it bears the mark, read in the DROP's
  // own session.
  EXPECT_EQ(host.drop_marked_database(main_db, "qorin-load-9"), false);
  EXPECT_EQ(host.drop_marked_database(blog_db, "qorin-load-1"), false);
  EXPECT_EQ(host.database_exists(main_db), true);
  EXPECT_EQ(host.database_exists(blog_db), true);
  EXPECT_EQ(host.drop_marked_database(main_db, "qorin-load-1"), true);
  EXPECT_EQ(host.database_exists(main_db), false);
  EXPECT_EQ(host.drop_marked_database(main_db, "qorin-load-1"), false);

  // The programs' own failures, by their status.
  const auto missing = DatabaseName::for_account(account_named("shop"), "missing").value();
  EXPECT_EQ(host.dump_database(missing, work / "missing.sql").error(), BackupError::dump_failed(2));
  EXPECT_EQ(host.load_dump(missing, work / "absent.sql", "qorin-load-3").error(), BackupError::load_failed(-1));
  std::ofstream(work / "broken.sql") << "THIS IS NOT SQL;\n";
  // The server's error number comes back with it (a syntax error: final).
  EXPECT_EQ(host.load_dump(missing, work / "broken.sql", "qorin-load-4").error(), BackupError::load_failed(1, 1064));
  fs::remove_all(work);
}

// A private file system of `size` mounted over `path` (root-only, as the
// agent's own trees are), unmounted when dropped.
class SmallFileSystem {
 public:
  SmallFileSystem(const fs::path& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    mounted_ = ::mount("qorin-small", path.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~SmallFileSystem() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  fs::path path_;
  bool mounted_ = false;
};

TEST_F(Databases, FullFileSystemsLeaveNothingBehindAndTheListingUnchanged) {
  make_account("full");
  // A dump of about 30 MB: fifteen 1 MiB blobs, written out in hexadecimal.
  root_sql(
      "CREATE DATABASE full_big;\n"
      "CREATE TABLE full_big.blobs (b LONGBLOB);\n"
      "INSERT INTO full_big.blobs SELECT REPEAT('x', 1048576) FROM full_big.seq_1_to_15;\n");

  {
    SmallFileSystem scratch(kScratchRoot, "20m");
    ASSERT_TRUE(scratch.mounted());
    const auto before = listed_ids("full");
    const std::string id = fresh_id(2);
    auto r = create("full", id);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::dump_failed(5)) << r.error().to_string();
    EXPECT_TRUE(names_in(kScratchRoot / "backup").empty());
    EXPECT_EQ(names_in(kBackupRoot / "full"), std::vector<std::string>{});
    EXPECT_EQ(listed_ids("full"), before);
  }
  root_sql("DROP DATABASE full_big");

  {
    SmallFileSystem root(kBackupRoot, "5m");
    ASSERT_TRUE(root.mounted());
    // One backup fits; the next, of an incompressible home, does not.
    const std::string small = fresh_id(3);
    ASSERT_TRUE(create("full", small));
    const auto before = listed_ids("full");
    std::mt19937 rng(7);
    std::string noise(8 << 20, '\0');
    for (auto& c : noise) c = static_cast<char>(rng());
    std::ofstream("/home/full/noise.bin", std::ios::binary) << noise;
    const std::string big = fresh_id(4);
    auto r = create("full", big);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::archiver_failed(2)) << r.error().to_string();
    EXPECT_EQ(names_in(kBackupRoot / "full"),
              (std::vector<std::string>{small + ".meta.json", small + ".tar.gz"}));
    EXPECT_FALSE(present(kScratchRoot / "backup" / big));
    EXPECT_EQ(listed_ids("full"), before);
    fs::remove("/home/full/noise.bin");
  }
}

}  // namespace
}  // namespace qorin::ops::backup

namespace qorin::ops::backup {
namespace {

class NullRestoreSink : public RestoreSink {
 public:
  void report(RestoreStage, std::uint32_t) override {}
};

// A table name holding a line feed and the client's "\!" (run a shell
// command) goes through a backup and a restore as a name: the dump escapes
// it, and no command runs when the dump is loaded.
TEST_F(Databases, AHostileTableNameIsRestoredAndRunsNothing) {
  make_account("hostile");
  std::filesystem::create_directories("/home/.qorin-restore");
  ::chmod("/home/.qorin-restore", 0711);
  ::unlink("/tmp/qorin-pwned");
  root_sql("CREATE DATABASE hostile_db;\n"
           "CREATE TABLE hostile_db.`a\n\\! touch /tmp/qorin-pwned` (v INT);\n"
           "INSERT INTO hostile_db.`a\n\\! touch /tmp/qorin-pwned` VALUES (7);\n");
  const std::string id = fresh_id(9);
  auto created = create("hostile", id);
  ASSERT_TRUE(created) << created.error().to_string();
  root_sql("DELETE FROM hostile_db.`a\n\\! touch /tmp/qorin-pwned`;");
  std::ofstream("/home/hostile/later.txt") << "later";

  NullRestoreSink sink;
  const auto db = DatabaseName::for_account(account_named("hostile"), "db").value();
  auto r = restore_backup(host, account_named("hostile"), backup_id(id), agent_root(), {db},
                          created->state.readable_backup().artifact_sha256, 33, sink);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->databases_restored, 1u);
  EXPECT_EQ(root_sql("SELECT v FROM hostile_db.`a\n\\! touch /tmp/qorin-pwned`;"), "7\n");
  EXPECT_FALSE(present("/tmp/qorin-pwned"));
  EXPECT_FALSE(present("/home/hostile/later.txt"));
}

}  // namespace
}  // namespace qorin::ops::backup

namespace qorin::ops::backup {
namespace {

// A /home too small for the staging tree: the extraction fails before any
// database is touched, and the live home is as it was.
TEST_F(Databases, AHomeFileSystemTooSmallForTheStagingTreeTouchesNothing) {
  make_account("tight");
  SmallFileSystem home_fs("/home", "6m");
  ASSERT_TRUE(home_fs.mounted());
  ::chmod("/home", 0755);
  const auto ids = core::privs::AccountIds::resolve(account_named("tight")).value();
  fs::create_directories("/home/tight");
  ASSERT_EQ(::chown("/home/tight", ids.uid, ids.gid), 0);
  ::chmod("/home/tight", 0750);
  fs::create_directories("/home/.qorin-restore");
  ::chmod("/home/.qorin-restore", 0711);
  // Incompressible, so the archive is as large as the home: two copies
  // cannot fit.
  std::string noise(4 << 20, '\0');
  std::uint32_t x = 12345;
  for (auto& c : noise) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  std::ofstream("/home/tight/media.bin", std::ios::binary) << noise;
  root_sql("CREATE DATABASE tight_db; CREATE TABLE tight_db.t (v INT); INSERT INTO tight_db.t VALUES (1);");
  const std::string id = fresh_id(11);
  auto created = create("tight", id);
  ASSERT_TRUE(created) << created.error().to_string();
  root_sql("INSERT INTO tight_db.t VALUES (2);");

  NullRestoreSink sink;
  const auto db = DatabaseName::for_account(account_named("tight"), "db").value();
  auto r = restore_backup(host, account_named("tight"), backup_id(id), agent_root(), {db},
                          created->state.readable_backup().artifact_sha256, 33, sink);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BackupError::Kind::ArchiverFailed) << r.error().to_string();
  EXPECT_EQ(root_sql("SELECT GROUP_CONCAT(v ORDER BY v) FROM tight_db.t;"), "1,2\n");
  EXPECT_EQ(fs::file_size("/home/tight/media.bin"), noise.size());
  EXPECT_TRUE(names_in("/home/.qorin-restore").empty());
  EXPECT_FALSE(present(core::agent_paths::AgentPaths::backup_scratch_dir(backup_id(id))));
}

}  // namespace
}  // namespace qorin::ops::backup
