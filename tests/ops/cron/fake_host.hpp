// An in-memory CronHost: the crontab is a field, the entry files are maps by
// id, and every call is recorded as one line ("read", "install",
// "new id", "write ID", "read command ID", "remove ID", "run record ID",
// "output ID LIMIT"). A failure set for a call is returned instead of
// acting. Thread-safe, so concurrent operations can share one.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/cron/cron_host.hpp"
#include "ops/cron/model/crontab_document.hpp"

namespace qorin::ops::cron::testing {

using core::validation::AccountName;
using core::validation::CronEntryId;

inline const distro::DebianAdapter kDebian;

inline AccountName account(std::string_view text = "shop") {
  return AccountName::parse(text).value();
}
inline CronEntryId entry_id(std::string_view text) { return CronEntryId::parse(text).value(); }
// The n-th id the fake hands out: 00000000-0000-4000-8000-00000000000n.
inline CronEntryId nth_id(int n) {
  std::string tail = std::to_string(n);
  return entry_id("00000000-0000-4000-8000-" + std::string(12 - tail.size(), '0') + tail);
}

class FakeCronHost : public CronHost {
 public:
  // Nothing: the account has no crontab.
  mutable std::optional<std::string> crontab;
  // The text of each entry's command file, by id.
  mutable std::map<std::string, std::string> command_files;
  std::map<std::string, std::string> outputs;
  std::map<std::string, CronRunRecord> records;

  std::optional<CronError> read_error, install_error, id_error, write_error, read_command_error,
      remove_error, record_error, output_error;

  mutable std::vector<std::string> calls;
  mutable int installs = 0;

  // The parsed crontab as it stands.
  CrontabDocument document() const {
    std::lock_guard lock(mutex_);
    return CrontabDocument::parse(crontab.value_or(""));
  }
  std::vector<std::string> recorded() const {
    std::lock_guard lock(mutex_);
    return calls;
  }

  CronResult<std::optional<std::string>> read_crontab(const CronAccount&) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("read");
    if (read_error) return core::Err{*read_error};
    return crontab;
  }
  CronResult<void> install_crontab(const CronAccount&, std::string_view text) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("install");
    if (install_error) return core::Err{*install_error};
    crontab = std::string(text);
    ++installs;
    return core::Unit{};
  }
  CronResult<CronEntryId> new_entry_id() const override {
    std::lock_guard lock(mutex_);
    calls.push_back("new id");
    if (id_error) return core::Err{*id_error};
    return nth_id(++minted_);
  }
  CronResult<void> write_command_file(const CronAccount&, const CronEntryId& id,
                                      std::string_view command) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("write " + id.str());
    if (write_error) return core::Err{*write_error};
    command_files[id.str()] = std::string(command) + "\n";
    return core::Unit{};
  }
  // The command files written into other trees, by tree and id.
  mutable std::map<std::string, std::map<std::string, std::string>> files_in_trees;
  CronResult<void> write_command_files_into(
      const CronAccount&, const std::string& tree,
      const std::vector<std::pair<CronEntryId, std::string>>& commands) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("write into " + tree);
    if (write_error) return core::Err{*write_error};
    for (const auto& [id, command] : commands) files_in_trees[tree][id.str()] = command + "\n";
    return core::Unit{};
  }
  CronResult<std::optional<std::string>> read_command_file(const CronAccount&,
                                                           const CronEntryId& id) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("read command " + id.str());
    if (read_command_error) return core::Err{*read_command_error};
    auto found = command_files.find(id.str());
    if (found == command_files.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }
  CronResult<void> remove_entry_files(const CronAccount&, const CronEntryId& id) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("remove " + id.str());
    if (remove_error) return core::Err{*remove_error};
    command_files.erase(id.str());
    return core::Unit{};
  }
  CronResult<std::optional<CronRunRecord>> read_run_record(const CronAccount&,
                                                           const CronEntryId& id) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("run record " + id.str());
    if (record_error) return core::Err{*record_error};
    auto found = records.find(id.str());
    if (found == records.end()) return std::optional<CronRunRecord>();
    return std::optional<CronRunRecord>(found->second);
  }
  CronResult<std::optional<std::string>> read_output_tail(const CronAccount&, const CronEntryId& id,
                                                          std::size_t limit) const override {
    std::lock_guard lock(mutex_);
    calls.push_back("output " + id.str() + " " + std::to_string(limit));
    if (output_error) return core::Err{*output_error};
    auto found = outputs.find(id.str());
    if (found == outputs.end()) return std::optional<std::string>();
    return std::optional<std::string>(found->second);
  }

 private:
  mutable std::mutex mutex_;
  mutable int minted_ = 0;
};

}  // namespace qorin::ops::cron::testing
