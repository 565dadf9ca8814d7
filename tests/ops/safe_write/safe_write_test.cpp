// Transactional configuration writes against a fake ConfigHost and a
// temporary tree. Runs in the sandbox: one case bind-mounts over a target to
// make a rename fail the way a busy mount point does.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <future>
#include <thread>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "fixture.hpp"

namespace qorin::ops::safe_write {
namespace {

using test::FakeHost;
using test::TempTree;
using test::exists;
using test::mode_of;
using test::put;
using test::slurp;

constexpr const char* kRefused =
    "a configuration file changed outside this operation; its rollback was refused";

// Collects what the operation logged.
using qorin::test::LogCapture;

class SafeWrite : public ::testing::Test {
 protected:
  core::Result<void, SafeWriteError> write(const std::string& path, const std::string& bytes) {
    return write_config(host_, path, bytes, host_.validate, host_.reload);
  }
  core::Result<void, SafeWriteError> remove(const std::string& path) {
    return remove_config(host_, path, host_.validate, host_.reload);
  }
  core::Result<void, SafeWriteError> write_set(const std::vector<ConfigFile>& files) {
    return write_config_set(host_, files, host_.validate, host_.reload);
  }

  TempTree tree_;
  FakeHost host_;
};

TEST_F(SafeWrite, NewFileGetsMode0600AfterValidateThenReload) {
  const std::string target = tree_ / "site.conf";
  ASSERT_TRUE(write(target, "server {}\n"));
  EXPECT_EQ(slurp(target), "server {}\n");
  EXPECT_EQ(mode_of(target), 0600u);
  EXPECT_EQ(host_.calls,
            (std::vector<std::string>{"/usr/sbin/nginx -t", "/usr/bin/systemctl reload nginx.service"}));
  EXPECT_FALSE(tree_.has_temp_files());
}

TEST_F(SafeWrite, ReplacedFileGetsMode0600WhateverItHadBefore) {
  const std::string target = tree_ / "site.conf";
  put(target, "old\n", 0644);
  ASSERT_TRUE(write(target, "new\n"));
  EXPECT_EQ(slurp(target), "new\n");
  EXPECT_EQ(mode_of(target), 0600u);
}

TEST_F(SafeWrite, FailedValidationLeavesOldBytesModeAndOwnerInPlace) {
  const std::string target = tree_ / "site.conf";
  put(target, "old contents\n", 0640);
  ASSERT_EQ(::chown(target.c_str(), 4321, 4322), 0);
  std::string seen_during_validation;
  host_.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    seen_during_validation = slurp(target);
    return FakeHost::exited(1, "nginx: [emerg] unexpected \"}\"\n", "ignored output");
  };
  auto r = write(target, "new contents\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration validation failed: nginx: [emerg] unexpected \"}\"\n");
  EXPECT_EQ(seen_during_validation, "new contents\n");  // validated in place
  EXPECT_EQ(slurp(target), "old contents\n");
  EXPECT_EQ(mode_of(target), 0640u);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 4322u);
  EXPECT_FALSE(tree_.has_temp_files());
  EXPECT_EQ(host_.calls.size(), 1u);  // no reload after a failed validation
}

TEST_F(SafeWrite, FailureAfterSwapRollsBackByCase) {
  struct Case {
    const char* name;
    bool existed;
    FakeHost::Handler validate;
    FakeHost::Handler reload;
    std::string message;
  };
  const std::vector<Case> cases{
      {"validation of a new file", false,
       [] { return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "bad")); },
       nullptr, "configuration validation failed: bad"},
      {"complaint only on standard output", true,
       [] {
         return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "", "stdout only"));
       },
       nullptr, "configuration validation failed: "},
      {"reload of an existing file", true, nullptr,
       [] { return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(3, "reload: no")); },
       "configuration reload failed: reload: no"},
      {"validator that cannot be started", true,
       [] {
         return core::Result<CommandOutcome, SafeWriteError>(
             core::Err{SafeWriteError::Spawn{"/usr/sbin/nginx", "No such file or directory (os error 2)"}});
       },
       nullptr, "could not run /usr/sbin/nginx: No such file or directory (os error 2)"},
      {"reload killed by a signal", false, nullptr,
       [] { return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(-1, "")); },
       "configuration reload failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    FakeHost host;
    host.on_validate = c.validate;
    host.on_reload = c.reload;
    const std::string target = tree / "pool.conf";
    if (c.existed) put(target, "previous\n", 0644);
    auto r = write_config(host, target, "next\n", host.validate, host.reload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.message);
    if (c.existed) {
      EXPECT_EQ(slurp(target), "previous\n");
      EXPECT_EQ(mode_of(target), 0644u);
    } else {
      EXPECT_FALSE(exists(target));
    }
    EXPECT_FALSE(tree.has_temp_files());
  }
}

TEST_F(SafeWrite, FileChangedByAnotherWriterIsLeftAloneWithAWarning) {
  const std::string target = tree_ / "site.conf";
  put(target, "old\n");
  host_.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    put(target, "someone else's\n", 0644);
    return FakeHost::exited(1, "invalid");
  };
  LogCapture log;
  auto r = write(target, "mine\n");
  const std::string logged = log.text();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration validation failed: invalid");
  EXPECT_EQ(slurp(target), "someone else's\n");
  EXPECT_NE(logged.find(kRefused), std::string::npos) << logged;
  EXPECT_NE(logged.find("target_path=" + target), std::string::npos) << logged;
}

TEST_F(SafeWrite, FileRemovedByAnotherWriterIsNotRecreated) {
  const std::string target = tree_ / "site.conf";
  put(target, "old\n");
  host_.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    ::unlink(target.c_str());
    return FakeHost::exited(1, "invalid");
  };
  LogCapture log;
  auto r = write(target, "mine\n");
  EXPECT_NE(log.text().find(kRefused), std::string::npos);
  ASSERT_FALSE(r);
  EXPECT_FALSE(exists(target));
}

TEST_F(SafeWrite, RestoreThatFailsIsReportedWithItsCause) {
  const std::string target = tree_ / "site.conf";
  put(target, "old\n");
  host_.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    // A directory where the file was: the restore cannot even read it.
    ::unlink(target.c_str());
    ::mkdir(target.c_str(), 0700);
    return FakeHost::exited(1, "broken");
  };
  auto r = write(target, "new\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "rollback failed after configuration validation failed: broken: Is a directory (os error 21)");
  const auto* failed = r.error().get_if<SafeWriteError::RollbackFailed>();
  ASSERT_NE(failed, nullptr);
  EXPECT_TRUE(failed->cause->is<SafeWriteError::Validation>());
}

TEST_F(SafeWrite, FailuresBeforeTheSwapChangeNothingAndRunNothing) {
  const std::string dir_target = tree_ / "a-directory";
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string path;
  };
  const std::vector<Case> cases{{"unreadable target", dir_target},
                                {"missing directory", tree_ / "missing/site.conf"},
                                {"no parent directory", "site.conf"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = write(c.path, "x\n");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not write the temporary configuration file");
  }
  EXPECT_TRUE(host_.calls.empty());
  EXPECT_FALSE(tree_.has_temp_files());
}

enum class Op { Write, SetMember, Remove };

core::Result<void, SafeWriteError> run_op(Op op, FakeHost& host, const TempTree& tree,
                                          const std::string& target) {
  switch (op) {
    case Op::Write:
      return write_config(host, target, "new\n", host.validate, host.reload);
    case Op::SetMember:
      // The member before it is fine and would be renamed first.
      return write_config_set(host, {{tree / "first.conf", "first new", 0644}, {target, "new\n", 0644}},
                              host.validate, host.reload);
    case Op::Remove:
      return remove_config(host, target, host.validate, host.reload);
  }
  return core::Unit{};
}

TEST(SafeWriteLinks, SymbolicLinkTargetIsRefusedTouchingNothing) {
  struct Case {
    const char* name;
    Op op;
    bool dangling;
  };
  const std::vector<Case> cases{
      {"write over a link", Op::Write, false},
      {"write over a dangling link", Op::Write, true},
      {"set whose second member is a link", Op::SetMember, false},
      {"set whose second member is a dangling link", Op::SetMember, true},
      {"removal of a link", Op::Remove, false},
      {"removal of a dangling link", Op::Remove, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempTree tree;
    FakeHost host;
    const std::string victim = tree / "victim";
    const std::string link = tree / "site.conf";
    if (!c.dangling) put(victim, "victim\n", 0644);
    put(tree / "first.conf", "first old", 0640);
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);

    auto r = run_op(c.op, host, tree, link);
    ASSERT_FALSE(r);
    const auto* refused = r.error().get_if<SafeWriteError::LinkTarget>();
    ASSERT_NE(refused, nullptr) << r.error().message();
    EXPECT_EQ(refused->path, link);
    EXPECT_EQ(r.error().message(), "refused to replace the symbolic link at " + link);
    EXPECT_EQ(test::link_text(link), victim);
    if (c.dangling) {
      EXPECT_FALSE(exists(victim));
    } else {
      EXPECT_EQ(slurp(victim), "victim\n");
      EXPECT_EQ(mode_of(victim), 0644u);
    }
    EXPECT_EQ(slurp(tree / "first.conf"), "first old");
    EXPECT_FALSE(tree.has_temp_files());
    EXPECT_TRUE(host.calls.empty());
  }
}

TEST(SafeWriteLinks, OtherNonRegularTargetsAreRefusedWithoutBlocking) {
  // Opening a FIFO for reading would wait for a writer that never comes.
  for (Op op : {Op::Write, Op::SetMember, Op::Remove}) {
    for (const bool fifo : {true, false}) {
      SCOPED_TRACE(std::string(fifo ? "fifo" : "directory") + " op " +
                   std::to_string(static_cast<int>(op)));
      TempTree tree;
      FakeHost host;
      const std::string target = tree / "site.conf";
      put(tree / "first.conf", "first old", 0640);
      ASSERT_EQ(fifo ? ::mkfifo(target.c_str(), 0600) : ::mkdir(target.c_str(), 0700), 0);
      auto r = run_op(op, host, tree, target);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "could not write the temporary configuration file");
      struct stat st {};
      ASSERT_EQ(::lstat(target.c_str(), &st), 0);
      EXPECT_TRUE(fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode));
      EXPECT_EQ(slurp(tree / "first.conf"), "first old");
      EXPECT_FALSE(tree.has_temp_files());
      EXPECT_TRUE(host.calls.empty());
    }
  }
}

TEST(SafeWriteLinks, LinkPlantedBeforeTheRestoreIsNeverWrittenThroughOrReplaced) {
  for (const bool existed : {true, false}) {
    SCOPED_TRACE(existed ? "target existed" : "target was new");
    TempTree tree;
    FakeHost host;
    const std::string target = tree / "site.conf";
    const std::string victim = tree / "victim";
    if (existed) put(target, "old\n", 0644);
    // The link points at a file holding exactly the bytes this write left,
    // so a restore that followed it would take it for its own.
    host.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
      put(victim, "mine\n", 0644);
      ::unlink(target.c_str());
      if (::symlink(victim.c_str(), target.c_str()) != 0) return FakeHost::exited(99, "no symlink");
      return FakeHost::exited(1, "invalid");
    };
    LogCapture log;
    auto r = write_config(host, target, "mine\n", host.validate, host.reload);
    const std::string logged = log.text();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "configuration validation failed: invalid");
    EXPECT_EQ(test::link_text(target), victim);
    EXPECT_EQ(slurp(victim), "mine\n");
    EXPECT_NE(logged.find(kRefused), std::string::npos) << logged;
    EXPECT_NE(logged.find("target_path=" + target), std::string::npos) << logged;
    EXPECT_FALSE(tree.has_temp_files());
  }
}

TEST_F(SafeWrite, LockIsHeldWhileTheCommandsRun) {
  auto someone_else_can_lock = [] {
    return std::async(std::launch::async, [] {
             if (!CONFIG_WRITES.try_lock()) return false;
             CONFIG_WRITES.unlock();
             return true;
           }).get();
  };
  std::vector<bool> free_during;
  host_.on_validate = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    free_during.push_back(someone_else_can_lock());
    return FakeHost::exited(0);
  };
  host_.on_reload = [&]() -> core::Result<CommandOutcome, SafeWriteError> {
    free_during.push_back(someone_else_can_lock());
    return FakeHost::exited(0);
  };
  ASSERT_TRUE(write(tree_ / "a.conf", "a"));
  ASSERT_TRUE(write_set({{tree_ / "b.conf", "b", 0644}}));
  ASSERT_TRUE(remove(tree_ / "a.conf"));
  EXPECT_EQ(free_during, std::vector<bool>(6, false));
  EXPECT_TRUE(someone_else_can_lock());
}

// Each writer checks, while its own commands run, that the target holds its
// own bytes: an interleaved writer would have swapped its file in between.
class CheckingHost : public ConfigHost {
 public:
  CheckingHost(std::string target, std::string expected)
      : target_(std::move(target)), expected_(std::move(expected)) {}
  core::Result<CommandOutcome, SafeWriteError> run(const std::string&,
                                                   const std::vector<std::string>&) override {
    if (!expected_.empty() && test::slurp(target_) != expected_) ++mismatches;
    if (expected_.empty() && test::exists(target_)) ++mismatches;
    std::this_thread::yield();
    return CommandOutcome{};
  }
  int mismatches = 0;

 private:
  std::string target_;
  std::string expected_;
};

TEST_F(SafeWrite, ConcurrentWritersNeverInterleave) {
  const std::string target = tree_ / "shared.conf";
  const Command validate{"/bin/validate", {}};
  const Command reload{"/bin/reload", {}};
  auto writer = [&](int id) {
    int mismatches = 0;
    for (int i = 0; i < 200; ++i) {
      const std::string bytes = std::string(4096 + id, static_cast<char>('a' + id)) + std::to_string(i);
      CheckingHost host(target, bytes);
      if (i % 3 == 2 && id == 1) {
        CheckingHost removal(target, "");
        EXPECT_TRUE(remove_config(removal, target, validate, reload));
        mismatches += removal.mismatches;
      } else if (i % 2) {
        EXPECT_TRUE(write_config_set(host, {{target, bytes, 0640}}, validate, reload));
      } else {
        EXPECT_TRUE(write_config(host, target, bytes, validate, reload));
      }
      mismatches += host.mismatches;
    }
    return mismatches;
  };
  auto a = std::async(std::launch::async, writer, 0);
  auto b = std::async(std::launch::async, writer, 1);
  auto c = std::async(std::launch::async, writer, 2);
  EXPECT_EQ(a.get() + b.get() + c.get(), 0);
  EXPECT_FALSE(tree_.has_temp_files());
}

TEST_F(SafeWrite, SetMembersGetExactlyTheirModes) {
  const std::string cert = tree_ / "fullchain.pem";
  const std::string key = tree_ / "privkey.pem";
  put(key, "old key", 0644);
  ::umask(022);
  ASSERT_TRUE(write_set({{cert, "chain", 0644}, {key, "key", 0600}, {tree_ / "odd", "x", 0751}}));
  EXPECT_EQ(mode_of(cert), 0644u);
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(tree_ / "odd"), 0751u);
  EXPECT_EQ(slurp(key), "key");
  EXPECT_EQ(host_.calls.size(), 2u);  // one validate and one reload for the set
}

TEST_F(SafeWrite, EmptySetDoesNothing) {
  ASSERT_TRUE(write_set({}));
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SafeWrite, SetStagingFailureTouchesNoTarget) {
  const std::string first = tree_ / "first.conf";
  put(first, "first old", 0644);
  auto r = write_set({{first, "first new", 0600}, {tree_ / "missing/second.conf", "x", 0600}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not write the temporary configuration file");
  EXPECT_EQ(slurp(first), "first old");
  EXPECT_FALSE(tree_.has_temp_files());
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SafeWrite, SetValidationFailureRestoresEveryMember) {
  const std::string a = tree_ / "a.conf";
  const std::string b = tree_ / "b.conf";
  put(a, "a old", 0640);
  host_.on_validate = [] { return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "no")); };
  auto r = write_set({{a, "a new", 0600}, {b, "b new", 0600}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration validation failed: no");
  EXPECT_EQ(slurp(a), "a old");
  EXPECT_EQ(mode_of(a), 0640u);
  EXPECT_FALSE(exists(b));
}

TEST_F(SafeWrite, SetWhoseThirdRenameFailsRollsBackTheFirstTwo) {
  const std::string first = tree_ / "first.conf";    // existed before
  const std::string second = tree_ / "second.conf";  // new
  const std::string third = tree_ / "third.conf";    // a busy mount point
  const std::string fourth = tree_ / "fourth.conf";  // never reached
  const std::string elsewhere = tree_ / "elsewhere";
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0700), 0);
  put(first, "first old", 0640);
  put(third, "third old", 0644);
  put(fourth, "fourth old", 0644);
  put(elsewhere + "/mounted", "mounted", 0644);
  ASSERT_EQ(::mount((elsewhere + "/mounted").c_str(), third.c_str(), nullptr, MS_BIND, nullptr), 0)
      << "this test needs the sandbox's private mount namespace";

  LogCapture log;
  auto r = write_set({{first, "first new", 0600},
                      {second, "second new", 0600},
                      {third, "third new", 0600},
                      {fourth, "fourth new", 0600}});
  const std::string logged = log.text();
  ::umount2(third.c_str(), MNT_DETACH);

  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not swap the new configuration into place");
  EXPECT_EQ(slurp(first), "first old");
  EXPECT_EQ(mode_of(first), 0640u);
  EXPECT_FALSE(exists(second));
  EXPECT_EQ(slurp(third), "third old");
  EXPECT_EQ(slurp(fourth), "fourth old");
  // The third and fourth targets never changed: nothing to restore there,
  // and no warning that blames another writer for them.
  EXPECT_EQ(logged.find(kRefused), std::string::npos) << logged;
  // Every temporary file is gone, the failed member's included.
  EXPECT_FALSE(tree_.has_temp_files());
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SafeWrite, RemovingAMissingFileSucceedsWithoutCommands) {
  ASSERT_TRUE(remove(tree_ / "absent.conf"));
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SafeWrite, RemoveCommitsAfterValidateAndReload) {
  const std::string target = tree_ / "site.conf";
  put(target, "x");
  ASSERT_TRUE(remove(target));
  EXPECT_FALSE(exists(target));
  EXPECT_EQ(host_.calls.size(), 2u);
}

TEST_F(SafeWrite, FailedRemovalRecreatesTheFileWithItsOldMode) {
  // A removed private key must not come back with the process's default mode.
  const std::string key = tree_ / "privkey.pem";
  put(key, "-----BEGIN PRIVATE KEY-----\n", 0600);
  ::umask(022);
  host_.on_reload = [] { return core::Result<CommandOutcome, SafeWriteError>(FakeHost::exited(1, "no")); };
  auto r = remove(key);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "configuration reload failed: no");
  EXPECT_EQ(slurp(key), "-----BEGIN PRIVATE KEY-----\n");
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_FALSE(tree_.has_temp_files());
}

TEST_F(SafeWrite, RemovalThatFailsLeavesTheFileAndRestoresNothing) {
  const std::string target = tree_ / "busy.conf";
  put(target, "busy", 0644);
  put(tree_ / "source", "mounted", 0644);
  ASSERT_EQ(::mount((tree_ / "source").c_str(), target.c_str(), nullptr, MS_BIND, nullptr), 0);
  LogCapture log;
  auto r = remove(target);
  const std::string logged = log.text();
  ::umount2(target.c_str(), MNT_DETACH);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not swap the new configuration into place");
  EXPECT_EQ(slurp(target), "busy");
  // A guard left armed would have tried a restore and logged its refusal.
  EXPECT_EQ(logged.find(kRefused), std::string::npos) << logged;
  EXPECT_TRUE(host_.calls.empty());
}

TEST_F(SafeWrite, AbandonedGuardRestoresItself) {
  const std::string target = tree_ / "site.conf";
  put(target, "new");
  auto entry = detail::Target::open(target);
  ASSERT_TRUE(entry);
  {
    RollbackGuard guard(*entry, PreviousFile{"old", 0640, 0, 0}, std::string("new"));
  }
  EXPECT_EQ(slurp(target), "old");
  EXPECT_EQ(mode_of(target), 0640u);
  {
    RollbackGuard guard(*entry, PreviousFile{"older", 0600, 0, 0}, std::string("old"));
    std::move(guard).commit();
  }
  EXPECT_EQ(slurp(target), "old");
}

TEST(SafeWriteErrorText, EveryVariant) {
  const std::vector<std::pair<SafeWriteError, std::string>> cases{
      {SafeWriteError::Render{"failed to render the template: x"},
       "failed to render the configuration: failed to render the template: x"},
      {SafeWriteError::WriteTemp{}, "could not write the temporary configuration file"},
      {SafeWriteError::Flush{}, "could not flush the temporary configuration file to disk"},
      {SafeWriteError::Swap{}, "could not swap the new configuration into place"},
      {SafeWriteError::Validation{"v"}, "configuration validation failed: v"},
      {SafeWriteError::Reload{"r"}, "configuration reload failed: r"},
      {SafeWriteError::Spawn{"/bin/x", "e"}, "could not run /bin/x: e"},
      {SafeWriteError::rollback_failed(SafeWriteError::Reload{"r"}, "io"),
       "rollback failed after configuration reload failed: r: io"},
      {SafeWriteError::LinkTarget{"/etc/nginx/sites-enabled/a"},
       "refused to replace the symbolic link at /etc/nginx/sites-enabled/a"},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace qorin::ops::safe_write
