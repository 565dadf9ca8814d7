// Giving homes the web server's group again, for hosts where an earlier
// version or a hand change left them with another. Only a home that looks
// exactly like one this agent creates is changed, and only its group.
#include <algorithm>

#include "core/log.hpp"
#include "core/process/host_data.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "ops/accounts/account_operations.hpp"

namespace qorin::ops::accounts {
namespace {

// A password database entry whose name parsed; home and uid are the recorded values that the
// directory on disk is checked against.
struct Candidate {
  core::validation::AccountName name;
  std::string home;
  std::uint32_t uid;
};

}  // namespace

// Asks getent for the group's line and takes the gid from its third field: "web:x:33:" splits into
// "web", "x", "33" and "", giving 33. The repair needs the number because home metadata holds a
// gid, not a group name.
AccountResult<std::uint32_t> AccountOperations::web_server_group_gid() const {
  const std::string getent(adapter_->getent_binary());
  const std::string group(adapter_->web_server_group());
  auto outcome = host_->run(getent, {"group", group});
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) return core::Err{AccountError::command_failed(getent, *outcome)};
  const std::string_view line = core::text::first_line(outcome->stdout);
  std::vector<std::string_view> fields;
  for (std::size_t start = 0; fields.size() < 4;) {
    const auto colon = line.find(':', start);
    fields.push_back(line.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  // The name must match too, so a line for another group never supplies the gid.
  if (fields.size() < 3 || fields[0] != group) return core::Err{AccountError::unreadable_output(getent)};
  auto gid = core::text::parse_u32(fields[2]);
  if (!gid) return core::Err{AccountError::unreadable_output(getent)};
  return *gid;
}

void AccountOperations::refuse_home(HomeGroupRepairReport& report,
                                    const core::validation::AccountName& account, std::string home,
                                    HomeGroupRepairRefusal refusal) const {
  log::warn(kOperationsLogTarget,
            "home group repair refused an account it cannot classify: " + std::string(to_string(refusal)),
            {{"account", account.str()}, {"home", home}});
  // Comes after the log call, because the move empties home.
  report.refused.push_back({account, std::move(home), refusal});
}

// Everything the checks depend on is read before the loop, so a failure there leaves every home
// untouched. With report_only the same checks run, but homes with another group go to planned and
// chgrp is not started.
AccountResult<HomeGroupRepairReport> AccountOperations::repair_home_groups(bool report_only) const {
  auto passwd = host_->read_password_database(std::string(adapter_->passwd_database()));
  if (!passwd) return core::Err{std::move(passwd).error()};
  auto root = host_->home_metadata(std::string(kHomeRoot));
  if (!root) return core::Err{std::move(root).error()};
  if (!*root) return core::Err{AccountError::host_state(std::string(kHomeRoot) + " does not exist")};
  const std::uint64_t device = (*root)->device;
  auto web_gid = web_server_group_gid();
  if (!web_gid) return core::Err{std::move(web_gid).error()};
  const std::string group(adapter_->web_server_group());

  std::vector<Candidate> candidates;
  for (auto& entry : core::process::system_accounts(*passwd)) {
    auto name = core::validation::AccountName::parse(entry.name);
    // Entries whose names do not parse are dropped here and appear neither in examined nor in
    // refused.
    if (name) candidates.push_back({std::move(name).value(), std::move(entry.home), entry.uid});
  }
  // Stability matters for duplicates: equal names keep their database order, so unique keeps the
  // first entry. Of "alice" with uid 1001 and then "alice" with 1002, only 1001 is checked.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.name.as_str() < b.name.as_str();
  });
  candidates.erase(std::unique(candidates.begin(), candidates.end(),
                               [](const Candidate& a, const Candidate& b) { return a.name == b.name; }),
                   candidates.end());

  HomeGroupRepairReport report;
  report.examined = candidates.size();
  for (auto& c : candidates) {
    std::string expected = home_path(c.name);
    // An exact text comparison: a recorded "/home/alice/" is refused for its trailing slash.
    if (c.home != expected) {
      refuse_home(report, c.name, std::move(c.home), HomeGroupRepairRefusal::RecordedHomeElsewhere);
      continue;
    }
    auto meta = host_->home_metadata(expected);
    // Unlike a missing home, unreadable metadata ends the run without a report; homes already
    // changed keep their new group.
    if (!meta) return core::Err{std::move(meta).error()};
    std::optional<HomeGroupRepairRefusal> refusal;
    // Must come first, since the later branches dereference the metadata. The symlink test
    // precedes the directory test because a link is not a directory itself and would otherwise be
    // refused as NotADirectory.
    if (!*meta) {
      refusal = HomeGroupRepairRefusal::Missing;
    } else if ((*meta)->is_symlink) {
      refusal = HomeGroupRepairRefusal::Symlink;
    } else if (!(*meta)->is_directory) {
      refusal = HomeGroupRepairRefusal::NotADirectory;
    } else if ((*meta)->device != device) {
      refusal = HomeGroupRepairRefusal::OtherFilesystem;
    } else if ((*meta)->uid != c.uid) {
      refusal = HomeGroupRepairRefusal::OtherOwner;
    }
    if (refusal) {
      refuse_home(report, c.name, std::move(expected), *refusal);
    } else if ((*meta)->gid == *web_gid) {
      ++report.already_correct;
    } else if (report_only) {
      report.planned.push_back({c.name, std::move(expected)});
    } else {
      // With --no-dereference a symlink at the path would itself be changed, not its target. The
      // home is listed as repaired only after this step.
      QORIN_TRY_VOID(expect_success(std::string(adapter_->chgrp_binary()),
                                    {"--no-dereference", group, expected}));
      report.repaired.push_back({c.name, std::move(expected)});
    }
  }
  // Each candidate ended in exactly one place, so examined equals refused, planned and repaired
  // entries plus already_correct.
  return report;
}

}  // namespace qorin::ops::accounts
