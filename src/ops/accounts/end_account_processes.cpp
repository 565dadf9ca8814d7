#include <algorithm>
#include <chrono>
#include <cstddef>
#include <iterator>
#include <string>
#include <vector>

#include "core/fs/disarm_set_id_files.hpp"
#include "core/fs/set_id_inert.hpp"
#include "core/log.hpp"
#include "core/priv/uid_holders.hpp"
#include "core/priv/uid_processes.hpp"
#include "ops/accounts/account_processes.hpp"

namespace qorin::ops::accounts {
namespace {

constexpr std::string_view kEndProcessesTarget = "qorin_ops::accounts::end_account_processes";
// A killed process leaves the process list a moment after the kill; the
// pause lets it go before the next reading counts it as a survivor. The
// first rounds follow each other closely: a fork chain's killed processes
// are gone within tens of milliseconds, and every deletion waits for them.
// On a loaded host the kernel may take a good part of a second to run a
// killed process's exit: the last rounds wait longer, so that the rounds
// span several seconds before anything is called a survivor.
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kShortPauseCeiling{20};
constexpr int kShortRounds = 40;
constexpr std::chrono::milliseconds kLongPause{200};

}  // namespace

std::string ProcessCullError::to_string() const {
  switch (kind_) {
    case Kind::NotHostingIds:
      return "refused to end the processes of ids that are not a hosting account's";
    case Kind::ScanFailed:
      return "could not list the processes in /proc: errno " + std::to_string(value_);
    case Kind::KillFailed:
      return "could not send the kill as the account: " + detail_;
    case Kind::Survived:
      return std::to_string(value_) + " processes of the account still ran after " +
             std::to_string(kProcessKillRounds) + " kills";
  }
  return "could not end the account's processes";
}

CullResult<std::uint32_t> end_account_processes(const AccountProcessHost& host,
                                                const core::privs::AccountIds& ids,
                                                std::string_view login_defs, LateStarters late,
                                                const std::optional<std::string>& disarm_home) {
  if (ids.uid == 0 || ids.gid == 0 || ids.uid < core::privs::id_floor(login_defs, "UID_MIN") ||
      ids.gid < core::privs::id_floor(login_defs, "GID_MIN")) {
    return core::Err{ProcessCullError::not_hosting_ids()};
  }
  // Root's kill first: what it reached is the answer, counted from the
  // kills themselves. A reading alone would be stale before anything acted
  // on it, and would miss what a fork chain starts meanwhile.
  auto reached = host.kill_holders_as_root(ids, std::nullopt);
  if (!reached) return core::Err{std::move(reached).error()};
  const std::uint32_t before = *reached;
  if (disarm_home) {
    // A tenant's fork chains take every core while they run, and the walk
    // of the set-id bits below would crawl behind them: the account's own
    // kill goes out first, once. Whether it reached everything is for the
    // rounds after the walk to find out.
    (void)host.kill_as_account(ids);
    host.disarm_set_id_files(ids, *disarm_home);
  }
  // The account's own kill goes out at least once whatever root's found: a
  // fork chain slips through a reading of /proc, never through that kill.
  std::uint32_t left = 0;
  auto pause = kFirstPause;
  for (int round = 0; round == 0 || left != 0; ++round) {
    if (round == kProcessKillRounds) {
      log::warn(kEndProcessesTarget, "processes of an account outlived every kill",
                {{"uid", std::to_string(ids.uid)},
                 {"processes", std::to_string(left)},
                 {"holders", host.describe_holders(ids)}});
      return core::Err{ProcessCullError::survived(left)};
    }
    if (round > 0) {
      host.pause(round < kShortRounds ? pause : kLongPause);
      pause = std::min(pause * 2, kShortPauseCeiling);
    }
    auto sent = host.kill_as_account(ids);
    if (!sent) return core::Err{std::move(sent).error()};
    // What the account's kill could not reach (another user's process with
    // the account's effective uid or a group id of the account), what is
    // still exiting, and what a root parent started since: root ends it.
    auto counted = host.kill_holders_as_root(
        ids, late == LateStarters::KilledOnly ? std::optional<std::uint64_t>(*sent) : std::nullopt);
    if (!counted) return core::Err{std::move(counted).error()};
    left = *counted;
  }
  return before;
}

CullResult<std::uint32_t> kill_holders_as_root_on_host(const core::privs::AccountIds& ids,
                                                       std::optional<std::uint64_t> late_after) {
  auto counted = core::privs::scan_holders(ids, core::privs::HolderAction::Kill, late_after);
  if (!counted) return core::Err{ProcessCullError::scan_failed(counted.error().raw_os_error())};
  return *counted;
}

std::uint64_t disarm_set_id_files_on_host(const core::privs::AccountIds& ids, const std::string& home) {
  std::uint64_t changed = core::fs::disarm_set_id_files(home, ids.uid, ids.gid);
  const std::vector<std::string> trees(std::begin(kWorldWritableTrees), std::end(kWorldWritableTrees));
  // Mounted nosuid wherever it is mounted, a tree's set-id files change no
  // ids when run: a walk of every other account's files there (a million of
  // them take seconds) would find nothing that matters.
  const std::vector<bool> inert = core::fs::set_id_bits_inert(trees);
  for (std::size_t i = 0; i < trees.size(); ++i) {
    if (inert[i]) continue;
    changed += core::fs::disarm_set_id_files(trees[i], ids.uid, ids.gid);
  }
  return changed;
}

CullResult<std::uint64_t> kill_as_account_on_host(const core::privs::AccountIds& ids) {
  const std::uint64_t now = core::privs::boot_ticks_now();
  auto sent = core::privs::kill_every_process_as(ids);
  if (sent) return now;
  // The account may end the killer itself (it runs as the account) before
  // the kill is sent; the next reading of /proc decides whether another
  // round is needed.
  if (sent.error().kind() == core::privs::PrivError::Kind::Signalled) return now;
  return core::Err{ProcessCullError::kill_failed(sent.error().message())};
}

}  // namespace qorin::ops::accounts
