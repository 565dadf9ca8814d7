// An account that keeps swapping what lies where its cron files should be,
// from its own process, while the agent reads and writes them: ".qorin" and
// "cron" exchanged with links to /etc and to another account's directories,
// the command file exchanged with a link to /etc/shadow, a FIFO, a
// directory and a file with a second link. Every name always exists (each
// swap is one atomic exchange), so a read may find the account's own file
// or refuse, but never report "missing", never block and never show
// another file's bytes; writes never create anything outside the home.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/fs.h>

#include <map>
#include <set>

#include "ops/cron/cron_operations.hpp"
#include "ops/cron/fake_host.hpp"
#include "ops/cron/process_cron_host.hpp"
#include "ops/cron/sandbox_support.hpp"

namespace qorin::ops::cron {
namespace {

using namespace testing;  // NOLINT
using K = CronError::Kind;

const std::string kId = "0f8c2a44-1b2c-4d3e-8f40-123456789abc";
const std::string kCmd = kId + ".cmd";
const std::string kExit = kId + ".exit";

int exchange(int dir, const char* a, const char* b) {
  return static_cast<int>(::syscall(SYS_renameat2, dir, a, dir, b, RENAME_EXCHANGE));
}

// Everything below `root`: path -> owner, mode and bytes (for files).
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto m = meta(it->path());
    std::string value = std::to_string(m.uid) + ":" + std::to_string(m.mode);
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) value += ":" + slurp(it->path());
    out[it->path().string()] = value;
  }
  return out;
}

class HostileAccount : public ::testing::Test {
 protected:
  void SetUp() override {
    uid_ = make_account("mallory");
    make_account("victim");
    sh("rm -rf /home/mallory/.qorin* /home/victim/.qorin");
    // The victim's own entry, which mallory would like the agent to read.
    sh("mkdir -p /home/victim/.qorin/cron && echo 'echo victim' > /home/victim/.qorin/cron/" + kCmd +
       " && echo 9 > /home/victim/.qorin/cron/" + kExit + " && chown -R victim: /home/victim/.qorin");
    ASSERT_TRUE(host_.write_command_file(name_of("mallory"), id_, "echo mine"));
    ASSERT_EQ(as_account("mallory",
                         "cd /home/mallory && echo 0 > .qorin/cron/" + kExit +
                             " && ln -s /home/victim/.qorin .qorin-link"
                             " && ln -s /etc .qorin/cron-etc"
                             " && ln -s /home/victim/.qorin/cron .qorin/cron-victim"
                             " && cd .qorin/cron && ln -s /etc/shadow " + kCmd + "-shadow"
                             " && mkfifo " + kCmd + "-fifo && mkdir " + kCmd + "-dir"
                             " && echo 'echo hard' > " + kCmd + "-hard && ln " + kCmd + "-hard .hard2"
                             " && ln -s /etc/shadow " + kExit + "-shadow && mkfifo " + kExit + "-fifo"),
              0);
    etc_ = snapshot("/etc");
    victim_ = snapshot("/home/victim");
  }
  void TearDown() override { stop_attacker(); }

  // Forks the account's process: it swaps for ever, until it is killed.
  void start_attacker() {
    attacker_ = ::fork();
    ASSERT_GE(attacker_, 0);
    if (attacker_ != 0) return;
    if (::setgid(uid_) != 0 || ::setuid(uid_) != 0) ::_exit(1);
    const int home = ::open("/home/mallory", O_PATH | O_DIRECTORY);
    const int qorin = ::open("/home/mallory/.qorin", O_PATH | O_DIRECTORY);
    const int cron = ::open("/home/mallory/.qorin/cron", O_PATH | O_DIRECTORY);
    const std::string cmd_alts[] = {kCmd + "-shadow", kCmd + "-fifo", kCmd + "-dir", kCmd + "-hard"};
    const std::string exit_alts[] = {kExit + "-shadow", kExit + "-fifo"};
    for (unsigned n = 0;; ++n) {
      switch (n % 5) {
        case 0:
          exchange(home, ".qorin", ".qorin-link");
          exchange(home, ".qorin", ".qorin-link");
          break;
        case 1:
          exchange(qorin, "cron", "cron-etc");
          exchange(qorin, "cron", "cron-etc");
          break;
        case 2:
          exchange(qorin, "cron", "cron-victim");
          exchange(qorin, "cron", "cron-victim");
          break;
        case 3: {
          const auto& alt = cmd_alts[(n / 5) % 4];
          exchange(cron, kCmd.c_str(), alt.c_str());
          exchange(cron, kCmd.c_str(), alt.c_str());
          break;
        }
        case 4: {
          const auto& alt = exit_alts[(n / 5) % 2];
          exchange(cron, kExit.c_str(), alt.c_str());
          exchange(cron, kExit.c_str(), alt.c_str());
          break;
        }
      }
    }
  }
  void stop_attacker() {
    if (attacker_ <= 0) return;
    ::kill(attacker_, SIGKILL);
    int status = 0;
    ::waitpid(attacker_, &status, 0);
    attacker_ = 0;
  }

  ProcessCronHost host_{kDebian};
  const core::validation::CronEntryId id_ = entry_id(kId);
  uid_t uid_ = 0;
  pid_t attacker_ = 0;
  std::map<std::string, std::string> etc_, victim_;
};

TEST_F(HostileAccount, ReadsFindTheAccountsOwnFileOrRefuse) {
  start_attacker();
  const auto mallory = name_of("mallory");
  int own = 0, refused = 0;
  for (int i = 0; i < 3000; ++i) {
    auto command = host_.read_command_file(mallory, id_);
    if (command) {
      ASSERT_TRUE(command->has_value()) << "read as missing while every name existed";
      ASSERT_EQ(**command, "echo mine\n");
      ++own;
    } else {
      ASSERT_EQ(command.error(), CronError(K::FilesUnreadable));
      ++refused;
    }
    auto record = host_.read_run_record(mallory, id_);
    if (record) {
      ASSERT_TRUE(record->has_value());
      ASSERT_EQ((*record)->exit_status, std::optional<std::int32_t>(0));
    } else {
      ASSERT_EQ(record.error(), CronError(K::FilesUnreadable));
    }
  }
  stop_attacker();
  EXPECT_GT(own, 0);
  EXPECT_GT(refused, 0);
}

TEST_F(HostileAccount, WritesAndRemovalsStayInsideTheHome) {
  start_attacker();
  const auto mallory = name_of("mallory");
  std::set<std::string> outcomes;
  for (int i = 0; i < 150; ++i) {
    auto written = host_.write_command_file(mallory, id_, "echo " + std::to_string(i));
    outcomes.insert(written ? "written" : written.error().message());
    if (i % 10 == 9) {
      auto removed = host_.remove_entry_files(mallory, id_);
      outcomes.insert(removed ? "removed" : removed.error().message());
    }
  }
  stop_attacker();
  for (const auto& o : outcomes) {
    EXPECT_TRUE(o == "written" || o == "removed" || o == "the entry's command file could not be written" ||
                o == "the entry's files could not be removed")
        << o;
  }
  EXPECT_EQ(snapshot("/etc"), etc_);
  EXPECT_EQ(snapshot("/home/victim"), victim_);
}

}  // namespace
}  // namespace qorin::ops::cron
