// A hostile account against the jails: while FTPS and SFTP logins are
// created and the account's logins removed 100 times over (in blocks), a
// process of the account keeps swapping a directory in its home for a link
// to /etc and tries to write into the jail roots. The home keeps its mode and owner,
// /etc keeps its contents, every creation succeeds, and a removal either
// succeeds or, when the account's process was using the mounted home just
// then, answers the jail failure (the unmount was busy) and leaves every
// file in place; the next removal, with that process gone, completes.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_logins.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/logins/jail_sandbox.hpp"
#include "ops/sftp/process_sftp_host.hpp"
#include "ops/sftp/sftp.hpp"

namespace qorin::ops {
namespace {

using namespace qorin::test::jails;

const distro::DebianAdapter kDebian;

// Everything under /etc but what account tools and mount units are meant
// to change.
std::string etc_digest() {
  sh("find /etc -xdev -type f ! -path '/etc/systemd/system/*' ! -name 'passwd*' "
     "! -name 'shadow*' ! -name 'group*' ! -name 'gshadow*' ! -name '.pwd.lock' "
     "! -name 'subuid*' ! -name 'subgid*' -print0 | sort -z | xargs -0 sha256sum "
     "> /run/etc.digest 2>/dev/null");
  return slurp("/run/etc.digest");
}

// A process of the account that, from the moment it runs under the
// account's ids until it is killed, swaps a directory in its home for a link
// to /etc and tries to write into the jail roots. It makes its system calls
// itself rather than through a shell's external tools, so it swaps far more
// often than a tenant's script could (each of whose steps costs a fork and
// an exec, tens of milliseconds here) and costs no process per swap.
class HostileAccountProcess {
 public:
  explicit HostileAccountProcess(uid_t id) {
    // Everything the child touches is built before the fork: between fork
    // and _exit it makes only system calls.
    const char* const d = "/home/shop/d";
    const char* const ftps_file = "/var/lib/qorin-ftps/shop/x";
    const char* const sftp_file = "/var/lib/qorin-sftp/shop/x";
    const char* const jail_link = "/var/lib/qorin-ftps/shop/home/d";
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
          ::setresuid(id, id, id) != 0 || ::getuid() != id || ::geteuid() != id ||
          ::getgid() != id || ::getegid() != id) {
        ::_exit(127);
      }
      const char up = 1;
      if (::write(ready[1], &up, 1) != 1) ::_exit(127);
      ::close(ready[1]);
      // Each step's outcome stands for a moment before the next, as it did
      // for a tenant's script whose every step was a new process; but the
      // moment is a millisecond rather than the tens or hundreds of them a
      // process start takes here, so the swaps come far more often, and the
      // process does not spend a core spinning (nor waking) that the
      // operations under attack need.
      const timespec moment{0, 1'000'000};
      for (;;) {
        ::mkdir(d, 0755);
        ::nanosleep(&moment, nullptr);
        ::rmdir(d);
        ::nanosleep(&moment, nullptr);
        ::symlink("/etc", d);
        ::nanosleep(&moment, nullptr);
        ::unlink(d);
        ::nanosleep(&moment, nullptr);
        for (const char* file : {ftps_file, sftp_file}) {
          const int fd = ::open(file, O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK, 0666);
          if (fd >= 0) ::close(fd);
        }
        ::nanosleep(&moment, nullptr);
        ::symlink("/etc", jail_link);
        ::nanosleep(&moment, nullptr);
        ::unlink(jail_link);
        ::nanosleep(&moment, nullptr);
      }
    }
    ::close(ready[1]);
    // The child's byte, or the end of the pipe when it could not drop.
    char up = 0;
    while (pid_ > 0 && ::read(ready[0], &up, 1) < 0 && errno == EINTR) {
    }
    attacking_ = up == 1;
    ::close(ready[0]);
  }
  HostileAccountProcess(const HostileAccountProcess&) = delete;
  HostileAccountProcess& operator=(const HostileAccountProcess&) = delete;
  ~HostileAccountProcess() { stop(); }

  bool attacking() const { return attacking_; }

  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool attacking_ = false;
};

// The 100 rounds run as blocks, each against a hostile process of its own
// and each checked on its own. A block starts from the bare account (no logins, no jail) and
// leaves it so.
constexpr int kRounds = 100;
constexpr int kBlocks = 4;

class HostileAccount : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    add_login_groups();
    uid_ = add_account("shop");
  }
  static inline uid_t uid_ = 0;
};

TEST_P(HostileAccount, JailsHoldWhileTheAccountSwapsLinks) {
  const uid_t uid = uid_;
  install_mount_hook();
  const std::string before = etc_digest();
  ASSERT_FALSE(before.empty());

  HostileAccountProcess hostile(uid);
  ASSERT_TRUE(hostile.attacking()) << "the hostile process never took uid " << uid;

  ftps::ProcessFtpsHost ftps_host;
  sftp::ProcessSftpHost sftp_host;
  const auto shop = core::validation::AccountName::parse("shop").value();
  const auto pw = core::validation::Password::parse("Secret-1").value();
  const ftps::model::FtpsUserRequest ftps_login{
      shop, core::validation::FtpsUserName::for_account(shop, "web").value(), pw};
  const sftp::model::SftpUserRequest sftp_login{
      shop, core::validation::SftpUserName::for_account(shop, "sftp").value(), pw};
  const int first = GetParam() * (kRounds / kBlocks);
  for (int i = first; i < first + kRounds / kBlocks; ++i) {
    SCOPED_TRACE(i);
    auto a = ftps::create_ftps_user(ftps_host, kDebian, ftps_login);
    ASSERT_TRUE(a) << a.error().message();
    auto b = sftp::create_sftp_user(sftp_host, kDebian, sftp_login);
    ASSERT_TRUE(b) << b.error().to_string();
    auto c = ftps::remove_account_ftps(ftps_host, kDebian, shop);
    if (!c) {
      ASSERT_EQ(c.error(), ftps::FtpsError(ftps::FtpsError::Kind::JailFailed));
    }
    auto d = sftp::remove_account_sftp(sftp_host, kDebian, shop);
    if (!d) {
      ASSERT_EQ(d.error(), sftp::SftpError(sftp::SftpError::Kind::JailFailed));
    }
  }
  hostile.stop();
  auto c = ftps::remove_account_ftps(ftps_host, kDebian, shop);
  ASSERT_TRUE(c) << c.error().message();
  auto d = sftp::remove_account_sftp(sftp_host, kDebian, shop);
  ASSERT_TRUE(d) << d.error().to_string();

  const auto home = lstat_of("/home/shop");
  ASSERT_TRUE(home);
  EXPECT_EQ(home->st_mode & 07777, 0750u);
  EXPECT_EQ(home->st_uid, uid);
  EXPECT_FALSE(lstat_of("/var/lib/qorin-ftps/shop"));
  EXPECT_FALSE(lstat_of("/var/lib/qorin-sftp/shop"));
  EXPECT_EQ(etc_digest(), before);
}

static_assert(kRounds % kBlocks == 0, "every round runs in one block");
INSTANTIATE_TEST_SUITE_P(Blocks, HostileAccount, ::testing::Range(0, kBlocks));

}  // namespace
}  // namespace qorin::ops
