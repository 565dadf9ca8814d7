// A scripted process table for the fakes of the hosts that end an account's
// processes: each reading of /proc answers the next number of `found` (the
// last one from then on; none: 0), and every reading and kill is recorded
// in the fake's list of calls as "count UID" and "kill -1 as UID:GID". The
// Nth kill answers the time N * 100; each count's `started_by` is kept in
// `started_by` (nothing for a count that takes every process).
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

  ops::accounts::CullResult<std::uint32_t> count(std::uint32_t uid, std::optional<std::uint64_t> since,
                                                 std::vector<std::string>& calls) const {
    calls.push_back("count " + std::to_string(uid));
    started_by.push_back(since);
    if (count_error) return core::Err{*count_error};
    if (found.empty()) return std::uint32_t{0};
    return found[std::min(counted_++, found.size() - 1)];
  }
  ops::accounts::CullResult<std::uint64_t> kill(const core::privs::AccountIds& ids,
                                                 std::vector<std::string>& calls) const {
    calls.push_back("kill -1 as " + std::to_string(ids.uid) + ":" + std::to_string(ids.gid));
    if (kill_error) return core::Err{*kill_error};
    return ++kills_ * 100;
  }

 private:
  mutable std::size_t counted_ = 0;
  mutable std::uint64_t kills_ = 0;
};

}  // namespace qorin::test
