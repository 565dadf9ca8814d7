// The argument lists the backup host gives its programs, the member listing
// it reads back, and the start-up check of the tools.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "distro/distro.hpp"
#include "name_list.hpp"
#include "ops/backup/archive/restorable_paths.hpp"
#include "ops/backup/archive/scan_members.hpp"
#include "ops/backup/process_backup_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/backup/real_executable_lookup.hpp"
#include "ops/backup/verify_backup_binaries.hpp"

namespace qorin::ops::backup {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// Dereferences the parse result without a check, so it may be called only with a name that
// AccountName accepts.
core::validation::AccountName account(const char* name) {
  return *core::validation::AccountName::parse(name);
}

// The order matters to tar. Each -C applies to the members named after it, so "." is taken from
// the home, while "databases" and "manifest.json" come from the scratch directory. The transform
// turns a leading dot into "home", so ./a is stored as home/a, and its S flag leaves the targets
// of symbolic links as they are.
TEST(ArchiveArguments, SixteenWordsInTheirOrder) {
  const ArchiveSpec spec{"/home/alice", "/var/lib/qorin-scratch/backup/x", "/var/backups/qorin/alice/x.tar.gz.partial"};
  EXPECT_EQ(ArchiveSpec::arguments(spec, "/usr/bin/gzip"),
            (Args{"--create", "--use-compress-program=/usr/bin/gzip", "--numeric-owner",
                  "--one-file-system", "--sparse", "--transform", "s|^\\.|home|S", "--file",
                  "/var/backups/qorin/alice/x.tar.gz.partial", "-C", "/home/alice", ".", "-C",
                  "/var/lib/qorin-scratch/backup/x", "databases", "manifest.json"}));
  // A path that is not UTF-8 is shown with U+FFFD in its place.
  const ArchiveSpec odd{"/home/a\xFF", "/s", "/a"};
  // Word 10, counted from zero, is the home directory after the first -C. The single byte FF
  // becomes the three bytes EF BF BD.
  EXPECT_EQ(ArchiveSpec::arguments(odd, "/usr/bin/gzip")[10], "/home/a\xEF\xBF\xBD");
}

TEST(ExtractArguments, TenWordsOrElevenForTheHome) {
  // The archive comes in on standard input ("--file -"), which is why the path /a.tar.gz appears
  // in none of the expected lists. These seven words are common to the three cases; the tails add
  // three, or four for the home.
  const Args head{"--extract", "--use-compress-program=/usr/bin/gzip", "--numeric-owner",
                  "--no-same-owner", "--no-same-permissions", "--file", "-"};
  // Copies the shared head before appending, so one case's tail cannot leak into the next.
  auto with = [&](Args tail) {
    Args all = head;
    all.insert(all.end(), tail.begin(), tail.end());
    return all;
  };
  EXPECT_EQ(ExtractSpec::arguments({"/a.tar.gz", "/d", ExtractMembers::manifest()}, "/usr/bin/gzip"),
            with({"-C", "/d", "manifest.json"}));
  EXPECT_EQ(ExtractSpec::arguments({"/a.tar.gz", "/d", ExtractMembers::databases()}, "/usr/bin/gzip"),
            with({"-C", "/d", "databases"}));
  // The home's members are stored below "home/". Stripping one component puts home/a at /d/a
  // instead of /d/home/a.
  EXPECT_EQ(ExtractSpec::arguments({"/a.tar.gz", "/d", ExtractMembers::home(account("alice"))},
                                   "/usr/bin/gzip"),
            with({"--strip-components=1", "-C", "/d", "home"}));
}

// The output path is joined to its option with "=", making one word. --databases comes last
// because the client takes the words after it as database names.
TEST(DumpArguments, NineWordsWithTheResultFileJoined) {
  const auto db = *core::validation::DatabaseName::for_account(account("alice"), "shop");
  EXPECT_EQ(dump_arguments(db, "/s/databases/alice_shop.sql"),
            (Args{"--single-transaction", "--quick", "--max-statement-time=900", "--routines", "--triggers",
                  "--events", "--hex-blob", "--result-file=/s/databases/alice_shop.sql", "--databases",
                  "alice_shop"}));
}

// A stand-in archiver: a shell script that does `body` whatever it is asked,
// in a directory of its own.
class StandInTar {
 public:
  // mkdtemp fills in the pattern in place, so it must be a writable array and not a string
  // literal. The body can find files next to the script through "$(dirname "$0")".
  explicit StandInTar(const std::string& body) {
    char pattern[] = "/tmp/qorin-standin-tar.XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = pattern;
    // The temporary stream closes the file at the end of this statement. A script still open for
    // writing could not be executed.
    std::ofstream(dir_ / "tar") << "#!/bin/sh\n" << body << "\n";
    fs::permissions(dir_ / "tar", fs::perms::owner_all);
  }
  // The destructor removes the directory, so a copy would delete it while the other object still
  // used it.
  StandInTar(const StandInTar&) = delete;
  StandInTar& operator=(const StandInTar&) = delete;
  ~StandInTar() { fs::remove_all(dir_); }

  const fs::path& dir() const { return dir_; }
  // Only the archiver does anything here; the other three programs are /bin/false and fail if they
  // are run. The host is given just the script's path, so this object must outlive the calls made
  // on the host.
  ProcessBackupHost host() const { return ProcessBackupHost((dir_ / "tar").string(), "/bin/false", "/bin/false", "/bin/false"); }

 private:
  fs::path dir_;
};

// What a taker was handed: each name's length, and the largest piece.
class PieceMeter final : public MemberNames {
 public:
  std::vector<std::size_t> lengths;
  std::size_t largest_piece = 0;

  // Counts the bytes and drops them, so measuring a huge name takes no memory for it. A name's
  // length is complete only at name_end, which then resets the count for the next name.
  void piece(std::string_view bytes) override {
    current_ += bytes.size();
    largest_piece = std::max(largest_piece, bytes.size());
  }
  // Accepts whatever it is given, so the listing is read to its end.
  BackupResult<void> name_end() override {
    lengths.push_back(current_);
    current_ = 0;
    return core::Unit{};
  }

 private:
  std::size_t current_ = 0;
};

// One carriage return before a line feed is dropped and others stay: "home/a\r\rb\r\n" gives
// "home/a\r\rb", and a line holding only "\r\n" counts as empty. A last name without a line feed
// is still delivered.
TEST(MemberListing, SplitAtLineFeedsWithoutEmptyNames) {
  const struct {
    std::string listing;
    int status;
    Args names;
  } cases[] = {
      {"home/\nhome/a\r\n\n\ndatabases/\nmanifest.json\n\n", 0, {"home/", "home/a", "databases/", "manifest.json"}},
      {"", 0, {}},
      {"last-without-line-feed", 0, {"last-without-line-feed"}},
      {"home/a\r\rb\r\n\r\n", 0, {"home/a\r\rb"}},
      {"home/\n", 2, {"home/"}},
  };
  for (const auto& c : cases) {
    // The listing goes into a file that the script prints, so its bytes need no shell quoting. The
    // script's exit status is the row's status.
    StandInTar tar("cat \"$(dirname \"$0\")/listing\"; exit " + std::to_string(c.status));
    std::ofstream(tar.dir() / "listing") << c.listing;
    testing::NameList names;
    auto r = tar.host().list_members("/a.tar.gz", names);
    // Checked before the result, because names read before the archiver failed have already been
    // handed over: the row with status 2 still yields "home/".
    EXPECT_EQ(names.names, c.names) << c.listing;
    if (c.status == 0) {
      EXPECT_TRUE(r) << c.listing;
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), BackupError::archiver_failed(c.status));
    }
  }
}

// The listing is read as it comes: a name of many megabytes reaches the
// check in pieces no larger than one read, and the check keeps what it
// shows of it while it counts the rest.
TEST(MemberListing, AHugeNameIsReadInPiecesAndCountedWhole) {
  // 64 MiB. The script prints "home/", then that many zero bytes turned into the letter a, so the
  // full name is 67108869 bytes long.
  constexpr std::size_t kHuge = 64u << 20;
  StandInTar tar("printf home/; head -c " + std::to_string(kHuge) +
                 " /dev/zero | tr '\\0' a; printf '\\nmanifest.json\\n'");
  const auto host = tar.host();
  PieceMeter meter;
  ASSERT_TRUE(host.list_members("/a.tar.gz", meter));
  // The 5 is the length of "home/", and 13 is the length of "manifest.json".
  EXPECT_EQ(meter.lengths, (std::vector<std::size_t>{kHuge + 5, 13}));
  EXPECT_LE(meter.largest_piece, 1u << 20);

  RestorablePaths check;
  // The archive is /dev/null, so the host can open an output without leaving a file behind.
  const ArchiveSpec spec{"/home/alice", "/scratch", "/dev/null"};
  auto r = host.create_archive(spec, check);
  ASSERT_FALSE(r);
  // The error shows and counts the path without its "home/" prefix. The check keeps the first
  // kKeptListedName bytes of the listed name, five of which are that prefix, so five fewer are
  // shown, while the length reported is the whole kHuge.
  EXPECT_EQ(r.error(), BackupError::path_too_long(std::string(kKeptListedName - 5, 'a'), kHuge));
}

// A name refused ends the archiver there: what the archiver would still
// write (64 MiB of empty lines, then a mark that it finished) is never read.
TEST(MemberListing, TheFirstRefusedNameEndsTheArchiverThere) {
  // One byte over the longest path allowed, measured below "home/", so it is the shortest one to
  // be refused.
  const std::string deep(kLongestRestorablePath + 1, 'd');
  // The 64 MiB of empty lines are far more than a pipe holds. The script can reach its touch only
  // if somebody keeps reading, so a missing "finished" file shows that reading stopped at the
  // refused name.
  const auto archiver = [](const std::string& first) {
    return "printf '%s\\n' '" + first + "'; head -c 67108864 /dev/zero | tr '\\0' '\\n'; " +
           "touch \"$(dirname \"$0\")/finished\"";
  };
  {
    StandInTar tar(archiver("home/../x"));
    auto r = scan_members(tar.host(), "/a.tar.gz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::member_outside_layout("home/../x"));
    EXPECT_FALSE(fs::exists(tar.dir() / "finished"));
  }
  {
    // The same early stop on the creation side, where the names arrive while the archive is being
    // written rather than from a listing of a finished one.
    StandInTar tar(archiver("home/" + deep));
    RestorablePaths check;
    auto r = tar.host().create_archive({"/home/alice", "/scratch", "/dev/null"}, check);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), BackupError::path_too_long(deep, kLongestRestorablePath + 1));
    EXPECT_FALSE(fs::exists(tar.dir() / "finished"));
  }
}

// The hosts keep the adapter (the backup host through its cron host): one
// made from a temporary would call through a dangling reference, so that
// construction does not compile.
static_assert(!std::is_constructible_v<ProcessBackupHost, distro::DebianAdapter>);
// A const temporary needs its own check: if only the non-const rvalue were rejected, this one
// would still bind to a const reference.
static_assert(!std::is_constructible_v<ProcessBackupHost, const distro::DebianAdapter>);
// The counterpart to the refusals: an adapter that outlives the call, passed by reference to its
// base, must still be accepted.
static_assert(std::is_constructible_v<ProcessBackupHost, const distro::DistroAdapter&>);
static_assert(!std::is_constructible_v<cron::ProcessCronHost, distro::DebianAdapter>);

TEST(ProcessBackupHost, TakesTheAdaptersPathsAndAClockThatNeverGoesNegative) {
  const ProcessBackupHost host{distro::adapter_for(distro::DistroFamily::Debian)};
  EXPECT_EQ(host.tar(), "/usr/bin/tar");
  EXPECT_EQ(host.gzip(), "/usr/bin/gzip");
  EXPECT_EQ(host.dump_client(), "/usr/bin/mariadb-dump");
  EXPECT_EQ(host.database_client(), "/usr/bin/mysql");
  // A lower bound in September 2020, so a clock that returned zero would fail.
  EXPECT_GT(host.now_unix(), 1600000000);
  using std::chrono::system_clock;
  // One hour before the epoch would be -3600 and is held at 0. On the next line, 2500 milliseconds
  // become 2, since the fraction is cut off and not rounded.
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} - std::chrono::hours(1)), 0);
  EXPECT_EQ(seconds_since_epoch(system_clock::time_point{} + std::chrono::milliseconds(2500)), 2);
}

// Answers from a table; records what it was asked.
class TableLookup : public ExecutableLookup {
 public:
  explicit TableLookup(std::map<std::string, bool> table) : table_(std::move(table)) {}
  // A path missing from the table counts as not executable, so a row need only list the tools that
  // are present.
  bool is_executable(const std::string& path) const override {
    asked.push_back(path);
    auto found = table_.find(path);
    return found != table_.end() && found->second;
  }
  // Mutable because is_executable is const, yet the order of the questions is part of what the
  // test checks.
  mutable Args asked;

 private:
  std::map<std::string, bool> table_;
};

// The tools are asked for in the order tar, gzip, dump client, and the check stops at the first
// one missing. In the second row gzip is false, so the dump client is not asked about. The
// database client appears in no list of questions.
TEST(VerifyBackupBinaries, FirstMissingToolInOrderAndNeverTheClient) {
  const distro::DebianAdapter adapter;
  struct Case {
    std::map<std::string, bool> table;
    std::string want;  // empty: passes
    Args asked;
  };
  const std::vector<Case> cases = {
      {{{"/usr/bin/tar", true}, {"/usr/bin/gzip", true}, {"/usr/bin/mariadb-dump", true}},
       "",
       {"/usr/bin/tar", "/usr/bin/gzip", "/usr/bin/mariadb-dump"}},
      {{{"/usr/bin/tar", true}, {"/usr/bin/gzip", false}},
       "gzip is required for backups but is not executable at /usr/bin/gzip",
       {"/usr/bin/tar", "/usr/bin/gzip"}},
      {{}, "tar is required for backups but is not executable at /usr/bin/tar", {"/usr/bin/tar"}},
      {{{"/usr/bin/tar", true}, {"/usr/bin/gzip", true}},
       "database dump client is required for backups but is not executable at /usr/bin/mariadb-dump",
       {"/usr/bin/tar", "/usr/bin/gzip", "/usr/bin/mariadb-dump"}},
  };
  for (const auto& c : cases) {
    TableLookup lookup(c.table);
    auto r = verify_backup_binaries(adapter, lookup);
    if (c.want.empty()) {
      EXPECT_TRUE(r);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), BackupError::Kind::ToolNotExecutable);
      EXPECT_EQ(r.error().to_string(), c.want);
    }
    // Compares the whole list in order, so an extra lookup, a changed order or a search that goes
    // on after a failure would show even when the error text is right.
    EXPECT_EQ(lookup.asked, c.asked);
  }
}

TEST(RealExecutableLookup, RegularFileWithAnExecuteBitFollowingLinks) {
  char tmpl[] = "/tmp/qorin-lookup.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  // The mode is set by chmod because a file made through a stream has no execute bit, and chmod,
  // unlike creation, is not subject to the umask.
  auto file = [&](const char* name, mode_t mode) {
    std::ofstream(dir / name) << "#!/bin/sh\n";
    ::chmod((dir / name).c_str(), mode);
    return (dir / name).string();
  };
  const RealExecutableLookup lookup;
  EXPECT_TRUE(lookup.is_executable(file("owner-only", 0700)));
  // Mode 0601 gives the owner no execute bit, yet the answer is true: a bit for any class is
  // enough, whether or not the caller could run the file.
  EXPECT_TRUE(lookup.is_executable(file("others-only", 0601)));
  EXPECT_FALSE(lookup.is_executable(file("plain", 0644)));
  // mkdtemp makes the directory with mode 0700, so it has an execute bit and is refused only for
  // not being a regular file.
  EXPECT_FALSE(lookup.is_executable(dir.string()));  // a directory, 0700
  EXPECT_FALSE(lookup.is_executable((dir / "missing").string()));
  fs::create_symlink(dir / "owner-only", dir / "link");
  EXPECT_TRUE(lookup.is_executable((dir / "link").string()));
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_FALSE(lookup.is_executable((dir / "dangling").string()));
  fs::remove_all(dir);
}

// The account's room is read from its line of /home's device only; a
// trailing "*" (over a limit) does not hide a number, a hard limit of 0 is
// the tools' "no limit", and the files columns follow the blocks' grace
// when there is one.
TEST(QuotaRoom, ReadFromTheHomeDevicesLineOfTheWideReport) {
  // Two file systems, so that the parser has to find the device mounted on /home, /dev/sdb1,
  // before it picks a line of the report.
  const std::string mounts = "/dev/sda1 / ext4 rw 0 0\n/dev/sdb1 /home ext4 rw,usrquota 0 0\n";
  const std::string header =
      "Disk quotas for user alice (uid 1001): \n"
      "     Filesystem  blocks   quota   limit   grace   files   quota   limit   grace\n";
  struct Case {
    const char* what;
    std::string mounts;
    std::string report;
    std::optional<QuotaRoom> room;
  };
  // Sizes are in blocks of 1024 bytes: a limit of 2000 with 100 used gives 2048000 and 102400. The
  // soft limit of 1000 is not used. A block grace such as "6days" moves the files columns one word
  // to the right. With an inode limit but no block limit, the byte limit becomes the largest
  // 64-bit value, so only the inodes restrict. When neither kind of limit is set, there is no room
  // to report.
  const Case cases[] = {
      {"under the limit", mounts, header + "      /dev/sdb1     100    1000    2000               5       0       0\n",
       QuotaRoom{2000 * 1024, 100 * 1024}},
      {"over the soft limit, in grace", mounts,
       header + "      /dev/sdb1    1500*   1000    2000  6days       5       0       0\n",
       QuotaRoom{2000 * 1024, 1500 * 1024}},
      {"no hard limit", mounts, header + "      /dev/sdb1     100    1000       0               5       0       0\n",
       std::nullopt},
      {"only another file system's line", mounts,
       header + "      /dev/sda1     100    1000    2000               5       0       0\n", std::nullopt},
      {"nothing mounted on /home", "/dev/sda1 / ext4 rw 0 0\n",
       header + "      /dev/sda1     100    1000    2000               5       0       0\n", std::nullopt},
      {"the last mount on /home decides", mounts + "/dev/sdc1 /home xfs rw,uquota 0 0\n",
       header + "      /dev/sdb1     100    1000    2000\n      /dev/sdc1       7       0       9\n",
       QuotaRoom{9 * 1024, 7 * 1024}},
      {"a number that does not read", mounts, header + "      /dev/sdb1     1k0    1000    2000\n", std::nullopt},
      {"an inode limit", mounts, header + "      /dev/sdb1     100    1000    2000               5      50      60\n",
       QuotaRoom{2000 * 1024, 100 * 1024, 60, 5}},
      {"an inode limit, the blocks in grace", mounts,
       header + "      /dev/sdb1    1500*   1000    2000  6days      61*     50      60  7days\n",
       QuotaRoom{2000 * 1024, 1500 * 1024, 60, 61}},
      {"an inode limit alone", mounts, header + "      /dev/sdb1     100       0       0               5       0      60\n",
       QuotaRoom{std::numeric_limits<std::uint64_t>::max(), 100 * 1024, 60, 5}},
      {"an empty report", mounts, "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_quota_room(c.report, c.mounts, "/home"), c.room) << c.what;
  }
  // Usage above the limit gives 0 free; an unsigned 100 - 300 would wrap to a huge number. The
  // inode count follows the same rule, and without an inode limit it is nullopt, which differs
  // from having 0 left.
  EXPECT_EQ((QuotaRoom{100, 300}).free_bytes(), 0u);
  EXPECT_EQ((QuotaRoom{300, 100}).free_bytes(), 200u);
  EXPECT_EQ((QuotaRoom{300, 100}).free_inodes(), std::nullopt);
  EXPECT_EQ((QuotaRoom{300, 100, 10, 4}).free_inodes(), 6u);
  EXPECT_EQ((QuotaRoom{300, 100, 10, 12}).free_inodes(), 0u);
}

}  // namespace
}  // namespace qorin::ops::backup

namespace qorin::ops::backup {
namespace {

// A server with two ordinary connections free, whatever is asked (the
// stand-in client), and three dumps at once: the daemon's dumps already
// admitted count against what is free, so the third starts only once one of
// the first two has ended, never on the connection the server keeps for
// the daemon's statements; a server with none free refuses the dump with a
// text that says so.
TEST(DumpAdmission, TheDaemonsOwnRunningDumpsCountAgainstTheSpareConnections) {
  char tmpl[] = "/tmp/qorin-admission.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  const auto script = [&](const char* name, const std::string& body) {
    std::ofstream(dir / name) << "#!/bin/sh\n" << body;
    ::chmod((dir / name).c_str(), 0755);
    return (dir / name).string();
  };
  const std::string log = (dir / "log").string();
  // Reads its standard input to the end first, so the host can write its whole query, then prints
  // the "free" file. The file is read again at each call, which lets the test change the answer
  // later.
  const std::string client = script("client", "cat >/dev/null\ncat " + (dir / "free").string() + "\n");
  // Finds the output path in the --result-file= word and writes to it. The one-second sleep makes
  // admitted dumps overlap visibly. "end" is logged before the process exits, so a dump waiting
  // for that exit cannot log its "start" first.
  const std::string dump = script("dump",
                                  "for a in \"$@\"; do case \"$a\" in --result-file=*) out=\"${a#--result-file=}\";; "
                                  "esac; done\necho start >> " + log + "\nsleep 1\necho end >> " + log +
                                      "\necho dumped > \"$out\"\n");
  std::ofstream(dir / "free") << "2\n";
  const ProcessBackupHost host("/bin/false", "/bin/false", dump, client);
  const auto account = core::validation::AccountName::parse("alice").value();
  const auto database = core::validation::DatabaseName::decode(account, "alice_shop").value();

  std::vector<std::thread> dumps;
  std::atomic<int> dumped{0};
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the threads run; each dump
    // thus gets its own output file.
    dumps.emplace_back([&, i] {
      if (host.dump_database(database, dir / ("dump" + std::to_string(i) + ".sql"))) ++dumped;
    });
  }
  for (auto& t : dumps) t.join();
  EXPECT_EQ(dumped.load(), 3);
  // Replays the log as a running count. The order start, start, end, start, end, end gives 1, 2,
  // 1, 2, 1, 0, with a peak of 2.
  int running = 0;
  int most = 0;
  std::ifstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    running += line == "start" ? 1 : -1;
    most = std::max(most, running);
  }
  // Equality checks both sides: 3 would mean a dump was let in too early, and 1 that the dumps ran
  // one after another.
  EXPECT_EQ(most, 2);

  std::ofstream(dir / "free", std::ios::trunc) << "0\n";
  const auto refused = host.dump_database(database, dir / "refused.sql");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), BackupError::no_spare_connection("alice_shop"));
  // The dump script creates its output file, so a missing file shows that the refusal came before
  // any dump was written.
  EXPECT_FALSE(fs::exists(dir / "refused.sql"));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qorin::ops::backup
