// Creation and the archive steps with the real tar and gzip, in the
// sandbox: accounts made with useradd, the agent's own backup and scratch
// roots, hostile homes and hand-made archives.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include "core/paths.hpp"
#include "core/process/host_data.hpp"
#include "distro/distro.hpp"
#include "ops/backup/archive/restorable_paths.hpp"
#include "ops/backup/backup.hpp"
#include "name_list.hpp"
#include "sandbox_setup.hpp"
#include "ustar.hpp"

namespace qorin::ops::backup {
namespace {

using namespace testing;
using K = BackupError::Kind;
using core::validation::DatabaseName;

// An account without databases: the backup made with it holds an empty databases/ directory and no
// dump.
class NoDatabases : public DatabaseCatalog {
 public:
  core::Result<std::vector<DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName&) const override {
    return std::vector<DatabaseName>{};
  }
};

class DiscardingSink : public ProgressSink {
 public:
  void report(BackupStage, std::uint32_t) override {}
};

// Random id in the 8-4-4-4-12 form of a version 4 UUID: the fixed 4 and 8 are the version and
// variant digits. The generator is static, so it is seeded once per process and later calls draw
// on from there.
std::string fresh_id() {
  static std::mt19937_64 rng(std::random_device{}());
  const std::uint64_t a = rng(), b = rng();
  char text[37];
  // A width such as %04x is only a minimum, so a value that could outgrow its group is masked
  // first; otherwise the text would get longer than 36 characters and snprintf would cut it.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>(a >> 16) & 0xffff, static_cast<unsigned>(a) & 0xfff,
                static_cast<unsigned>(b >> 48) & 0xfff, static_cast<unsigned long long>(b & 0xffffffffffffull));
  return text;
}

// Replaces an existing file's content and sets the mode outright, past the umask. The stream is a
// temporary, so the bytes are flushed and the file closed before the chmod. A new file belongs to
// root, so tests that need the account as owner chown afterwards.
void put(const fs::path& p, const std::string& bytes, mode_t mode = 0644) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(p.c_str(), mode);
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(rng());
  return out;
}

// Whether the decompressed archive holds `text` anywhere; nothing when it
// does not decompress whole. Read here rather than through gzip and grep:
// the check follows each of hundreds of backups, and the three processes it
// took cost more than the backup they checked.
std::optional<bool> decompressed_holds(const fs::path& archive, const std::string& text) {
  gzFile in = ::gzopen(archive.c_str(), "rb");
  if (in == nullptr) return std::nullopt;
  std::string bytes;
  char chunk[1 << 16];
  int n = 0;
  while ((n = ::gzread(in, chunk, sizeof chunk)) > 0) bytes.append(chunk, static_cast<std::size_t>(n));
  // gzread hands back a file without a gzip header as it stands; gzdirect tells the two apart and
  // has to be asked before the handle is closed.
  const bool compressed = ::gzdirect(in) == 0;
  // gzclose stands first so that the handle is released whatever the other two say. It also
  // reports a stream that ended in the middle, which need not have shown as a negative n.
  if (::gzclose(in) != Z_OK || n < 0 || !compressed) return std::nullopt;
  return bytes.find(text) != std::string::npos;
}

// Common ground for the tests with real programs: SetUp makes the backup and scratch roots, create
// runs a whole backup without databases, and artifact gives the place where its archive is
// expected.
class RealTar : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure here keeps the test body from running, and it comes before anything is
    // written, so outside the sandbox no directory is made and no account added.
    ASSERT_TRUE(in_sandbox_now()) << "runs only in the sandbox";
    make_agent_trees();
  }
  static bool in_sandbox_now() { return present("/run/qorin-sandbox"); }

  BackupResult<BackupSummary> create(const std::string& account, const std::string& id) {
    DiscardingSink sink;
    return create_backup(host, NoDatabases(), account_named(account), backup_id(id), agent_root(), sink);
  }
  static fs::path artifact(const std::string& account, const std::string& id) {
    return kBackupRoot / account / (id + ".tar.gz");
  }

  const ProcessBackupHost host{distro::adapter_for(distro::DistroFamily::Debian)};
};

// One home with many awkward kinds of entry goes through create, list, read the manifest and
// extract. The expectations on the staging tree repeat what is laid out here, less the mode bits
// and the socket that must not come back.
TEST_F(RealTar, HostileHomeIsArchivedWholeAndExtractedForTheAccount) {
  const auto ids = make_account("hostile");
  const fs::path home = "/home/hostile";
  put(home / ".bashrc", "export X=1\n");
  fs::create_directories(home / ".config/app");
  put(home / ".config/app/settings", "s");
  put(home / "new\nline", "newline");
  put(home / "back\\slash", "backslash");
  put(home / "target.txt", "target");
  fs::create_symlink("target.txt", home / "link");
  fs::create_symlink("/etc/passwd", home / "abs");
  fs::create_symlink("nowhere", home / "dangling");
  fs::create_directories(home / "a");
  fs::create_directories(home / "b");
  put(home / "a/one", "linked");
  fs::create_hard_link(home / "a/one", home / "b/two");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0644), 0);
  {
    // bind leaves a socket file behind that outlives the descriptor, which is what tar then meets.
    // The path is short enough for the fixed array in sun_path.
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (home / "sock").c_str());
    ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(s);
  }
  {
    const int fd = ::open((home / "sparse").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // Three bytes written just short of 1 GiB give a file of exactly 1 GiB that is nearly all
    // hole.
    ASSERT_EQ(::pwrite(fd, "end", 3, (1L << 30) - 3), 3);
    ::close(fd);
  }
  put(home / "private", "mine", 0600);
  fs::create_directories(home / "shared");
  put(home / "shared/inside", "in");
  fs::create_directories(home / "tmp");
  put(home / "setuid", "#!/bin/sh\n");
  // The chown comes before the three modes below, since changing the owner of an executable file
  // clears its set-id bits.
  ASSERT_EQ(sh("chown -R hostile:hostile /home/hostile"), 0);
  ::chmod((home / "shared").c_str(), 02775);
  ::chmod((home / "tmp").c_str(), 01777);
  ::chmod((home / "setuid").c_str(), 04755);
  put(home / "rootfile", "root's", 0644);  // left owned by root

  const std::string id = fresh_id();
  auto created = create("hostile", id);
  ASSERT_TRUE(created) << created.error().to_string();
  const fs::path archive = artifact("hostile", id);
  EXPECT_EQ(sh("gzip -t '" + archive.string() + "'"), 0);

  // Members: the home's tree, the (empty) dumps and the manifest, nothing else.
  auto members = testing::scanned_members(host, archive);
  ASSERT_TRUE(members) << members.error().to_string();
  const std::vector<std::string>& m = *members;
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.front(), "home/");
  EXPECT_EQ(m.back(), "manifest.json");
  for (const char* want : {"home/.bashrc", "home/.config/app/settings", "home/new\\nline",
                           "home/back\\\\slash", "home/b/two", "home/fifo", "home/sparse", "databases/"}) {
    EXPECT_NE(std::find(m.begin(), m.end(), want), m.end()) << want;
  }
  EXPECT_EQ(std::find(m.begin(), m.end(), "home/sock"), m.end()) << "sockets are not archived";
  for (const auto& name : m) {
    EXPECT_TRUE(name == "home/" || name.starts_with("home/") || name == "databases/" ||
                name == "manifest.json")
        << name;
  }

  // The manifest inside is the one the sidecar holds.
  const fs::path work = "/root/qorin-manifest-" + id;
  fs::create_directories(work);
  ::chmod(work.c_str(), 0700);
  auto manifest = read_manifest(host, archive, work, account_named("hostile"));
  ASSERT_TRUE(manifest) << manifest.error().to_string();
  EXPECT_EQ(*manifest, created->state.readable_backup().manifest);
  // Same archive and working directory, other account: the manifest can be read but names hostile,
  // so it is refused.
  EXPECT_EQ(read_manifest(host, archive, work, account_named("other")).error().kind(), K::ForeignAccount);

  // Unpacked by the worker and handed to the account, even under a daemon
  // umask of 077.
  const fs::path staging = core::agent_paths::AgentPaths::restore_staging_dir(account_named("hostile"),
                                                                              backup_id(id));
  const mode_t old = ::umask(077);
  auto extracted = extract_home_as_account(host, archive, staging, account_named("hostile"), ids.uid, ids.gid);
  ::umask(old);
  ASSERT_TRUE(extracted) << extracted.error().to_string();
  // 0711 lets an account pass through to its own staging tree without listing what else is there.
  EXPECT_EQ(mode_of("/home/.qorin-restore"), 0711u);
  struct stat st {};
  ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ids.uid);
  // The iterator does not descend into links by default, and lstat looks at a link itself, so for
  // link, abs and dangling it is their own owner that is checked and not their target's.
  for (auto it = fs::recursive_directory_iterator(staging); it != fs::recursive_directory_iterator(); ++it) {
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ids.uid) << it->path();
    EXPECT_EQ(st.st_gid, ids.gid) << it->path();
  }
  struct Mode {
    const char* name;
    unsigned mode;
  };
  // Set-id and sticky bits and write access for the group or others are gone: 02775, 01777 and
  // 04755 come back as 0755. The rest keep their mode, which shows that the umask of 077 did not
  // decide it: 0644 would have become 0600.
  for (const Mode& want : std::vector<Mode>{{"private", 0600}, {"shared", 0755}, {"tmp", 0755},
                                            {"setuid", 0755}, {".bashrc", 0644}, {"rootfile", 0644},
                                            {"fifo", 0644}, {"a/one", 0644}}) {
    EXPECT_EQ(mode_of(staging / want.name), want.mode) << want.name;
  }
  // The comma expression fills st before its mode is read; the inner parentheses keep the macro
  // from taking it as two arguments.
  EXPECT_TRUE(S_ISFIFO((::lstat((staging / "fifo").c_str(), &st), st.st_mode)));
  struct stat one {}, two {};
  ASSERT_EQ(::lstat((staging / "a/one").c_str(), &one), 0);
  ASSERT_EQ(::lstat((staging / "b/two").c_str(), &two), 0);
  EXPECT_EQ(one.st_ino, two.st_ino);
  EXPECT_EQ(one.st_nlink, 2u);
  EXPECT_EQ(fs::read_symlink(staging / "link"), "target.txt");
  EXPECT_EQ(fs::read_symlink(staging / "abs"), "/etc/passwd");
  EXPECT_EQ(fs::read_symlink(staging / "dangling"), "nowhere");
  EXPECT_EQ(slurp(staging / "new\nline"), "newline");
  EXPECT_EQ(slurp(staging / "back\\slash"), "backslash");
  EXPECT_EQ(slurp(staging / ".config/app/settings"), "s");
  ASSERT_EQ(::lstat((staging / "sparse").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 1L << 30);
  // st_blocks counts units of 512 bytes. Less than 1 MiB on disk for a size of 1 GiB means the
  // hole was kept.
  EXPECT_LT(st.st_blocks * 512, 1L << 20) << "the sparse file came back dense";
  EXPECT_FALSE(present(staging / "sock"));
  fs::remove_all(staging);
  fs::remove_all(work);
}

// Two groups of archives: those whose member names already give them away, refused by
// scan_members, and those with names inside home/ that misuse a link or a node type, which are
// left to the extraction to refuse.
TEST_F(RealTar, HandMadeArchivesAreRefusedAndNothingOutsideChanges) {
  const auto ids = make_account("crafted");
  const fs::path dir = "/root/qorin-crafted";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  // A directory the account itself may write: only tar's own care keeps
  // the extraction out of it.
  const fs::path outside = "/tmp/qorin-outside";
  fs::create_directories(outside);
  put(outside / "victim", "untouched");
  ASSERT_EQ(sh("chown -R crafted:crafted " + outside.string()), 0);

  struct Scan {
    const char* what;
    Ustar archive;
    std::string refused;
  };
  std::vector<Scan> scans;
  scans.push_back({"an absolute member", Ustar().directory("home/").file("/tmp/qorin-outside/abs", "x"),
                   "/tmp/qorin-outside/abs"});
  scans.push_back({"a member climbing out of home",
                   Ustar().directory("home/").file("home/../../tmp/qorin-outside/up", "x"),
                   "home/../../tmp/qorin-outside/up"});
  scans.push_back({"a member climbing out of databases",
                   Ustar().file("databases/../x", "x"), "databases/../x"});
  for (const auto& c : scans) {
    const fs::path a = dir / "scan.tar.gz";
    ASSERT_TRUE(c.archive.write_gzipped(a));
    auto r = scan_members(host, a);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), BackupError::member_outside_layout(c.refused)) << c.what;
  }

  struct Extraction {
    const char* what;
    Ustar archive;
  };
  std::vector<Extraction> extractions;
  extractions.push_back({"a link, then a member through it",
                         Ustar().directory("home/").symlink("home/evil", outside.string()).file(
                             "home/evil/planted", "x")});
  // Members of home/ land directly in the staging directory, so the link sits in
  // /home/.qorin-restore/crafted.test; three steps up from there is /, and the target becomes
  // /tmp/qorin-outside.
  extractions.push_back({"a relative link climbing out, then a member through it",
                         Ustar().directory("home/").symlink("home/up", "../../../tmp/qorin-outside").file(
                             "home/up/planted", "x")});
  extractions.push_back({"a hard link to a file outside",
                         Ustar().directory("home/").hard_link("home/hl", (outside / "victim").string())});
  extractions.push_back({"a device node", Ustar().directory("home/").char_device("home/null", 1, 3)});
  for (const auto& c : extractions) {
    const fs::path a = dir / "extract.tar.gz";
    ASSERT_TRUE(c.archive.write_gzipped(a));
    // The scan goes by names and has to let these through; otherwise the case would never reach
    // the extraction it is about.
    ASSERT_TRUE(scan_members(host, a)) << c.what << ": every member lies below home/";
    const fs::path staging = "/home/.qorin-restore/crafted.test";
    auto r = extract_home_as_account(host, a, staging, account_named("crafted"), ids.uid, ids.gid);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), BackupError::archiver_failed(-2)) << c.what;
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"}) << c.what;
    struct stat st {};
    ASSERT_EQ(::lstat((outside / "victim").c_str(), &st), 0);
    // A hard link made in the staging tree would leave the listing and the content of outside as
    // they were; the link count is what would show it.
    EXPECT_EQ(st.st_nlink, 1u) << c.what;
    EXPECT_EQ(slurp(outside / "victim"), "untouched") << c.what;
    // The staging path is the same for each case, so what one leaves must not meet the next.
    fs::remove_all(staging);
  }
  fs::remove_all(outside);
}

// The worker's tar may only ever work in a staging top that nothing but
// root and the worker has touched: one the account put an entry into while
// it was still the account's (a link to another account's staging tree) is
// refused before tar runs, and nothing is unpacked through it.
TEST_F(RealTar, AStagingTopTheAccountPutAnEntryIntoIsRefusedBeforeTarRuns) {
  const auto ids = make_account("planter");
  const fs::path dir = "/root/qorin-planter";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const fs::path a = dir / "home.tar.gz";
  ASSERT_TRUE(Ustar().directory("home/").directory("home/evil/").file("home/evil/planted", "x").write_gzipped(a));
  const fs::path other = "/home/.qorin-restore/someone.else";
  fs::create_directories(other);
  const fs::path staging = "/home/.qorin-restore/planter.test";
  fs::remove_all(staging);
  // A plain mkdir that must succeed proves the directory is new and not left from an earlier run.
  // It is then given to the account, the state in which the entry is planted.
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  ASSERT_EQ(::chown(staging.c_str(), ids.uid, ids.gid), 0);
  fs::create_symlink(other, staging / "evil");

  // host.extract is called directly, on the staging directory prepared above. The archive's
  // home/evil/ has the name of the link, so unpacking through it would write planted into the
  // other tree.
  auto r = host.extract(ExtractSpec{a, staging, ExtractMembers::home(account_named("planter"))});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), K::StagingUnusable);
  EXPECT_TRUE(names_in(other).empty());
  fs::remove_all(staging);
  fs::remove_all(other);
  fs::remove_all(dir);
}

// Opening a FIFO for reading waits for a writer that never comes, and /dev/zero has no end, so
// reading either like a plain file would hang. Each has to end in an error of the step that reads
// it.
TEST_F(RealTar, AFifoOrADeviceInPlaceOfADumpOrTheManifestFailsWithoutHanging) {
  const fs::path dir = "/root/qorin-planted";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  const auto db = DatabaseName::for_account(account_named("planted"), "x").value();
  // The recorded name matches the planted member databases/planted_x.sql; with another name the
  // step would have no such member to look at.
  const ManifestDatabase recorded{"planted_x", 0,
                                  "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"};
  struct Case {
    const char* what;
    Ustar archive;
    bool manifest;
  };
  std::vector<Case> cases;
  cases.push_back({"a FIFO as the dump", Ustar().directory("databases/").fifo("databases/planted_x.sql"), false});
  cases.push_back({"/dev/zero as the dump",
                   Ustar().directory("databases/").char_device("databases/planted_x.sql", 1, 5), false});
  cases.push_back({"a FIFO as the manifest", Ustar().fifo("manifest.json"), true});
  cases.push_back({"/dev/zero as the manifest", Ustar().char_device("manifest.json", 1, 5), true});
  for (const auto& c : cases) {
    const fs::path a = dir / "planted.tar.gz";
    ASSERT_TRUE(c.archive.write_gzipped(a));
    ASSERT_TRUE(scan_members(host, a)) << c.what;
    const fs::path work = dir / "work";
    // Emptied for each case, so that a node unpacked by the one before cannot be what this one
    // trips over.
    fs::remove_all(work);
    fs::create_directories(work);
    if (c.manifest) {
      auto r = read_manifest(host, a, work, account_named("planted"));
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), K::ManifestFailed) << c.what;
    } else {
      auto r = extract_databases_as_root(host, a, work, {{db, recorded}});
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().kind(), K::ChecksumUnreadable) << c.what;
    }
  }
  fs::remove_all(dir);
}

// A second thread keeps changing the home while tar reads it: one file grows, another is cut and
// stretched, session files vanish and a directory comes and goes. The backup has to succeed and
// decompress whole; the content of the changing files is not checked.
TEST_F(RealTar, FilesChangingWhileTheyAreArchivedDoNotFailTheBackup) {
  make_account("livesite");
  const fs::path home = "/home/livesite";
  // Incompressible data keeps tar reading for a while, behind gzip.
  put(home / "growing.log", random_bytes(24 << 20, 1));
  put(home / "shrinking.db", random_bytes(24 << 20, 2));
  fs::create_directories(home / "sessions");
  for (int i = 0; i < 200; ++i) put(home / "sessions" / ("sess_" + std::to_string(i)), random_bytes(4096, i));
  ASSERT_EQ(sh("chown -R livesite:livesite /home/livesite"), 0);

  std::atomic<bool> stop{false};
  std::thread site([&] {
    int round = 0;
    const std::string line(512, 'l');
    while (!stop.load()) {
      {
        std::ofstream(home / "growing.log", std::ios::app) << line;
      }
      // Round 0 cuts the file from 24 MiB to 1 MiB, round 4 stretches it to 16 MiB with zeros,
      // round 8 cuts it again, so tar can find it shorter or longer than it was a moment before.
      if (round % 4 == 0) ::truncate((home / "shrinking.db").c_str(), (round % 8 == 0) ? 1 << 20 : 16 << 20);
      // One session file goes per round, sess_0 to sess_199; nothing makes them again, so later
      // rounds find none. The calls take an error_code because an exception leaving the thread's
      // function would end the whole process.
      const fs::path session = home / "sessions" / ("sess_" + std::to_string(round % 200));
      std::error_code ignored;
      fs::remove(session, ignored);
      fs::remove_all(home / "sessions/gc", ignored);
      fs::create_directories(home / "sessions/gc", ignored);
      ++round;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  const std::string id = fresh_id();
  auto created = create("livesite", id);
  // Stopped and joined before the first assertion that can leave the test: destroying a thread
  // that is still joinable ends the process, and the thread works on locals of this function.
  stop = true;
  site.join();
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_TRUE(present(artifact("livesite", id)));
  EXPECT_EQ(sh("gzip -t '" + artifact("livesite", id).string() + "'"), 0);
}

TEST_F(RealTar, AFileSystemMountedInTheHomeIsNeitherMeasuredNorArchived) {
  make_account("mounted");
  const fs::path home = "/home/mounted";
  // Removed so that own, with its 100 bytes, is the only content home_bytes can count.
  for (const auto& e : fs::directory_iterator(home)) fs::remove_all(e.path());  // useradd's skeleton
  put(home / "own", std::string(100, 'o'));
  fs::create_directories(home / "mnt");
  ASSERT_EQ(::mount("qorin-test", (home / "mnt").c_str(), "tmpfs", 0, "size=4m"), 0);
  put(home / "mnt/elsewhere", std::string(5000, 'e'));
  const std::string id = fresh_id();
  // The mount has to be there for the whole backup and is detached before the assertions, so a
  // failing one does not leave it behind.
  auto created = create("mounted", id);
  ::umount2((home / "mnt").c_str(), MNT_DETACH);
  ASSERT_TRUE(created) << created.error().to_string();
  // 5100 here would mean that the 5000 bytes on the mounted file system had been measured too.
  EXPECT_EQ(created->state.readable_backup().manifest.home_bytes, 100u);
  auto members = testing::scanned_members(host, artifact("mounted", id));
  ASSERT_TRUE(members);
  // The mount point itself is kept as an empty directory; only what lies on it is left out.
  EXPECT_NE(std::find(members->begin(), members->end(), "home/mnt/"), members->end());
  EXPECT_EQ(std::find(members->begin(), members->end(), "home/mnt/elsewhere"), members->end());
}

// The right moment for the swap cannot be forced, so creation is raced against it 300 times. A
// backup may fail under it, but none that is published may contain the marker.
TEST_F(RealTar, AnAccountSwappingADirectoryForALinkNeverGetsRootOnlyFilesArchived) {
  const auto ids = make_account("swapper");
  const fs::path home = "/home/swapper";
  const fs::path secret_dir = "/root/qorin-secret";
  const std::string marker = "ROOT-ONLY-" + std::to_string(::getpid()) + "-MARKER";
  fs::create_directories(secret_dir);
  ::chmod(secret_dir.c_str(), 0700);
  put(secret_dir / "secret.txt", marker + "\n", 0600);
  fs::create_directories(home / "d");
  put(home / "d/plain.txt", "plain\n");
  fs::create_symlink(secret_dir, home / "s");
  // -h gives the link itself to the account rather than the directory it points to, so secret_dir
  // stays root's.
  ASSERT_EQ(sh("chown -R -h swapper:swapper /home/swapper"), 0);

  // The account's own process swaps "d" and the link "s" as fast as it can.
  const pid_t swapper = ::fork();
  ASSERT_GE(swapper, 0);
  if (swapper == 0) {
    // Groups go first, then the gid, then the uid: once the uid is given up the process may no
    // longer change the other two. _exit ends the child at once, so it never returns into the test
    // or runs the parent's cleanup.
    const gid_t g = ids.gid;
    if (::setgroups(1, &g) != 0 || ::setgid(ids.gid) != 0 || ::setuid(ids.uid) != 0) ::_exit(1);
    // RENAME_EXCHANGE swaps the two names in one step, so neither is ever missing: d is a
    // directory one moment and a link to secret_dir the next. The loop ends only with the SIGKILL
    // below.
    for (;;) {
      ::syscall(SYS_renameat2, AT_FDCWD, "/home/swapper/d", AT_FDCWD, "/home/swapper/s", RENAME_EXCHANGE);
    }
  }
  int leaked = 0, unreadable = 0, published = 0;
  constexpr int kRounds = 300;
  for (int i = 0; i < kRounds; ++i) {
    const std::string id = fresh_id();
    auto created = create("swapper", id);
    if (!created) continue;
    ++published;
    const auto found = decompressed_holds(artifact("swapper", id), marker);
    // An archive that does not decompress whole could hide the marker, so it is counted apart;
    // value_or(false) keeps it out of leaked.
    if (!found) ++unreadable;
    if (found.value_or(false)) ++leaked;
    (void)delete_backup(agent_root(), account_named("swapper"), backup_id(id));
  }
  ::kill(swapper, SIGKILL);
  ::waitpid(swapper, nullptr, 0);
  EXPECT_EQ(leaked, 0) << "of " << published << " archives";
  EXPECT_EQ(unreadable, 0) << "of " << published << " archives";
  // Without a single published archive the two zeros above would prove nothing.
  EXPECT_GT(published, 0);
}

// Nothing else writes to this tmpfs, so the free space stays put between the calls and the limit
// can be tested to the byte: exactly the free amount passes, one byte more is refused.
TEST_F(RealTar, ScratchRoomCountsExactlyOnAQuietFileSystem) {
  const fs::path quiet = "/run/qorin-quiet";
  fs::create_directories(quiet);
  ASSERT_EQ(::mount("qorin-quiet", quiet.c_str(), "tmpfs", 0, "size=1m,mode=0700"), 0);
  auto free = core::process::available_bytes(quiet.native());
  ASSERT_TRUE(free);
  EXPECT_TRUE(require_scratch_room(quiet, *free));
  EXPECT_EQ(require_scratch_room(quiet, *free + 1).error(), BackupError::scratch_too_small(*free, *free + 1));
  auto ceiling = scratch_dump_ceiling(quiet, Placement::kDumpCap);
  ASSERT_TRUE(ceiling);
  // The division comes first: 1,000,005 bytes free would give 100,000 * 9 = 900,000, not 900,004.
  // The cap does not enter into it as long as kDumpCap is no smaller than this.
  EXPECT_EQ(*ceiling, *free / 10 * 9);
  ::umount2(quiet.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace qorin::ops::backup

namespace qorin::ops::backup {
namespace {

class NullRestoreSink : public RestoreSink {
 public:
  void report(RestoreStage, std::uint32_t) override {}
};

// Hand-made archives published with a sidecar that agrees with them, so
// that only the archive's content can stop the restore: each is refused
// before any database or the live home is touched, and neither the staging
// tree nor the scratch directory is left.
TEST_F(RealTar, HandMadeArchivesAreRefusedByTheRestoreBeforeAnythingLive) {
  const auto ids = make_account("crafty");
  put("/home/crafty/index.html", "live");
  const fs::path outside = "/tmp/qorin-outside-restore";
  fs::create_directories(outside);
  put(outside / "victim", "untouched");
  ASSERT_EQ(sh("chown -R crafty:crafty " + outside.string()), 0);
  // The same id goes into the manifest, the file names, the sidecar and the restore call; a
  // mismatch could stop the restore before the archive's content is looked at.
  const std::string id = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
  BackupManifest manifest;
  manifest.account = "crafty";
  manifest.backup_id = id;
  manifest.created_at_unix = 1700000000;
  manifest.agent_version = "test";
  const std::string manifest_text = to_pretty_json(manifest);

  struct Case {
    const char* what;
    Ustar archive;
    BackupError expected;
  };
  // The first case is stopped by a member's name, the other two by the unpacking: their names all
  // lie inside the layout.
  std::vector<Case> cases;
  cases.push_back({"a member outside the layout",
                   Ustar().file("manifest.json", manifest_text).directory("databases/").directory("home/").file("etc/cron.d/x", "x"),
                   BackupError::member_outside_layout("etc/cron.d/x")});
  cases.push_back({"a link, then a member through it",
                   Ustar().file("manifest.json", manifest_text).directory("databases/").directory("home/").symlink("home/evil",
                       outside.string()).file("home/evil/planted", "x"),
                   BackupError::archiver_failed(-2)});
  cases.push_back({"a hard link to a file outside",
                   Ustar().file("manifest.json", manifest_text).directory("databases/").directory("home/").hard_link("home/hl",
                       (outside / "victim").string()),
                   BackupError::archiver_failed(-2)});
  const fs::path dir = kBackupRoot / "crafty";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0700);
  for (const auto& c : cases) {
    const fs::path a = dir / (id + ".tar.gz");
    ASSERT_TRUE(c.archive.write_gzipped(a)) << c.what;
    ::chmod(a.c_str(), 0600);
    // Taken anew for each case, as the archive is rewritten under the same name. The sidecar gets
    // this digest and the real file size, and the restore call is given the same digest.
    const std::string sha = checksum_file(a)->sha256;
    put(dir / (id + ".meta.json"),
        to_pretty_json(BackupSummary{id, 1, BackupState(ReadableBackup{manifest, fs::file_size(a), sha})}), 0600);
    NullRestoreSink sink;
    auto r = restore_backup(host, account_named("crafty"), backup_id(id), agent_root(), {}, sha, 33, sink);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
    EXPECT_EQ(slurp("/home/crafty/index.html"), "live") << c.what;
    EXPECT_FALSE(present(core::agent_paths::AgentPaths::restore_staging_dir(account_named("crafty"), backup_id(id))))
        << c.what;
    EXPECT_FALSE(present(core::agent_paths::AgentPaths::backup_scratch_dir(backup_id(id)))) << c.what;
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"victim"}) << c.what;
    EXPECT_EQ(slurp(outside / "victim"), "untouched") << c.what;
  }
  (void)ids;
  fs::remove_all(outside);
}


// Makes directories of 200-byte names below `home`, then a file, so that
// the file's path below the home is `length` bytes; every piece made
// relative to its parent (the whole path is too long for the kernel) and
// given to the account. Gives that path.
std::string make_deep_file(const fs::path& home, std::size_t length, const std::string& content,
                           const core::privs::AccountIds& ids) {
  std::string path;
  int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // Each round uses 201 bytes, 200 of name and a slash, and needs more than 256 left, so at least
  // 56 remain and the unsigned subtraction cannot wrap. For a length of 1000 that makes four
  // directories (804 bytes) and a file name of 196.
  while (length - path.size() > 256) {
    const std::string piece(200, 'd');
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this
    // function gives back a string.
    EXPECT_EQ(::mkdirat(dir, piece.c_str(), 0755), 0);
    EXPECT_EQ(::fchownat(dir, piece.c_str(), ids.uid, ids.gid, AT_SYMLINK_NOFOLLOW), 0);
    const int next = ::openat(dir, piece.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    dir = next;
    path += piece + "/";
  }
  const std::string leaf(length - path.size(), 'f');
  const int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  EXPECT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  EXPECT_EQ(::fchown(fd, ids.uid, ids.gid), 0);
  ::close(fd);
  ::close(dir);
  return path + leaf;
}

// The content of the file at `path` below `home`, read one piece at a time.
std::optional<std::string> read_deep_file(const fs::path& home, const std::string& path) {
  int dir = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  std::size_t start = 0;
  // For a/b/f the loop opens a, then b, and leaves start at f, which is opened as a file below. A
  // missing part, or a link in place of a directory, gives nothing; the parent is closed before
  // that is tested.
  for (std::size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
    const int next = ::openat(dir, path.substr(start, slash - start).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(dir);
    if (next < 0) return std::nullopt;
    dir = next;
  }
  const int fd = ::openat(dir, path.substr(start).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir);
  if (fd < 0) return std::nullopt;
  char buf[256];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<std::size_t>(n));
}

// The restore's tar opens each member by its whole path below the staging
// top, which the kernel refuses from 4,096 bytes on: a home holding such a
// path is refused at backup, naming it, and leaves no artifact; one just
// below the limit is backed up and restores whole.
TEST_F(RealTar, APathTooLongToRestoreRefusesTheBackupAndOneJustShorterRestoresWhole) {
  // Three accounts, so that each length has a home and a backup directory of its own. The length
  // counts the bytes below the home, without the home/ that the archive puts in front.
  const struct {
    const char* account;
    std::size_t length;
    bool refused;
  } cases[] = {
      {"deepok", kLongestRestorablePath, false},
      {"deepno", kLongestRestorablePath + 1, true},
      {"deeper", kLongestRestorablePath + 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    const auto ids = make_account(c.account);
    const fs::path home = fs::path("/home") / c.account;
    put(home / "index.html", "before");
    ASSERT_EQ(::chown((home / "index.html").c_str(), ids.uid, ids.gid), 0);
    const std::string deep = make_deep_file(home, c.length, "deep content", ids);
    const std::string id = fresh_id();
    auto created = create(c.account, id);
    if (c.refused) {
      ASSERT_FALSE(created);
      EXPECT_EQ(created.error(), BackupError::path_too_long(deep, c.length));
      EXPECT_NE(created.error().to_string().find(deep), std::string::npos);
      EXPECT_EQ(names_in(kBackupRoot / c.account), std::vector<std::string>{});
      continue;
    }
    ASSERT_TRUE(created) << created.error().to_string();
    // Changed after the backup, so that reading "before" again proves the restore replaced it.
    put(home / "index.html", "after the backup");
    NullRestoreSink sink;
    auto r = restore_backup(host, account_named(c.account), backup_id(id), agent_root(), {},
                            created->state.readable_backup().artifact_sha256, 33, sink);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(slurp(home / "index.html"), "before");
    EXPECT_EQ(read_deep_file(home, deep), "deep content");
  }
}

// A backup checks the names tar prints as it writes them, not a listing of
// the finished archive: the two must be the same names, byte for byte,
// whatever the home holds (escaped bytes, long and deep names, links).
TEST_F(RealTar, TheNamesTarPrintsAsItWritesAreTheNamesItLists) {
  const auto ids = make_account("lister");
  const fs::path home = "/home/lister";
  // Bytes that need escaping, one that is not valid UTF-8, a leading blank, a name that looks like
  // an option, and the longest name Linux file systems commonly take, 255 bytes.
  const std::vector<std::string> names = {"new\nline", "back\\slash", "tab\tx", "del\x7f", "caf\xC3\xA9", "odd\xFF",
                                          "cr\r", "q?\"'", " lead", "-rf", std::string(255, 'n')};
  for (const std::string& name : names) put(home / name, "x");
  fs::create_directories(home / "dir/sub");
  put(home / "dir/sub/f", "f");
  fs::create_hard_link(home / "dir/sub/f", home / "hard");
  fs::create_symlink("dir/sub/f", home / "sym");
  ASSERT_EQ(::mkfifo((home / "fifo").c_str(), 0644), 0);
  // Longer than create_backup accepts; create_archive on the host is expected to take it, so both
  // lists have to carry a very long name.
  const std::string deep = make_deep_file(home, kLongestRestorablePath + 900, "deep", ids);

  const fs::path work = "/root/qorin-names-work";
  fs::remove_all(work);
  fs::create_directories(work / "scratch/databases");
  put(work / "scratch/databases/lister_db.sql", "-- dump\n");
  put(work / "scratch/manifest.json", "{}");
  // The archive lies beside scratch and outside the home, so tar does not meet its own output.
  const ArchiveSpec spec{home, work / "scratch", work / "a.tar.gz"};
  testing::NameList written;
  ASSERT_TRUE(host.create_archive(spec, written));
  testing::NameList listed;
  ASSERT_TRUE(host.list_members(spec.archive, listed));
  EXPECT_EQ(written.names, listed.names);
  // Two empty lists would be equal as well, and back() needs an element.
  ASSERT_FALSE(written.names.empty());
  EXPECT_EQ(written.names.back(), "manifest.json");
  EXPECT_NE(std::find(written.names.begin(), written.names.end(), "home/new\\nline"), written.names.end());
  // The deep name has to arrive whole, which equality alone would not show if both lists had cut
  // it alike.
  EXPECT_NE(std::find(written.names.begin(), written.names.end(), "home/" + deep), written.names.end());
  fs::remove_all(work);
}

}  // namespace
}  // namespace qorin::ops::backup
