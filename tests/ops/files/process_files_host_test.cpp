// Writes and removals in real accounts' homes, made with useradd inside the
// sandbox, against trees the account could have prepared to mislead root.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/priv/privs.hpp"
#include "ops/files/files_host.hpp"
#include "ops/files/process_files_host.hpp"
#include "support/real_tools.hpp"

namespace qorin::ops::files {
namespace {

namespace fs = std::filesystem;
using core::validation::AccountName;
using core::validation::RelativePath;
using Kind = FilesOpError::Kind;
using PrivKind = core::privs::PrivError::Kind;

// These ids must agree with the useradd calls in SetUpTestSuite, because ownership is set and
// compared by number.
constexpr uid_t kAlice = 2001;
constexpr uid_t kBob = 2002;

using ::qorin::test::tools::sh;

// An invalid name would dereference a failed parse, so this helper and rel are for literals known
// to be valid.
AccountName account(std::string_view name) { return *AccountName::parse(name); }
RelativePath rel(std::string_view path) { return *RelativePath::parse(path); }

// A file that cannot be opened reads as "<missing>", which keeps it apart from an empty file, read
// as "".
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return "<missing>";
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes as the test process, then gives the file away. The inner block closes the stream first,
// so the bytes are on the file before owner and mode change. chmod comes last and sets the mode
// exactly, whatever the umask. A failed ASSERT here leaves only this helper; the calling test goes
// on with a failure recorded.
void put(const fs::path& p, const std::string& text, uid_t owner, mode_t mode = 0644) {
  {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
  }
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

// Makes `p` and any missing parents, each new one owned by `owner`.
void dir(const fs::path& p, uid_t owner, mode_t mode = 0755) {
  // Missing parents get the default 0755, and only the last directory gets `mode`: dir(h /
  // "foreign/sub", kBob, 0777) makes foreign with 0755 and sub with 0777, both bob's. A directory
  // that already exists is no error, but its owner and mode are set anew.
  if (!fs::exists(p.parent_path())) dir(p.parent_path(), owner);
  fs::create_directory(p);
  ASSERT_EQ(::chown(p.c_str(), owner, owner), 0) << p;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p;
}

void link(const fs::path& target, const fs::path& p, uid_t owner) {
  fs::create_symlink(target, p);
  // lchown changes the link itself. chown would follow it and hand the target, /etc in some cases,
  // to the account.
  ASSERT_EQ(::lchown(p.c_str(), owner, owner), 0) << p;
}

// What lstat saw of one path. With `exists` false the other fields keep their defaults and mean
// nothing.
struct Meta {
  bool exists = false;
  uid_t uid = 0;
  mode_t mode = 0;
  bool regular = false, directory = false, symlink = false;
};

// Uses lstat so that a link is reported as a link and not as what it points to; the cases that ask
// whether a link was replaced or kept depend on this. Any lstat failure counts as absent. The mask
// keeps the set-id and sticky bits along with the permissions, so a stray one would show in a mode
// comparison.
Meta meta(const fs::path& p) {
  struct stat st {};
  Meta m;
  if (::lstat(p.c_str(), &st) != 0) return m;
  m.exists = true;
  m.uid = st.st_uid;
  m.mode = st.st_mode & 07777;
  m.regular = S_ISREG(st.st_mode);
  m.directory = S_ISDIR(st.st_mode);
  m.symlink = S_ISLNK(st.st_mode);
  return m;
}

// Lists leftovers of interrupted or failed writes by their name prefix. With the error_code
// overload, a directory that cannot be opened gives an empty list instead of an exception.
std::vector<std::string> temporaries_in(const fs::path& d) {
  std::vector<std::string> found;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(d, ec)) {
    if (e.path().filename().string().rfind(".qorin-write", 0) == 0) found.push_back(e.path().filename());
  }
  return found;
}

// Needs root, since it adds accounts and gives files away. The accounts are made once for the
// whole suite, so whatever a test leaves in alice's home is still there for the next one; tests
// and cases stay apart by using directory names of their own.
class FilesHostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sh("useradd -m -u 2001 -U alice");
    sh("useradd -m -u 2002 -U bob");
    sh("useradd -u 2003 -U nohome");  // no home made
    // The next three homes are each odd in one way: owned by root; searchable and writable but not
    // listable by its owner (0311); and a link to the real directory.
    sh("useradd -m -u 2004 -U foreignhome && chown root:root /home/foreignhome");
    sh("useradd -m -u 2005 -U tighthome && chmod 0311 /home/tighthome");
    sh("useradd -m -u 2006 -U linkhome && mv /home/linkhome /home/linkhome.real && "
       "ln -s /home/linkhome.real /home/linkhome");
    sh("mkdir -p /home/ghost && echo x > /home/ghost/f");  // a home without an account
  }

  ProcessFilesHost host;
  const fs::path home = "/home/alice";
};

// ---- Writes ----------------------------------------------------------------------------

struct WriteCase {
  // One write: `setup` prepares the tree just before it, `want` is either the byte count or the
  // exact error, and `check` looks at the tree afterwards, on success and on refusal alike.
  const char* what;
  const char* account;
  const char* path;
  std::string content;
  std::uint32_t mode;
  std::function<void()> setup;
  core::Result<std::uint64_t, FilesOpError> want;
  std::function<void()> check;
};

TEST_F(FilesHostTest, WriteEdgeCases) {
  const fs::path h = home;
  // Cases run in order in one home without cleaning up, so each of alice's cases works below a top
  // directory no other case uses.
  const std::vector<WriteCase> cases = {
      {"nested parents are made as the account, 0755 each", "alice", "docs/a/b.txt", "hello", 0640,
       [] {}, 5u,
       [&] {
         for (const char* d : {"docs", "docs/a"}) {
           EXPECT_EQ(meta(h / d).uid, kAlice) << d;
           EXPECT_EQ(meta(h / d).mode, 0755u) << d;
         }
         EXPECT_EQ(meta(h / "docs/a/b.txt").uid, kAlice);
         EXPECT_EQ(meta(h / "docs/a/b.txt").mode, 0640u);
         EXPECT_EQ(read_file(h / "docs/a/b.txt"), "hello");
       }},
      {"mode 0 gives no permission bits", "alice", "m0/file", "x", 0, [] {}, 1u,
       [&] { EXPECT_EQ(meta(h / "m0/file").mode, 0u); }},
      {"mode 0777 is kept whole", "alice", "m777/file", "x", 0777, [] {}, 1u,
       [&] { EXPECT_EQ(meta(h / "m777/file").mode, 0777u); }},
      {"empty content writes an empty file", "alice", "empty/file", "", 0644, [] {}, 0u,
       [&] {
         EXPECT_TRUE(meta(h / "empty/file").regular);
         EXPECT_EQ(read_file(h / "empty/file"), "");
       }},
      {"an existing file is replaced whole", "alice", "replace/file", "new", 0600,
       [&] {
         // The old text has 14 bytes and the new one 3, so a write over the old bytes without
         // truncation would leave a visible tail.
         dir(h / "replace", kAlice);
         put(h / "replace/file", "old and longer", kAlice, 0644);
       },
       3u, [&] {
         EXPECT_EQ(read_file(h / "replace/file"), "new");
         EXPECT_EQ(meta(h / "replace/file").mode, 0600u);
       }},
      {"a link to a directory inside the home on the way", "alice", "inlink/via/file", "x", 0644,
       [&] {
         // Links on the way are refused even when they stay inside the home and belong to the
         // account; where the link leads makes no difference.
         dir(h / "inlink/real", kAlice);
         link(h / "inlink/real", h / "inlink/via", kAlice);
       },
       core::Err{FilesOpError(Kind::ParentNotUsable)},
       [&] { EXPECT_FALSE(meta(h / "inlink/real/file").exists); }},
      {"a link to /etc on the way", "alice", "etclink/qorin-planted", "x", 0644,
       [&] { link("/etc", h / "etclink", kAlice); },
       core::Err{FilesOpError(Kind::ParentNotUsable)},
       [&] { EXPECT_FALSE(meta("/etc/qorin-planted").exists); }},
      {"a directory of another user on the way, even 0777", "alice", "foreign/sub/file", "x", 0644,
       [&] { dir(h / "foreign/sub", kBob, 0777); },
       core::Err{FilesOpError(Kind::ParentNotUsable)},
       [&] { EXPECT_FALSE(meta(h / "foreign/sub/file").exists); }},
      {"a root directory on the way", "alice", "rootdir/file", "x", 0644,
       [&] { dir(h / "rootdir", 0, 0777); }, core::Err{FilesOpError(Kind::ParentNotUsable)},
       [&] { EXPECT_FALSE(meta(h / "rootdir/file").exists); }},
      {"a link at the target is replaced, its target untouched", "alice", "tlink/target", "new", 0644,
       [&] {
         // Only links on the way are refused. At the last name the link itself gives way to a
         // regular file, and "precious" proves that nothing was written through it.
         dir(h / "tlink", kAlice);
         put(h / "tlink/victim", "precious", kAlice);
         link(h / "tlink/victim", h / "tlink/target", kAlice);
         link("/etc/passwd", h / "tlink/target2", kAlice);
       },
       3u, [&] {
         EXPECT_TRUE(meta(h / "tlink/target").regular);
         EXPECT_EQ(read_file(h / "tlink/target"), "new");
         EXPECT_EQ(read_file(h / "tlink/victim"), "precious");
       }},
      {"a directory at the target", "alice", "tdir/target", "x", 0644,
       [&] { dir(h / "tdir/target", kAlice); }, core::Err{FilesOpError(Kind::WriteFailed)},
       [&] {
         EXPECT_TRUE(meta(h / "tdir/target").directory);
         // A write that fails at the last step must also take its temporary file away.
         EXPECT_TRUE(temporaries_in(h / "tdir").empty());
       }},
      {"a second hard link keeps the old content", "alice", "hard/target", "new", 0644,
       [&] {
         dir(h / "hard", kAlice);
         put(h / "hard/target", "old", kAlice);
         // Both names share one inode. The write must put a new file under the name; changing the
         // old inode in place would alter hard/other too.
         fs::create_hard_link(h / "hard/target", h / "hard/other");
       },
       3u, [&] {
         EXPECT_EQ(read_file(h / "hard/target"), "new");
         EXPECT_EQ(read_file(h / "hard/other"), "old");
       }},
      {"a root file in the account's own directory is replaced by the account's", "alice",
       "rootfile/target", "new", 0644,
       [&] {
         // Replacing a name needs write permission on the directory, not on the file, so the
         // account may displace root's 0600 file in a directory it owns. The result belongs to the
         // account.
         dir(h / "rootfile", kAlice);
         put(h / "rootfile/target", "root's", 0, 0600);
       },
       3u, [&] {
         EXPECT_EQ(meta(h / "rootfile/target").uid, kAlice);
         EXPECT_EQ(read_file(h / "rootfile/target"), "new");
       }},
      {"a directory the account set to 0300", "alice", "wx/file", "x", 0644,
       [&] { dir(h / "wx", kAlice, 0300); }, 1u,
       [&] { EXPECT_EQ(read_file(h / "wx/file"), "x"); }},
      {"a directory the account set to 0311, with a new directory below", "alice", "wxx/new/file", "x",
       0644, [&] { dir(h / "wxx", kAlice, 0311); }, 1u,
       [&] {
         EXPECT_EQ(read_file(h / "wxx/new/file"), "x");
         // A new directory gets 0755 and does not take over the 0311 of the one above it.
         EXPECT_EQ(meta(h / "wxx/new").mode, 0755u);
       }},
      {"a home the account set to 0311", "tighthome", "a/file", "x", 0644, [] {}, 1u,
       [] { EXPECT_EQ(read_file("/home/tighthome/a/file"), "x"); }},
      {"an account missing from the password database", "ghost", "f2", "x", 0644, [] {},
       core::Err{FilesOpError::privilege(core::privs::PrivError(PrivKind::NoSuchAccount))},
       [] { EXPECT_FALSE(meta("/home/ghost/f2").exists); }},
      {"an account without a home", "nohome", "file", "x", 0644, [] {},
       core::Err{FilesOpError(Kind::ParentNotUsable)}, [] { EXPECT_FALSE(meta("/home/nohome").exists); }},
      {"a home owned by root", "foreignhome", "file", "x", 0644, [] {},
       core::Err{FilesOpError(Kind::ParentNotUsable)},
       [] { EXPECT_FALSE(meta("/home/foreignhome/file").exists); }},
      {"a home that is a link", "linkhome", "file", "x", 0644, [] {},
       core::Err{FilesOpError(Kind::ParentNotUsable)},
       [] { EXPECT_FALSE(meta("/home/linkhome.real/file").exists); }},
  };
  // A restrictive umask must not change any mode.
  const mode_t old_umask = ::umask(077);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Setup runs under the 077 umask as well, which does no harm because dir and put set their
    // modes with chmod.
    c.setup();
    WriteFileInput input{account(c.account), rel(c.path), c.content, c.mode};
    auto got = write_file(host, input);
    // Success and failure are compared first, since only one of value and error may be read below.
    // The streamed text says what happened instead.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "succeeded" : got.error().message());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error(), c.want.error()) << got.error().message();
    }
    c.check();
  }
  ::umask(old_umask);
}

TEST_F(FilesHostTest, ModesAreExactUnderAnyUmask) {
  // The child inherits the agent's umask; even one that masks every bit
  // must not change a mode or keep the account out of a directory it made.
  for (const mode_t mask : {mode_t{0}, mode_t{0277}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // The number is printed in decimal, so the masks 0, 0277 and 0777 give the directories umask0,
    // umask191 and umask511, and no round meets another's files.
    const std::string top = "umask" + std::to_string(mask);
    const mode_t old_umask = ::umask(mask);
    auto got = write_file(host, WriteFileInput{account("alice"), rel(top + "/a/f"), "abc", 0640});
    ::umask(old_umask);
    // The old umask is back before this assertion, so an early return cannot leave the mask in
    // force for later tests.
    ASSERT_TRUE(got) << got.error().message();
    // A plain mkdir with 0755 under umask 0777 would give mode 0, and the account could not enter
    // its own new directory. The expected 0755 therefore has to be set explicitly, before the next
    // level is made.
    EXPECT_EQ(meta(home / top).mode, 0755u);
    EXPECT_EQ(meta(home / top / "a").mode, 0755u);
    EXPECT_EQ(meta(home / top / "a/f").mode, 0640u);
    EXPECT_EQ(read_file(home / top / "a/f"), "abc");
  }
}

// ---- Removals ----------------------------------------------------------------------------

struct RemoveCase {
  // The same shape as WriteCase, but a removal has no value to return, so `want` is plain success
  // or the exact error.
  const char* what;
  const char* account;
  const char* path;
  std::function<void()> setup;
  core::Result<void, FilesOpError> want;
  std::function<void()> check;
};

TEST_F(FilesHostTest, RemoveEdgeCases) {
  const fs::path h = home;
  const core::Result<void, FilesOpError> ok = core::Unit{};
  // Both helpers return a check to run later. The inner lambda copies the path, because the
  // parameter is gone by the time the check runs.
  auto stays = [](fs::path p) { return [p] { EXPECT_TRUE(meta(p).exists) << p; }; };
  auto gone = [](fs::path p) { return [p] { EXPECT_FALSE(meta(p).exists) << p; }; };
  // Order matters here: the first case makes the directory r, and later cases put their entries in
  // it without making it again.
  const std::vector<RemoveCase> cases = {
      {"the account's own file", "alice", "r/own", [&] { dir(h / "r", kAlice); put(h / "r/own", "x", kAlice); },
       ok, gone(h / "r/own")},
      {"a name with blanks and quotes", "alice", "r/my \"notes\" $1.txt",
       [&] { put(h / "r/my \"notes\" $1.txt", "x", kAlice); }, ok, gone(h / "r/my \"notes\" $1.txt")},
      {"a path that does not exist", "alice", "r/missing", [] {}, core::Err{FilesOpError(Kind::NoSuchEntry)},
       [] {}},
      {"a link that points outside the home", "alice", "r/out",
       [&] { link("/etc/passwd", h / "r/out", kAlice); }, core::Err{FilesOpError(Kind::EscapesHome)},
       [&] {
         // A refusal must leave both ends alone: neither the link nor the file it points to may
         // go.
         EXPECT_TRUE(meta(h / "r/out").symlink);
         EXPECT_TRUE(meta("/etc/passwd").regular);
       }},
      {"a link that points inside the home", "alice", "r/in", [&] { link(h / "r/own2", h / "r/in", kAlice); put(h / "r/own2", "x", kAlice); },
       core::Err{FilesOpError(Kind::RemoveFailed)}, [&] {
         // This link resolves inside the home, so it passes the check that gives EscapesHome above
         // and is refused by the removal step instead. That is why the two link cases expect
         // different errors.
         EXPECT_TRUE(meta(h / "r/in").symlink);
         EXPECT_TRUE(meta(h / "r/own2").exists);
       }},
      {"a directory", "alice", "r/adir", [&] { dir(h / "r/adir", kAlice); },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/adir")},
      {"a file with a second hard link", "alice", "r/linked",
       [&] {
         put(h / "r/linked", "x", kAlice);
         // The second name raises the link count to 2, and a regular file of the account is
         // refused for that alone.
         fs::create_hard_link(h / "r/linked", h / "r/linked2");
       },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/linked")},
      {"a file owned by root", "alice", "r/rootfile", [&] { put(h / "r/rootfile", "x", 0); },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/rootfile")},
      {"a file of another user", "alice", "r/bobs", [&] { put(h / "r/bobs", "x", kBob, 0666); },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/bobs")},
      {"a FIFO", "alice", "r/fifo",
       [&] {
         ASSERT_EQ(::mkfifo((h / "r/fifo").c_str(), 0644), 0);
         ASSERT_EQ(::chown((h / "r/fifo").c_str(), kAlice, kAlice), 0);
       },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/fifo")},
      {"a link to a directory inside the home on the way", "alice", "r/vialink/f",
       [&] {
         // The path resolves to r/realdir/f, inside the home and owned by the account, yet the
         // removal refuses to pass through a link.
         dir(h / "r/realdir", kAlice);
         put(h / "r/realdir/f", "x", kAlice);
         link(h / "r/realdir", h / "r/vialink", kAlice);
       },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/realdir/f")},
      {"a directory of another user on the way", "alice", "r/bobdir/f",
       [&] {
         // The file is alice's and the directory is 0777, so the kernel would let her unlink it.
         // The refusal comes from the directory's owner.
         dir(h / "r/bobdir", kBob, 0777);
         put(h / "r/bobdir/f", "x", kAlice);
       },
       core::Err{FilesOpError(Kind::RemoveFailed)}, stays(h / "r/bobdir/f")},
      {"the account's file with mode 0", "alice", "r/mode0", [&] { put(h / "r/mode0", "x", kAlice, 0); }, ok,
       gone(h / "r/mode0")},
      {"the account's file with mode 0200", "alice", "r/mode200",
       [&] { put(h / "r/mode200", "x", kAlice, 0200); }, ok, gone(h / "r/mode200")},
      {"a file below a directory the account set to 0300", "alice", "r/wx/f",
       [&] {
         dir(h / "r/wx", kAlice);
         put(h / "r/wx/f", "x", kAlice);
         // Mode 0300 lets the owner enter the directory and change its entries but not list it, so
         // opening it for reading as the account would fail.
         ASSERT_EQ(::chmod((h / "r/wx").c_str(), 0300), 0);
       },
       ok, gone(h / "r/wx/f")},
      {"a file below a directory the account set to 0311", "alice", "r/wxx/f",
       [&] {
         dir(h / "r/wxx", kAlice);
         put(h / "r/wxx/f", "x", kAlice, 0);
         ASSERT_EQ(::chmod((h / "r/wxx").c_str(), 0311), 0);
       },
       ok, gone(h / "r/wxx/f")},
      {"an account missing from the password database, home and entry present", "ghost", "f", [] {},
       core::Err{FilesOpError::privilege(core::privs::PrivError(PrivKind::NoSuchAccount))},
       stays("/home/ghost/f")},
      {"an account without a home", "nohome", "f", [] {}, core::Err{FilesOpError(Kind::NoSuchEntry)}, [] {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.setup();
    auto got = delete_entry(host, DeleteEntryInput{account(c.account), rel(c.path)});
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? "succeeded" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error(), c.want.error()) << got.error().message();
    }
    c.check();
  }
  // The case above left the entry in place, so the same call can be repeated to check the full
  // message text.
  EXPECT_EQ(delete_entry(host, DeleteEntryInput{account("ghost"), rel("f")}).error().message(),
            "privileged work as the account failed: no such account");
}

// ---- Races -------------------------------------------------------------------------------

// Forks a process running as `uid` that runs `loop` until killed.
pid_t spawn_as(uid_t uid, const std::function<void()>& loop) {
  // The child leaves through _exit, so it runs none of the test program's exit handlers and does
  // not flush its copied output buffers a second time.
  pid_t pid = fork();
  if (pid == 0) {
    gid_t g = uid;
    // The order is fixed: changing groups needs root, and setuid gives root up. Were setuid first,
    // the group calls would fail. The group id is taken to equal the user id.
    if (setgroups(1, &g) != 0 || setgid(uid) != 0 || setuid(uid) != 0) _exit(1);
    loop();
    _exit(0);
  }
  return pid;
}

// SIGKILL cannot be caught, so the loop surely ends, and waitpid collects the child so that no
// zombie stays behind.
void stop(pid_t pid) {
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Every name and content below `root`, links as their targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
  std::map<std::string, std::string> seen;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const fs::path& p = e.path();
    // Links are tested first because is_regular_file follows them, and a link to a file would
    // otherwise be recorded by content. The iterator does not descend into linked directories by
    // default, so the walk stays below `root`.
    if (e.is_symlink()) {
      seen[p] = "-> " + fs::read_symlink(p).string();
    } else if (e.is_regular_file()) {
      seen[p] = read_file(p);
    } else {
      seen[p] = "<dir>";
    }
  }
  return seen;
}

// Runs writes and removals through race/d while the account keeps exchanging that directory for
// links. Each operation may succeed or be refused, but nothing outside the home may change,
// whatever the moment of the swap.
TEST_F(FilesHostTest, DirectorySwappedForLinksWhileWorkingNeverReachesOutside) {
  const fs::path race = home / "race";
  dir(race / "d", kAlice);
  const int rounds = 100;
  // Outside the home: a directory the account may write, holding every name
  // the operations below use, and /etc.
  const fs::path outside = "/tmp/alice-outside";
  // The account owns this directory and may write in it, so file permissions would not stop an
  // operation that followed the link; only the host's own handling of the path can.
  dir(outside, kAlice, 0700);
  for (int i = 0; i < rounds; ++i) {
    // One name per round, v0 to v99, so each removal has a fresh file to aim at. The same names
    // exist outside, where a misdirected removal would find a match.
    put(race / "d" / ("v" + std::to_string(i)), "inside", kAlice);
    put(outside / ("v" + std::to_string(i)), "outside", kAlice);
  }
  put(outside / "written.txt", "outside", kAlice);
  dir(outside / "sub", kAlice, 0700);
  put(outside / "sub" / "f", "outside", kAlice);
  link(outside, race / "to-outside", kAlice);
  link("/etc", race / "to-etc", kAlice);
  // The states to compare against are taken before the swapper starts. For /etc only the names are
  // kept, plus the content of passwd.
  const auto outside_before = snapshot(outside);
  const auto etc_names_before = [] {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator("/etc")) names.insert(e.path().filename());
    return names;
  }();
  const std::string passwd_before = read_file("/etc/passwd");

  // The account swaps its directory for a link and back, atomically, as
  // fast as it can.
  const std::string d = race / "d", to_outside = race / "to-outside", to_etc = race / "to-etc";
  // RENAME_EXCHANGE swaps two names in one step, so race/d is at all times either the directory or
  // a link and never missing. Each pair of calls restores the start: directory, link outside,
  // directory, link to /etc, directory again.
  pid_t swapper = spawn_as(kAlice, [&] {
    for (;;) {
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, to_outside.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, to_outside.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, to_etc.c_str(), RENAME_EXCHANGE);
      ::renameat2(AT_FDCWD, d.c_str(), AT_FDCWD, to_etc.c_str(), RENAME_EXCHANGE);
    }
  });

  // Which refusal comes back depends on when the swap falls, so a set is accepted. Removing v7,
  // for example, can give EscapesHome if the outside link is in place while resolving, and
  // RemoveFailed if it arrives after that.
  const std::set<Kind> write_refusals = {Kind::ParentNotUsable, Kind::WriteFailed};
  const std::set<Kind> remove_refusals = {Kind::NoSuchEntry, Kind::EscapesHome, Kind::RemoveFailed};
  int writes_ok = 0, removes_ok = 0;
  for (int i = 0; i < rounds; ++i) {
    auto w = write_file(host, WriteFileInput{account("alice"), rel("race/d/written.txt"), "new", 0644});
    if (w) {
      ++writes_ok;
    } else {
      EXPECT_TRUE(write_refusals.count(w.error().kind())) << w.error().message();
    }
    // Setup makes no sub inside race/d, so this write also has to create a directory while the
    // swaps go on. Outside, sub/f already exists and would show a write that went astray.
    auto n = write_file(host, WriteFileInput{account("alice"), rel("race/d/sub/f"), "new", 0644});
    if (!n) {
      EXPECT_TRUE(write_refusals.count(n.error().kind())) << n.error().message();
    }
    auto r = delete_entry(host, DeleteEntryInput{account("alice"), rel("race/d/v" + std::to_string(i))});
    if (r) {
      ++removes_ok;
    } else {
      EXPECT_TRUE(remove_refusals.count(r.error().kind())) << r.error().message();
    }
  }
  stop(swapper);

  // A stray write would turn "outside" into "new", a stray removal would drop a name, and a stray
  // temporary file would add one; each makes the maps differ.
  EXPECT_EQ(snapshot(outside), outside_before);
  std::set<std::string> etc_names_after;
  for (const auto& e : fs::directory_iterator("/etc")) etc_names_after.insert(e.path().filename());
  EXPECT_EQ(etc_names_after, etc_names_before);
  EXPECT_EQ(read_file("/etc/passwd"), passwd_before);
  // The counts are printed and not asserted, because timing decides how many operations get
  // through.
  std::printf("race: %d of %d writes and %d of %d removals went through\n", writes_ok, rounds, removes_ok,
              rounds);
}

// ---- A killed child ------------------------------------------------------------------------

// Kills every child of this process, at random moments, until stopped.
class ChildKiller {
 public:
  ChildKiller() : thread_([this] { run(); }) {}
  ~ChildKiller() {
    // The thread sees the flag only between rounds, so the join may wait for a sleep of up to 20
    // ms. After it, no child of a later test can be killed.
    stop_ = true;
    thread_.join();
  }
  int kills() const { return kills_; }

 private:
  void run() {
    // The fixed seed repeats the same delays, 0 to 19999 microseconds, though where each kill
    // lands still depends on scheduling.
    std::mt19937 rng(12345);
    const pid_t self = getpid();
    while (!stop_) {
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
      DIR* proc = opendir("/proc");
      if (proc == nullptr) continue;
      while (struct dirent* e = readdir(proc)) {
        // Entries of /proc that are not processes have names atoi turns into 0, and are skipped.
        const int pid = std::atoi(e->d_name);
        if (pid <= 0) continue;
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or a ")", so parsing
        // starts after the last one: "42 (a) b) S 7" gives state S and parent 7. A process that
        // has already gone leaves an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        int ppid = 0;
        char state = 0;
        if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        // A zombie still accepts a signal, so without the state test an already dead child would
        // be counted as another kill.
        if (ppid == self && state != 'Z' && ::kill(pid, SIGKILL) == 0) ++kills_;
      }
      closedir(proc);
    }
  }
  std::atomic<bool> stop_{false};
  std::atomic<int> kills_{0};
  // Declared last because members are initialised in this order: the thread starts at once and
  // reads stop_ and kills_, which must exist by then.
  std::thread thread_;
};

TEST_F(FilesHostTest, KilledChildLeavesTheOldFileOrTheWholeNewOne) {
  const fs::path target = home / "killed" / "target";
  // Both contents are 1 MiB, 1048576 bytes, and differ in every byte, so a partial or mixed file
  // equals neither.
  const std::string a(1 << 20, 'a');
  const std::string b(1 << 20, 'b');
  dir(home / "killed", kAlice);
  put(target, a, kAlice);
  std::string current = a;
  int done = 0, killed = 0;
  {
    // The block bounds the killer's life: it is joined on the way out, also when an assertion
    // returns early.
    ChildKiller killer;
    for (int i = 0; i < 40; ++i) {
      // Picks the content the file does not hold now, so a finished write is always a visible
      // change.
      const std::string& next = current == a ? b : a;
      auto got = write_file(host, WriteFileInput{account("alice"), rel("killed/target"), next, 0644});
      const std::string now = read_file(target);
      // Holds whether or not the write succeeded: a child may die before or after the new file
      // takes the name, so after a failure either content is allowed.
      ASSERT_TRUE(now == a || now == b) << "round " << i << ": " << now.size() << " bytes";
      if (got) {
        ++done;
        ASSERT_EQ(now, next) << "round " << i;
      } else {
        ++killed;
        ASSERT_EQ(got.error().kind(), Kind::Privilege) << got.error().message();
        // The signal must come through with its number. Another error would mean the write failed
        // for a reason other than the kill.
        ASSERT_EQ(got.error().privilege_error(), core::privs::PrivError(PrivKind::Signalled, SIGKILL));
      }
      // Taken from the file and not from `next`, since a killed write may have left either
      // content.
      current = now;
    }
  }
  std::printf("killed child: %d writes finished, %d children killed\n", done, killed);
}

}  // namespace
}  // namespace qorin::ops::files
