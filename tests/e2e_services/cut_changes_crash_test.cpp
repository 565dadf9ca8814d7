// Changes cut short at each program they run, one row per change: the
// daemon is killed after (or, where the row says so, instead of) the Nth
// run of the row's program, for every N until the change runs to its end.
// After each kill the daemon starts again, what the host enforces must
// agree with what the daemon answers, and the change asked again answers
// OK, or answers that it is already made only when the new state holds
// whole; either way the new state holds after it.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <functional>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/firewall.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/crash_cut.hpp"
#include "e2e_services/firewall_requests.hpp"

namespace qorin::e2e::hosting {
namespace {

namespace v1 = agent::v1;

const std::vector<std::string> kWrapped = {"/usr/bin/mysql", "/usr/sbin/nft", "/usr/sbin/useradd",
                                           "/usr/bin/crontab", "/usr/sbin/nginx"};
const std::string kAccount = "cutter";

// A reply reduced to what the rows judge: OK, or the error's code.
struct Answer {
  bool ok = false;
  int code = 0;
  std::string text;
};
template <class Resp>
Answer answer_of(const grpc::Status& status, const Resp& reply) {
  if (!status.ok()) return {false, -1, status.error_message()};
  if (reply.has_ok()) return {true, 0, ""};
  return {false, reply.error().code(), reply.DebugString()};
}

class CutChanges : public ::testing::Test {
 protected:
  // One host for the binary: starting its services costs seconds of CPU
  // (mariadbd's above all), and every row puts its own old state back.
  static void SetUpTestSuite() {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    host_ = new Host;
    ASSERT_EQ(host_->start(), "");
  }
  static void TearDownTestSuite() {
    delete host_;
    host_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(host_, nullptr);
    ASSERT_TRUE(start());
    wrappers_.emplace(kWrapped);
    // One sandbox serves every test of this file: the account stays.
    if (run("getent passwd " + kAccount).empty()) {
      v1::CreateAccountRequest a;
      a.set_username(kAccount);
      ASSERT_OK(call(*accounts_, &v1::AccountsService::Stub::CreateAccount, a));
    }
  }
  void TearDown() override { wrappers_.reset(); }
  bool start() {
    const bool listening = agent_.start();
    EXPECT_TRUE(listening) << agent_.process->output();
    accounts_ = v1::AccountsService::NewStub(agent_.channel);
    db_ = v1::DbService::NewStub(agent_.channel);
    firewall_ = v1::FirewallService::NewStub(agent_.channel);
    sftp_ = v1::SftpService::NewStub(agent_.channel);
    ftps_ = v1::FtpsService::NewStub(agent_.channel);
    cron_ = v1::CronService::NewStub(agent_.channel);
    sites_ = v1::SitesService::NewStub(agent_.channel);
    ssl_ = v1::SslService::NewStub(agent_.channel);
    return listening;
  }

  template <class Stub, class Req, class Resp>
  static Answer ask(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
                    const Req& req) {
    grpc::ClientContext ctx;
    Resp reply;
    const grpc::Status status = (stub.*method)(&ctx, req, &reply);
    return answer_of(status, reply);
  }

  struct Row {
    const char* name;
    std::string program;  // the program whose runs are counted
    bool before;          // kill instead of the run, not after it
    std::function<void()> reset;        // puts the old state back
    std::function<Answer()> change;     // the request
    int already;                        // the code of "already made"
    std::function<std::string()> held;  // "" when the new state holds whole
    // What the host enforces against what the daemon answers: "" when they
    // agree (the old or the new state, whole); checked after every start.
    std::function<std::string()> agree = [] { return std::string(); };
    // The runs to cut at; every run until the change runs to its end when
    // empty.
    std::vector<int> only_at = {};
  };

  void run_row(const Row& row) {
    SCOPED_TRACE(row.name);
    bool finished = false;
    int kills = 0;
    for (int n = 1; !finished && n < 20; ++n) {
      if (!row.only_at.empty() && std::find(row.only_at.begin(), row.only_at.end(), n) == row.only_at.end()) {
        continue;
      }
      SCOPED_TRACE("cut at run " + std::to_string(n) + " of " + row.program);
      row.reset();
      CutWrappers::arm(agent_.process->pid(), n, row.program, row.before);
      const Answer first = row.change();
      const int ran = CutWrappers::disarm();
      if (ran < n || !CutWrappers::killed()) {
        ASSERT_TRUE(first.ok) << first.text;
        finished = ran < n;
        if (finished) std::printf("%s: %d runs of %s, cut at each\n", row.name, ran, row.program.c_str());
      } else {
        ++kills;
        agent_.process->wait();
        ASSERT_TRUE(start());
        EXPECT_EQ(row.agree(), "");
        const Answer again = row.change();
        if (!again.ok) {
          EXPECT_EQ(again.code, row.already) << again.text;
          EXPECT_EQ(row.held(), "") << "answered already made: " << again.text;
        }
      }
      EXPECT_EQ(row.held(), "");
      EXPECT_EQ(row.agree(), "");
    }
    EXPECT_TRUE(finished || !row.only_at.empty()) << "the change never ran to its end";
    EXPECT_GT(kills, 0);
  }

  static inline Host* host_ = nullptr;
  Agent agent_;
  std::optional<CutWrappers> wrappers_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::DbService::Stub> db_;
  std::unique_ptr<v1::FirewallService::Stub> firewall_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
  std::unique_ptr<v1::FtpsService::Stub> ftps_;
  std::unique_ptr<v1::CronService::Stub> cron_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
};

// ---- databases ----------------------------------------------------------------------------

const std::string kDatabase = kAccount + "_shop";
const std::string kOldUser = kAccount + "_old";

// What the server lists, or the client's error.
std::string database_listed() {
  const auto listed = test::mysql_batch("SHOW DATABASES LIKE '" + kAccount + "\\_shop'");
  return listed.output + listed.error;
}
bool user_exists(const std::string& user) {
  return test::mysql_batch("SELECT COUNT(*) FROM mysql.user WHERE User = '" + user + "'").output == "1\n";
}

TEST_F(CutChanges, DatabaseChangesEndWholeOrAreFinishedByTheirRepeat) {
  auto create = [&](const std::string& user, const std::string& password) {
    v1::CreateDatabaseRequest r;
    r.set_account_username(kAccount);
    r.set_database_name("shop");
    r.set_db_username(user);
    r.set_password(password);
    return ask(*db_, &v1::DbService::Stub::CreateDatabase, r);
  };
  auto drop = [&] {
    v1::DropDatabaseRequest r;
    r.set_account_username(kAccount);
    r.set_database_name("shop");
    r.set_db_username("old");
    return ask(*db_, &v1::DbService::Stub::DropDatabase, r);
  };
  // The user and its grant go with the database: the old password opens
  // nothing, and the name's next database is the next creation's alone.
  run_row({"a cut drop", "mysql", false,
           [&] {
             sql("DROP DATABASE IF EXISTS " + kDatabase + "; DROP USER IF EXISTS " + kOldUser + "@localhost");
             ASSERT_TRUE(create("old", "Old-pass-1").ok);
           },
           drop, 3,
           [&]() -> std::string {
             if (!database_listed().empty()) return "the database is still there";
             if (user_exists(kOldUser)) return "the user outlived its database";
             if (!create("new", "New-pass-2").ok) return "the name cannot be created again";
             std::string out;
             if (sql_as(kOldUser, "Old-pass-1", "SHOW TABLES FROM " + kDatabase)) out = "the old user opens the new database";
             sql("DROP DATABASE " + kDatabase + "; DROP USER " + kAccount + "_new@localhost");
             return out;
           }});
  // The new user opens the new database with the new password. Of the
  // creation's six statements, cut after the user's grants are read, after
  // the grant and after the database.
  run_row({"a cut creation", "mysql", false,
           [&] { sql("DROP DATABASE IF EXISTS " + kDatabase + "; DROP USER IF EXISTS " + kOldUser + "@localhost"); },
           [&] { return create("old", "New-pass-2"); }, 2,
           [&]() -> std::string {
             const auto seen = sql_as(kOldUser, "New-pass-2", "SHOW DATABASES");
             if (!seen) return "the user does not log in with the new password";
             if (seen->find(kDatabase) == std::string::npos) return "the user does not see the database: " + *seen;
             return "";
           },
           [] { return std::string(); }, {3, 5, 6}});
}

// ---- firewall ------------------------------------------------------------------------------

TEST_F(CutChanges, FirewallChangesLeaveTheKernelOnWhatTheRulesList) {
  auto listed = [&] {
    v1::ListRulesRequest r;
    r.add_ssh_ports(22);
    r.set_panel_port(8443);
    grpc::ClientContext ctx;
    v1::ListRulesResponse reply;
    EXPECT_TRUE(firewall_->ListRules(&ctx, r, &reply).ok());
    for (const auto& rule : reply.ok().rules()) {
      if (rule.port() == 8080) return true;
    }
    return false;
  };
  auto enforced = [] {
    return run("nft list ruleset").find("tcp dport 8080 accept") != std::string::npos;
  };
  auto agree = [&]() -> std::string {
    if (listed() == enforced()) return "";
    return std::string("ListRules ") + (listed() ? "lists" : "does not list") + " port 8080, the kernel " +
           (enforced() ? "accepts it" : "drops it") + ":\n" + run("nft list ruleset");
  };
  auto allow = [&] { return ask(*firewall_, &v1::FirewallService::Stub::AllowPort, rule_request<v1::AllowPortRequest>(8080)); };
  auto deny = [&] { return ask(*firewall_, &v1::FirewallService::Stub::DenyPort, rule_request<v1::DenyPortRequest>(8080)); };
  // nft runs are cut before they load anything: the cut that matters falls
  // between the file's rename and its load.
  run_row({"a cut denial", "nft", true, [&] {
             if (!listed()) {
               ASSERT_TRUE(allow().ok);
             }
           }, deny, 3,
           [&]() -> std::string { return listed() || enforced() ? "port 8080 is still open" : ""; }, agree});
  run_row({"a cut allowance", "nft", true, [&] {
             if (listed()) {
               ASSERT_TRUE(deny().ok);
             }
           }, allow, 2,
           [&]() -> std::string { return listed() && enforced() ? "" : "port 8080 is not open"; }, agree});
}

// ---- accounts ------------------------------------------------------------------------------

TEST_F(CutChanges, ACutAccountCreationIsFinishedByItsRepeat) {
  const std::string name = "newcomer";
  const std::string home = "/home/" + name;
  auto create = [&] {
    v1::CreateAccountRequest r;
    r.set_username(name);
    return ask(*accounts_, &v1::AccountsService::Stub::CreateAccount, r);
  };
  run_row({"a cut creation", "useradd", false,
           [&] {
             if (!fs::exists(home)) return;
             v1::DeleteAccountRequest r;
             r.set_username(name);
             ASSERT_TRUE(ask(*accounts_, &v1::AccountsService::Stub::DeleteAccount, r).ok);
           },
           create, 2,
           [&]() -> std::string {
             // nginx enters the home through its group.
             struct stat st {};
             if (::stat(home.c_str(), &st) != 0) return "no home";
             const std::string group = run("stat -c %G " + home);
             if (group != "www-data\n" || (st.st_mode & 07777) != 0750) return "the home is " + run("stat -c '%U:%G %a' " + home);
             return "";
           }});
}

// ---- logins --------------------------------------------------------------------------------

// "" when the login's stored password is `password`, unlocked.
std::string password_of(const std::string& login, const std::string& password) {
  const std::string line = run("getent shadow " + login);
  const auto start = line.find(':') + 1;
  const std::string hash = line.substr(start, line.find(':', start) - start);
  if (hash.empty() || hash[0] == '!' || hash[0] == '*') return "the login's password is locked: " + line;
  if (run("perl -e 'print crypt($ARGV[0], $ARGV[1]) eq $ARGV[1] ? \"same\" : \"other\"' '" + password + "' '" +
          hash + "'") != "same") {
    return "the login has another password";
  }
  return "";
}

TEST_F(CutChanges, ACutLoginCreationIsFinishedByItsRepeat) {
  const std::string sftp_login = kAccount + "_web";
  const std::string ftps_login = kAccount + "_ftp";
  run_row({"a cut SFTP login", "useradd", false,
           [&] {
             v1::DeleteSftpUserRequest r;
             r.set_account_username(kAccount);
             r.set_sftp_username("web");
             if (run("getent passwd " + sftp_login) != "") {
               ASSERT_TRUE(ask(*sftp_, &v1::SftpService::Stub::DeleteSftpUser, r).ok);
             }
           },
           [&] {
             v1::CreateSftpUserRequest r;
             r.set_account_username(kAccount);
             r.set_sftp_username("web");
             r.set_password("Sftp-pass-1");
             return ask(*sftp_, &v1::SftpService::Stub::CreateSftpUser, r);
           },
           2, [&] { return password_of(sftp_login, "Sftp-pass-1"); }});
  run_row({"a cut FTPS login", "useradd", false,
           [&] {
             v1::DeleteFtpsUserRequest r;
             r.set_account_username(kAccount);
             r.set_ftps_username("ftp");
             if (run("getent passwd " + ftps_login) != "") {
               ASSERT_TRUE(ask(*ftps_, &v1::FtpsService::Stub::DeleteFtpsUser, r).ok);
             }
           },
           [&] {
             v1::CreateFtpsUserRequest r;
             r.set_account_username(kAccount);
             r.set_ftps_username("ftp");
             r.set_password("Ftps-pass-1");
             return ask(*ftps_, &v1::FtpsService::Stub::CreateFtpsUser, r);
           },
           2, [&] { return password_of(ftps_login, "Ftps-pass-1"); }});
}

// ---- cron ----------------------------------------------------------------------------------

v1::CronSchedule at_minute(const std::string& minute) {
  v1::CronSchedule s;
  s.set_minute(minute);
  for (auto* field : {s.mutable_hour(), s.mutable_day_of_month(), s.mutable_month(), s.mutable_day_of_week()}) {
    *field = "*";
  }
  return s;
}

TEST_F(CutChanges, ACutCronUpdateIsFinishedByItsRepeat) {
  std::string id;
  {
    v1::CreateCronEntryRequest r;
    r.set_account_username(kAccount);
    *r.mutable_schedule() = at_minute("5");
    r.set_command("echo old");
    grpc::ClientContext ctx;
    v1::CreateCronEntryResponse reply;
    ASSERT_TRUE(cron_->CreateCronEntry(&ctx, r, &reply).ok());
    ASSERT_OK(reply);
    id = reply.ok().entry_id();
  }
  auto update = [&](const std::string& minute, const std::string& command) {
    v1::UpdateCronEntryRequest r;
    r.set_account_username(kAccount);
    r.set_entry_id(id);
    *r.mutable_schedule() = at_minute(minute);
    r.set_command(command);
    r.set_enabled(true);
    return ask(*cron_, &v1::CronService::Stub::UpdateCronEntry, r);
  };
  // What ListCronEntries answers for the entry, and what cron runs.
  auto entry = [&] {
    v1::ListCronEntriesRequest r;
    r.set_account_username(kAccount);
    grpc::ClientContext ctx;
    v1::ListCronEntriesResponse reply;
    EXPECT_TRUE(cron_->ListCronEntries(&ctx, r, &reply).ok());
    for (const auto& e : reply.ok().entries()) {
      if (e.entry_id() == id) return e.schedule().minute() + " " + e.command();
    }
    return std::string("no entry");
  };
  run_row({"a cut update", "crontab", false, [&] { ASSERT_TRUE(update("5", "echo old").ok); },
           [&] { return update("10", "echo new"); }, -1,
           [&]() -> std::string {
             const std::string now = entry();
             if (now != "10 echo new") return "the entry reads " + now;
             if (read_file("/home/" + kAccount + "/.qorin/cron/" + id + ".cmd") != "echo new\n") {
               return "cron runs another command";
             }
             return "";
           }});
}

// ---- certificates --------------------------------------------------------------------------

// A switch runs nginx four times: the check and the reload of the new key,
// then those of the vhost. Cut between the two (after the key's reload) and
// within the vhost's (after its check).
const std::vector<int> kBetweenMaterialAndVhost = {2, 3};

TEST_F(CutChanges, ACutCertificateSwitchIsFinishedByItsRepeat) {
  const std::string domain = "cut.test";
  const std::string vhost = "/etc/qorin/nginx/sites/" + domain + ".conf";
  {
    v1::CreateSiteRequest r;
    r.set_account_username(kAccount);
    r.set_domain(domain);
    r.set_backend_type(1);
    ASSERT_OK(call(*sites_, &v1::SitesService::Stub::CreateSite, r));
  }
  auto spec = [](bool certificate) {
    v1::SiteSpec s;
    s.set_backend_type(1);
    s.set_has_certificate(certificate);
    return s;
  };
  auto generate = [&] {
    v1::GenerateSelfSignedRequest r;
    r.set_account_username(kAccount);
    r.set_domain(domain);
    *r.mutable_site() = spec(false);
    return ask(*ssl_, &v1::SslService::Stub::GenerateSelfSigned, r);
  };
  auto remove = [&] {
    v1::RemoveCertificateRequest r;
    r.set_account_username(kAccount);
    r.set_domain(domain);
    *r.mutable_site() = spec(false);
    return ask(*ssl_, &v1::SslService::Stub::RemoveCertificate, r);
  };
  auto serves_tls = [&] { return read_file(vhost).find("ssl_certificate") != std::string::npos; };
  // nginx accepts the tree after every start: no key without its vhost
  // that would stop the next change.
  auto accepted = []() -> std::string {
    const std::string t = run("nginx -t 2>&1 | tail -1");
    return t == "nginx: configuration file /etc/nginx/nginx.conf test is successful\n" ? "" : t;
  };
  run_row({"a cut self-signed generation", "nginx", false,
           [&] {
             if (serves_tls()) {
               ASSERT_TRUE(remove().ok);
             }
           },
           generate, -1, [&]() -> std::string { return serves_tls() ? "" : "the vhost serves no certificate"; },
           accepted, kBetweenMaterialAndVhost});
  run_row({"a cut removal", "nginx", false,
           [&] {
             if (!serves_tls()) {
               ASSERT_TRUE(generate().ok);
             }
           },
           remove, 3, [&]() -> std::string { return serves_tls() ? "the vhost still serves the certificate" : ""; },
           accepted, kBetweenMaterialAndVhost});
}

}  // namespace
}  // namespace qorin::e2e::hosting
