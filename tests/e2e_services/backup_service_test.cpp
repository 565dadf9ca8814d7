// The five Backup methods through the real binary and its socket, with real
// tar, gzip, mariadb-dump and a private MariaDB server in the sandbox: a
// backup made, the home and a database changed, the backup restored, and
// what the panel reads back; the checks of each request, in their order.
#include <gtest/gtest.h>
#include <pwd.h>
#include <grp.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "core/priv/privs.hpp"
#include "core/validation/backup.hpp"
#include "core/validation/name.hpp"
#include "e2e_services/account_calls.hpp"
#include "e2e_services/daemon.hpp"
#include "e2e_services/host_probes.hpp"
#include "support/mariadb_batch.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;
using test::root_sql;

const std::string kId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kRefused =
    "this agent stores backups only on a local destination; the remote destination arm is not "
    "reachable in this build";

v1::BackupDestination local() {
  v1::BackupDestination d;
  d.set_kind(1);
  return d;
}

// `name` as a user of this host with a home only it and its group enter;
// made only when missing, as the sandbox keeps its users from case to case.
void ensure_user(const std::string& name) {
  if (::getpwnam(name.c_str()) == nullptr) sh("useradd -m -U -s /usr/sbin/nologin " + name);
  ::chmod(("/home/" + name).c_str(), 0750);
}

class Backup : public ::testing::Test {
 protected:
  // One server for the binary: its start costs more than most cases' own
  // work. Each case gets it back as it was at start (see SetUp, TearDown).
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    auto started = test::start_mariadb();
    ASSERT_TRUE(started) << started.error();
    server_ = new test::PrivateService(std::move(*started));
    started_ = root_sql(kServerState);
    const auto lines = started_.find('\n');
    started_schemata_ = started_.substr(0, lines);
    started_users_ = started_.substr(lines + 1, started_.find('\n', lines + 1) - lines - 1);
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    // The server as it was at its start: no database or user of an
    // earlier case.
    ASSERT_NE(server_, nullptr);
    ASSERT_EQ(root_sql(kServerState), started_);
    for (const char* dir : {"/var/backups/qorin", "/var/lib/qorin-scratch"}) {
      fs::create_directories(dir);
      ::chmod(dir, 0700);
    }
    for (const std::string name : {"carol", "dave", "erin"}) ensure_user(name);
    stub_ = v1::BackupService::NewStub(daemon_.channel);
  }

  // The databases and users a case left (a failed case may end before it
  // drops them) go before the next case, in one client run. The daemon
  // stops first: a call it still runs for a failed case would race the
  // drops.
  void TearDown() override {
    daemon_.stop();
    // Without the private server the client would reach whatever answers
    // at its default socket.
    if (server_ == nullptr) return;
    root_sql(
        "DELIMITER //\n"
        "BEGIN NOT ATOMIC\n"
        "  FOR d IN (SELECT schema_name AS n FROM information_schema.schemata WHERE schema_name NOT IN (" +
        started_schemata_ +
        ")) DO\n"
        "    EXECUTE IMMEDIATE CONCAT('DROP DATABASE `', d.n, '`');\n"
        "  END FOR;\n"
        "  FOR u IN (SELECT user AS n, host AS h FROM mysql.user WHERE CONCAT(user, '@', host) NOT IN (" +
        started_users_ +
        ")) DO\n"
        "    EXECUTE IMMEDIATE CONCAT('DROP USER ', QUOTE(u.n), '@', QUOTE(u.h));\n"
        "  END FOR;\n"
        "END//\n");
  }

  template <class Item, class Req>
  std::vector<Item> stream(std::unique_ptr<grpc::ClientReader<Item>> (v1::BackupService::Stub::*method)(
                               grpc::ClientContext*, const Req&),
                           const Req& request) {
    grpc::ClientContext ctx;
    auto reader = ((*stub_).*method)(&ctx, request);
    std::vector<Item> items;
    Item item;
    while (reader->Read(&item)) items.push_back(item);
    grpc::Status status = reader->Finish();
    EXPECT_TRUE(status.ok()) << status.error_message();
    return items;
  }
  std::vector<v1::CreateBackupResponse> create(const std::string& account, std::optional<v1::BackupDestination> d) {
    v1::CreateBackupRequest r;
    r.set_account_username(account);
    r.set_backup_id(kId);
    if (d) *r.mutable_destination() = *d;
    return stream(&v1::BackupService::Stub::CreateBackup, r);
  }
  v1::RestoreBackupRequest restore_request(const std::string& sha, const std::string& account = "carol") {
    v1::RestoreBackupRequest r;
    r.set_account_username(account);
    r.set_backup_id(kId);
    *r.mutable_destination() = local();
    r.set_expected_sha256(sha);
    r.add_allowed_databases(account + "_shop");
    return r;
  }
  std::vector<v1::RestoreBackupResponse> restore(const v1::RestoreBackupRequest& r) {
    return stream(&v1::BackupService::Stub::RestoreBackup, r);
  }
  v1::ListBackupsResponse list(const std::string& account) {
    grpc::ClientContext ctx;
    v1::ListBackupsRequest r;
    r.set_account_username(account);
    v1::ListBackupsResponse reply;
    EXPECT_TRUE(stub_->ListBackups(&ctx, r, &reply).ok());
    return reply;
  }

  static std::uint32_t uid_of_carol() {
    const passwd* pw = ::getpwnam("carol");
    return pw == nullptr ? 0 : pw->pw_uid;
  }

  static inline test::PrivateService* server_ = nullptr;
  // The server's databases, then its users (user@host), each line a list
  // of quoted names, in one client run.
  static constexpr const char* kServerState =
      "SELECT GROUP_CONCAT(QUOTE(schema_name) ORDER BY schema_name) FROM information_schema.schemata\n"
      "UNION ALL SELECT GROUP_CONCAT(QUOTE(CONCAT(user, '@', host)) ORDER BY user, host) FROM mysql.user";
  static inline std::string started_;
  static inline std::string started_schemata_;
  static inline std::string started_users_;
  Daemon daemon_;
  std::unique_ptr<v1::BackupService::Stub> stub_;
};

TEST_F(Backup, ABackupIsMadeListedRestoredAndDeleted) {
  std::ofstream("/home/carol/index.html") << "before\n";
  root_sql("CREATE DATABASE carol_shop; CREATE TABLE carol_shop.t (v INT); INSERT INTO carol_shop.t VALUES (1);");

  auto made = create("carol", local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
  EXPECT_EQ(made.back().ok().database_count(), 1u);
  const std::string sha = made.back().ok().artifact_sha256();

  auto listed = list("carol");
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  ASSERT_EQ(listed.ok().backups_size(), 1);
  EXPECT_EQ(listed.ok().backups(0).artifact_sha256(), sha);
  EXPECT_EQ(listed.ok().backups(0).readable().manifest().databases(0).name(), "carol_shop");
  // The account that made it, by its uid: in the listing, so the panel can
  // tell a backup of an earlier account of the same name, and in the
  // sidecar beside the archive.
  ASSERT_TRUE(listed.ok().backups(0).readable().manifest().has_account_uid());
  EXPECT_EQ(listed.ok().backups(0).readable().manifest().account_uid(), uid_of_carol());
  std::ifstream sidecar("/var/backups/qorin/carol/" + kId + ".meta.json");
  const std::string sidecar_text((std::istreambuf_iterator<char>(sidecar)), {});
  EXPECT_NE(sidecar_text.find("\"account_uid\": " + std::to_string(uid_of_carol())), std::string::npos)
      << sidecar_text;

  // The site changes after the backup.
  std::ofstream("/home/carol/index.html") << "after\n";
  std::ofstream("/home/carol/new.txt") << "new\n";
  root_sql("INSERT INTO carol_shop.t VALUES (2);");

  auto items = restore(restore_request(sha));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();
  EXPECT_TRUE(items.back().ok().home_restored());
  EXPECT_EQ(items.back().ok().databases_restored(), 1u);
  EXPECT_EQ(items.back().ok().databases_selected(), 1u);
  std::vector<std::string> stages;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_progress());
    stages.push_back(items[i].progress().stage() + " " + std::to_string(items[i].progress().percent()));
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"verifying 0", "verifying 10", "restoring_databases 30",
                                              "restoring_databases 70", "restoring_files 70", "restoring_files 82",
                                              "restoring_files 95", "finalising 95", "finalising 99"}));
  EXPECT_EQ(read_file("/home/carol/index.html"), "before\n");
  EXPECT_FALSE(fs::exists("/home/carol/new.txt"));
  EXPECT_EQ(root_sql("SELECT GROUP_CONCAT(v) FROM carol_shop.t;"), "1\n");
  struct stat st {};
  ASSERT_EQ(::stat("/home/carol", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(st.st_gid, ::getgrnam("www-data")->gr_gid);
  EXPECT_TRUE(fs::is_empty("/home/.qorin-restore"));

  // A database the request does not allow: refused before anything runs.
  auto unlisted = restore_request(sha);
  unlisted.clear_allowed_databases();
  items = restore(unlisted);
  ASSERT_EQ(items.size(), 2u);  // (verifying, 0), then the refusal
  EXPECT_EQ(items.back().error().code(), 1);
  EXPECT_EQ(items.back().error().message().find("carol_shop") != std::string::npos, true)
      << items.back().error().message();

  grpc::ClientContext ctx;
  v1::DeleteBackupRequest del;
  del.set_account_username("carol");
  del.set_backup_id(kId);
  *del.mutable_destination() = local();
  v1::DeleteBackupResponse deleted;
  ASSERT_TRUE(stub_->DeleteBackup(&ctx, del, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  EXPECT_EQ(list("carol").ok().backups_size(), 0);
}

// Everything below `top` as its user reads it: per path, the kind, the
// mode and the content (a link's target); `owner` is set to false when an
// entry is not `uid`'s.
std::map<std::string, std::string> tree_of(const fs::path& top, std::uint32_t uid, bool& owner) {
  std::map<std::string, std::string> tree;
  owner = true;
  for (const auto& e : fs::recursive_directory_iterator(top)) {
    struct stat st {};
    if (::lstat(e.path().c_str(), &st) != 0) continue;
    owner = owner && st.st_uid == uid;
    std::string what = std::to_string(st.st_mode) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(e.path()).string();
    if (S_ISREG(st.st_mode)) what += read_file(e.path());
    tree[e.path().lexically_relative(top).string()] = what;
  }
  return tree;
}

// A database's tables and rows as the dump tool writes them, without the
// lines that name the moment or the server.
std::string dump_of(const std::string& database) {
  const Ran r = capture("mariadb-dump --skip-comments --skip-dump-date " + database);
  EXPECT_EQ(r.status, 0) << database;
  return r.out;
}

// A deleted account comes back from its backup: DeleteAccount keeps the
// backup, CreateAccount takes the name again (a name whose only leftovers
// are backups is not refused), the panel makes the database and its user
// again, and RestoreBackup of the earlier account's backup brings the home
// and the database back byte for byte, owned by the new account, whose
// user reads the rows with its password. The earlier account's uid-bound
// kept sets (enough only copies to refuse its own restores) neither count
// for the new account nor are touched.
TEST_F(Backup, ADeletedAccountIsBroughtBackFromItsBackup) {
  const std::string name = "revived";
  auto accounts = v1::AccountsService::NewStub(daemon_.channel);
  auto db = v1::DbService::NewStub(daemon_.channel);
  const auto make_database = [&](const std::string& password) {
    grpc::ClientContext ctx;
    v1::CreateDatabaseRequest r;
    r.set_account_username(name);
    r.set_database_name("shop");
    r.set_db_username("app");
    r.set_password(password);
    v1::CreateDatabaseResponse reply;
    EXPECT_TRUE(db->CreateDatabase(&ctx, r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    return reply.ok().db_username();
  };
  create_account(*accounts, name);
  ASSERT_FALSE(HasFailure());
  make_database("Pw-one-1");
  root_sql("SET NAMES utf8mb4;"
           "CREATE TABLE revived_shop.t (id INT PRIMARY KEY AUTO_INCREMENT, note VARCHAR(64), data BLOB);"
           "INSERT INTO revived_shop.t (note, data) VALUES ('caf\xc3\xa9', UNHEX('00FF0A')), ('two', NULL);"
           "CREATE VIEW revived_shop.v AS SELECT id FROM revived_shop.t;");
  std::string bytes;
  for (int c = 0; c < 256; ++c) bytes.push_back(static_cast<char>(c));
  fs::create_directories("/home/revived/site/a b/empty");
  write_file("/home/revived/site/index.php", "<?php echo 1;\n");
  write_file("/home/revived/site/a b/all bytes", bytes);
  write_file("/home/revived/site/a b/nothing", "");
  write_file("/home/revived/private", "secret\n");
  fs::create_symlink("site/index.php", "/home/revived/link");
  ASSERT_EQ(sh("chown -hR revived: /home/revived/* && chmod 0600 /home/revived/private && "
               "chmod 0755 /home/revived/site/index.php"),
            0);
  const std::uint32_t old_uid = uid_of(name);
  bool owned = false;
  const auto home = tree_of("/home/revived", old_uid, owned);
  ASSERT_TRUE(owned);
  const std::string dump = dump_of("revived_shop");
  ASSERT_NE(dump.find("caf\xc3\xa9"), std::string::npos) << dump;

  auto made = create(name, local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();

  {
    grpc::ClientContext ctx;
    v1::DeleteAccountRequest r;
    r.set_username(name);
    v1::DeleteAccountResponse reply;
    ASSERT_TRUE(accounts->DeleteAccount(&ctx, r, &reply).ok());
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
  }
  ASSERT_FALSE(fs::exists("/home/revived"));
  ASSERT_EQ(root_sql("SHOW DATABASES LIKE 'revived\\_shop';"), "");
  // What the earlier account's restores kept, bound to its uid.
  for (int i = 1; i <= 4; ++i) {
    const fs::path set = "/var/lib/qorin-scratch/backup/" + kId + ".kept-" + std::to_string(i);
    fs::create_directories(set / "rollback");
    write_file(set / "rollback" / "revived_shop.sql", "-- the earlier account's only copy\n");
    write_file(set / "ledger.json", R"({"version":1,"account":"revived","uid":)" + std::to_string(old_uid) +
                                        R"(,"databases":[{"name":"revived_shop","state":"kept"}]})");
  }

  // The name holds only its backup: it is taken again, by another uid, and
  // the listing tells the panel whose the backup was.
  create_account(*accounts, name);
  ASSERT_FALSE(HasFailure());
  const std::uint32_t new_uid = uid_of(name);
  ASSERT_NE(new_uid, old_uid);
  auto listed = list(name);
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  ASSERT_EQ(listed.ok().backups_size(), 1);
  EXPECT_EQ(listed.ok().backups(0).readable().manifest().account_uid(), old_uid);

  const std::string user = make_database("Pw-two-2");
  auto items = restore(restore_request(made.back().ok().artifact_sha256(), name));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();
  EXPECT_EQ(items.back().ok().databases_restored(), 1u);

  EXPECT_EQ(tree_of("/home/revived", new_uid, owned), home);
  EXPECT_TRUE(owned) << "an entry of the restored home is not the new account's";
  struct stat st {};
  ASSERT_EQ(::stat("/home/revived", &st), 0);
  EXPECT_EQ(st.st_uid, new_uid);
  EXPECT_EQ(dump_of("revived_shop"), dump);
  // As the customer's application sees it.
  const Ran rows = capture("mysql --batch --skip-column-names --default-character-set=utf8mb4 -u " + user +
                           " -pPw-two-2 -e 'SELECT id, note, HEX(data) FROM revived_shop.t ORDER BY id; "
                           "SELECT COUNT(*) FROM revived_shop.v'");
  EXPECT_EQ(rows.status, 0);
  EXPECT_EQ(rows.out, "1\tcaf\xc3\xa9\t00FF0A\n2\ttwo\tNULL\n2\n");
  for (int i = 1; i <= 4; ++i) {
    const fs::path set = "/var/lib/qorin-scratch/backup/" + kId + ".kept-" + std::to_string(i);
    EXPECT_EQ(read_file(set / "rollback" / "revived_shop.sql"), "-- the earlier account's only copy\n");
    fs::remove_all(set);
  }
  grpc::ClientContext ctx;
  v1::DeleteBackupRequest del;
  del.set_account_username(name);
  del.set_backup_id(kId);
  *del.mutable_destination() = local();
  v1::DeleteBackupResponse deleted;
  ASSERT_TRUE(stub_->DeleteBackup(&ctx, del, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
}

// The crontab is not part of the home: a restore leaves it as it is, and
// every entry it lists still runs the command ListCronEntries answered
// before the restore, an entry changed after the backup and one made after
// it included, not the older file or no file the backup's home brought.
TEST_F(Backup, ARestoreLeavesEveryCrontabEntryItsListedCommand) {
  auto cron = v1::CronService::NewStub(daemon_.channel);
  auto entry = [&](const std::string& id, const std::string& command) {
    v1::CronSchedule every;
    for (auto* field : {every.mutable_minute(), every.mutable_hour(), every.mutable_day_of_month(),
                        every.mutable_month(), every.mutable_day_of_week()}) {
      *field = "*";
    }
    grpc::ClientContext ctx;
    if (id.empty()) {
      v1::CreateCronEntryRequest r;
      r.set_account_username("dave");
      *r.mutable_schedule() = every;
      r.set_command(command);
      v1::CreateCronEntryResponse reply;
      EXPECT_TRUE(cron->CreateCronEntry(&ctx, r, &reply).ok());
      EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
      return reply.ok().entry_id();
    }
    v1::UpdateCronEntryRequest r;
    r.set_account_username("dave");
    r.set_entry_id(id);
    *r.mutable_schedule() = every;
    r.set_command(command);
    r.set_enabled(true);
    v1::UpdateCronEntryResponse reply;
    EXPECT_TRUE(cron->UpdateCronEntry(&ctx, r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    return id;
  };
  auto listed = [&] {
    grpc::ClientContext ctx;
    v1::ListCronEntriesRequest r;
    r.set_account_username("dave");
    v1::ListCronEntriesResponse reply;
    EXPECT_TRUE(cron->ListCronEntries(&ctx, r, &reply).ok());
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    std::map<std::string, std::string> commands;
    for (const auto& e : reply.ok().entries()) commands[e.entry_id()] = e.command();
    return commands;
  };
  const std::string kept = entry("", "echo kept");
  const std::string updated = entry("", "echo before the backup");
  auto made = create("dave", local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
  entry(updated, "echo after the backup");
  const std::string created = entry("", "echo made after the backup");
  const auto before = listed();
  ASSERT_EQ(before, (std::map<std::string, std::string>{{kept, "echo kept"},
                                                        {updated, "echo after the backup"},
                                                        {created, "echo made after the backup"}}));

  auto items = restore(restore_request(made.back().ok().artifact_sha256(), "dave"));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();

  EXPECT_EQ(listed(), before);
  // What cron runs: the command file each line of the crontab names.
  const std::string out = "/tmp/qorin-crontab-dave";
  ASSERT_EQ(sh("crontab -l -u dave > " + out), 0);
  std::istringstream lines(read_file(out));
  std::map<std::string, std::string> run;
  for (std::string line; std::getline(lines, line);) {
    const auto end = line.find(".cmd ");
    if (line.rfind("#", 0) == 0 || end == std::string::npos) continue;
    const std::string path = line.substr(line.rfind(' ', end) + 1, end + 4 - line.rfind(' ', end) - 1);
    ASSERT_TRUE(fs::exists(path)) << line;
    std::string text = read_file(path);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    run[fs::path(path).stem()] = text;
  }
  EXPECT_EQ(run, before);

  // The other tests of this sandbox find dave without backups or crontab.
  grpc::ClientContext ctx;
  v1::DeleteBackupRequest del;
  del.set_account_username("dave");
  del.set_backup_id(kId);
  *del.mutable_destination() = local();
  v1::DeleteBackupResponse deleted;
  ASSERT_TRUE(stub_->DeleteBackup(&ctx, del, &deleted).ok());
  EXPECT_TRUE(deleted.has_ok()) << deleted.DebugString();
  EXPECT_EQ(sh("crontab -r -u dave"), 0);
}

TEST_F(Backup, UnreadableSidecarsListWithTheirKinds) {
  const fs::path dir = "/var/backups/qorin/dave";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const std::string ids[] = {"11111111-1111-4111-8111-111111111111", "22222222-2222-4222-8222-222222222222",
                             "33333333-3333-4333-8333-333333333333"};
  std::ofstream(dir / (ids[0] + ".tar.gz")) << "x";
  std::ofstream(dir / (ids[0] + ".meta.json")) << "{not json";
  std::ofstream(dir / (ids[1] + ".tar.gz")) << "x";
  std::ofstream(dir / (ids[1] + ".meta.json")) << R"({"version":7,"state":{"unreadable":"Corrupt"}})";
  fs::create_directory(dir / (ids[2] + ".tar.gz"));
  auto listed = list("dave");
  ASSERT_TRUE(listed.has_ok()) << listed.DebugString();
  ASSERT_EQ(listed.ok().backups_size(), 3);
  std::map<std::string, std::pair<int, unsigned>> kinds;
  for (const auto& b : listed.ok().backups()) {
    EXPECT_TRUE(b.has_unreadable());
    EXPECT_EQ(b.artifact_bytes(), 0u);
    EXPECT_EQ(b.artifact_sha256(), "");
    kinds[b.backup_id()] = {b.unreadable().kind(), b.unreadable().version()};
  }
  EXPECT_EQ(kinds[ids[0]], std::make_pair(1, 0u));
  EXPECT_EQ(kinds[ids[1]], std::make_pair(2, 7u));
  EXPECT_EQ(kinds[ids[2]], std::make_pair(3, 0u));
  fs::remove_all(dir);
}

// Every text and code of the service's own checks, through the socket.
TEST_F(Backup, RequestChecksAnswerWithTheirTextsAndCodes) {
  const std::string sha(64, 'a');
  auto with = [](auto f) {
    v1::BackupDestination d = local();
    f(d);
    return d;
  };
  v1::BackupDestination s3;
  s3.set_kind(2);
  s3.set_s3_bucket("my-bucket");
  s3.set_s3_region("eu-west-1");
  s3.set_path("backups");
  s3.set_s3_access_key_id("AKIA");
  s3.set_s3_secret_access_key("secret");
  struct Case {
    const char* what;
    std::optional<v1::BackupDestination> destination;
    int code;
    std::string message;
  };
  const Case destinations[] = {
      {"none", std::nullopt, 1, "the request carries no destination"},
      {"local with a path", with([](auto& d) { d.set_path("/srv"); }), 1,
       "a local destination carries no path: the agent's backup root is its own"},
      {"local with S3 fields", with([](auto& d) { d.set_s3_path_style(true); }), 1,
       "a local destination carries no S3 fields"},
      {"plain http endpoint", [&] { auto d = s3; d.set_s3_endpoint("HTTP://x"); return d; }(), 1,
       "the destination's endpoint is not https"},
      {"one credential", [&] { auto d = s3; d.clear_s3_secret_access_key(); return d; }(), 1,
       "an S3 destination carries both credential fields"},
      {"unknown kind", with([](auto& d) { d.set_kind(3); }), 1,
       "the destination names no storage kind this agent knows"},
      {"valid S3", s3, 8, kRefused},
  };
  for (const Case& c : destinations) {
    auto items = create("erin", c.destination);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].error().code(), c.code) << c.what;
    EXPECT_EQ(items[0].error().message(), c.message) << c.what;

    grpc::ClientContext ctx;
    v1::ProbeDestinationRequest probe;
    if (c.destination) *probe.mutable_destination() = *c.destination;
    v1::ProbeDestinationResponse reply;
    ASSERT_TRUE(stub_->ProbeDestination(&ctx, probe, &reply).ok());
    EXPECT_EQ(reply.error().code(), c.code) << c.what;
    EXPECT_EQ(reply.error().message(), c.message) << c.what;
  }
  {
    grpc::ClientContext ctx;
    v1::ProbeDestinationRequest probe;
    *probe.mutable_destination() = local();
    v1::ProbeDestinationResponse reply;
    ASSERT_TRUE(stub_->ProbeDestination(&ctx, probe, &reply).ok());
    EXPECT_EQ(reply.error().code(), 8);
    EXPECT_EQ(reply.error().message(), kRefused);
  }

  struct RestoreCase {
    const char* what;
    std::function<void(v1::RestoreBackupRequest&)> change;
    std::string message;
  };
  const RestoreCase restores[] = {
      {"63 characters", [](auto& r) { r.set_expected_sha256(std::string(63, 'a')); },
       "the expected checksum is not 64 characters"},
      {"uppercase", [](auto& r) { r.set_expected_sha256(std::string(64, 'A')); },
       "the expected checksum is not lowercase hexadecimal"},
      {"another account's database", [](auto& r) { r.add_allowed_databases("carol_shop"); },
       "an allowed database is not a database name this account owns"},
      {"no destination", [](auto& r) { r.clear_destination(); }, "the request carries no destination"},
  };
  for (const RestoreCase& c : restores) {
    v1::RestoreBackupRequest r = restore_request(sha, "erin");
    c.change(r);
    auto items = restore(r);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].error().code(), 1) << c.what;
    EXPECT_EQ(items[0].error().message(), c.message) << c.what;
  }
  // A valid request for a backup that is not there.
  auto items = restore(restore_request(sha, "erin"));
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items.back().error().code(), 3) << items.back().DebugString();
}


// The parse failures of the request's own values answer with the value's
// own text, each check in the order the method makes them.
TEST_F(Backup, ParseFailuresAnswerWithTheirTextsInTheirOrder) {
  namespace cv = core::validation;
  const std::string sha(64, 'a');
  const std::string bad_account = cv::AccountName::parse("Shop").error().message();
  const std::string bad_id = cv::BackupId::parse("not-a-uuid").error().message();
  v1::BackupDestination s3;
  s3.set_kind(2);
  s3.set_s3_bucket("my-bucket");
  s3.set_s3_region("eu-west-1");
  s3.set_path("backups");
  s3.set_s3_access_key_id("AKIA");
  s3.set_s3_secret_access_key("secret");
  auto s3_with = [&](auto f) {
    v1::BackupDestination d = s3;
    f(d);
    return d;
  };
  struct Case {
    const char* what;
    std::string account;
    std::string id;
    std::optional<v1::BackupDestination> destination;
    int code;
    std::string message;
  };
  const Case creations[] = {
      {"account first", "Shop", "not-a-uuid", std::nullopt, 1, bad_account},
      {"then the backup id", "erin", "not-a-uuid", std::nullopt, 1, bad_id},
      {"then the destination", "erin", kId, std::nullopt, 1, "the request carries no destination"},
      {"bucket", "erin", kId, s3_with([](auto& d) { d.set_s3_bucket("Bad_Bucket"); }), 1,
       cv::S3Bucket::parse("Bad_Bucket").error().message()},
      {"region", "erin", kId, s3_with([](auto& d) { d.set_s3_region(""); }), 1,
       cv::S3Region::parse("").error().message()},
      {"prefix", "erin", kId, s3_with([](auto& d) { d.set_path("/abs//x"); }), 1,
       cv::S3ObjectPrefix::parse("/abs//x").error().message()},
      {"an endpoint in capitals is https", "erin", kId,
       s3_with([](auto& d) { d.set_s3_endpoint("HTTPS://S3.EXAMPLE.ORG"); }), 8, kRefused},
  };
  for (const Case& c : creations) {
    v1::CreateBackupRequest r;
    r.set_account_username(c.account);
    r.set_backup_id(c.id);
    if (c.destination) *r.mutable_destination() = *c.destination;
    auto items = stream(&v1::BackupService::Stub::CreateBackup, r);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].error().code(), c.code) << c.what;
    EXPECT_EQ(items[0].error().message(), c.message) << c.what;
  }

  // A restore checks the destination before the backup id.
  struct RestoreCase {
    const char* what;
    std::function<void(v1::RestoreBackupRequest&)> change;
    std::string message;
  };
  const RestoreCase restores[] = {
      {"account first", [](auto& r) { r.set_account_username("Shop"); r.clear_destination(); }, bad_account},
      {"then the destination", [](auto& r) { r.clear_destination(); r.set_backup_id("not-a-uuid"); },
       "the request carries no destination"},
      {"then the backup id", [](auto& r) { r.set_backup_id("not-a-uuid"); r.set_expected_sha256("x"); }, bad_id},
      {"then the checksum", [](auto& r) { r.set_expected_sha256("x"); r.add_allowed_databases("carol_shop"); },
       "the expected checksum is not 64 characters"},
  };
  for (const RestoreCase& c : restores) {
    v1::RestoreBackupRequest r = restore_request(sha, "erin");
    c.change(r);
    auto items = restore(r);
    ASSERT_EQ(items.size(), 1u) << c.what;
    EXPECT_EQ(items[0].error().code(), 1) << c.what;
    EXPECT_EQ(items[0].error().message(), c.message) << c.what;
  }
}

// The web server's group is looked up for each restore, after every check
// of the request itself: without it a valid request answers HostFailure.
TEST_F(Backup, ARestoreWithoutTheWebServersGroupIsAHostFailure) {
  // The sandbox's own /etc: the group is renamed away for this test only.
  ASSERT_EQ(sh("sed -i 's/^www-data:/www-gone:/' /etc/group"), 0);
  struct PutBack {
    ~PutBack() { sh("sed -i 's/^www-gone:/www-data:/' /etc/group"); }
  } put_back;
  auto missing = core::privs::GroupId::resolve("www-data");
  ASSERT_FALSE(missing);

  auto items = restore(restore_request(std::string(64, 'a'), "erin"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().code(), 5);
  EXPECT_EQ(items[0].error().message(), "the web server's group is unusable: " + missing.error().message());

  auto bad_sha = restore_request(std::string(64, 'A'), "erin");
  items = restore(bad_sha);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error().message(), "the expected checksum is not lowercase hexadecimal");
}

// Waits up to a minute for `done`, looking every 20 ms.
bool await(const std::function<bool()>& done) {
  for (int i = 0; i < 3000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A restore of many databases held at its first DROP (the test's own
// session holds the server's global read lock): meanwhile a second restore
// of the account is Busy without a report. Its client reads nothing while
// it runs to its end, then gets at most the stream's 16 queued progress
// items, the rest dropped, and the result.
TEST_F(Backup, ASecondRestoreIsBusyAndAClientThatReadsNothingGetsSixteenItemsThenTheResult) {
  const std::string account = "frank";
  ensure_user(account);
  std::ofstream("/home/frank/index.html") << "before\n";
  constexpr int kDatabases = 20;
  std::string sql;
  for (int i = 1; i <= kDatabases; ++i) {
    const std::string db = "frank_d" + std::to_string(i);
    sql += "CREATE DATABASE " + db + "; CREATE TABLE " + db + ".t (v INT); INSERT INTO " + db + ".t VALUES (" +
           std::to_string(i) + ");\n";
  }
  root_sql(sql);
  auto made = create(account, local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
  std::ofstream("/home/frank/index.html") << "after\n";
  root_sql("UPDATE frank_d1.t SET v = 100;");

  v1::RestoreBackupRequest request = restore_request(made.back().ok().artifact_sha256(), account);
  request.clear_allowed_databases();
  for (int i = 1; i <= kDatabases; ++i) request.add_allowed_databases("frank_d" + std::to_string(i));

  // The test's session takes the global read lock and says so by a file.
  const fs::path locked = "/tmp/qorin-read-locked";
  fs::remove(locked);
  FILE* holder = ::popen("/usr/bin/mysql --batch >/dev/null 2>&1", "w");
  ASSERT_NE(holder, nullptr);
  // A case that fails while the lock is held still ends the session: the
  // next case's drops would wait on it.
  struct EndSession {
    FILE*& holder;
    ~EndSession() {
      if (holder != nullptr) ::pclose(holder);
    }
  } end_session{holder};
  std::fputs(("FLUSH TABLES WITH READ LOCK;\n\\! touch " + locked.string() + "\n").c_str(), holder);
  std::fflush(holder);
  ASSERT_TRUE(await([&] { return fs::exists(locked); }));

  // A connection whose receive window is the smallest the transport
  // takes, so that what the client does not read stays with the daemon.
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, 0);
  auto slow = v1::BackupService::NewStub(
      grpc::CreateCustomChannel("unix:" + daemon_.socket, grpc::InsecureChannelCredentials(), args));
  grpc::ClientContext ctx;
  auto reader = slow->RestoreBackup(&ctx, request);
  const fs::path rollback = fs::path("/var/lib/qorin-scratch/backup") / kId / "rollback";
  ASSERT_TRUE(await([&] { return fs::exists(rollback / "frank_d1.sql"); }));

  auto second = restore(request);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(second[0].error().code(), 9);
  EXPECT_EQ(second[0].error().message(), "a backup or restore is already running for this account");

  ::pclose(holder);  // the session ends, its lock with it
  holder = nullptr;
  // The restore runs to its end while its client reads nothing: the
  // scratch directory is removed last.
  ASSERT_TRUE(await([&] { return !fs::exists(rollback.parent_path()); }));
  EXPECT_EQ(read_file("/home/frank/index.html"), "before\n");
  EXPECT_EQ(root_sql("SELECT v FROM frank_d1.t;"), "1\n");

  std::vector<v1::RestoreBackupResponse> items;
  v1::RestoreBackupResponse item;
  while (reader->Read(&item)) items.push_back(item);
  EXPECT_TRUE(reader->Finish().ok());
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();
  EXPECT_EQ(items.back().ok().databases_restored(), static_cast<unsigned>(kDatabases));
  // 8 reports plus one per database were made. The first went out at once
  // and stayed with the transport, whose window was full; the stream kept
  // the 16 behind it and dropped the rest.
  std::vector<std::string> progress;
  for (std::size_t i = 0; i + 1 < items.size(); ++i) {
    ASSERT_TRUE(items[i].has_progress());
    progress.push_back(items[i].progress().stage() + " " + std::to_string(items[i].progress().percent()));
  }
  std::vector<std::string> first_seventeen = {"verifying 0", "verifying 10", "restoring_databases 30"};
  for (int i = 1; first_seventeen.size() < 17; ++i) {
    first_seventeen.push_back("restoring_databases " + std::to_string(30 + 40 * i / kDatabases));
  }
  EXPECT_EQ(progress, first_seventeen);
}

// A host program with a shell wrapper in its place (the program itself kept
// beside it as TOOL.qorin-real): when `condition` holds, the wrapper runs
// `hold` first. The wrapper's flags live in `dir`. Put back when dropped.
class WrappedTool {
 public:
  WrappedTool(std::string tool, std::string dir, const std::string& condition,
              const std::string& hold)
      : tool_(std::move(tool)), dir_(std::move(dir)) {
    fs::create_directories(dir_);
    fs::rename(tool_, real());
    write_file(tool_, "#!/bin/sh\nd=" + dir_ + "\nif " + condition + "; then\n" + hold +
                          "fi\nexec " + real() + " \"$@\"\n");
    ::chmod(tool_.c_str(), 0755);
  }
  ~WrappedTool() { put_back(); }
  void put_back() {
    if (fs::exists(real())) fs::rename(real(), tool_);
    fs::remove_all(dir_);
  }
  std::string flag(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string real() const { return tool_ + ".qorin-real"; }
  std::string tool_;
  std::string dir_;
};

// The dump client, wrapped so that the first run after the test arms it
// waits (at most a minute) until the test releases it: the operation that
// runs it is held inside its run, its backup id claimed.
class HeldDumps : public WrappedTool {
 public:
  HeldDumps()
      : WrappedTool("/usr/bin/mariadb-dump", "/run/qorin-held-dumps", "[ -e $d/armed ]",
                    "  rm -f $d/armed; touch $d/held; i=0\n"
                    "  while [ ! -e $d/release ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n") {}
  void arm() const {
    fs::remove(flag("held"));
    fs::remove(flag("release"));
    write_file(flag("armed"), "");
  }
  bool held() const { return fs::exists(flag("held")); }
  void release() const { write_file(flag("release"), ""); }
};

// One backup id is one operation at a time, whatever the account: with the
// first operation held at its first dump, a creation or restore of the same
// id for another account answers Busy and changes nothing of that account;
// the first then ends whole.
TEST_F(Backup, AnIdInUseOnOneAccountIsBusyOnAnother) {
  const std::string ids[] = {"aaaaaaaa-1111-4111-8111-111111111111", "bbbbbbbb-2222-4222-8222-222222222222",
                             "cccccccc-3333-4333-8333-333333333333"};
  for (const std::string account : {"carol", "dave"}) {
    write_file("/home/" + account + "/index.html", account + " before\n");
    root_sql("DROP DATABASE IF EXISTS " + account + "_shop; CREATE DATABASE " + account + "_shop; CREATE TABLE " +
             account + "_shop.t (v INT); INSERT INTO " + account + "_shop.t VALUES (1);");
  }
  auto create_as = [&](const std::string& account, const std::string& id) {
    v1::CreateBackupRequest r;
    r.set_account_username(account);
    r.set_backup_id(id);
    *r.mutable_destination() = local();
    return stream(&v1::BackupService::Stub::CreateBackup, r);
  };
  auto restore_as = [&](const std::string& account, const std::string& id, const std::string& sha) {
    v1::RestoreBackupRequest r = restore_request(sha, account);
    r.set_backup_id(id);
    return restore(r);
  };
  std::map<std::string, std::string> sha;  // account/id
  for (const auto& [account, id] : std::vector<std::pair<std::string, std::string>>{
           {"dave", ids[0]}, {"carol", ids[1]}, {"dave", ids[1]}, {"carol", ids[2]}}) {
    auto made = create_as(account, id);
    ASSERT_FALSE(made.empty());
    ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
    sha[account + "/" + id] = made.back().ok().artifact_sha256();
  }
  for (const std::string account : {"carol", "dave"}) {
    write_file("/home/" + account + "/index.html", account + " after\n");
    root_sql("INSERT INTO " + account + "_shop.t VALUES (2);");
  }
  // What the second operation must leave of dave as it is.
  auto dave_state = [&] {
    std::string state = read_file("/home/dave/index.html") + root_sql("SELECT GROUP_CONCAT(v) FROM dave_shop.t;");
    const v1::ListBackupsResponse listed = list("dave");
    for (const auto& b : listed.ok().backups()) state += b.backup_id() + " " + b.artifact_sha256() + "\n";
    return state;
  };

  struct Pair {
    const char* what;
    std::string id;
    std::function<bool()> first;   // carol's operation; true when it ended whole
    std::function<std::string()> second;  // dave's answer: its items' errors
  };
  auto busy_only = [](const auto& items) {
    std::string out;
    for (const auto& item : items) {
      out += item.has_error() ? std::to_string(item.error().code()) + " " + item.error().message() : "not an error";
      out += "\n";
    }
    return out;
  };
  const std::string busy = "9 a backup or restore is already running for this account\n";
  const Pair pairs[] = {
      {"a creation, then a restore", ids[0],
       [&] {
         auto items = create_as("carol", ids[0]);
         return !items.empty() && items.back().has_ok() && items.back().ok().database_count() == 1;
       },
       [&] { return busy_only(restore_as("dave", ids[0], sha["dave/" + ids[0]])); }},
      {"a restore, then a restore", ids[1],
       [&] {
         auto items = restore_as("carol", ids[1], sha["carol/" + ids[1]]);
         return !items.empty() && items.back().has_ok() && read_file("/home/carol/index.html") == "carol before\n";
       },
       [&] { return busy_only(restore_as("dave", ids[1], sha["dave/" + ids[1]])); }},
      {"a restore, then a creation", ids[2],
       [&] {
         auto items = restore_as("carol", ids[2], sha["carol/" + ids[2]]);
         return !items.empty() && items.back().has_ok() && read_file("/home/carol/index.html") == "carol before\n";
       },
       [&] { return busy_only(create_as("dave", ids[2])); }},
  };
  HeldDumps held;
  for (const Pair& p : pairs) {
    SCOPED_TRACE(p.what);
    write_file("/home/carol/index.html", "carol after\n");
    const std::string dave_before = dave_state();
    held.arm();
    auto first = std::async(std::launch::async, p.first);
    ASSERT_TRUE(await([&] { return held.held(); }));
    EXPECT_EQ(p.second(), busy);
    EXPECT_EQ(dave_state(), dave_before);
    const fs::path scratch = fs::path("/var/lib/qorin-scratch/backup") / p.id;
    EXPECT_TRUE(fs::exists(scratch)) << "the held operation's scratch is gone";
    held.release();
    EXPECT_TRUE(first.get());
    EXPECT_EQ(dave_state(), dave_before);
  }
}

// The database client, wrapped so that its first run as a dump's load
// ("--batch" alone, the dump on its standard input) after the test arms it
// writes its pid and waits (at most a minute) instead of loading.
class HeldLoads : public WrappedTool {
 public:
  HeldLoads()
      : WrappedTool("/usr/bin/mysql", "/run/qorin-held-loads",
                    // A load is the one run that passes no statement of its own.
                    "[ -e $d/armed ] && [ \"$1\" = --batch ] && ! printf '%s\\n' \"$@\" | grep -qx -- --execute",
                    "  rm -f $d/armed; echo $$ > $d/pid.new; mv $d/pid.new $d/pid; i=0\n"
                    "  while [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n") {
    write_file(flag("armed"), "");
  }
  // The held load's pid, once it is held.
  pid_t pid() const {
    std::ifstream in(flag("pid"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }
};

// Whether `pid` is a live process (a zombie is not) and, if so, its parent.
std::optional<pid_t> parent_of_live(pid_t pid) {
  const std::string text = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  if (text[close + 2] == 'Z' || text[close + 2] == 'X') return std::nullopt;
  return static_cast<pid_t>(std::atol(text.c_str() + close + 4));
}

// A daemon killed with -9 while a restore loads a dump leaves no program of
// its own running beside the next daemon's start-up: the load it ran dies
// with it.
TEST_F(Backup, ADaemonKilledDuringARestoresLoadLeavesNoChildRunning) {
  std::ofstream("/home/carol/index.html") << "before\n";
  root_sql("CREATE DATABASE carol_shop; CREATE TABLE carol_shop.t (v INT); INSERT INTO carol_shop.t VALUES (1);");
  auto made = create("carol", local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
  const std::string sha = made.back().ok().artifact_sha256();
  root_sql("INSERT INTO carol_shop.t VALUES (2);");

  HeldLoads held;
  std::thread restoring([&] {
    grpc::ClientContext ctx;
    auto reader = stub_->RestoreBackup(&ctx, restore_request(sha));
    v1::RestoreBackupResponse item;
    while (reader->Read(&item)) {
    }
    (void)reader->Finish();  // the daemon dies under it
  });
  ASSERT_TRUE(await([&] { return held.pid() > 0; }));
  const pid_t load = held.pid();
  ASSERT_EQ(parent_of_live(load), daemon_.process->pid());

  daemon_.process->signal(SIGKILL);
  daemon_.process->wait();
  restoring.join();
  EXPECT_TRUE(await([&] { return !parent_of_live(load); })) << "the load outlived its daemon";
  if (parent_of_live(load)) ::kill(load, SIGKILL);

  // The next daemon finds the database the load never filled and, once it
  // serves, puts its earlier content back (the set's ledger goes with it).
  held.put_back();
  daemon_.start();
  EXPECT_TRUE(await([] {
    std::error_code ec;
    for (const auto& set : fs::directory_iterator("/var/lib/qorin-scratch/backup", ec)) {
      if (fs::exists(set.path() / "ledger.json")) return false;
    }
    return true;
  }));
  EXPECT_EQ(root_sql("SELECT v FROM carol_shop.t ORDER BY v;"), "1\n2\n");
}

// The blocks a tree takes on disk, each inode once, the root included: what
// a quota charges for it.
std::uint64_t charged_bytes(const fs::path& root) {
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t bytes = 0;
  auto add = [&](const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && seen.emplace(st.st_dev, st.st_ino).second) {
      bytes += static_cast<std::uint64_t>(st.st_blocks) * 512;
    }
  };
  add(root);
  for (const auto& entry : fs::recursive_directory_iterator(root)) add(entry.path());
  return bytes;
}

// /home on a device of its own with user quotas on, as the quota tools
// report them: a restore whose home needs more than the account's free
// quota is refused before anything is extracted, with what is free and
// what is needed; with room enough it runs.
TEST_F(Backup, AHomeThatDoesNotFitTheFreeQuotaIsRefusedWithWhatItNeeds) {
  const std::string standins = "/run/qorin-standins";
  fs::create_directories(standins);
  ASSERT_EQ(::mount("/dev/sdb1", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() { ::umount2("/home", MNT_DETACH); }
  } unmount;
  const auto ids = core::privs::AccountIds::resolve(*core::validation::AccountName::parse("erin"));
  ASSERT_TRUE(ids);
  fs::create_directories("/home/erin/site");
  write_file("/home/erin/site/index.html", std::string(100000, 'x'));
  ASSERT_EQ(sh("chown -R erin:erin /home/erin && chmod 0750 /home/erin"), 0);
  auto made = create("erin", local());
  ASSERT_FALSE(made.empty());
  ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
  const std::string sha = made.back().ok().artifact_sha256();
  auto listed = list("erin");
  ASSERT_TRUE(listed.has_ok());
  ASSERT_GE(listed.ok().backups(0).readable().manifest().home_bytes(), 100000u);
  // What the home takes on disk, as the quota charges it.
  const std::uint64_t needed = charged_bytes("/home/erin");
  ASSERT_GE(needed, 100000u);
  write_file("/home/erin/site/index.html", "changed\n");
  fs::create_directories("/home/.qorin-restore");
  ::chmod("/home/.qorin-restore", 0711);

  write_file(standins + "/quotaon.out", "user quota on /home (/dev/sdb1) is on\n");
  auto report = [](std::uint64_t used_blocks, std::uint64_t limit_blocks) {
    return "Disk quotas for user erin (uid 1000): \n"
           "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
           "      /dev/sdb1 " + std::to_string(used_blocks) + "  0  " + std::to_string(limit_blocks) +
           "               3       0       0        \n";
  };
  // 100 blocks used of 150: 50 KiB free.
  write_file(standins + "/quota.out", report(100, 150));
  auto items = restore(restore_request(sha, "erin"));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_error()) << items.back().DebugString();
  EXPECT_EQ(items.back().error().code(), 4);
  EXPECT_EQ(items.back().error().message(),
            "the account's quota has 51200 bytes free and the restored home needs " + std::to_string(needed) +
                "; raise the quota and retry");
  EXPECT_EQ(read_file("/home/erin/site/index.html"), "changed\n");
  EXPECT_TRUE(fs::is_empty("/home/.qorin-restore"));

  // Room enough: the restore runs.
  write_file(standins + "/quota.out", report(100, 100 + needed / 1024 + 1));
  items = restore(restore_request(sha, "erin"));
  ASSERT_FALSE(items.empty());
  ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();
  EXPECT_EQ(read_file("/home/erin/site/index.html"), std::string(100000, 'x'));
  fs::remove(standins + "/quotaon.out");
  fs::remove(standins + "/quota.out");
}

// What a home needs under the quota is what it cost on disk when it was
// backed up: many one-byte files take a block each and are refused where
// their bytes alone would fit; a gibibyte of holes takes almost nothing and
// is restored where its length would not fit.
TEST_F(Backup, TheQuotaCheckCountsTheBlocksAHomeTakesNotItsLength) {
  const std::string standins = "/run/qorin-standins";
  fs::create_directories(standins);
  ASSERT_EQ(::mount("/dev/sdb1", "/home", "tmpfs", 0, "mode=0755"), 0) << std::strerror(errno);
  struct Unmount {
    ~Unmount() { ::umount2("/home", MNT_DETACH); }
  } unmount;
  struct Standins {
    std::string dir;
    ~Standins() {
      fs::remove(dir + "/quotaon.out");
      fs::remove(dir + "/quota.out");
    }
  } cleanup{standins};
  constexpr std::uint64_t kFreeKiB = 1024;  // one mebibyte free
  const struct {
    const char* what;
    std::function<void()> fill;
    bool refused;
  } cases[] = {
      {"2000 one-byte files",
       [] {
         fs::create_directories("/home/erin/sessions");
         for (int i = 0; i < 2000; ++i) write_file("/home/erin/sessions/s" + std::to_string(i), "x");
       },
       true},
      {"a sparse gibibyte",
       [] {
         fs::create_directories("/home/erin/data");
         write_file("/home/erin/data/disk.img", "");
         fs::resize_file("/home/erin/data/disk.img", std::uint64_t{1} << 30);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(sh("rm -rf /home/erin /home/.qorin-restore /var/backups/qorin/erin"), 0);
    fs::create_directories("/home/erin");
    c.fill();
    ASSERT_EQ(sh("chown -R erin:erin /home/erin && chmod 0750 /home/erin"), 0);
    auto made = create("erin", local());
    ASSERT_FALSE(made.empty());
    ASSERT_TRUE(made.back().has_ok()) << made.back().DebugString();
    write_file("/home/erin/index.html", "changed\n");
    fs::create_directories("/home/.qorin-restore");
    ::chmod("/home/.qorin-restore", 0711);
    write_file(standins + "/quotaon.out", "user quota on /home (/dev/sdb1) is on\n");
    write_file(standins + "/quota.out",
               "Disk quotas for user erin (uid 1000): \n"
               "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n"
               "      /dev/sdb1 100  0  " + std::to_string(100 + kFreeKiB) + "               3       0       0        \n");

    auto items = restore(restore_request(made.back().ok().artifact_sha256(), "erin"));
    ASSERT_FALSE(items.empty());
    if (c.refused) {
      ASSERT_TRUE(items.back().has_error()) << items.back().DebugString();
      EXPECT_EQ(items.back().error().code(), 4);
      const std::string prefix =
          "the account's quota has " + std::to_string(kFreeKiB * 1024) + " bytes free and the restored home needs ";
      const std::string& message = items.back().error().message();
      ASSERT_EQ(message.rfind(prefix, 0), 0u) << message;
      // A block (at least 512 bytes) for each file, far more than its byte.
      EXPECT_GE(std::stoull(message.substr(prefix.size())), 2000u * 512u) << message;
      EXPECT_EQ(read_file("/home/erin/index.html"), "changed\n");
      EXPECT_TRUE(fs::is_empty("/home/.qorin-restore"));
    } else {
      ASSERT_TRUE(items.back().has_ok()) << items.back().DebugString();
      EXPECT_FALSE(fs::exists("/home/erin/index.html"));
      struct stat st {};
      ASSERT_EQ(::stat("/home/erin/data/disk.img", &st), 0);
      EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), std::uint64_t{1} << 30);
    }
  }
}

}  // namespace
}  // namespace qorin::e2e
