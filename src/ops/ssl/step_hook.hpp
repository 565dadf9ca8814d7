// Points in a switch of a domain's certificate directory where a test may
// stop the process, to prove that a crash at any of them leaves (once
// start-up has recovered) a directory whose key and certificate belong
// together. Without a test's hook installed (always, outside tests) the
// steps do nothing.
#pragma once

#include <string>

namespace qorin::ops::ssl::testing {

enum class Step {
  Staged,       // the new directory is written and flushed beside the live one (path: the new one)
  Swapped,      // the new directory is live, the previous one waits beside it, unflushed
  SwapSynced,   // the swap is flushed, before nginx is asked
  Accepted,     // nginx accepted the new directory and reloaded, before the switch is marked done
  Committed,    // the switch is marked done, before the previous directory is removed
  SwappedBack,  // a refused switch is undone, before the refused directory is removed
};

using StepHook = void (*)(Step step, const std::string& path);

// Installs the hook for the whole process; null removes it.
void set_step_hook(StepHook hook);

}  // namespace qorin::ops::ssl::testing

namespace qorin::ops::ssl::detail {

void reach(testing::Step step, const std::string& path);

}  // namespace qorin::ops::ssl::detail
