// A deletion cut short: the daemon is killed with SIGKILL right after the
// Nth program it runs (each of the tools a deletion uses is wrapped by a
// script that runs the real tool, then kills its parent once the count is
// reached). A furnished account's deletion runs kPrograms programs: one row
// per cut N = 1..kPrograms, each on its own account, and a last row where
// nothing is cut, which fails when a deletion runs more programs than that,
// so no cut point goes untested. After each kill the daemon is started
// again: a repeated DeleteAccount completes, or answers NotFound when
// userdel already ran; while /home/NAME exists, CreateAccount of the name
// is refused; nothing of the account is left. That daemon serves the rows
// after it: a row's deletion is cut on a daemon that the row before killed
// and started again.
// A daemon killed while userdel had rewritten the password database but not
// removed the home finishes the deletion when it starts again, and no later
// account gets the deleted one's uid.
#include "e2e_services/deletion_fixture.hpp"

namespace qorin::e2e {
namespace {

const std::string kCrash = "/run/qorin-crash";
// The programs of a deletion, by path (php-fpm8.2 is left alone: its master
// re-executes it on reload).
const char* const kWrapped[] = {"/usr/bin/id",      "/usr/bin/mysql",   "/usr/sbin/userdel",
                                "/usr/bin/systemctl", "/usr/bin/crontab", "/usr/sbin/usermod"};

// The programs a deletion of a furnished account runs (two databases, two
// logins, a crontab, a pool). A change of the deletion that runs more or
// fewer makes the rows below fail, and this is set to the new count.
constexpr int kPrograms = 21;

// Counts only while kCrash/at exists, so the test's own use of the tools
// never counts. Shell builtins only: the count costs no process of its own.
std::string wrapper(const std::string& real) {
  return "#!/bin/sh\n"
         "'" + real + "' \"$@\"\n"
         "status=$?\n"
         "if [ -e " + kCrash + "/at ]; then\n"
         "  n=0; read -r n < " + kCrash + "/count\n"
         "  n=$((n + 1))\n"
         "  echo $n > " + kCrash + "/count\n"
         "  read -r at < " + kCrash + "/at\n"
         "  [ \"$n\" = \"$at\" ] && kill -KILL $PPID\n"
         "fi\n"
         "exit $status\n";
}

class DeletionCrash : public Deletion {
 protected:
  DeletionCrash() : Deletion(SharedDaemon{}) {}

  static void SetUpTestSuite() {
    Deletion::SetUpTestSuite();
    fs::create_directories(kCrash);
    for (const std::string path : kWrapped) {
      const std::string real = path + ".qorin-real";
      fs::rename(path, real);
      put_executable(path, wrapper(real));
    }
  }
  static void TearDownTestSuite() {
    for (const std::string path : kWrapped) fs::rename(path + ".qorin-real", path);
  }
  // The daemon serves every row; what its last start does beside serving is
  // over before a row counts programs.
  void SetUp() override {
    Deletion::SetUp();
    settle();
  }
  // The killed daemon is started again and has settled.
  void restart() {
    start_daemon();
    settle();
  }
  static int count() {
    const std::string text = trimmed(read_file(kCrash + "/count"));
    return text.empty() ? 0 : std::stoi(text);
  }
};

// Cut after program N (N = kPrograms + 1: nothing is cut).
class DeletionCut : public DeletionCrash, public ::testing::WithParamInterface<int> {};

TEST_P(DeletionCut, AKilledDeletionCompletesWhenRepeated) {
  const int n = GetParam();
  const std::string name = "crash" + std::to_string(n);
  create(name);
  furnish(name);
  const std::uint32_t uid = uid_of(name);
  {
    write_file(kCrash + "/count", "0");
    write_file(kCrash + "/at", std::to_string(n));
    grpc::ClientContext ctx;
    v1::DeleteAccountRequest req;
    req.set_username(name);
    v1::DeleteAccountResponse reply;
    const grpc::Status status = accounts_->DeleteAccount(&ctx, req, &reply);
    fs::remove(kCrash + "/at");
    if (n > kPrograms) {
      // The row where nothing is cut: the deletion ran to its end unharmed,
      // after exactly the programs the other rows cut.
      ASSERT_TRUE(status.ok()) << "a deletion runs more than " << kPrograms << " programs";
      ASSERT_TRUE(reply.has_ok()) << reply.DebugString();
      ASSERT_EQ(count(), kPrograms) << "a deletion runs fewer programs than the rows cut";
    } else {
      ASSERT_EQ(count(), n) << "a deletion runs fewer than " << n << " programs";
      ASSERT_FALSE(status.ok()) << "the daemon was not killed after program " << n;
      restart();
      if (fs::exists(fs::symlink_status("/home/" + name))) {
        grpc::ClientContext create_ctx;
        v1::CreateAccountRequest create_req;
        create_req.set_username(name);
        v1::CreateAccountResponse create_reply;
        ASSERT_TRUE(accounts_->CreateAccount(&create_ctx, create_req, &create_reply).ok());
        ASSERT_TRUE(create_reply.has_error());
        EXPECT_EQ(create_reply.error().code(), 2);
      }
      auto repeated = remove(name);
      if (repeated.has_error()) {
        // Only once userdel itself ran.
        EXPECT_EQ(repeated.error().code(), 3) << repeated.DebugString();
      }
    }
  }
  EXPECT_NE(capture("getent passwd " + name).status, 0);
  EXPECT_EQ(read_file("/etc/passwd").find(name + ":"), std::string::npos);
  EXPECT_EQ(read_file("/etc/passwd").find(name + "_"), std::string::npos);
  EXPECT_EQ(sql("SHOW DATABASES LIKE '" + name + "\\_%'"), "");
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/" + name)));
  EXPECT_TRUE(eventually([&] { return processes_of(uid) == 0; }));
}

INSTANTIATE_TEST_SUITE_P(EveryProgram, DeletionCut, ::testing::Range(1, kPrograms + 2),
                         [](const auto& info) {
                           return info.param > kPrograms ? std::string("uncut") : "after" + std::to_string(info.param);
                         });

TEST_F(DeletionCrash, ACutUserdelIsFinishedAtTheNextStartAndItsUidNeverReturns) {
  const std::string name = "cutstart";
  create(name);
  furnish(name);
  const std::uint32_t uid = uid_of(name);
  // The account's userdel (the logins' run as they are) rewrites the
  // databases, then the daemon dies before it removed the home.
  const std::string userdel = "/usr/sbin/userdel";
  const std::string counting = read_file(userdel);
  put_executable(userdel, "#!/bin/sh\n"
                          "[ \"$1\" = " + name + " ] || exec '/usr/sbin/userdel.qorin-real' \"$@\"\n"
                          "'/usr/sbin/userdel.qorin-real' \"$1\"\n"
                          "kill -KILL $PPID; kill -KILL $$\n");
  {
    grpc::ClientContext ctx;
    v1::DeleteAccountRequest req;
    req.set_username(name);
    v1::DeleteAccountResponse reply;
    EXPECT_FALSE(accounts_->DeleteAccount(&ctx, req, &reply).ok());
  }
  put_executable(userdel, counting);
  ASSERT_NE(capture("getent passwd " + name).status, 0);
  ASSERT_TRUE(fs::exists("/home/" + name)) << "nothing was left to finish";

  start_daemon();
  Daemon& restarted = daemon_;
  // Finished before the daemon listened: no request needed.
  EXPECT_FALSE(fs::exists(fs::symlink_status("/home/" + name)));
  settle();
  EXPECT_TRUE(eventually([&] { return processes_of(uid) == 0; }));
  auto stub = v1::AccountsService::NewStub(restarted.channel);
  grpc::ClientContext ctx;
  v1::DeleteAccountRequest req;
  req.set_username(name);
  v1::DeleteAccountResponse reply;
  ASSERT_TRUE(stub->DeleteAccount(&ctx, req, &reply).ok());
  ASSERT_TRUE(reply.has_error());
  EXPECT_EQ(reply.error().code(), 3);

  // The name is free again, the uid is not.
  create_account(*stub, name);
  EXPECT_GT(uid_of(name), uid);
  EXPECT_FALSE(remove(name).has_error());
}

}  // namespace
}  // namespace qorin::e2e
