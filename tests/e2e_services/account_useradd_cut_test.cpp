// useradd cut between its commits, and the tools that edit the user
// databases against the daemon's death: the real shadow tools, the real
// daemon, its sites served by a private nginx and its logins tried over SFTP
// and FTPS.
//
// useradd commits /etc/passwd, /etc/shadow, /etc/group and /etc/gshadow in
// that order, then makes the home. Each state a cut can leave is made by a
// wrapper around the real useradd: it runs the tool, takes back what was
// committed after the chosen file (the lines of the name, the login's group
// membership, the home) and kills the daemon, as a power cut there would.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "e2e_services/hosting_host.hpp"
#include "support/eventually.hpp"

namespace qorin::e2e::hosting {
namespace {

namespace v1 = agent::v1;

const std::string kCut = "/run/qorin-useradd-cut";
const std::string kUseradd = "/usr/sbin/useradd";
const std::string kRealUseradd = kUseradd + ".qorin-real";
const std::string kAccount = "cutowner";
const std::string kSite = "cutowner.test";

// The files useradd commits, in its order; a cut "after" one of them keeps
// it and the ones before.
const char* const kCommits[] = {"passwd", "shadow", "group", "gshadow"};

// The wrapper. With kCut/state it trims the new user back to that state and
// kills the daemon; with kCut/outlive it kills the daemon first and runs the
// real tool a moment later, which must then still finish.
std::string wrapper() {
  return "#!/bin/sh\n"
         "cut=" + kCut + "\n"
         "for name; do :; done\n"
         "if [ -e $cut/outlive ]; then\n"
         "  rm -f $cut/outlive; touch $cut/killed; kill -KILL $(cat $cut/pid)\n"
         "  sleep 1\n"
         "  '" + kRealUseradd + "' \"$@\"; status=$?\n"
         "  touch $cut/done; exit $status\n"
         "fi\n"
         "'" + kRealUseradd + "' \"$@\"; status=$?\n"
         "[ -e $cut/state ] && [ $status = 0 ] || exit $status\n"
         "state=$(cat $cut/state); rm -f $cut/state\n"
         "line() { perl -i -ne 'BEGIN { $n = shift } print unless /^\\Q$n\\E:/' \"$name\" \"$1\"; }\n"
         "member() { perl -i -ne 'BEGIN { $n = shift } next if /^\\Q$n\\E:/; chomp; my @f = split /:/, $_, -1;"
         " $f[-1] = join \",\", grep { $_ ne $n } split /,/, $f[-1]; print join(\":\", @f), \"\\n\"'"
         " \"$name\" \"$1\"; }\n"
         "case $state in\n"
         "  passwd) line /etc/shadow; member /etc/group; member /etc/gshadow ;;\n"
         "  shadow) member /etc/group; member /etc/gshadow ;;\n"
         "  group) member /etc/gshadow ;;\n"
         "esac\n"
         "rm -rf \"/home/$name\"\n"
         // Cut between the home's mkdir and its chown: root's empty directory.
         "[ \"$state\" = mkdir ] && mkdir -m 0 \"/home/$name\"\n"
         "touch $cut/killed; kill -KILL $(cat $cut/pid)\n"
         "exit 137\n";
}

// Every line of the user databases that names `name` as an entry or a
// member; "" when none.
std::string traces_of(const std::string& name) {
  return run("grep -H -E '^" + name + ":|[:,]" + name + "(,|$)' /etc/passwd /etc/shadow /etc/group /etc/gshadow");
}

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
template <class Stub, class Req, class Resp>
Answer ask(Stub& stub, grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req) {
  grpc::ClientContext ctx;
  Resp reply;
  return answer_of((stub.*method)(&ctx, req, &reply), reply);
}

class UseraddCut : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    ASSERT_EQ(host_.start(), "");
    fs::create_directories(kCut);
    if (!fs::exists(kRealUseradd)) fs::rename(kUseradd, kRealUseradd);
    jails::put(kUseradd, wrapper(), 0755);
    ASSERT_TRUE(start());
  }
  void TearDown() override {
    if (fs::exists(kRealUseradd)) fs::rename(kRealUseradd, kUseradd);
  }
  bool start() {
    const bool listening = agent_.start();
    EXPECT_TRUE(listening) << agent_.process->output();
    accounts_ = v1::AccountsService::NewStub(agent_.channel);
    sites_ = v1::SitesService::NewStub(agent_.channel);
    ssl_ = v1::SslService::NewStub(agent_.channel);
    sftp_ = v1::SftpService::NewStub(agent_.channel);
    ftps_ = v1::FtpsService::NewStub(agent_.channel);
    return listening;
  }
  // Arms the wrapper: `file` is "state" (with the commit to cut after) or
  // "outlive".
  void arm(const std::string& file, const std::string& text = "") {
    jails::put(kCut + "/pid", std::to_string(agent_.process->pid()));
    fs::remove(kCut + "/killed");
    fs::remove(kCut + "/done");
    jails::put(kCut + "/" + file, text);
  }
  // The daemon, killed by the wrapper, started again.
  void restart() {
    ASSERT_TRUE(fs::exists(kCut + "/killed")) << "the wrapper did not cut the daemon";
    agent_.process->wait();
    ASSERT_TRUE(start());
  }

  Answer create_account(const std::string& name) {
    v1::CreateAccountRequest r;
    r.set_username(name);
    r.set_quota_bytes(1 << 30);
    return ask(*accounts_, &v1::AccountsService::Stub::CreateAccount, r);
  }
  Answer delete_account(const std::string& name) {
    v1::DeleteAccountRequest r;
    r.set_username(name);
    return ask(*accounts_, &v1::AccountsService::Stub::DeleteAccount, r);
  }
  // A static page of the account's site, through nginx; the status code.
  void serve_site(const std::string& name) {
    v1::CreateSiteRequest r;
    r.set_account_username(name);
    r.set_domain(name + ".test");
    r.set_backend_type(2);
    r.set_php_version("8.2");
    r.set_max_children(2);
    const Answer made = ask(*sites_, &v1::SitesService::Stub::CreateSite, r);
    ASSERT_TRUE(made.ok) << made.text;
    put_as(name, "/home/" + name + "/sites/" + name + ".test/index.html", "page of " + name + "\n");
  }
  static std::string status_of(const std::string& name) {
    return run("curl -s --max-time 5 -o /dev/null -w '%{http_code}' -H 'Host: " + name +
               ".test' http://127.0.0.1/index.html");
  }
  // "" when nothing of the deleted account `name` is left.
  static std::string leftovers_of(const std::string& name) {
    std::string out = traces_of(name);
    for (const std::string& path : {"/home/" + name, "/var/lib/qorin-accounts/creating/" + name,
                                    "/var/lib/qorin-accounts/deleting/" + name}) {
      if (fs::exists(fs::symlink_status(path))) out += path + " is left\n";
    }
    return out;
  }

  Host host_;
  Agent agent_;
  std::unique_ptr<v1::AccountsService::Stub> accounts_;
  std::unique_ptr<v1::SitesService::Stub> sites_;
  std::unique_ptr<v1::SslService::Stub> ssl_;
  std::unique_ptr<v1::SftpService::Stub> sftp_;
  std::unique_ptr<v1::FtpsService::Stub> ftps_;
};

// At each commit of useradd, and between the home's mkdir and its chown:
// the start and the repeat make an account that serves its site, and its
// deletion leaves nothing of it.
TEST_F(UseraddCut, AnAccountCutAtEachCommitOfUseraddIsFinishedAndDeletable) {
  for (const char* commit : {"passwd", "shadow", "group", "gshadow", "mkdir"}) {
    SCOPED_TRACE(std::string("cut after ") + commit);
    const std::string name = std::string("cut") + commit;
    arm("state", commit);
    EXPECT_FALSE(create_account(name).ok);
    restart();
    const Answer again = create_account(name);
    ASSERT_TRUE(again.ok) << again.text << "\n" << traces_of(name);
    EXPECT_EQ(run("stat -c '%U:%G %a' /home/" + name), name + ":www-data 750\n");
    EXPECT_EQ(run("id -nG " + name), name + "\n");
    serve_site(name);
    EXPECT_TRUE(test::eventually([&] { return status_of(name) == "200"; }, std::chrono::seconds(10),
                                 std::chrono::milliseconds(50)))
        << status_of(name);
    const Answer deleted = delete_account(name);
    EXPECT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(leftovers_of(name), "");
  }
}

// The state a cut leaves is deletable as it stands: without a repeat, and
// also before start-up has made it whole (its record is the deletion's
// guide).
TEST_F(UseraddCut, ACutAccountIsDeletableWithoutARepeat) {
  for (const char* commit : {"passwd", "shadow"}) {
    SCOPED_TRACE(std::string("cut after ") + commit);
    const std::string name = std::string("del") + commit;
    arm("state", commit);
    EXPECT_FALSE(create_account(name).ok);
    restart();
    const Answer deleted = delete_account(name);
    EXPECT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(leftovers_of(name), "");
    // The name is free again.
    const Answer made = create_account(name);
    EXPECT_TRUE(made.ok) << made.text;
    EXPECT_TRUE(delete_account(name).ok);
  }
}

// A creation cut after useradd, or during a useradd that outlives the
// daemon: start-up finishes it, and its site answers within 60 seconds of
// the start without any repeat. The repeat that comes later answers OK.
TEST_F(UseraddCut, StartUpFinishesACutCreationWithoutARepeat) {
  const struct {
    const char* name;
    const char* file;
    const char* state;
  } rows[] = {
      {"cutafter", "state", "home"},
      {"cutduring", "outlive", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string name = row.name;
    arm(row.file, row.state);
    EXPECT_FALSE(create_account(name).ok);
    restart();
    // The site is made by another call; it is the home's group that decides
    // whether nginx may read the page.
    serve_site(name);
    EXPECT_TRUE(test::eventually([&] { return status_of(name) == "200"; }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(100)))
        << status_of(name) << " " << run("stat -c '%U:%G %a' /home/" + name);
    if (std::string(row.file) == "outlive") {
      EXPECT_TRUE(fs::exists(kCut + "/done")) << "useradd did not finish after the daemon's death";
    }
    const Answer again = create_account(name);
    EXPECT_TRUE(again.ok) << again.text;
    EXPECT_FALSE(fs::exists("/var/lib/qorin-accounts/creating/" + name));
    EXPECT_TRUE(delete_account(name).ok);
    EXPECT_EQ(leftovers_of(name), "");
  }
}

// Two creations of one name at once: one makes the account, the other is
// refused (Busy while the first still runs, or that it exists once it has
// run), and no record of either is left.
TEST_F(UseraddCut, TwoCreationsOfOneNameAtOnceMakeOneAccount) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::string name = "twice" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] { return create_account(name); });
    auto second = std::async(std::launch::async, [&] { return create_account(name); });
    const Answer a = first.get();
    const Answer b = second.get();
    EXPECT_NE(a.ok, b.ok) << a.text << " / " << b.text;
    const Answer& refused = a.ok ? b : a;
    EXPECT_TRUE(refused.code == 2 || refused.code == 9) << refused.text;
    EXPECT_FALSE(fs::exists("/var/lib/qorin-accounts/creating/" + name));
    EXPECT_EQ(run("stat -c '%U:%G %a' /home/" + name), name + ":www-data 750\n");
    EXPECT_TRUE(delete_account(name).ok);
  }
}

// Logins cut at each commit of useradd: the repeat answers OK and the login
// logs in with its password, chrooted in its jail; the login's deletion
// leaves no line of it.
TEST_F(UseraddCut, ALoginCutAtEachCommitOfUseraddLogsInAfterItsRepeat) {
  ASSERT_TRUE(create_account(kAccount).ok);
  serve_site(kAccount);
  {
    v1::GenerateSelfSignedRequest r;
    r.set_account_username(kAccount);
    r.set_domain(kSite);
    r.mutable_site()->set_backend_type(2);
    r.mutable_site()->set_php_version("8.2");
    const Answer made = ask(*ssl_, &v1::SslService::Stub::GenerateSelfSigned, r);
    ASSERT_TRUE(made.ok) << made.text;
    v1::EnableFtpsRequest e;
    e.set_hostname(kSite);
    e.set_passive_port_min(40000);
    e.set_passive_port_max(40010);
    e.set_max_clients(20);
    const Answer enabled = ask(*ftps_, &v1::FtpsService::Stub::EnableFtps, e);
    ASSERT_TRUE(enabled.ok) << enabled.text << read_file(kWork + "/vsftpd.log");
  }
  const std::string password = "Cut-Pass-1";
  for (const char* commit : kCommits) {
    SCOPED_TRACE(std::string("cut after ") + commit);
    const std::string suffix = std::string("s") + commit;
    const std::string login = kAccount + "_" + suffix;
    v1::CreateSftpUserRequest s;
    s.set_account_username(kAccount);
    s.set_sftp_username(suffix);
    s.set_password(password);
    arm("state", commit);
    EXPECT_FALSE(ask(*sftp_, &v1::SftpService::Stub::CreateSftpUser, s).ok);
    restart();
    const Answer again = ask(*sftp_, &v1::SftpService::Stub::CreateSftpUser, s);
    ASSERT_TRUE(again.ok) << again.text << "\n" << traces_of(login);
    EXPECT_EQ(sftp(login, password, "ls /\n"), 0) << read_file(kWork + "/sftp.out");
    // sshd chroots and forces SFTP only for the group's members.
    EXPECT_NE(run("id -nG " + login).find("qorin-sftp"), std::string::npos) << run("id -nG " + login);
    EXPECT_NE(run("getent gshadow qorin-sftp").find(login), std::string::npos);
    v1::DeleteSftpUserRequest d;
    d.set_account_username(kAccount);
    d.set_sftp_username(suffix);
    EXPECT_TRUE(ask(*sftp_, &v1::SftpService::Stub::DeleteSftpUser, d).ok);
    EXPECT_EQ(traces_of(login), "");
  }
  for (const char* commit : kCommits) {
    SCOPED_TRACE(std::string("cut after ") + commit);
    const std::string suffix = std::string("f") + commit;
    const std::string login = kAccount + "_" + suffix;
    v1::CreateFtpsUserRequest f;
    f.set_account_username(kAccount);
    f.set_ftps_username(suffix);
    f.set_password(password);
    arm("state", commit);
    EXPECT_FALSE(ask(*ftps_, &v1::FtpsService::Stub::CreateFtpsUser, f).ok);
    restart();
    const Answer again = ask(*ftps_, &v1::FtpsService::Stub::CreateFtpsUser, f);
    ASSERT_TRUE(again.ok) << again.text << "\n" << traces_of(login);
    EXPECT_NE(run("getent gshadow qorin-ftps").find(login), std::string::npos);
    EXPECT_TRUE(test::eventually(
        [&] { return ftps("--list-only ftp://" + login + ":" + password + "@127.0.0.1/") == 0; },
        std::chrono::seconds(20), std::chrono::milliseconds(500)))
        << read_file(kWork + "/ftps.out");
    v1::DeleteFtpsUserRequest d;
    d.set_account_username(kAccount);
    d.set_ftps_username(suffix);
    EXPECT_TRUE(ask(*ftps_, &v1::FtpsService::Stub::DeleteFtpsUser, d).ok);
    EXPECT_EQ(traces_of(login), "");
  }
  // Cut once more, and the whole account deleted without the repeat: its
  // half-made login goes with it.
  {
    v1::CreateSftpUserRequest s;
    s.set_account_username(kAccount);
    s.set_sftp_username("last");
    s.set_password(password);
    arm("state", "passwd");
    EXPECT_FALSE(ask(*sftp_, &v1::SftpService::Stub::CreateSftpUser, s).ok);
    restart();
    const Answer deleted = delete_account(kAccount);
    EXPECT_TRUE(deleted.ok) << deleted.text;
    EXPECT_EQ(leftovers_of(kAccount), "");
    EXPECT_EQ(traces_of(kAccount + "_last"), "");
  }
}

}  // namespace
}  // namespace qorin::e2e::hosting
