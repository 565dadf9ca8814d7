/*
 * Exercises running callbacks and programs under an account's ids, along with the id choice,
 * waiting and directory-relative calls that support this. A child can hand back little more than
 * success or failure, so work lambdas join their checks into one bool, and the parent compares the
 * resulting error kind and number. Tests that change their own identity do so in a forked helper
 * and report through its exit code, because an assertion made there would not reach the test
 * process. Many cases run with both copied and shared memory, which decides whether a child's
 * writes are visible to the parent. Reserved ids come from the settings in child_settings(), so
 * tests about to give up root ask for them first.
 */
#include "core/priv/account_child.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qorin::core::privs {
namespace {

namespace fs = std::filesystem;
using Kind = PrivError::Kind;

// Ids of the conventional unprivileged user; dropping to them needs no
// password entry.
const AccountIds kNobody{65534, 65534};

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body that
// returns void. Used inside a helper, it would leave just the helper and the test would go on.
#define REQUIRE_ROOT() \
  if (geteuid() != 0) GTEST_SKIP() << "needs root"

// The two ways differ in what a child's writes can reach, so tests loop over both and put way_name
// in the failure text to tell the rounds apart.
constexpr ChildMemory kBothWays[] = {ChildMemory::Copied, ChildMemory::Shared};

const char* way_name(ChildMemory memory) {
  return memory == ChildMemory::Shared ? "shared memory" : "copied memory";
}

// Throws instead of asserting because it returns a reference; the exception fails the calling
// test. The reference points into the settings object, which stays the same for the whole process.
const ReservedIds& reserved() {
  const auto& settings = child_settings();
  if (!settings.reserved) throw std::runtime_error("no ids are free to reserve on this host");
  return *settings.reserved;
}

// fork_as_account with the way of making the child (and its role) chosen.
template <class Work>
Result<void, PrivError> run_as(ChildMemory memory, const AccountIds& ids, Work&& work,
                               std::chrono::milliseconds budget = std::chrono::seconds(120),
                               detail::Role role = detail::Role::Worker) {
  // The budget is the time the child may take before it is killed. The default of 120 seconds is
  // far above what the quick cases need, so tests of the deadline pass a short one.
  return detail::fork_as_account(ids, reserved(), std::forward<Work>(work),
                                 detail::ChildSpec{role, memory, budget});
}

// The file-system ids, read without changing them.
uid_t fsuid() { return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1))); }
// Both calls return the previous id whether or not they change anything, and give no error. As -1
// is not a valid id, the kernel leaves the current one in place and the return value is a plain
// read.
gid_t fsgid() { return static_cast<gid_t>(syscall(SYS_setfsgid, static_cast<gid_t>(-1))); }

// Looks at the effective and permitted sets, since a permitted capability could be made effective
// again. A failed capget also gives false, so an unreadable state does not count as having none.
bool no_capabilities() {
  struct __user_cap_header_struct header {};
  // Version 3 describes each set as two 32-bit words, so the array below has to hold
  // _LINUX_CAPABILITY_U32S_3 entries for the kernel to fill.
  header.version = _LINUX_CAPABILITY_VERSION_3;
  struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
  bool none = syscall(SYS_capget, &header, caps) == 0;
  for (const auto& c : caps) none = none && c.effective == 0 && c.permitted == 0;
  return none;
}

// A line counts when its key matches exactly, including case, and its value is a whole number from
// 1 to 4294967295. Lines that fail this are passed over, so "UID_MIN 0" followed by "UID_MIN 700"
// gives 700, and with no valid line the result is 1000. The value 4294967296 is one too large for
// 32 bits and falls back to 1000 rather than wrapping to 0.
TEST(IdFloor, FirstCountingLineWins) {
  struct Case {
    std::string text;
    std::uint32_t want;
  };
  const std::vector<Case> cases = {
      {"", 1000},
      {"UID_MIN 500\n", 500},
      {"UID_MIN\t\t2000   # comment\n", 2000},
      {"UID_MIN +2000\n", 2000},
      {"UID_MIN 0\nUID_MIN 700\n", 700},  // zero does not count
      {"UID_MIN 0\n", 1000},
      {"# UID_MIN 500\n", 1000},
      {"#UID_MIN 500\n", 1000},
      {"uid_min 500\n", 1000},
      {"UID_MIN 600\nUID_MIN 700\n", 600},
      {"UID_MIN\n", 1000},
      {"UID_MIN 12x\n", 1000},
      {"UID_MIN -5\n", 1000},
      {"UID_MIN 4294967296\n", 1000},
      {"UID_MIN 4294967295\n", 4294967295u},
      {"UID_MINIMUM 500\n", 1000},
      {"  UID_MIN 800\r\n", 800},
      {"GID_MIN 900\nUID_MIN 800", 800},
  };
  for (const auto& c : cases) EXPECT_EQ(id_floor(c.text, "UID_MIN"), c.want) << c.text;
  // The key is a parameter, so the same text gives 900 for GID_MIN and 800 for UID_MIN. The
  // ceiling follows the same first valid line rule but falls back to 60000.
  EXPECT_EQ(id_floor("GID_MIN 900\nUID_MIN 800", "GID_MIN"), 900u);
  EXPECT_EQ(id_ceiling("UID_MIN 900\n", "UID_MAX"), 60000u);
  EXPECT_EQ(id_ceiling("UID_MAX 0\nUID_MAX 70000\n", "UID_MAX"), 70000u);
}

// Compares whole messages. Kinds that carry a number, such as an errno, a signal or an exit
// status, must print it; the others take no number.
TEST(PrivError, Texts) {
  const std::vector<std::pair<PrivError, std::string>> cases = {
      {{Kind::NoSuchAccount}, "no such account"},
      {{Kind::AccountLookup, 34}, "account lookup failed: errno 34"},
      {{Kind::RootUser}, "account resolves to the root user"},
      {{Kind::RootGroup}, "account resolves to the root group"},
      {{Kind::BelowIdFloor}, "account is a system account, not a hosting account"},
      {{Kind::Fork, 11}, "fork failed: errno 11"},
      {{Kind::NoSuchGroup}, "no such group"},
      {{Kind::GroupLookup, 5}, "group lookup failed: errno 5"},
      {{Kind::DropFailed}, "privilege drop failed in child"},
      {{Kind::DropVerificationFailed}, "privilege drop verification failed in child"},
      {{Kind::WorkFailed}, "work failed while running as the account"},
      {{Kind::Signalled, 6}, "child terminated by signal 6"},
      {{Kind::TimedOut}, "child did not finish in time and was killed"},
      {{Kind::Uncollected}, "child was killed but could not be collected"},
      {{Kind::Wait, 22}, "waiting for child failed: errno 22"},
      {{Kind::UnexpectedWaitStatus, 4991}, "child neither exited nor was killed: raw wait status 4991"},
      {{Kind::UnexpectedExit, 3}, "child exited with unexpected status 3"},
      {{Kind::AboveIdCeiling}, "account's ids lie above the hosting range, not a hosting account"},
      {{Kind::ForeignHome},
       "account's home is not its own directory under /home, not a hosting account"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(ReservedIds, FirstCandidateAboveEveryRangeUseraddHandsOutAndNamedByNobody) {
  const auto none = [](std::uint32_t) { return false; };
  const auto first = choose_reserved_ids("", none, none);
  ASSERT_TRUE(first);
  // The candidates start just below 2147483647 and use two neighbouring numbers, the higher one
  // appearing twice. The next candidate therefore lies two lower, at 2147483644 and 2147483643.
  EXPECT_EQ(*first, (ReservedIds{2147483646u, 2147483645u, 2147483646u}));
  // A pair is taken whole: any of its three ids in use moves to the next.
  const auto skips = [](std::uint32_t taken) {
    return [taken](std::uint32_t id) { return id == taken; };
  };
  // The first predicate is asked about 2147483645 and the second about 2147483646. One hit in
  // either rejects the whole candidate, even though its other ids are free.
  EXPECT_EQ(choose_reserved_ids("", skips(2147483645u), none),
            (ReservedIds{2147483644u, 2147483643u, 2147483644u}));
  EXPECT_EQ(choose_reserved_ids("", none, skips(2147483646u)),
            (ReservedIds{2147483644u, 2147483643u, 2147483644u}));
  // Every candidate taken, or a range of login.defs reaching the candidates.
  EXPECT_EQ(choose_reserved_ids("", [](std::uint32_t) { return true; }, none), std::nullopt);
  // A configured range that reaches the candidates gives no ids at all, since stepping down would
  // only go deeper into that range. Subordinate ranges count with their length: 2147000000 +
  // 483646 = 2147483646, which touches the highest candidate id.
  for (const char* defs : {"UID_MAX 2147483647\n", "GID_MAX 4000000000\n", "SYS_UID_MAX 2147483646\n",
                           "SUB_UID_MAX 2147000000\nSUB_UID_COUNT 483646\n", "SUB_GID_COUNT 2000000000\n"}) {
    EXPECT_EQ(choose_reserved_ids(defs, none, none), std::nullopt) << defs;
  }
  // Ranges below the candidates change nothing.
  EXPECT_EQ(choose_reserved_ids("UID_MAX 70000\nSUB_UID_MAX 1000000000\n", none, none), first);
}

TEST(ReservedIds, TheHostsChoiceIsNoUserNoGroupAndNoProcess) {
  const auto& settings = child_settings();
  // The optional is dereferenced on the next line, so this has to stop the test rather than just
  // record a failure.
  ASSERT_TRUE(settings.reserved);
  const ReservedIds ids = *settings.reserved;
  EXPECT_EQ(getpwuid(ids.worker_uid), nullptr);
  EXPECT_EQ(getpwuid(ids.killer_uid), nullptr);
  EXPECT_EQ(getgrgid(ids.gid), nullptr);
  // Linux lets a process signal another when its real or effective uid matches the target's real
  // or saved uid. With one shared uid, a killer would therefore be permitted to signal workers as
  // well.
  EXPECT_NE(ids.worker_uid, ids.killer_uid);
  // Decided once: the same answer every time.
  EXPECT_EQ(&child_settings(), &settings);
}

// A worker's identity: the reserved ids as its real, effective and saved
// ids, the account's as its file-system ids and its one group; nothing to
// regain root with, no core file, and killed with its parent.
TEST(ForkAsAccount, WorkRunsWithTheReservedIdsAndTheAccountsFileSystemIds) {
  REQUIRE_ROOT();
  // Looked up in the parent and captured by value, so the child compares against a plain copy and
  // has no lookup to do under its reduced identity.
  const ReservedIds r = reserved();
  for (const ChildMemory memory : kBothWays) {
    auto got = run_as(memory, kNobody, [r]() noexcept {
      uid_t ru, eu, su;
      gid_t rg, eg, sg;
      gid_t groups[8];
      const int n = getgroups(8, groups);
      struct rlimit core {};
      // The read-only checks come first and the attempts to regain root last, so a successful
      // attempt could not spoil the earlier answers. setfsuid reports the previous id and not a
      // failure, so its return value proves nothing; reading the id again and finding 65534 is
      // what shows that the change was refused.
      return getresuid(&ru, &eu, &su) == 0 && getresgid(&rg, &eg, &sg) == 0 && ru == r.worker_uid &&
             eu == r.worker_uid && su == r.worker_uid && rg == r.gid && eg == r.gid && sg == r.gid &&
             fsuid() == 65534 && fsgid() == 65534 && n == 1 && groups[0] == 65534 && no_capabilities() &&
             prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 && prctl(PR_GET_KEEPCAPS, 0, 0, 0, 0) == 0 &&
             getrlimit(RLIMIT_CORE, &core) == 0 && core.rlim_cur == 0 && core.rlim_max == 0 &&
             [] {
               // This prctl option writes its answer through a pointer instead of returning it,
               // which is why it needs a local variable and a small lambda inside the expression.
               int sig = 0;
               return prctl(PR_GET_PDEATHSIG, &sig, 0, 0, 0) == 0 && sig == SIGKILL;
             }() &&
             setuid(0) != 0 && syscall(SYS_setfsuid, 0) >= 0 && fsuid() == 65534;
    });
    EXPECT_TRUE(got) << way_name(memory) << ": " << got.error().message();
  }
  // Each change happened in the child only.
  EXPECT_EQ(geteuid(), 0u);
  // Credentials belong to each task and not to its memory, so this must hold after the
  // shared-memory round too. A change leaking into the parent would leave it unable to make files
  // as root.
  EXPECT_EQ(fsuid(), 0u);
}

// What a worker makes is the account's, as the account could make it.
TEST(ForkAsAccount, FilesAreMadeAndCheckedAsTheAccount) {
  REQUIRE_ROOT();
  char tmpl[] = "/tmp/qorin-worker.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  // mkdtemp makes the directory with mode 0700 for its creator, root. Without this change of owner
  // the account could not even enter it, and the first case would fail for the wrong reason.
  ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
  ASSERT_EQ(mkdir((dir + "/roots").c_str(), 0700), 0);  // root's, closed to others
  const std::string made = dir + "/made";
  const std::string denied = dir + "/roots/made";
  for (const ChildMemory memory : kBothWays) {
    // O_EXCL makes sure the file is one this child created, so the owner checked afterwards comes
    // from its file-system ids. Giving the file to root has to fail, as that needs a capability
    // the worker no longer has.
    auto ok = run_as(memory, kNobody, [&]() noexcept {
      const int fd = open(made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      return fd >= 0 && close(fd) == 0 && fchownat(AT_FDCWD, made.c_str(), 0, 0, 0) != 0;
    });
    EXPECT_TRUE(ok) << way_name(memory) << ": " << ok.error().message();
    struct stat st {};
    ASSERT_EQ(lstat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // The next round creates the same path with O_EXCL and would fail if the file were still
    // there.
    ASSERT_EQ(unlink(made.c_str()), 0);
    // Here success of the open is what the work reports, so a refusal by the closed directory
    // turns into false and reaches the parent as WorkFailed.
    auto no = run_as(memory, kNobody, [&]() noexcept {
      return open(denied.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600) >= 0;
    });
    ASSERT_FALSE(no) << way_name(memory);
    EXPECT_EQ(no.error(), PrivError(Kind::WorkFailed));
  }
  fs::remove_all(dir);
}

// The killer's work (its kill) runs with the account's effective uid and
// the killer uid as real and saved; it ends with the killer uid throughout.
TEST(ForkAsAccount, TheKillersWorkAloneHasTheAccountsEffectiveUid) {
  REQUIRE_ROOT();
  const ReservedIds r = reserved();
  // The hook has no captures, so it can reach this flag only because it has static storage. The
  // child sets it and the test reads it, which works because this call uses shared memory.
  static std::atomic<bool> settled{false};
  testing::set_hold_hook([](testing::ChildKind kind) noexcept {
    uid_t ru, eu, su;
    // Without captures the hook cannot compare against the reserved killer uid, so it checks that
    // the real, effective, saved and file-system uids are all equal. A hook call for another kind
    // of child stores false.
    settled = kind == testing::ChildKind::Killer && getresuid(&ru, &eu, &su) == 0 && ru == eu &&
              eu == su && fsuid() == ru && no_capabilities() && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0;
  });
  auto got = run_as(
      ChildMemory::Shared, kNobody,
      [r]() noexcept {
        uid_t ru, eu, su;
        return getresuid(&ru, &eu, &su) == 0 && ru == r.killer_uid && eu == 65534 && su == r.killer_uid;
      },
      std::chrono::seconds(10), detail::Role::Killer);
  // Taken out before the expectations, so children made by later tests do not run it.
  testing::set_hold_hook(nullptr);
  EXPECT_TRUE(got) << got.error().message();
  EXPECT_TRUE(settled.load());
}

// The work would return true, so if it ran the call would succeed. That makes the error kind the
// main evidence: a write to the captured flag shows up in the parent only if the child shares its
// memory.
TEST(ForkAsAccount, DroppingToRootIsNeverAccepted) {
  REQUIRE_ROOT();
  bool ran = false;
  auto r = fork_as_account(AccountIds{0, 0}, [&]() noexcept {
    ran = true;  // never runs: the drop is refused first
    return true;
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrivError(Kind::DropVerificationFailed));
  EXPECT_FALSE(ran);
}

// A non-zero uid does not make up for group 0; each of the two ids is enough for a refusal.
TEST(ForkAsAccount, RootGroupIsNeverAccepted) {
  REQUIRE_ROOT();
  // Work that would report success shows that it never ran.
  auto r = fork_as_account(AccountIds{65534, 0}, []() noexcept { return true; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrivError(Kind::DropVerificationFailed));
}

TEST(ForkAsAccount, ChildEndingsMapToTheirErrors) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    int behaviour;
    Result<void, PrivError> want;
  };
  // The work's own result, its exit status and its signal stay distinct. An exit status the work
  // picks itself, here 3, is passed on as UnexpectedExit, while a signal is reported by number,
  // with abort giving 6.
  const std::vector<Case> cases = {
      {"work succeeds", 0, Unit{}},
      {"work fails", 1, Err{PrivError(Kind::WorkFailed)}},
      {"work aborts", 2, Err{PrivError(Kind::Signalled, 6)}},
      {"work exits 3 itself", 3, Err{PrivError(Kind::UnexpectedExit, 3)}},
      {"work throws", 4, Err{PrivError(Kind::WorkFailed)}},
  };
  for (const ChildMemory memory : kBothWays) {
  for (const auto& c : cases) {
    SCOPED_TRACE(way_name(memory));
    const int behaviour = c.behaviour;
    // Not noexcept, unlike most work here: with it, the throwing case would end in std::terminate
    // and be reported as signal 6 instead of WorkFailed. The cases need no break because abort,
    // _exit and throw do not come back.
    auto r = run_as(memory, kNobody, [behaviour]() -> bool {
      switch (behaviour) {
        case 1:
          return false;
        case 2:
          abort();
        case 3:
          _exit(3);
        case 4:
          throw 1;
        default:
          return true;
      }
    });
    // Success or failure is compared first, and the error is read only when there is one.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (!r) {
      EXPECT_EQ(r.error(), c.want.error()) << c.what;
    }
  }
  }
}

TEST(ForkAsAccount, WorkReturningAResultCountsItsSuccess) {
  REQUIRE_ROOT();
  auto ok = fork_as_account(kNobody, []() noexcept -> Result<void, IoError> { return Unit{}; });
  EXPECT_TRUE(ok);
  // The work's own error does not travel to the parent: EIO is reduced to failure, and the caller
  // sees WorkFailed without the errno.
  auto failed = fork_as_account(kNobody, []() noexcept -> Result<void, IoError> {
    return Err{IoError::from_errno(EIO)};
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), PrivError(Kind::WorkFailed));
}

TEST(ForkAsAccount, InheritedDescriptorsAreClosedBeforeTheWork) {
  REQUIRE_ROOT();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // no close-on-exec, like a careless library's
  const int listening = fds[0], other = fds[1];
  for (const ChildMemory memory : kBothWays) {
    auto r = run_as(memory, kNobody, [=]() noexcept {
      // Each errno test follows its own fcntl through the short-circuiting &&, so it reads the
      // value that call set. EBADF tells a closed descriptor from any other failure.
      const bool closed = fcntl(listening, F_GETFD) == -1 && errno == EBADF &&
                          fcntl(other, F_GETFD) == -1 && errno == EBADF;
      const bool stdio_open = fcntl(0, F_GETFD) != -1 && fcntl(1, F_GETFD) != -1 && fcntl(2, F_GETFD) != -1;
      return closed && stdio_open;
    });
    EXPECT_TRUE(r) << way_name(memory) << ": " << r.error().message();
    // The child's closing never reaches the agent's own descriptors.
    EXPECT_NE(fcntl(listening, F_GETFD), -1) << way_name(memory);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(ForkAsAccount, DropFailsWithoutThePowerToChangeIds) {
  REQUIRE_ROOT();
  // An unprivileged caller cannot set another user's ids: the child ends 76.
  (void)reserved();
  // The settings were filled in just before this fork, so the helper inherits the finished choice
  // and need not make it after losing root.
  pid_t helper = fork();
  if (helper == 0) {
    gid_t g = 65534;
    // The uid goes last, because giving it up also takes away the power to set groups. Exit code
    // 10 means this preparation failed, 11 that the call gave the wrong result, and 0 that it
    // failed as expected.
    if (setgroups(1, &g) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(10);
    auto r = fork_as_account(AccountIds{1000, 1000}, []() noexcept { return true; });
    _exit(!r && r.error() == PrivError(Kind::DropFailed) ? 0 : 11);
  }
  int status = 0;
  ASSERT_EQ(waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs `body` in a forked helper so that the identity and capability changes
// it makes stay out of the test process; gives the helper's exit status.
int in_helper(const std::function<int()>& body) {
  // _exit keeps the helper from returning into the test runner and from running the parent's exit
  // handlers or flushing its copied buffers. The body's result must fit in 0 to 255, as an exit
  // status keeps only eight bits; -1 stands for a helper that did not exit normally.
  pid_t helper = fork();
  if (helper == 0) _exit(body());
  int status = 0;
  if (waitpid(helper, &status, 0) != helper || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// A caller with fewer powers than root, or one that asks the kernel to keep
// capabilities across setuid: no child ever works with a capability, and
// the killer refuses before its first change, since its work runs before
// the verification.
TEST(ForkAsAccount, NoChildWorksWithACapabilityWhateverTheCallerKeeps) {
  REQUIRE_ROOT();
  struct Case {
    const char* what;
    std::function<bool()> prepare;  // in the helper, before the child is made
    Result<void, PrivError> worker;
  };
  const std::vector<Case> cases = {
      // setuid keeps the permitted capabilities; the worker drops them itself.
      {"keep-caps", [] { return prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) == 0; }, Unit{}},
      // A caller that may change groups but not users.
      {"foreign saved uid",
       [] {
         // The order matters: without keep-caps set first, leaving uid 0 would clear the permitted
         // set and the later capset could not keep anything. The saved uid 1500 differs from the
         // account's 1000, and the caller is left without the power to change users.
         if (prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || setresuid(1000, 1000, 1500) != 0) return false;
         struct __user_cap_header_struct header {};
         header.version = _LINUX_CAPABILITY_VERSION_3;
         struct __user_cap_data_struct caps[_LINUX_CAPABILITY_U32S_3] = {};
         // CAP_SETGID is number 6, so its bit is 64 in the first of the two words. Everything else
         // stays zero, so the group changes can succeed while the uid change fails, which gives
         // DropFailed.
         caps[0].effective = caps[0].permitted = 1u << CAP_SETGID;
         return syscall(SYS_capset, &header, caps) == 0;
       },
       Err{PrivError(Kind::DropFailed)}},
  };
  (void)reserved();  // chosen while root, before the helpers change ids
  for (const auto& c : cases) {
    const int status = in_helper([&] {
      if (!c.prepare()) return 10;
      // The work reports on its own capabilities, so a success here means both that the drop was
      // accepted and that nothing was left over from the caller.
      auto worker = run_as(ChildMemory::Copied, AccountIds{1000, 1000}, []() noexcept { return no_capabilities(); });
      if (worker.has_value() != c.worker.has_value() || (!worker && worker.error() != c.worker.error())) {
        return 11;
      }
      // This work would report success if it ran, so the refusal shows up as
      // DropVerificationFailed instead. Helper code 10 means the preparation failed, 11 a wrong
      // worker result and 12 a wrong killer result.
      auto killer = run_as(
          ChildMemory::Copied, AccountIds{1000, 1000}, []() noexcept { return true; }, std::chrono::seconds(10),
          detail::Role::Killer);
      return !killer && killer.error() == PrivError(Kind::DropVerificationFailed) ? 0 : 12;
    });
    EXPECT_EQ(status, 0) << c.what;
  }
}

// A daemon killed outright leaves no child of its own behind.
TEST(ForkAsAccount, AChildDiesWithTheAgent) {
  REQUIRE_ROOT();
  // The pid has to travel from the grandchild to the test across two forks, and with copied memory
  // an ordinary variable would stay in the child. A shared anonymous mapping remains common to all
  // three processes.
  auto* child_pid = static_cast<std::atomic<pid_t>*>(
      mmap(nullptr, sizeof(std::atomic<pid_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(child_pid, MAP_FAILED);
  new (child_pid) std::atomic<pid_t>(0);
  (void)reserved();
  for (const ChildMemory memory : kBothWays) {
    *child_pid = 0;
    // This helper plays the agent: it blocks in run_as while its child pauses for good, so killing
    // it is what should end the child. The exit after the call is reached only if run_as returns.
    const pid_t agent = fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
      (void)run_as(memory, kNobody, [child_pid]() noexcept -> bool {
        *child_pid = static_cast<pid_t>(syscall(SYS_getpid));
        for (;;) pause();
      });
      _exit(0);
    }
    // Polls for up to about 10 seconds, 10000 rounds of 1 ms. The child stores its pid from inside
    // the work, so a non-zero value also shows that its setup is over.
    for (int i = 0; i < 10000 && *child_pid == 0; ++i) usleep(1000);
    const pid_t child = *child_pid;
    ASSERT_NE(child, 0) << way_name(memory);
    ASSERT_EQ(kill(agent, SIGKILL), 0);
    // Collecting the agent makes sure it is really dead before the search for its child begins.
    ASSERT_EQ(waitpid(agent, nullptr, 0), agent);
    // Gone, or a zombie waiting for whoever adopted it.
    bool gone = false;
    // The child is not the test's own, so waitpid cannot be used on it and its state is read from
    // /proc. If the file cannot be opened, the loop reads no line and gone stays true; a State
    // line with Z counts as gone as well, and any other state means another try.
    for (int i = 0; i < 10000 && !gone; ++i) {
      std::ifstream status("/proc/" + std::to_string(child) + "/status");
      std::string line;
      gone = true;
      while (std::getline(status, line)) {
        if (line.rfind("State:", 0) == 0) gone = line.find('Z') != std::string::npos;
      }
      if (!gone) usleep(1000);
    }
    EXPECT_TRUE(gone) << way_name(memory);
  }
  munmap(child_pid, sizeof(std::atomic<pid_t>));
}

// A signal handler gets no context of its own, so the count must be global, and it is atomic
// because a handler can interrupt other code at any point.
std::atomic<int> g_handler_runs{0};
void count_handler_run(int) { g_handler_runs.fetch_add(1); }

// What the child's own work does to it (work is code of the agent, but a
// fault in it must stay in the child).
TEST(ForkAsAccount, WhatTheAccountDoesToTheChildNeverReachesTheAgent) {
  REQUIRE_ROOT();
  struct sigaction handler {};
  handler.sa_handler = count_handler_run;
  sigemptyset(&handler.sa_mask);
  struct sigaction saved {};
  // The previous action is kept and put back at the end, so later tests do not inherit this
  // handler.
  ASSERT_EQ(sigaction(SIGUSR1, &handler, &saved), 0);
  struct Case {
    const char* what;
    int behaviour;
    Result<void, PrivError> want;
  };
  const std::vector<Case> cases = {
      // On shared memory the agent's handler would run in the child, on the
      // agent's own state (a stop flag, a counter).
      {"a signal with a handler of the agent", 0, Unit{}},
      // Stopped for good: the deadline still ends the call.
      {"the child stopped", 1, Err{PrivError(Kind::TimedOut)}},
      {"work that never ends", 2, Err{PrivError(Kind::TimedOut)}},
  };
  for (const ChildMemory memory : kBothWays) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way_name(memory)) + ": " + c.what);
      g_handler_runs = 0;
      const int behaviour = c.behaviour;
      // The budget is 300 ms because two of the three cases end only at the deadline. Over both
      // ways of making the child that adds up to at least 1.2 seconds.
      auto r = run_as(
          memory, kNobody,
          [behaviour]() noexcept {
            const pid_t self = static_cast<pid_t>(syscall(SYS_getpid));
            // The default action of SIGUSR1 would end the child and be reported as Signalled.
            // Success therefore shows that the signal did not kill it, and the counter checked
            // below shows whether the parent's handler ran.
            if (behaviour == 0) return syscall(SYS_kill, self, SIGUSR1) == 0;
            // SIGSTOP cannot be caught, blocked or ignored, so the child stays here. If something
            // resumed it, it would go on to the endless pause and still run into the deadline.
            if (behaviour == 1) syscall(SYS_kill, self, SIGSTOP);
            for (;;) pause();
          },
          std::chrono::milliseconds(300));
      ASSERT_EQ(r.has_value(), c.want.has_value());
      if (!r) {
        EXPECT_EQ(r.error(), c.want.error());
      }
      // With copied memory the child would count in its own copy, so a zero in the parent would
      // say nothing about it.
      if (memory == ChildMemory::Shared) {
        EXPECT_EQ(g_handler_runs.load(), 0);
      }
    }
  }
  ASSERT_EQ(sigaction(SIGUSR1, &saved, nullptr), 0);
}

TEST(ForkAsAccount, SharesMemoryOnlyWhileNoDropCanBeAttachedTo) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"0\n", true}, {"2\n", true}, {"0", true}, {"1\n", false}, {"", false}, {"10\n", false}, {"x", false},
  };
  // The whole text counts, with or without the newline: "10\n" is refused although it holds
  // accepted and refused digits. Empty or unknown text gives false, so doubt leads to copied
  // memory.
  for (const auto& [text, want] : cases) EXPECT_EQ(shares_memory_safely(text), want) << text;
}

TEST(WaitFor, ChildThatNeverEndsIsKilledAndReported) {
  pid_t child = fork();
  if (child == 0) {
    for (;;) pause();
  }
  // The child pauses for good, so the 100 ms deadline has to pass before the kill. The call also
  // reaps the child, so a later waitpid finds no such child and returns -1; 0 would mean it was
  // still running.
  auto r = detail::wait_for(child, std::chrono::milliseconds(100), std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrivError(Kind::TimedOut));
  EXPECT_EQ(r.error().message(), "child did not finish in time and was killed");
  // Collected: nothing of ours is left to wait for.
  EXPECT_EQ(waitpid(child, nullptr, WNOHANG), -1);
}

// waitpid gives 0 and negative numbers a wider meaning, such as any child or a whole process
// group, so these are refused with EINVAL, which is 22. Pid 1 is a valid number but not a child of
// the test, which gives ECHILD.
TEST(WaitFor, RefusesPidsAndChildrenNotOurs) {
  auto zero = wait_for(0);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error(), PrivError(Kind::Wait, 22));
  auto negative = wait_for(-1);  // never "any child"
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error(), PrivError(Kind::Wait, 22));
  auto not_ours = wait_for(1);
  ASSERT_FALSE(not_ours);
  EXPECT_EQ(not_ours.error(), PrivError(Kind::Wait, ECHILD));
}

TEST(WaitFor, StoppedChildCountsAsRunningUntilKilled) {
  // waitpid without WUNTRACED never reports a stop: a stopped child is simply
  // still running, so it is killed at the deadline.
  pid_t child = fork();
  if (child == 0) {
    // If the child were resumed it would exit with 0 and the call would succeed, so TimedOut shows
    // that it was killed while stopped. SIGKILL works on a stopped process without SIGCONT.
    raise(SIGSTOP);
    _exit(0);
  }
  auto r = detail::wait_for(child, std::chrono::milliseconds(100), std::chrono::seconds(5));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), PrivError(Kind::TimedOut));
}

// ---- Directory-relative calls ---------------------------------------------------------------------

TEST(DirectoryEntryName, RefusesAnythingButOnePlainEntry) {
  // The last name is given with its length, since otherwise the view would end at the zero byte
  // and hold just "a". A raw errno of 0 shows that the refusal came from the check itself and not
  // from the kernel.
  for (std::string_view bad : {std::string_view(""), std::string_view("."), std::string_view(".."),
                               std::string_view("/"), std::string_view("a/b"), std::string_view("a/"),
                               std::string_view("/etc"), std::string_view("a\0b", 3)}) {
    auto r = directory_entry_name(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), IoError::Kind::InvalidInput) << bad;
    EXPECT_EQ(r.error().raw_os_error(), 0) << bad;
  }
  // Only the exact names "." and ".." are special, so "..." and "..x" pass. Bytes outside ASCII
  // are taken as they are.
  for (std::string_view good : {"...", ".hidden", "..x", "a b", "file.txt", "\xC3\xA9"}) {
    auto r = directory_entry_name(good);
    ASSERT_TRUE(r) << good;
    EXPECT_EQ(r->view(), good);
    EXPECT_EQ(std::string(r->c_str()), std::string(good));
  }
  // The limit is 255 bytes, the longest file name Linux accepts: 256 is refused and 255 passes.
  // Unlike the other refusals, this one carries an errno.
  auto long_name = directory_entry_name(std::string(256, 'a'));
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().raw_os_error(), ENAMETOOLONG);
  EXPECT_TRUE(directory_entry_name(std::string(255, 'a')));
}

// Sets up a working directory with links that lead out of it to a file holding "precious". The
// calls under test work through dir_, and the outside file shows whether one of them followed a
// link.
class DirectoryCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qorin-dircalls-XXXXXX").string();
    // mkdtemp writes the final name into the string's own buffer, so tmpl has to be modifiable.
    root_ = mkdtemp(tmpl.data());
    fs::create_directory(root_ / "dir");
    fs::create_directory(root_ / "outside");
    write(root_ / "outside" / "target", "precious");
    fs::create_symlink(root_ / "outside" / "target", root_ / "dir" / "file-link");
    fs::create_symlink(root_ / "outside", root_ / "dir" / "dir-link");
    write(root_ / "dir" / "existing", "old");
    dir_ = ::open((root_ / "dir").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dir_, 0);
  }
  void TearDown() override {
    ::close(dir_);
    // remove_all deletes symbolic links themselves and does not descend through them.
    fs::remove_all(root_);
  }
  static void write(const fs::path& p, const std::string& text) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
  }
  // Reads at most 64 bytes, enough for the short texts used here. Any failure to open gives
  // "<missing>", so a comparison fails with a readable value.
  static std::string read(const fs::path& p) {
    std::string s(64, '\0');
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "<missing>";
    ssize_t n = ::read(fd, s.data(), s.size());
    ::close(fd);
    s.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
    return s;
  }
  fs::path root_;
  int dir_ = -1;
};

TEST_F(DirectoryCalls, NoCallFollowsALinkAtTheEntry) {
  // With O_NOFOLLOW the kernel refuses a link as the last part of the path with ELOOP. The
  // directory case below checks only that the open fails.
  auto opened = open_in_directory(dir_, "file-link", O_RDONLY | O_NOFOLLOW);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().raw_os_error(), ELOOP);
  auto opened_dir = open_in_directory(dir_, "dir-link", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  ASSERT_FALSE(opened_dir);

  // The link itself counts as an existing entry, so creation stops there. Following it would have
  // opened the outside file.
  auto created = create_file_in_directory(dir_, "file-link", 0600);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), IoError::Kind::AlreadyExists);
  EXPECT_EQ(read(root_ / "outside" / "target"), "precious");

  auto made = make_directory_in_directory(dir_, "dir-link", 0700);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind(), IoError::Kind::AlreadyExists);

  // Rename and removal act on the link and leave its target alone, which is why the outside file
  // must still be intact at the end.
  ASSERT_TRUE(rename_in_directory(dir_, "file-link", "renamed-link"));
  EXPECT_TRUE(fs::is_symlink(root_ / "dir" / "renamed-link"));
  ASSERT_TRUE(remove_file_in_directory(dir_, "renamed-link"));
  // exists on the plain path would follow the link; symlink_status looks at the entry itself.
  EXPECT_FALSE(fs::exists(fs::symlink_status(root_ / "dir" / "renamed-link")));
  EXPECT_EQ(read(root_ / "outside" / "target"), "precious");
}

TEST_F(DirectoryCalls, CreateNeverReusesAnExistingEntry) {
  auto created = create_file_in_directory(dir_, "existing", 0600);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind(), IoError::Kind::AlreadyExists);
  EXPECT_EQ(read(root_ / "dir" / "existing"), "old");

  auto fresh = create_file_in_directory(dir_, "fresh", 0640);
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_EQ(::write(fresh->get(), "new", 3), 3);
  // FD_CLOEXEC is the value 1, so the masked result is 1 when the flag is set. Without it the
  // descriptor would stay open in any program started later.
  EXPECT_GE(fcntl(fresh->get(), F_GETFD) & FD_CLOEXEC, 1);
  EXPECT_EQ(read(root_ / "dir" / "fresh"), "new");
}

TEST_F(DirectoryCalls, RefusedNamesMakeNoSystemCall) {
  // "..": would reach the parent. "a/b": would walk two levels at once.
  for (std::string_view bad : {"..", "dir-link/target", ""}) {
    EXPECT_EQ(open_in_directory(dir_, bad, O_RDONLY).error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(create_file_in_directory(dir_, bad, 0600).error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(make_directory_in_directory(dir_, bad, 0700).error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(remove_file_in_directory(dir_, bad).error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(rename_in_directory(dir_, "existing", bad).error().kind(), IoError::Kind::InvalidInput);
    EXPECT_EQ(rename_in_directory(dir_, bad, "x").error().kind(), IoError::Kind::InvalidInput);
  }
  EXPECT_EQ(read(root_ / "dir" / "existing"), "old");
  EXPECT_EQ(read(root_ / "outside" / "target"), "precious");
}

TEST_F(DirectoryCalls, RenameReplacesAndErrorsCarryTheirKind) {
  write(root_ / "dir" / "new", "replacement");
  // The target already exists, and rename replaces it in one step, in contrast to creation, which
  // refuses an existing entry.
  ASSERT_TRUE(rename_in_directory(dir_, "new", "existing"));
  EXPECT_EQ(read(root_ / "dir" / "existing"), "replacement");
  auto missing = remove_file_in_directory(dir_, "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), IoError::Kind::NotFound);
  EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

// ---- exec_as_account ----------------------------------------------------------------------

// A directory the dropped child may write its findings into.
class ExecScratch : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root";
    char tmpl[] = "/tmp/qorin-exec.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // mkdtemp gives mode 0700, which would keep the account out. chmod is not affected by the
    // umask, so the mode is exactly 0777.
    ASSERT_EQ(chmod(dir_.c_str(), 0777), 0);
  }
  void TearDown() override {
    // TearDown also runs after a skip or a failed mkdtemp, when dir_ is still empty and there is
    // nothing to remove.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  std::string read(const std::string& name) const {
    std::string out;
    FILE* f = std::fopen((dir_ + "/" + name).c_str(), "rb");
    if (!f) return "(missing)";
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    std::fclose(f);
    return out;
  }
  // After -c and the script, the shell takes the next argument as $0 and the one after it as $1.
  // Scripts therefore write their findings to "$1", which is dir_.
  AccountProgram shell(const std::string& script) const {
    AccountProgram p;
    p.identity_changer = "/usr/bin/setpriv";
    p.program = "/bin/sh";
    p.args = {"-c", script, "sh", dir_};
    p.env = {"PATH=/usr/bin:/bin", "LC_ALL=C"};
    return p;
  }
  std::string dir_;
};

TEST_F(ExecScratch, ProgramRunsAsTheAccountReadingTheGivenInputUnderItsOwnMask) {
  const std::string input = dir_ + "/input";
  { std::FILE* f = std::fopen(input.c_str(), "wb"); std::fputs("archive bytes", f); std::fclose(f); }
  ASSERT_EQ(chmod(input.c_str(), 0600), 0);  // root's: the account could not open it itself
  // Permission is checked when a file is opened, so the account can read through a descriptor that
  // root opened although it could not open the path.
  const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // Set to differ from the program's own mask of 022, so that the mode of the file it makes tells
  // which one was in force.
  const mode_t daemon_mask = ::umask(077);
  auto p = shell(
      "cat > \"$1/stdin\"; id -u > \"$1/uid\"; id -G > \"$1/groups\"; umask > \"$1/umask\"; "
      "ls /proc/self/fd | sort -n | tr '\\n' ' ' > \"$1/fds\"; "
      "grep -E '^Sig(Blk|Ign)' /proc/self/status > \"$1/signals\"; "
      "touch \"$1/made\"; echo out; echo err >&2");
  p.stdin_fd = fd;
  p.umask = 022;
  // An open descriptor of the agent without close-on-exec must not reach it.
  int leak[2];
  ASSERT_EQ(pipe(leak), 0);
  sigset_t blocked, old;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  // A blocked signal and an ignored one both survive exec, so without a reset they would show up
  // in the program's SigBlk and SigIgn lines. Both are expected to be all zeros.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &blocked, &old), 0);
  // The daemon ignores SIGPIPE; the program must not inherit that.
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &previous), 0);
  auto r = exec_as_account(kNobody, p);
  // The signal action, mask, umask and descriptors are restored before the first assertion,
  // because a failed ASSERT returns at once and would leave them changed for later tests.
  sigaction(SIGPIPE, &previous, nullptr);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::umask(daemon_mask);
  ::close(leak[0]);
  ::close(leak[1]);
  ::close(fd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(read("stdin"), "archive bytes");
  EXPECT_EQ(read("uid"), "65534\n");
  EXPECT_EQ(read("groups"), "65534\n");
  EXPECT_EQ(read("umask"), "0022\n");
  // 0, 1, 2 and the descriptor ls itself opens for the listing.
  EXPECT_EQ(read("fds"), "0 1 2 3 ");
  EXPECT_EQ(read("signals"), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  // touch asks for 0666, and taking away 022 leaves 0644. With the daemon's 077 it would have been
  // 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The agent's own standard input is untouched.
  EXPECT_NE(fcntl(0, F_GETFD), -1);
}

// The worker's program holds the reserved worker uid and gid as every id,
// file-system ids included, and no supplementary group: nothing an account
// runs shares one of them.
TEST_F(ExecScratch, ProgramRunsAsTheWorkerWithNoneOfAnAccountsIds) {
  const auto& reserved = child_settings().reserved;
  ASSERT_TRUE(reserved) << "the sandbox leaves ids free to reserve";
  auto p = shell("grep -E '^(Uid|Gid|Groups):' /proc/self/status > \"$1/ids\"; touch \"$1/made\"");
  // No account is passed: the ids come from the reserved set.
  auto r = exec_as_worker(p);
  ASSERT_TRUE(r) << r.error().message();
  const std::string w = std::to_string(reserved->worker_uid);
  const std::string g = std::to_string(reserved->gid);
  // The Uid and Gid lines list the real, effective, saved and file-system ids in that order, so
  // the same number must appear four times. An empty Groups line means no supplementary group.
  EXPECT_EQ(read("ids"), "Uid:\t" + w + "\t" + w + "\t" + w + "\t" + w + "\nGid:\t" + g + "\t" + g + "\t" + g +
                             "\t" + g + "\nGroups:\t \n");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/made").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, reserved->worker_uid);
  EXPECT_EQ(st.st_gid, reserved->gid);
}

TEST_F(ExecScratch, EndingsMapToTheirErrors) {
  struct Case {
    const char* what;
    AccountIds ids;
    std::string program;
    std::string script;
    Result<void, PrivError> want;
  };
  // A program that started keeps its own exit status or signal, so "exit 2" arrives as
  // UnexpectedExit 2. One that could not be started, or whose path is relative, gives WorkFailed,
  // and root is refused before the program counts.
  const std::vector<Case> cases = {
      {"success", kNobody, "/bin/sh", "exit 0", Unit{}},
      {"the program fails", kNobody, "/bin/sh", "exit 2", Err{PrivError(Kind::UnexpectedExit, 2)}},
      {"the program is killed", kNobody, "/bin/sh", "kill -KILL $$", Err{PrivError(Kind::Signalled, 9)}},
      {"nothing to execute", kNobody, "/nonexistent/tar", "", Err{PrivError(Kind::WorkFailed)}},
      {"a relative program", kNobody, "sh", "", Err{PrivError(Kind::WorkFailed)}},
      {"root is refused", AccountIds{0, 0}, "/bin/sh", "exit 0",
       Err{PrivError(Kind::DropVerificationFailed)}},
  };
  for (const auto& c : cases) {
    auto p = shell(c.script);
    // Replaces the /bin/sh that shell() filled in; the arguments stay the same.
    p.program = c.program;
    auto r = exec_as_account(c.ids, p);
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.what;
    if (!r) { EXPECT_EQ(r.error(), c.want.error()) << c.what; }
  }
  // The identity changer comes from the distribution adapter; without an
  // absolute one nothing is run.
  for (const std::string changer : {"", "setpriv"}) {
    // The script would exit with 0, so running it in spite of the bad changer would show up as a
    // success.
    auto p = shell("exit 0");
    p.identity_changer = changer;
    auto r = exec_as_account(kNobody, p);
    ASSERT_FALSE(r.has_value()) << changer;
    EXPECT_EQ(r.error(), PrivError(Kind::WorkFailed)) << changer;
  }
}

}  // namespace
}  // namespace qorin::core::privs
