// A write answers only once its rename (or removal) is on disk: the directory
// holding the changed entry is flushed after the rename and before the
// commands run, and a flush that fails there rolls the change back. The
// file calls are replaced by recording ones that forward to the real calls,
// so the test sees their order and can make one directory flush fail.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "fixture.hpp"
#include "ops/safe_write/step_hook.hpp"

namespace qorin::ops::safe_write {
namespace {

using test::FakeHost;
using test::TempTree;
using test::exists;
using test::mode_of;
using test::put;
using test::slurp;

constexpr const char* kTempPrefix = ".qorin-safe-write-";

// What the recording calls saw, in order, and which entry's directory flush
// is to fail (the first flush after that entry's rename or removal).
std::vector<std::string> g_trace;
std::string g_fail_flush_after;

std::string base_name(const std::string& path) { return path.substr(path.rfind('/') + 1); }

std::string fd_path(int fd) {
  char buf[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("?") : std::string(buf, static_cast<size_t>(n));
}

std::string entry(const char* name) {
  return std::string(name).rfind(kTempPrefix, 0) == 0 ? "temp" : name;
}

int recording_fsync(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    const bool after_change = !g_trace.empty() && (g_trace.back() == "rename " + g_fail_flush_after ||
                                                   g_trace.back() == "unlink " + g_fail_flush_after);
    g_trace.push_back("flush dir " + base_name(fd_path(fd)));
    if (!g_fail_flush_after.empty() && after_change) {
      g_fail_flush_after.clear();  // once: the rollback's own flushes succeed
      errno = EIO;
      return -1;
    }
  } else {
    g_trace.push_back("flush file");
  }
  return ::fsync(fd);
}

int recording_renameat(int old_dir, const char* old_name, int new_dir, const char* new_name) {
  const int r = ::renameat(old_dir, old_name, new_dir, new_name);
  if (r == 0) g_trace.push_back("rename " + entry(new_name));
  return r;
}

int recording_unlinkat(int dir, const char* name, int flags) {
  const int r = ::unlinkat(dir, name, flags);
  if (r == 0) g_trace.push_back("unlink " + entry(name));
  return r;
}

const testing::FileCalls kRecording{recording_fsync, recording_renameat, recording_unlinkat};

class Durability : public ::testing::Test {
 protected:
  void SetUp() override {
    g_trace.clear();
    g_fail_flush_after.clear();
    testing::set_file_calls(&kRecording);
    ASSERT_EQ(::mkdir((tree_ / "b").c_str(), 0755), 0);
    host_.on_validate = [] {
      g_trace.push_back("validate");
      return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(0));
    };
    host_.on_reload = [] {
      g_trace.push_back("reload");
      return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(0));
    };
  }
  void TearDown() override { testing::set_file_calls(nullptr); }

  TempTree tree_;
  FakeHost host_;
};

TEST_F(Durability, EachRenameOrRemovalIsFlushedBeforeTheCommandsRun) {
  const std::string dir = base_name(tree_.root());
  const std::string a = tree_ / "a.conf";
  const std::string b = tree_ / "b/b.conf";

  put(a, "old a", 0644);
  ASSERT_TRUE(write_config(host_, a, "new a", host_.validate, host_.reload));
  EXPECT_EQ(g_trace, (std::vector<std::string>{"flush file", "flush dir " + dir, "rename a.conf",
                                               "flush dir " + dir, "validate", "reload"}));

  g_trace.clear();
  ASSERT_TRUE(write_config_set(host_, {{a, "set a", 0644}, {b, "set b", 0600}}, host_.validate,
                               host_.reload));
  EXPECT_EQ(g_trace, (std::vector<std::string>{"flush file", "flush dir " + dir, "flush file",
                                               "flush dir b", "rename a.conf", "flush dir " + dir,
                                               "rename b.conf", "flush dir b", "validate", "reload"}));

  g_trace.clear();
  ASSERT_TRUE(remove_config(host_, a, host_.validate, host_.reload));
  EXPECT_EQ(g_trace, (std::vector<std::string>{"unlink a.conf", "flush dir " + dir, "validate", "reload"}));
}

TEST_F(Durability, FailedFlushAfterTheSwapIsAFlushErrorAndRollsBack) {
  const std::string a = tree_ / "a.conf";
  const std::string b = tree_ / "b/b.conf";
  const std::string c = tree_ / "c.conf";
  struct Case {
    const char* name;
    std::string fail_after;
    std::function<core::Result<void, SafeWriteError>(FakeHost&)> run;
  };
  const std::vector<Case> cases{
      {"write", "a.conf",
       [&](FakeHost& h) { return write_config(h, a, "new a", h.validate, h.reload); }},
      {"second member of a set", "b.conf",
       [&](FakeHost& h) {
         return write_config_set(h, {{a, "new a", 0600}, {b, "new b", 0600}, {c, "new c", 0600}},
                                 h.validate, h.reload);
       }},
      {"removal", "a.conf", [&](FakeHost& h) { return remove_config(h, a, h.validate, h.reload); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    put(a, "old a", 0640);
    ::unlink(b.c_str());
    put(c, "old c", 0644);
    g_trace.clear();
    g_fail_flush_after = k.fail_after;

    ::testing::internal::CaptureStdout();
    auto r = k.run(host_);
    log::flush();
    const std::string logged = ::testing::internal::GetCapturedStdout();

    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not flush the temporary configuration file to disk");
    EXPECT_TRUE(g_fail_flush_after.empty()) << "the flush after the swap never happened";
    EXPECT_EQ(slurp(a), "old a");
    EXPECT_EQ(mode_of(a), 0640u);
    EXPECT_FALSE(exists(b));
    EXPECT_EQ(slurp(c), "old c");
    EXPECT_FALSE(tree_.has_temp_files());
    EXPECT_FALSE(TempTree::has_temp_files_in(tree_ / "b"));
    EXPECT_EQ(logged.find("rollback was refused"), std::string::npos) << logged;
    for (const std::string& step : g_trace) EXPECT_NE(step, "validate");
  }
}

}  // namespace
}  // namespace qorin::ops::safe_write
