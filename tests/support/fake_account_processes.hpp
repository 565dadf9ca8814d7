// A scripted process table for the fakes of the hosts that end an account's
// processes: each of root's kills answers the next number of `found` (what
// it reached; the last one from then on; none: 0), and every kill is
// recorded in the fake's list of calls as "kill -1 as UID:GID" and
// "root kills UID:GID"; `count_error` fails root's kills. Taking the
// set-id bits off the account's files is recorded as "disarm UID:GID HOME".
// The Nth kill as the account answers the time N * 100; each root kill's
// `late_after` is kept in `started_by`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/accounts/account_processes.hpp"

namespace qorin::test {

class FakeAccountProcesses {
 public:
  std::vector<std::uint32_t> found;
  std::optional<ops::accounts::ProcessCullError> count_error;
  std::optional<ops::accounts::ProcessCullError> kill_error;

  mutable std::vector<std::optional<std::uint64_t>> started_by;

  ops::accounts::CullResult<std::uint32_t> root_kill(const core::privs::AccountIds& ids,
                                                     std::optional<std::uint64_t> late_after,
                                                     std::vector<std::string>& calls) const {
    calls.push_back("root kills " + text(ids));
    started_by.push_back(late_after);
    return next();
  }
  std::uint64_t disarm(const core::privs::AccountIds& ids, const std::string& home,
                       std::vector<std::string>& calls) const {
    calls.push_back("disarm " + text(ids) + " " + home);
    return 0;
  }
  ops::accounts::CullResult<std::uint64_t> kill(const core::privs::AccountIds& ids,
                                                 std::vector<std::string>& calls) const {
    calls.push_back("kill -1 as " + text(ids));
    if (kill_error) return core::Err{*kill_error};
    return ++kills_ * 100;
  }

 private:
  static std::string text(const core::privs::AccountIds& ids) {
    return std::to_string(ids.uid) + ":" + std::to_string(ids.gid);
  }
  ops::accounts::CullResult<std::uint32_t> next() const {
    if (count_error) return core::Err{*count_error};
    if (found.empty()) return std::uint32_t{0};
    return found[std::min(counted_++, found.size() - 1)];
  }
  mutable std::size_t counted_ = 0;
  mutable std::uint64_t kills_ = 0;
};

}  // namespace qorin::test
