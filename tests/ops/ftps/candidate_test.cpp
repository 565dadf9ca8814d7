// The candidate run of the real host with small programs standing in for
// vsftpd: what an early exit reports, and that a survivor is killed with
// everything it started. It writes /run/qorin/scratch: sandbox only.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "ops/ftps/process_ftps_host.hpp"
#include "support/eventually.hpp"

namespace {

using namespace qorin::ops::ftps;
using namespace std::chrono_literals;

constexpr const char* kScratch = "/run/qorin/scratch";

class Candidate : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/qorin-candidate-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // An executable shell script standing in for the daemon.
  std::string program(const std::string& body) {
    const std::string path = dir_ + "/daemon";
    std::ofstream(path) << "#!/bin/sh\n" << body;
    std::filesystem::permissions(path, std::filesystem::perms(0755));
    return path;
  }
  static bool candidate_left() {
    if (!std::filesystem::exists(kScratch)) return false;
    for (const auto& e : std::filesystem::directory_iterator(kScratch)) {
      if (e.path().filename().string().rfind(".qorin-ftps-candidate-", 0) == 0) return true;
    }
    return false;
  }
  std::string read(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Whether the process is gone or dead. A killed grandchild is reaped by
  // the namespace's init in its own time, so a zombie counts as ended; the
  // kill itself takes effect asynchronously, hence the wait.
  static bool ends(pid_t pid) {
    return qorin::test::eventually(
        [pid] {
          std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
          std::string line;
          if (!std::getline(stat, line)) return true;
          const auto close = line.rfind(')');
          return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
        },
        std::chrono::minutes(1), std::chrono::milliseconds(10));
  }
  std::string dir_;
  const ProcessFtpsHost host_;
};

TEST_F(Candidate, AnEarlyExitGivesOutputThenErrorThenWhatWentToDescriptorZero) {
  // The script records the candidate's path, mode and text, and the
  // arguments after it, then refuses the way vsftpd does.
  const auto daemon = program(
      "stat -c %a \"$1\" > " + dir_ + "/mode\n"
      "cp \"$1\" " + dir_ + "/seen\n"
      "shift; echo \"$@\" > " + dir_ + "/args\n"
      "cat > " + dir_ + "/stdin\n"
      "printf 'out\\n'; printf 'err\\n' >&2\n"
      "printf '500 OOPS: unrecognised variable in config file: ssl_tlsv12\\n' >&0\n"
      "exit 2\n");
  auto result = host_.run_candidate(daemon, "listen=YES\n", {"-obackground=NO", "-v"}, 1500ms);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(*result,
            "out\nerr\n500 OOPS: unrecognised variable in config file: ssl_tlsv12\n");
  EXPECT_EQ(read("mode"), "600\n");
  EXPECT_EQ(read("seen"), "listen=YES\n");
  EXPECT_EQ(read("args"), "-obackground=NO -v\n");
  EXPECT_EQ(read("stdin"), "");  // end of file at once, never a hang
  EXPECT_FALSE(candidate_left());
  EXPECT_EQ(std::filesystem::status(kScratch).permissions(), std::filesystem::perms(0700));
}

TEST_F(Candidate, AQuietExitWithStatusZeroIsAnEmptyOutput) {
  auto result = host_.run_candidate(program("exit 0\n"), "x", {}, 1500ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::optional<std::string>(""));
}

TEST_F(Candidate, ASurvivorIsKilledWithItsGroupAndLeavesNothing) {
  const auto daemon = program("sleep 60 &\necho $! > " + dir_ + "/child\necho $$ > " + dir_ +
                              "/self\nwait\n");
  auto result = host_.run_candidate(daemon, "x", {}, 300ms);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, std::nullopt);
  for (const char* name : {"self", "child"}) {
    EXPECT_TRUE(ends(std::stoi(read(name)))) << name << " still runs";
  }
  EXPECT_FALSE(candidate_left());
}

TEST_F(Candidate, AChattyCandidateIsNotMistakenForASurvivor) {
  // More than a pipe holds, then an exit: the output is drained meanwhile.
  auto result = host_.run_candidate(program("head -c 300000 /dev/zero | tr '\\0' a\nexit 1\n"),
                                    "x", {}, 1500ms);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ((*result)->size(), 300000u);
}

TEST_F(Candidate, AProgramThatCannotStartIsToolFailed) {
  auto result = host_.run_candidate(dir_ + "/missing", "x", {}, 1500ms);
  EXPECT_EQ(result.error(), FtpsError::tool_failed(-1));
  EXPECT_FALSE(candidate_left());
}

}  // namespace
