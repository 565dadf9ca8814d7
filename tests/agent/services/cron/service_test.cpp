// The Cron methods against the in-memory host: the order and texts of the
// request checks, the code of every cron failure, and which reply fields
// are set.
#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "agent/services/call_method.hpp"
#include "agent/services/cron/cron_replies.hpp"
#include "agent/services/cron/cron_service.hpp"
#include "agent/services/cron/cron_status.hpp"
#include "ops/cron/fake_host.hpp"
#include "support/expect_agent_error.hpp"

namespace qorin::agent::services {
namespace {

namespace cron = qorin::ops::cron;
using cron::CronError;
using cron::testing::FakeCronHost;
using CronKind = CronError::Kind;

// Runs the cron methods against a host that keeps the crontab and the command files in memory. The
// strings and helpers at the top spell out the exact table text the service reads and writes, so
// tests can seed the host with it or compare the table left after a call. Requests that fail a
// check must leave the host's record empty, while later tests look at failure codes and at which
// reply fields are set. The status and output converters are also tested directly, with no service
// around them.
const std::string A = "0f8c2a44-1b2c-4d3e-8f40-123456789abc";
// Must match the service's marker byte for byte, since whole tables are compared with text that
// begins with it.
const std::string kMarker = "# qorin: managed section - every line below is rewritten by the panel";
// The agent writes MAILTO and SHELL itself, which is why the environment test expects both names
// to be refused. Variables and entries follow straight after these three lines. It reads kMarker,
// so it has to be defined after it.
const std::string kHead = kMarker + "\nMAILTO=\"\"\nSHELL=/bin/sh\n";

// Builds the two lines of one entry: a comment with the id, then the cron line. That line runs the
// entry's .cmd file, sends its output to .log and writes the exit status to .exit, so the command
// text itself never appears in the crontab. The prefix goes before the schedule on the second line
// only; "#off# " there turns the line into a comment that cron skips.
std::string pair(const std::string& id, const std::string& prefix = "") {
  const std::string dir = "/home/shop/.qorin/cron/" + id;
  return "# qorin-entry: " + id + "\n" + prefix + "* * * * * /bin/sh " + dir + ".cmd > " + dir +
         ".log 2>&1; echo $? > " + dir + ".exit\n";
}

// Gives the same schedule as the five stars in pair, which lets an update with it leave a seeded
// table unchanged.
v1::CronSchedule every_minute() {
  v1::CronSchedule s;
  s.set_minute("*");
  s.set_hour("*");
  s.set_day_of_month("*");
  s.set_month("*");
  s.set_day_of_week("*");
  return s;
}

// Pairs one in-memory host with the service built over it. The host is declared first because the
// service's initialiser reads it, and tests keep using it to seed the table or to inspect what a
// call left behind.
class CronService : public ::testing::Test {
 protected:
  template <class Method, class Req>
  auto call(Method method, Req&& request) {
    return testing::call_method(*impl_, method, std::forward<Req>(request));
  }

  std::shared_ptr<FakeCronHost> host_ = std::make_shared<FakeCronHost>();
  std::shared_ptr<const CronServiceImpl> impl_ =
      std::make_shared<const CronServiceImpl>(host_, cron::testing::kDebian);
};

using qorin::test::expect_error;

// ---- request checks ------------------------------------------------------------

TEST_F(CronService, CreationChecksAccountThenScheduleThenCommand) {
  // Each case spoils a request that is otherwise valid. Where a case spoils two fields, the
  // message shows which check ran first.
  struct Case {
    std::string name;
    std::function<void(v1::CreateCronEntryRequest&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"bad account before missing schedule",
       [](auto& r) {
         r.set_account_username("Shop");
         r.clear_schedule();
       },
       "invalid account name"},
      {"missing schedule", [](auto& r) { r.clear_schedule(); }, "a cron entry needs a schedule"},
      {"schedule before command",
       [](auto& r) {
         // 24 is one past the last hour, 23. The command is emptied too, so an answer about the
         // hour proves that the schedule is checked before the command.
         r.mutable_schedule()->set_hour("24");
         r.set_command("");
       },
       "`24` is outside the 0-23 range the hour field allows"},
      {"empty command", [](auto& r) { r.set_command(""); }, "a cron command cannot be empty"},
      {"padded command", [](auto& r) { r.set_command(" ls"); },
       "a cron command cannot begin or end with whitespace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built afresh for each case, so that a field spoiled by one case cannot cause the refusal of
    // the next.
    v1::CreateCronEntryRequest request;
    request.set_account_username("shop");
    *request.mutable_schedule() = every_minute();
    request.set_command("ls");
    // Runs after the valid fields are filled in; any earlier and they would overwrite the change.
    c.change(request);
    expect_error(call(&CronServiceImpl::create_cron_entry, request), 1, c.message);
  }
  // Covers all the cases at once: a refused creation must not have reached the host, not even to
  // read the crontab.
  EXPECT_TRUE(host_->recorded().empty());
}

TEST_F(CronService, UpdateChecksAccountThenIdThenScheduleThenCommand) {
  struct Case {
    std::string name;
    std::function<void(v1::UpdateCronEntryRequest&)> change;
    std::string message;
  };
  // The limits are met from just outside: 4097 bytes is one over the 4096 allowed for a command,
  // and "nope" is the 4 bytes its message counts. In the upper-case id the first character, 0, is
  // fine, so the message names the F that follows it.
  const Case cases[] = {
      {"account first",
       [](auto& r) {
         r.set_account_username("x");
         r.set_entry_id("nope");
       },
       "invalid account name"},
      {"id before schedule",
       [](auto& r) {
         r.set_entry_id("nope");
         r.clear_schedule();
       },
       "a cron entry id is exactly 36 bytes, not 4"},
      {"id in upper case", [](auto& r) { r.set_entry_id("0F8C2A44-1B2C-4D3E-8F40-123456789ABC"); },
       "a cron entry id holds only lowercase hexadecimal digits, not `'F'`"},
      {"missing schedule", [](auto& r) { r.clear_schedule(); }, "a cron entry needs a schedule"},
      {"command", [](auto& r) { r.set_command(std::string(4097, 'x')); },
       "a cron command cannot exceed 4096 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::UpdateCronEntryRequest request;
    request.set_account_username("shop");
    request.set_entry_id(A);
    *request.mutable_schedule() = every_minute();
    request.set_command("ls");
    c.change(request);
    expect_error(call(&CronServiceImpl::update_cron_entry, request), 1, c.message);
  }
  EXPECT_TRUE(host_->recorded().empty());
}

TEST_F(CronService, EntryMethodsCheckAccountThenId) {
  v1::DeleteCronEntryRequest del;
  del.set_account_username("9shop");
  expect_error(call(&CronServiceImpl::delete_cron_entry, del), 1, "invalid account name");
  v1::SetCronEntryEnabledRequest enable;
  enable.set_account_username("shop");
  // Puts an x in place of the hyphen at position 8: eight characters, the x, then everything from
  // position 9. The id keeps its 36 bytes, so the length check passes and the hyphen check
  // answers.
  enable.set_entry_id(A.substr(0, 8) + "x" + A.substr(9));
  expect_error(call(&CronServiceImpl::set_cron_entry_enabled, enable), 1,
               "a cron entry id has hyphens only at positions 8, 13, 18 and 23");
  v1::GetCronEntryOutputRequest output;
  output.set_account_username("shop");
  // The id was never set, and an unset protobuf string reads as empty, hence the length 0 in the
  // message.
  expect_error(call(&CronServiceImpl::get_cron_entry_output, output), 1,
               "a cron entry id is exactly 36 bytes, not 0");
  v1::ListCronEntriesRequest list;
  // No name was set at all; an empty account name gets the same refusal as a malformed one.
  expect_error(call(&CronServiceImpl::list_cron_entries, list), 1, "invalid account name");
  v1::GetCronEnvironmentRequest env;
  env.set_account_username("a b");
  expect_error(call(&CronServiceImpl::get_cron_environment, env), 1, "invalid account name");
  v1::SetAccountCronSuspendedRequest suspend;
  suspend.set_account_username("ROOT");
  expect_error(call(&CronServiceImpl::set_account_cron_suspended, suspend), 1, "invalid account name");
  EXPECT_TRUE(host_->recorded().empty());
}

TEST_F(CronService, EnvironmentIsCheckedVariableByVariable) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> variables;
    std::string message;
  };
  // In the second-variable case A=1 is valid, so the refusal shows that checking goes on past the
  // first entry. In the name-before-value case both halves are bad and the name's message wins.
  // The last line is 64 bytes of name, one equals sign and 934 bytes of value, 999 in all and one
  // over the limit.
  const Case cases[] = {
      {"reserved SHELL", {{"SHELL", "/bin/bash"}}, "`SHELL` is reserved by the agent and cannot be set"},
      {"reserved MAILTO", {{"MAILTO", "x@y"}}, "`MAILTO` is reserved by the agent and cannot be set"},
      {"second variable", {{"A", "1"}, {"B", "50%"}},
       "an environment variable value cannot contain `%`, which cron rewrites into a newline"},
      {"name before value", {{"1A", "50%"}}, "an environment variable name cannot begin with a digit"},
      {"no quoting cron reads", {{"A", "1"}, {"Q", "\"it's"}},
       "the value of `Q` begins with `\"` and also holds `'`, so cron cannot read it back"},
      {"line cron cuts", {{std::string(64, 'N'), std::string(934, 'v')}},
       "the line of `" + std::string(64, 'N') + "` would be 999 bytes, over the 998 bytes cron reads back"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v1::SetCronEnvironmentRequest request;
    request.set_account_username("shop");
    for (const auto& [name, value] : c.variables) {
      auto* v = request.add_variables();
      v->set_name(name);
      v->set_value(value);
    }
    expect_error(call(&CronServiceImpl::set_cron_environment, request), 1, c.message);
  }
  EXPECT_TRUE(host_->recorded().empty());

  v1::SetCronEnvironmentRequest request;
  request.set_account_username("shop");
  // The same name and value twice: a repeated variable is accepted, not refused or merged.
  for (const char* value : {"1", "1"}) {
    auto* v = request.add_variables();
    v->set_name("DUP");
    v->set_value(value);
  }
  EXPECT_TRUE(call(&CronServiceImpl::set_cron_environment, request).has_ok());
  // Both lines are written in request order, below the header that the service adds itself.
  EXPECT_EQ(host_->crontab, kHead + "DUP=1\nDUP=1\n");
}

// ---- failures and their codes ---------------------------------------------------

TEST(CronStatus, CodeOfEveryKind) {
  using core::privs::PrivError;
  struct Case {
    CronError error;
    int code;
    std::string message;
  };
  // Some errors carry data that must show up in the text: the status -2 given to crontab_refused,
  // and the reason inside the privileged error after its prefix. UnwritableVariable has code 1,
  // the same as a refused request, because the variable came from the caller.
  const Case cases[] = {
      {CronError(CronKind::EntryExists), 2, "the account already has that cron entry"},
      {CronError(CronKind::NoSuchEntry), 3, "no such cron entry"},
      {CronError::privileged(PrivError(PrivError::Kind::RootUser)), 5,
       "privileged work as the account failed: account resolves to the root user"},
      {CronError::crontab_refused(-2), 5, "crontab refused the table with status -2"},
      {CronError(CronKind::CommandFileNotWritten), 5, "the entry's command file could not be written"},
      {CronError(CronKind::FilesUnreadable), 5, "the entry's files could not be read"},
      {CronError(CronKind::FilesNotRemoved), 5, "the entry's files could not be removed"},
      {CronError(CronKind::AllowanceUsedUp), 10, "the account's cron entry allowance is already used up"},
      {CronError(CronKind::NoEntryId), 5, "no cron entry id could be generated"},
      {CronError(CronKind::UnwritableVariable), 1,
       "an environment variable cannot be written so that cron reads it back"},
  };
  for (const auto& c : cases) {
    const auto e = cron_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
    EXPECT_EQ(e.detail(), "");
  }
}

TEST_F(CronService, CreationAnswersTheIdOrTheAllowance) {
  v1::CreateCronEntryRequest request;
  request.set_account_username("shop");
  *request.mutable_schedule() = every_minute();
  request.set_command("php cron.php");
  auto created = call(&CronServiceImpl::create_cron_entry, request);
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  // The comparison relies on the fake host handing out predictable ids instead of random ones.
  EXPECT_EQ(created.ok().entry_id(), "00000000-0000-4000-8000-000000000001");

  request.set_command("other");
  // The account already has the entry created above, so an allowance of 0 is exceeded before
  // anything is added.
  request.set_max_entries(0);
  expect_error(call(&CronServiceImpl::create_cron_entry, request), 10,
               "the account's cron entry allowance is already used up");
  // The allowance counts entries that already exist: with one entry and a limit of one, a second
  // is refused.
  request.set_max_entries(1);
  expect_error(call(&CronServiceImpl::create_cron_entry, request), 10,
               "the account's cron entry allowance is already used up");
  // An absent limit is not the same as 0: once the field is cleared, the same request goes through
  // with no allowance applied.
  request.clear_max_entries();
  EXPECT_TRUE(call(&CronServiceImpl::create_cron_entry, request).has_ok());
}

TEST_F(CronService, UnknownEntryIsNotFoundAndUpdateLeavesEnabled) {
  host_->crontab = kHead + pair(A);
  v1::DeleteCronEntryRequest del;
  del.set_account_username("shop");
  // Well formed, so it passes the id checks and fails only when the table is searched, with code 3
  // instead of 1.
  del.set_entry_id("ffffffff-ffff-4fff-bfff-ffffffffffff");
  expect_error(call(&CronServiceImpl::delete_cron_entry, del), 3, "no such cron entry");

  v1::UpdateCronEntryRequest update;
  update.set_account_username("shop");
  update.set_entry_id(A);
  *update.mutable_schedule() = every_minute();
  update.set_command("ls");
  // The request asks for a disabled entry, but an update does not act on this field; the table
  // compared below still has the entry switched on.
  update.set_enabled(false);
  EXPECT_TRUE(call(&CronServiceImpl::update_cron_entry, update).has_ok());
  // Identical to the seeded table: the schedule is the same, and the new command belongs in the
  // entry's command file, not in the crontab.
  EXPECT_EQ(host_->crontab, kHead + pair(A));
}

TEST_F(CronService, HostFailureAndEscapedException) {
  // The host returns this as an ordinary result, so its own text becomes the message, without the
  // label that an escaped exception gets below.
  host_->read_error = CronError::crontab_refused(1);
  v1::ListCronEntriesRequest request;
  request.set_account_username("shop");
  expect_error(call(&CronServiceImpl::list_cron_entries, request), 5,
               "crontab refused the table with status 1");

  // Throws where a host would normally return an error value, so the exception passes through the
  // cron operation up to the bridge.
  class Throwing : public FakeCronHost {
    cron::CronResult<std::optional<std::string>> read_crontab(
        const cron::CronAccount&) const override {
      throw std::runtime_error("boom");
    }
  };
  // Needs a service of its own, as the fixture's is already bound to host_. The pool and promise
  // below do by hand what call does for the other tests.
  CronServiceImpl throwing(std::make_shared<Throwing>(), cron::testing::kDebian);
  server::BlockingPool pool(1);
  std::promise<v1::ListCronEntriesResponse> reply;
  throwing.list_cron_entries(nullptr, request, [&](auto r) { reply.set_value(std::move(r)); }, pool);
  expect_error(reply.get_future().get(), 5,
               "the cron operation did not finish: the host work raised an exception: boom");
  // reply is destroyed before pool when the test ends. Waiting here lets the worker leave the
  // callback, which refers to reply, before that happens.
  pool.shutdown_and_wait();
}

// ---- replies -----------------------------------------------------------------------

TEST_F(CronService, ListingSendsEveryEntryField) {
  const std::string B = "1a2b3c4d-5e6f-4a1b-9c2d-abcdefabcdef";
  // The first entry carries both the suspended and the off prefix, the second neither, so the two
  // flags are seen set and unset in one listing.
  host_->crontab = kHead + pair(A, "#susp# #off# ") + pair(B);
  // The file ends in a newline, but the reply's command is expected without it.
  host_->command_files[A] = "echo a\n";
  v1::ListCronEntriesRequest request;
  request.set_account_username("shop");
  auto reply = call(&CronServiceImpl::list_cron_entries, request);
  ASSERT_TRUE(reply.has_ok());
  ASSERT_EQ(reply.ok().entries_size(), 2);
  const auto& a = reply.ok().entries(0);
  EXPECT_EQ(a.entry_id(), A);
  EXPECT_EQ(a.schedule().minute(), "*");
  EXPECT_EQ(a.schedule().day_of_week(), "*");
  EXPECT_EQ(a.command(), "echo a");
  EXPECT_FALSE(a.enabled());
  EXPECT_TRUE(a.suspended());
  const auto& b = reply.ok().entries(1);
  EXPECT_TRUE(b.has_schedule());
  EXPECT_EQ(b.command(), "");  // no command file
  EXPECT_TRUE(b.enabled());
  EXPECT_FALSE(b.suspended());
}

TEST(CronReplies, OutputSetsOnlyWhatIsKnown) {
  using cron::CronEntryOutput;
  using cron::CronRunRecord;
  using std::chrono::seconds;
  using std::chrono::sys_seconds;
  // An empty optional means the reply field must be absent, which is different from an empty text
  // or a zero.
  struct Case {
    std::string name;
    CronEntryOutput output;
    std::optional<std::string> text;
    std::optional<std::int32_t> status;
    std::optional<std::int64_t> finished;
  };
  // An empty log still counts as output, so "ran" expects a text that is set and empty. A finish
  // time of -1 second is left out while its exit status 0 is still sent; second 0 is the earliest
  // time that is kept.
  const Case cases[] = {
      {"never ran", {}, std::nullopt, std::nullopt, std::nullopt},
      {"output only", {std::string("partial"), std::nullopt}, "partial", std::nullopt, std::nullopt},
      {"ran", {std::string(""), CronRunRecord{3, sys_seconds(seconds(1700000000))}}, "", 3, 1700000000},
      {"exit file without a number", {std::nullopt, CronRunRecord{std::nullopt, sys_seconds(seconds(5))}},
       std::nullopt, std::nullopt, 5},
      {"finished before the epoch", {std::nullopt, CronRunRecord{0, sys_seconds(seconds(-1))}},
       std::nullopt, 0, std::nullopt},
      {"at the epoch", {std::nullopt, CronRunRecord{-1, sys_seconds(seconds(0))}}, std::nullopt, -1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ok = cron_replies::entry_output(c.output);
    // Presence is checked apart from the value because an unset protobuf field reads as its
    // default, which would make a missing status look like 0.
    EXPECT_EQ(ok.has_output(), c.text.has_value());
    if (c.text) { EXPECT_EQ(ok.output(), *c.text); }
    EXPECT_EQ(ok.has_exit_status(), c.status.has_value());
    if (c.status) { EXPECT_EQ(ok.exit_status(), *c.status); }
    EXPECT_EQ(ok.has_finished_at_unix(), c.finished.has_value());
    if (c.finished) { EXPECT_EQ(ok.finished_at_unix(), *c.finished); }
  }
}

TEST_F(CronService, EnvironmentRoundTrip) {
  // The second value contains an equals sign itself, so the line has to be split at the first one:
  // name A, value x=y.
  host_->crontab = kHead + "B=2\nA=x=y\n";
  v1::GetCronEnvironmentRequest request;
  request.set_account_username("shop");
  auto reply = call(&CronServiceImpl::get_cron_environment, request);
  ASSERT_TRUE(reply.has_ok());
  ASSERT_EQ(reply.ok().variables_size(), 2);
  // B comes first, as in the table; variables are not sorted by name.
  EXPECT_EQ(reply.ok().variables(0).name(), "B");
  EXPECT_EQ(reply.ok().variables(0).value(), "2");
  EXPECT_EQ(reply.ok().variables(1).name(), "A");
  EXPECT_EQ(reply.ok().variables(1).value(), "x=y");
}

}  // namespace
}  // namespace qorin::agent::services
