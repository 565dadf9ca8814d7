// Runs an operation as a daemon that dies part way: in a child in a process
// group of its own, killed with its group the given time it reaches a step.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "ops/backup/step_hook.hpp"

namespace qorin::ops::backup::testing {

namespace kill_at_step_detail {

// Set before fork; read by the hook in the child.
inline Step g_step;
inline int g_occurrence = 0;
inline int g_seen = 0;

inline void kill_group_at(Step step, const std::string&) {
  if (step == g_step && ++g_seen == g_occurrence) ::kill(0, SIGKILL);
}

}  // namespace kill_at_step_detail

// Runs `operation` in a child killed the `occurrence`th time it reaches
// `step`, and fails unless the kill stopped it. Its gtest failures are
// fatal: call it inside ASSERT_NO_FATAL_FAILURE.
template <typename Operation>
void run_killed_at(Step step, int occurrence, Operation&& operation) {
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The kill goes to the child's group: in the caller's, it would reach
    // the test runner.
    if (::setpgid(0, 0) != 0) ::_exit(127);
    kill_at_step_detail::g_step = step;
    kill_at_step_detail::g_occurrence = occurrence;
    kill_at_step_detail::g_seen = 0;
    set_step_hook(kill_at_step_detail::kill_group_at);
    (void)operation();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the operation was not stopped";
}

}  // namespace qorin::ops::backup::testing
