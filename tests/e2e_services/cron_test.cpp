// The nine Cron methods through the real binary, inside the sandbox, on
// accounts made with useradd and the real crontab program; and one minute of
// the real cron daemon running what the agent installed.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/v1/cron.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

// Creates the account only when `id` does not know the name, so asking again for an existing one
// is harmless. The uid is 0 when the lookup finds no entry.
uid_t account(const std::string& name) {
  EXPECT_EQ(sh("id " + name + " >/dev/null 2>&1 || useradd -m " + name), 0);
  const struct passwd* pw = ::getpwnam(name.c_str());
  return pw ? pw->pw_uid : 0;
}

// The account's table as crontab lists it; empty when it has none.
std::string listed_table_of(const std::string& name) {
  // The shell creates or empties this file before crontab runs, so a listing that fails leaves it
  // empty and an earlier listing is not read back.
  const std::string file = "/tmp/qorin-listed-" + name;
  (void)sh("crontab -u " + name + " -l > " + file + " 2>/dev/null");
  return read_file(file);
}

v1::CronSchedule schedule(const std::string& minute = "*") {
  v1::CronSchedule s;
  s.set_minute(minute);
  s.set_hour("*");
  s.set_day_of_month("*");
  s.set_month("*");
  s.set_day_of_week("*");
  return s;
}

// GoogleTest builds a new fixture for each test, so each has its own daemon and stub. Accounts and
// their crontabs belong to the system and outlast the fixture, which is why the tests use
// different account names.
class Cron : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so its useradd and crontab
    // commands are not reached outside the sandbox.
    ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
    ASSERT_TRUE(daemon_.listening);
    stub_ = v1::CronService::NewStub(daemon_.channel);
  }

  // Req and Resp are deduced from the stub method passed in. A call can fail in two layers, the
  // gRPC status and the error carried in the reply, and both are checked. The checks do not stop
  // the test: after a failure the caller still gets the reply, whose ok() then reads as default
  // values, such as an empty entry id. Calls that expect an error go to the stub directly.
  template <class Req, class Resp>
  Resp call(grpc::Status (v1::CronService::Stub::*method)(grpc::ClientContext*, const Req&, Resp*),
            const Req& request) {
    // A ClientContext serves a single RPC, so each call makes its own.
    grpc::ClientContext ctx;
    Resp reply;
    grpc::Status status = ((*stub_).*method)(&ctx, request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(reply.has_ok()) << reply.DebugString();
    return reply;
  }

  // Adds an entry due every minute and returns the id the agent gave it, which later requests and
  // the file names under .qorin/cron are built from.
  std::string create(const std::string& who, const std::string& command) {
    v1::CreateCronEntryRequest req;
    req.set_account_username(who);
    *req.mutable_schedule() = schedule();
    req.set_command(command);
    return call(&v1::CronService::Stub::CreateCronEntry, req).ok().entry_id();
  }

  // Declared before the stub, so it is destroyed after it: the stub goes while the daemon object
  // is still there.
  Daemon daemon_;
  std::unique_ptr<v1::CronService::Stub> stub_;
};

TEST_F(Cron, EveryMethodOverTheSocket) {
  account("webcron");
  using S = v1::CronService::Stub;

  v1::SetCronEnvironmentRequest env;
  env.set_account_username("webcron");
  auto* var = env.add_variables();
  var->set_name("APP_ENV");
  var->set_value("production");
  call(&S::SetCronEnvironment, env);

  v1::GetCronEnvironmentRequest get_env;
  get_env.set_account_username("webcron");
  auto got_env = call(&S::GetCronEnvironment, get_env);
  ASSERT_EQ(got_env.ok().variables_size(), 1);
  EXPECT_EQ(got_env.ok().variables(0).name(), "APP_ENV");
  EXPECT_EQ(got_env.ok().variables(0).value(), "production");

  const std::string id = create("webcron", "php /home/webcron/cron.php");
  EXPECT_EQ(id.size(), 36u);

  v1::UpdateCronEntryRequest update;
  update.set_account_username("webcron");
  update.set_entry_id(id);
  *update.mutable_schedule() = schedule("*/5");
  update.set_command("php /home/webcron/other.php");
  call(&S::UpdateCronEntry, update);

  v1::SetCronEntryEnabledRequest disable;
  disable.set_account_username("webcron");
  disable.set_entry_id(id);
  disable.set_enabled(false);
  call(&S::SetCronEntryEnabled, disable);

  v1::SetAccountCronSuspendedRequest suspend;
  suspend.set_account_username("webcron");
  suspend.set_suspended(true);
  // Suspension is set on top of an entry that is already disabled; the listing below must show
  // both flags, so neither may stand in for the other.
  call(&S::SetAccountCronSuspended, suspend);

  v1::ListCronEntriesRequest list;
  list.set_account_username("webcron");
  auto listed = call(&S::ListCronEntries, list);
  // Fatal, because entries(0) below needs an element to refer to.
  ASSERT_EQ(listed.ok().entries_size(), 1);
  const auto& entry = listed.ok().entries(0);
  EXPECT_EQ(entry.entry_id(), id);
  EXPECT_EQ(entry.schedule().minute(), "*/5");
  EXPECT_EQ(entry.command(), "php /home/webcron/other.php");
  EXPECT_FALSE(entry.enabled());
  EXPECT_TRUE(entry.suspended());

  v1::GetCronEntryOutputRequest output;
  output.set_account_username("webcron");
  output.set_entry_id(id);
  auto never_ran = call(&S::GetCronEntryOutput, output);
  // An entry that has not run must leave these fields unset rather than zero, since an exit status
  // of 0 would read as a successful run.
  EXPECT_FALSE(never_ran.ok().has_output());
  EXPECT_FALSE(never_ran.ok().has_exit_status());
  EXPECT_FALSE(never_ran.ok().has_finished_at_unix());

  v1::DeleteCronEntryRequest del;
  del.set_account_username("webcron");
  del.set_entry_id(id);
  call(&S::DeleteCronEntry, del);
  EXPECT_EQ(call(&S::ListCronEntries, list).ok().entries_size(), 0);
  EXPECT_FALSE(fs::exists("/home/webcron/.qorin/cron/" + id + ".cmd"));

  // Root is no hosting account: refused before crontab runs.
  v1::ListCronEntriesRequest root;
  root.set_account_username("root");
  grpc::ClientContext ctx;
  v1::ListCronEntriesResponse refused;
  // The refusal travels inside the reply while the gRPC status stays OK, so call() would report it
  // as a failure.
  ASSERT_TRUE(stub_->ListCronEntries(&ctx, root, &refused).ok());
  ASSERT_TRUE(refused.has_error());
  EXPECT_EQ(refused.error().code(), 5);
  EXPECT_EQ(refused.error().message(),
            "privileged work as the account failed: account resolves to the root user");
}

// The real cron daemon, started after the tables are in place, runs the
// next minute's jobs: the running entry's output and status come back
// through GetCronEntryOutput; the disabled and the suspended one stay put.
TEST_F(Cron, CronDaemonRunsWhatTheAgentInstalled) {
  // Kept to check further down that the job's files belong to the account and not to root.
  const uid_t runner = account("cronrun");
  account("cronsusp");
  using S = v1::CronService::Stub;

  v1::SetCronEnvironmentRequest env;
  env.set_account_username("cronrun");
  auto* var = env.add_variables();
  var->set_name("GREETING");
  var->set_value("hello from cron");
  call(&S::SetCronEnvironment, env);
  // The greeting shows that the variable set above reaches the job, and the status 3 cannot be
  // mistaken for success or for an unset field's default 0.
  const std::string ran = create("cronrun", "echo \"$GREETING\"; exit 3");
  const std::string off = create("cronrun", "echo off");
  v1::SetCronEntryEnabledRequest disable;
  disable.set_account_username("cronrun");
  disable.set_entry_id(off);
  disable.set_enabled(false);
  call(&S::SetCronEntryEnabled, disable);
  const std::string suspended = create("cronsusp", "echo suspended");
  v1::SetAccountCronSuspendedRequest suspend;
  suspend.set_account_username("cronsusp");
  suspend.set_suspended(true);
  call(&S::SetAccountCronSuspended, suspend);

  // An account's own job appended below the section, then a panel change.
  account("cronkeep");
  create("cronkeep", "echo managed");
  const std::string appended = "* * * * * echo appended > /home/cronkeep/appended.out";
  // `crontab -` replaces the whole table with its input, so the present listing is sent first and
  // the new lines follow it.
  sh("(crontab -u cronkeep -l; echo '" + appended + "'; echo '# note'; echo 'MINE=1') | crontab -u cronkeep -");
  v1::SetAccountCronSuspendedRequest resume;
  resume.set_account_username("cronkeep");
  resume.set_suspended(false);
  call(&S::SetAccountCronSuspended, resume);

  // Values that begin or end with quotes, set one by one: each is either
  // read back as sent, by the panel and by a job under cron, or refused as
  // the request's own fault, naming the variable, with the table as it was.
  account("cronenv");
  struct Value {
    std::string name, value;
    bool accepted;
  };
  // The last two rows share a name length of 64 and differ by one character of value, 933 against
  // 934, which puts the limit between them. BOTH is refused though it is short: it opens with a
  // double quote and also holds an apostrophe, while the other quoted values use one kind only.
  const std::vector<Value> values = {
      {"EMPTY", "", true},          {"DQUOTE", "\"", true},          {"SQUOTE", "'", true},
      {"LEADING", "\"a", true},     {"TRAILING", "a\"", true},       {"HALF", "\"a\" b", true},
      {"APOSTROPHE", "it's", true}, {"BOTH", "\"it's", false},
      {std::string(64, 'L'), std::string(933, 'v'), true},
      {std::string(63, 'L') + "X", std::string(934, 'v'), false},
  };
  // Points into `values`, which is const and so never reallocates.
  std::vector<const Value*> kept;
  for (const auto& v : values) {
    SCOPED_TRACE(v.name);
    const std::string before = listed_table_of("cronenv");
    v1::SetCronEnvironmentRequest set;
    set.set_account_username("cronenv");
    // Each request carries the values accepted so far and then the new one; the third turn sends
    // EMPTY, DQUOTE and SQUOTE. The count checked after the loop holds only if a request replaces
    // the earlier set instead of adding to it.
    for (const auto* k : kept) {
      auto* var = set.add_variables();
      var->set_name(k->name);
      var->set_value(k->value);
    }
    auto* var = set.add_variables();
    var->set_name(v.name);
    var->set_value(v.value);
    grpc::ClientContext ctx;
    v1::SetCronEnvironmentResponse reply;
    ASSERT_TRUE(stub_->SetCronEnvironment(&ctx, set, &reply).ok());
    if (!v.accepted) {
      ASSERT_TRUE(reply.has_error());
      EXPECT_EQ(reply.error().code(), 1);
      EXPECT_NE(reply.error().message().find("`" + v.name + "`"), std::string::npos)
          << reply.error().message();
      EXPECT_EQ(listed_table_of("cronenv"), before);
      // A refused value is not kept, so the following requests go out without it.
      continue;
    }
    ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
    kept.push_back(&v);
  }
  v1::GetCronEnvironmentRequest get_env;
  get_env.set_account_username("cronenv");
  const auto got = call(&S::GetCronEnvironment, get_env);
  ASSERT_EQ(static_cast<std::size_t>(got.ok().variables_size()), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(got.ok().variables(static_cast<int>(i)).name(), kept[i]->name);
    EXPECT_EQ(got.ok().variables(static_cast<int>(i)).value(), kept[i]->value);
  }
  // The table stays one crontab installs, and a job under cron prints them.
  const std::string printed = create("cronenv", "env > /home/cronenv/env.out");

  auto cron = test::start_cron();
  ASSERT_TRUE(cron) << cron.error();
  const std::string exit_file = "/home/cronrun/.qorin/cron/" + ran + ".exit";
  const std::string env_exit = "/home/cronenv/.qorin/cron/" + printed + ".exit";
  // Cron runs jobs at the start of a minute: at most 60 seconds away, and
  // the job's shell needs a moment after that.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(75);
  // Contents are compared, not mere existence, as a file can be there before its line is written.
  // The 75 seconds are the longest wait of 60 plus 15 for the jobs; when they run out the loop
  // just ends and the checks below fail with cron's output.
  while ((read_file(exit_file) != "3\n" || read_file(env_exit) != "0\n" ||
          read_file("/home/cronkeep/appended.out") != "appended\n") &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const std::string cron_output = cron->output();
  // The jobs are due again every minute. Stopping cron first keeps a second run from rewriting the
  // files between the agent's reply and the stat that it is compared with.
  cron->stop();
  ASSERT_EQ(read_file(exit_file), "3\n") << cron_output;
  EXPECT_EQ(read_file("/home/cronkeep/appended.out"), "appended\n") << cron_output;
  ASSERT_EQ(read_file(env_exit), "0\n") << cron_output;
  // The added newline lets the first variable match as a whole line too. Searching for
  // "\nEMPTY=\n" then proves the value is really empty.
  const std::string printed_env = "\n" + read_file("/home/cronenv/env.out");
  for (const auto* k : kept) {
    EXPECT_NE(printed_env.find("\n" + k->name + "=" + k->value + "\n"), std::string::npos)
        << k->name << printed_env;
  }

  v1::GetCronEntryOutputRequest output;
  output.set_account_username("cronrun");
  output.set_entry_id(ran);
  auto reply = call(&S::GetCronEntryOutput, output);
  EXPECT_EQ(reply.ok().output(), "hello from cron\n");
  EXPECT_EQ(reply.ok().exit_status(), 3);
  struct stat st {};
  ASSERT_EQ(::stat(exit_file.c_str(), &st), 0);
  // The finish time reported is the modification time of the .exit file, in whole seconds.
  EXPECT_EQ(reply.ok().finished_at_unix(), st.st_mtim.tv_sec);
  EXPECT_EQ(st.st_uid, runner);
  ASSERT_EQ(::stat(("/home/cronrun/.qorin/cron/" + ran + ".log").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, runner);

  // Checked after the wait, when cron has already run other accounts' jobs, so missing files mean
  // these entries were held back and not that cron was late.
  for (const std::string& path :
       {"/home/cronrun/.qorin/cron/" + off, "/home/cronsusp/.qorin/cron/" + suspended}) {
    EXPECT_FALSE(fs::exists(path + ".log")) << path;
    EXPECT_FALSE(fs::exists(path + ".exit")) << path;
  }
  output.set_account_username("cronsusp");
  output.set_entry_id(suspended);
  EXPECT_FALSE(call(&S::GetCronEntryOutput, output).ok().has_exit_status());
}

}  // namespace
}  // namespace qorin::e2e
