// A scripted SystemHost: programs answer from a table (exit 0 with no output
// unless told otherwise), files and entries come from fields, and every
// program run is recorded as one line "tool arg arg ..." (the program's base
// name, then its arguments). user_exists runs the id tool through the same
// table, as the real host does, so one answer steers both it and read_uid.
#pragma once

#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/accounts/system_host.hpp"
#include "support/exited.hpp"
#include "support/fake_account_processes.hpp"

namespace qorin::ops::accounts::testing {

using core::process::CommandOutcome;

inline const distro::DebianAdapter kDebian;

using qorin::test::exited;

class FakeSystemHost : public SystemHost {
 public:
  using Answer = std::function<AccountResult<CommandOutcome>(const std::vector<std::string>& args)>;

  // Answers for a tool, by base name ("useradd").
  std::map<std::string, Answer> programs;
  void answer(const std::string& tool, CommandOutcome outcome) {
    programs[tool] = [outcome](const std::vector<std::string>&) {
      return AccountResult<CommandOutcome>(outcome);
    };
  }

  // A hosting account "shop" with uid and gid 1001, as useradd writes it.
  std::string passwd = "root:x:0:0:root:/root:/bin/bash\n"
                       "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  std::optional<AccountError> passwd_error;
  std::string group = "root:x:0:\nshop:x:1001:\n";
  // Other databases by path ("/etc/shadow"); a path not here reads as
  // `passwd`.
  std::map<std::string, std::string> databases;
  // The agent's records by name ("ids", "deleting/shop"); writes and
  // removals are recorded as calls "record NAME" and "unrecord NAME".
  mutable std::map<std::string, std::string> records;
  std::optional<AccountError> record_error;
  mutable std::vector<std::string> removed_trees;
  std::string mounts = "/dev/sda1 / ext4 rw,relatime 0 0\n/dev/sdb1 /home ext4 rw,relatime 0 0\n";
  std::optional<AccountError> mounts_error;
  std::string login_defs;
  mutable std::map<std::string, HomeMetadata> entries;  // what lstat finds, by path
  std::optional<AccountError> metadata_error;
  std::map<std::string, std::uint64_t> sizes;

  mutable std::vector<std::string> calls;
  // The account's processes, as /proc shows them; readings and kills are
  // recorded in `calls`.
  test::FakeAccountProcesses processes;

  AccountResult<CommandOutcome> run(const std::string& program,
                                    const std::vector<std::string>& args) const override {
    const std::string tool = program.substr(program.rfind('/') + 1);
    std::string line = tool;
    for (const auto& a : args) line += " " + a;
    calls.push_back(line);
    auto found = programs.find(tool);
    if (found == programs.end()) return exited(0);
    return found->second(args);
  }
  AccountResult<std::string> read_password_database(const std::string& path) const override {
    calls.push_back("read " + path);
    if (passwd_error) return core::Err{*passwd_error};
    if (auto found = databases.find(path); found != databases.end()) return found->second;
    return path == "/etc/group" ? group : passwd;
  }
  AccountResult<std::optional<std::string>> read_record(const std::string& name) const override {
    if (record_error) return core::Err{*record_error};
    auto found = records.find(name);
    if (found == records.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  AccountResult<void> write_record(const std::string& name, const std::string& text) const override {
    calls.push_back("record " + name);
    if (record_error) return core::Err{*record_error};
    records[name] = text;
    return {};
  }
  AccountResult<void> remove_record(const std::string& name) const override {
    calls.push_back("unrecord " + name);
    if (record_error) return core::Err{*record_error};
    records.erase(name);
    return {};
  }
  AccountResult<std::vector<std::string>> list_records(const std::string& dir) const override {
    if (record_error) return core::Err{*record_error};
    std::vector<std::string> names;
    for (const auto& [name, text] : records) {
      if (name.rfind(dir + "/", 0) == 0) names.push_back(name.substr(dir.size() + 1));
    }
    return names;
  }
  AccountResult<void> remove_tree(const std::string& path) const override {
    calls.push_back("rm " + path);
    removed_trees.push_back(path);
    entries.erase(path);
    return {};
  }
  // Recorded as "rmdir PATH"; a path with entries below it stays.
  AccountResult<bool> remove_empty_directory(const std::string& path) const override {
    calls.push_back("rmdir " + path);
    if (!entries.count(path)) return false;
    for (const auto& [below, meta] : entries) {
      if (below.rfind(path + "/", 0) == 0) return false;
    }
    entries.erase(path);
    return true;
  }
  AccountResult<std::string> read_mounts() const override {
    if (mounts_error) return core::Err{*mounts_error};
    return mounts;
  }
  std::string read_login_defs() const override { return login_defs; }
  AccountResult<std::optional<HomeMetadata>> home_metadata(const std::string& path) const override {
    calls.push_back("lstat " + path);
    if (metadata_error) return core::Err{*metadata_error};
    auto found = entries.find(path);
    if (found == entries.end()) return std::optional<HomeMetadata>();
    return std::optional<HomeMetadata>(found->second);
  }
  // set_group_and_mode is recorded as "group GROUP mode MODE PATH" (mode in
  // octal) and fails with this error when set.
  std::optional<AccountError> group_and_mode_error;
  AccountResult<void> set_group_and_mode(const std::string& path, const std::string& group,
                                         std::uint32_t mode) const override {
    char octal[8];
    std::snprintf(octal, sizeof octal, "%04o", mode);
    calls.push_back("group " + group + " mode " + octal + " " + path);
    if (group_and_mode_error) return core::Err{*group_and_mode_error};
    return {};
  }
  std::uint64_t directory_size(const std::string& path) const override {
    auto found = sizes.find(path);
    return found == sizes.end() ? 0 : found->second;
  }
  CullResult<std::uint32_t> kill_holders_as_root(
      const core::privs::AccountIds& ids, std::optional<std::uint64_t> late_after) const override {
    return processes.root_kill(ids, late_after, calls);
  }
  std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                    const std::string& home) const override {
    return processes.disarm(ids, home, calls);
  }
  CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return processes.kill(ids, calls);
  }
  void pause(std::chrono::milliseconds) const override {}
  // Recorded as "forget restores NAME UID"; nothing is removed.
  void forget_account_restores(const core::validation::AccountName& account,
                               std::uint32_t uid) const override {
    calls.push_back("forget restores " + account.str() + " " + std::to_string(uid));
  }
  AccountResult<bool> user_exists(const core::validation::AccountName& account) const override {
    auto outcome = run(std::string(kDebian.id_binary()), {"-u", account.str()});
    if (!outcome) return core::Err{std::move(outcome).error()};
    return outcome->exit_status == 0;
  }
};

inline core::validation::AccountName account(std::string_view name) {
  return core::validation::AccountName::parse(name).value();
}

}  // namespace qorin::ops::accounts::testing
