// The entry files through the process host, in real homes made with useradd:
// reads as root that never follow a link or block, writes and removals as
// the account, and what each finds when the account prepared its home.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "core/paths.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/cron/sandbox_support.hpp"

namespace qorin::ops::cron {
namespace {

using namespace testing;  // NOLINT
using K = CronError::Kind;

// The tests look at these paths on disk directly, while the host is given only the account and the
// entry id, so both must arrive at the same names: the id plus .cmd, .log or .exit.
const std::string kId = "0f8c2a44-1b2c-4d3e-8f40-123456789abc";
const std::string kHome = "/home/files";
const std::string kDir = kHome + "/.qorin/cron";
const std::string kCmd = kDir + "/" + kId + ".cmd";
const std::string kLog = kDir + "/" + kId + ".log";
const std::string kExit = kDir + "/" + kId + ".exit";

// Each test starts with no .qorin directory in either home, so a test that puts files there itself
// must first call entry_dir or make the directories on its own.
class EntryFilesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    make_account("files");
    make_account("other");
  }
  void SetUp() override {
    sh("rm -rf " + kHome + "/.qorin /home/other/.qorin");
    // make_account runs again for an account the suite already made, because the static suite
    // setup cannot fill this member; it must therefore accept an existing account and return its
    // uid.
    uid_ = make_account("files");
  }
  // Runs a shell command as the account, in its home.
  void as_files(const std::string& command) {
    // A failed assertion here leaves only this helper, not the calling test.
    ASSERT_EQ(as_account("files", "cd " + kHome + " && " + command), 0) << command;
  }
  // Made as the account, since reads refuse a cron directory that belongs to someone else.
  void entry_dir() { as_files("mkdir -p .qorin/cron"); }

  ProcessCronHost host_{kDebian};
  const core::validation::AccountName files_ = name_of("files");
  const core::validation::CronEntryId id_ = entry_id(kId);
  uid_t uid_ = 0;
};

// Whichever level is missing (.qorin, cron or the files), the read succeeds and holds no value; an
// error is kept for things that exist but cannot be read.
TEST_F(EntryFilesTest, EntryThatNeverRanReadsAsNothing) {
  for (const std::string setup : {"true", "mkdir .qorin", "mkdir -p .qorin/cron"}) {
    SCOPED_TRACE(setup);
    // Each stage starts from an empty home again, as a plain mkdir fails on a directory that is
    // already there.
    sh("rm -rf " + kHome + "/.qorin");
    as_files(setup);
    auto command = host_.read_command_file(files_, id_);
    ASSERT_TRUE(command) << command.error().message();
    EXPECT_FALSE(command->has_value());
    auto output = host_.read_output_tail(files_, id_, 65536);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->has_value());
    auto record = host_.read_run_record(files_, id_);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->has_value());
  }
}

// The write adds the final newline, and read_command_file hands it back with the text; it is
// command_from_file that takes it off.
TEST_F(EntryFilesTest, CommandWriteMakesTheDirectoriesAndModes) {
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo 'hi there'"));
  EXPECT_EQ(slurp(kCmd), "echo 'hi there'\n");
  EXPECT_EQ(meta(kCmd).mode, 0600u);
  EXPECT_EQ(meta(kCmd).uid, uid_);
  EXPECT_EQ(meta(kDir).mode, 0700u);
  EXPECT_EQ(meta(kDir).uid, uid_);
  EXPECT_EQ(meta(kHome + "/.qorin").uid, uid_);
  // Nothing but the command file: the temporary entry was renamed.
  EXPECT_EQ(std::distance(fs::directory_iterator(kDir), fs::directory_iterator()), 1);
  auto read = host_.read_command_file(files_, id_);
  ASSERT_TRUE(read);
  EXPECT_EQ(**read, "echo 'hi there'\n");

  // A directory the account opened up, or closed for itself, is set back.
  for (const char* mode : {"0777", "0300", "0000"}) {
    SCOPED_TRACE(mode);
    // The write works as the account, and mode 0000 keeps even the owner from entering the
    // directory, so the mode has to be set back before a file can be created inside.
    as_files(std::string("chmod ") + mode + " .qorin/cron");
    ASSERT_TRUE(host_.write_command_file(files_, id_, "echo again"));
    EXPECT_EQ(meta(kDir).mode, 0700u);
    EXPECT_EQ(slurp(kCmd), "echo again\n");
  }
}

// cron may start the entry at any moment: a rewrite must never show it an
// empty or partial command file (sh runs an empty file with exit 0), and a
// reader that opened the file just before it was replaced reads the whole
// old one rather than failing.
TEST_F(EntryFilesTest, ReadersNeverSeeAPartialCommandFile) {
  // Both texts have the same length and differ in each digit, so an empty, cut or mixed read
  // equals neither of them.
  const std::string one = "echo " + std::string(3000, '1');
  const std::string two = "echo " + std::string(3000, '2');
  // The first write comes before the reader starts, because a read that finds no file counts as
  // torn.
  ASSERT_TRUE(host_.write_command_file(files_, id_, one));
  std::atomic<bool> done{false};
  std::atomic<int> reads{0}, torn{0};
  std::thread reader([&] {
    while (!done.load()) {
      auto text = host_.read_command_file(files_, id_);
      ++reads;
      // An error, a missing file and a wrong text all count as torn. The order matters: the text
      // may be looked at only once the result and its value are known to exist.
      if (!text || !text->has_value() || (**text != one + "\n" && **text != two + "\n")) ++torn;
    }
  });
  // Round 0 writes the second text and the rounds then alternate, so each write changes the
  // content.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(host_.write_command_file(files_, id_, i % 2 ? one : two));
  }
  // The reader loops until it sees this flag, so it must be set before the join or the join would
  // never return.
  done = true;
  reader.join();
  // Without a single read, zero torn reads would prove nothing.
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(torn.load(), 0) << "of " << reads.load() << " reads";
}

// The rename takes the place of the link itself, so the link's target keeps its text and a regular
// file stands there afterwards.
TEST_F(EntryFilesTest, CommandWriteReplacesAFileTheAccountLinked) {
  entry_dir();
  as_files("ln -s /etc/passwd .qorin/cron/" + kId + ".cmd");
  const std::string passwd = slurp("/etc/passwd");
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo mine"));
  EXPECT_EQ(slurp("/etc/passwd"), passwd);
  EXPECT_FALSE(fs::is_symlink(kCmd));
  EXPECT_EQ(slurp(kCmd), "echo mine\n");
}

// The account exists and only its home is gone, so the error is a failed write rather than
// Privileged, and the write must not create the home.
TEST_F(EntryFilesTest, CommandWriteWithoutAHomeFails) {
  make_account("homeless");
  sh("rm -rf /home/homeless");
  auto r = host_.write_command_file(name_of("homeless"), id_, "echo x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::CommandFileNotWritten));
  EXPECT_FALSE(fs::exists("/home/homeless"));
}

// 8191 bytes is the longest file accepted. At 8192 the read fails as a whole instead of returning
// a shortened command.
TEST_F(EntryFilesTest, CommandFileLimit) {
  entry_dir();
  as_files("head -c 8191 /dev/zero | tr '\\0' a > .qorin/cron/" + kId + ".cmd");
  auto fits = host_.read_command_file(files_, id_);
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)->size(), 8191u);
  as_files("head -c 8192 /dev/zero | tr '\\0' a > .qorin/cron/" + kId + ".cmd");
  auto full = host_.read_command_file(files_, id_);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), CronError(K::FilesUnreadable));
}

TEST_F(EntryFilesTest, OutputTailIsTheLastBytes) {
  entry_dir();
  std::string output;
  for (int i = 0; output.size() < 100000; ++i) output += "line " + std::to_string(i) + "\n";
  // The loop stops at the first whole line that reaches 100000 bytes or more; cutting to that size
  // makes the expected offset exact.
  output.resize(100000);
  put(kLog, output);
  // The log was put there by the test and not by the account, and it has to belong to the account
  // to be readable.
  sh("chown files:files " + kLog);
  auto tail = host_.read_output_tail(files_, id_, 65536);
  ASSERT_TRUE(tail);
  // The tail begins at byte 34464, in the middle of the output, with no regard to line starts.
  EXPECT_EQ(**tail, output.substr(100000 - 65536));
  // A character cut at the start of the tail becomes U+FFFD.
  put(kLog, "\xc3\xa9" + std::string(4, 'x'));
  // The log is 6 bytes: two for one character, then four x. The last 5 start at the second byte of
  // that character, which is invalid alone and becomes the three bytes of U+FFFD, so the result is
  // 7 bytes, longer than the 5 asked for.
  auto cut = host_.read_output_tail(files_, id_, 5);
  ASSERT_TRUE(cut);
  EXPECT_EQ(**cut, "\xef\xbf\xbdxxxx");
}

// An exit file that exists always gives a record here; text that is no number only leaves the
// status unset. Blanks around the number and a plus sign are accepted. The range is that of a
// 32-bit signed integer: 2147483647 is read, while 2147483648 gives no status instead of wrapping
// round.
TEST_F(EntryFilesTest, RunRecordFromTheExitFile) {
  entry_dir();
  struct Case {
    std::string text;
    std::optional<std::int32_t> status;
  };
  const Case cases[] = {{"0\n", 0},          {"", std::nullopt},       {"abc\n", std::nullopt},
                        {" -7 \n", -7},      {"+3", 3},                {"2147483647", 2147483647},
                        {"-2147483648", -2147483648}, {"2147483648", std::nullopt},
                        {"1 2", std::nullopt}, {"-", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    put(kExit, c.text);
    // The finish time is the file's modification time, so touch must come after the text is
    // written, which would set it to now.
    sh("chown files:files " + kExit + " && touch -d @1700000000 " + kExit);
    auto record = host_.read_run_record(files_, id_);
    ASSERT_TRUE(record) << record.error().message();
    ASSERT_TRUE(record->has_value());
    EXPECT_EQ((*record)->exit_status, c.status);
    EXPECT_EQ((*record)->finished_at.time_since_epoch().count(), 1700000000);
  }
}

TEST_F(EntryFilesTest, RemovalSkipsMissingFiles) {
  ASSERT_TRUE(host_.remove_entry_files(files_, id_));  // no directory at all
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo x"));
  ASSERT_TRUE(host_.remove_entry_files(files_, id_));  // never ran: only the command
  EXPECT_FALSE(fs::exists(kCmd));
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo x"));
  as_files("echo out > .qorin/cron/" + kId + ".log && echo 0 > .qorin/cron/" + kId + ".exit");
  ASSERT_TRUE(host_.remove_entry_files(files_, id_));
  // Only the entry's files go; the directory stays.
  EXPECT_TRUE(fs::is_empty(kDir));
}

// A directory under the .log name cannot be removed as a file. The order is .cmd, .log, .exit, so
// the command is already gone when the removal stops, and the exit file is never reached.
TEST_F(EntryFilesTest, RemovalThatFailsStopsAtThatFile) {
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo x"));
  as_files("mkdir .qorin/cron/" + kId + ".log && echo 0 > .qorin/cron/" + kId + ".exit");
  auto r = host_.remove_entry_files(files_, id_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), CronError(K::FilesNotRemoved));
  EXPECT_FALSE(fs::exists(kCmd));
  EXPECT_TRUE(fs::exists(kExit));
}

// With no directory at all the answer is an empty map, not an absent one.
TEST_F(EntryFilesTest, EveryCommandFileIsReadByItsEntryId) {
  auto none = host_.read_all_command_files(files_);
  ASSERT_TRUE(none) << none.error().message();
  ASSERT_TRUE(none->has_value());
  EXPECT_TRUE((*none)->empty());

  const std::string second = "1a2b3c4d-0000-4000-8000-00000000000f";
  ASSERT_TRUE(host_.write_command_file(files_, id_, "echo one"));
  ASSERT_TRUE(host_.write_command_file(files_, entry_id(second), "echo two"));
  // Names that are no entry's command file.
  as_files("cd .qorin/cron && echo x > notes.cmd && echo y > " + kId + ".log && echo z > .cmd");
  auto all = host_.read_all_command_files(files_);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_TRUE(all->has_value());
  // The key is the file name without .cmd, and it must be a valid entry id: "notes" and the empty
  // name are left out, as is the .log file.
  EXPECT_EQ(**all, (CronHost::CommandFiles{{kId, "echo one\n"}, {second, "echo two\n"}}));
}

// The refusal depends on the account alone, so system accounts and unknown names give the same
// kind of error for reads, writes and removals.
TEST_F(EntryFilesTest, AccountsThatAreNotHostingAccountsArePrivileged) {
  for (const char* who : {"root", "daemon", "nosuchuser"}) {
    SCOPED_TRACE(who);
    EXPECT_EQ(host_.read_command_file(name_of(who), id_).error().kind(), K::Privileged);
    EXPECT_EQ(host_.read_run_record(name_of(who), id_).error().kind(), K::Privileged);
    EXPECT_EQ(host_.write_command_file(name_of(who), id_, "x").error().kind(), K::Privileged);
    EXPECT_EQ(host_.remove_entry_files(name_of(who), id_).error().kind(), K::Privileged);
    EXPECT_EQ(host_.read_all_command_files(name_of(who)).error().kind(), K::Privileged);
  }
  // A write that got past the check would have made this directory.
  EXPECT_FALSE(fs::exists("/root/.qorin"));
}

// What an account can put where its files should be, each read as
// unreadable (never as missing, never followed, never waited on).
struct Prepared {
  // Used as part of the test's name, so it must be unique and hold only letters, digits and
  // underscores.
  std::string name;
  std::string as_account;  // run as "files" in its home
  std::string as_root;     // run as root afterwards
};

// The base fixture is already a gtest Test, so only the parameter interface is added; its setup
// still clears both homes before each case.
class HostileHome : public EntryFilesTest, public ::testing::WithParamInterface<Prepared> {};

TEST_P(HostileHome, ReadsAreUnreadable) {
  const auto& p = GetParam();
  // The other account gets a valid command and exit status before any link to them is made. A read
  // that followed such a link would then succeed with "echo other" and fail the test, rather than
  // happen to find nothing.
  sh("mkdir -p /home/other/.qorin/cron && echo 'echo other' > /home/other/.qorin/cron/" + kId +
     ".cmd && echo 0 > /home/other/.qorin/cron/" + kId + ".exit && chown -R other:other /home/other/.qorin");
  as_files(p.as_account);
  if (!p.as_root.empty()) sh(p.as_root);
  auto command = host_.read_command_file(files_, id_);
  ASSERT_FALSE(command) << (command->has_value() ? **command : "<nothing>");
  EXPECT_EQ(command.error(), CronError(K::FilesUnreadable));
  EXPECT_EQ(command.error().message(), "the entry's files could not be read");
  auto record = host_.read_run_record(files_, id_);
  ASSERT_FALSE(record);
  EXPECT_EQ(record.error(), CronError(K::FilesUnreadable));
  // Read with the rest of the directory, as a creation reads them: the same
  // verdict, never the other account's text.
  auto all = host_.read_all_command_files(files_);
  // Two outcomes are accepted. The whole call may fail, as it must when the directory itself
  // cannot be used, or the map may list the entry without a text.
  if (!all) {
    EXPECT_EQ(all.error(), CronError(K::FilesUnreadable));
  } else {
    ASSERT_TRUE(all->has_value());
    const auto found = (*all)->find(kId);
    // The id must still be listed, or a caller would take an unreadable command file for one that
    // does not exist.
    ASSERT_NE(found, (*all)->end());
    EXPECT_FALSE(found->second.has_value());
  }
}

// Relative to the home, where as_files runs its commands; the steps run as root put /home/files/
// in front. It is built from kId, which must stay defined above it.
const std::string C = ".qorin/cron/" + kId;

// Some cases hinge on one detail. Opening a FIFO for reading normally waits for a writer, so a
// plain open would hang the test. The files with a second link belong to the account and are
// regular, so only their link count gives them away. In cron_of_another_owner root makes an empty
// directory, and the answer must be unreadable although no entry file is there.
INSTANTIATE_TEST_SUITE_P(
    Cases, HostileHome,
    ::testing::Values(
        Prepared{"cron_links_to_etc", "mkdir .qorin && ln -s /etc .qorin/cron", ""},
        Prepared{"cron_links_to_another_account", "mkdir .qorin && ln -s /home/other/.qorin/cron .qorin/cron", ""},
        Prepared{"qorin_links_to_another_account", "ln -s /home/other/.qorin .qorin", ""},
        Prepared{"cron_is_a_file", "mkdir .qorin && touch .qorin/cron", ""},
        Prepared{"qorin_is_a_file", "touch .qorin", ""},
        Prepared{"cron_of_another_owner", "mkdir .qorin", "mkdir /home/files/.qorin/cron"},
        Prepared{"files_link_to_shadow",
                 "mkdir -p .qorin/cron && ln -s /etc/shadow " + C + ".cmd && ln -s /etc/shadow " + C + ".exit", ""},
        Prepared{"files_are_fifos", "mkdir -p .qorin/cron && mkfifo " + C + ".cmd " + C + ".exit", ""},
        Prepared{"files_are_directories", "mkdir -p " + C + ".cmd " + C + ".exit", ""},
        Prepared{"files_have_a_second_link",
                 "mkdir -p .qorin/cron && echo x > " + C + ".cmd && ln " + C + ".cmd " + C +
                     ".exit && ln " + C + ".cmd .second",
                 ""},
        Prepared{"files_of_another_owner", "mkdir -p .qorin/cron",
                 "echo x > /home/files/" + C + ".cmd && echo 0 > /home/files/" + C +
                     ".exit && chown other /home/files/" + C + ".cmd /home/files/" + C + ".exit"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qorin::ops::cron
