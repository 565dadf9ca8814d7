// A SystemHost that hands every call to another one, for the tests that
// wrap the real host to act at one of its steps: they override only the
// calls they watch and pass each on through inner().
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/accounts/system_host.hpp"

namespace qorin::ops::accounts {

// Wraps one host and keeps no state besides the reference to it, so a derived class changes just
// the calls it overrides. Each forwarded call runs on the wrapped object: if that host calls
// another of its own methods inside, an override in the wrapper is not entered. A call added to
// SystemHost needs a forward here too, or the wrapper stays abstract or runs the base class's body
// in place of the wrapped host's.
class ForwardingSystemHost : public SystemHost {
 public:
  // Stores a reference and copies nothing, so the wrapped host must outlive the wrapper; a
  // temporary passed here would dangle once the constructor's full expression ends.
  explicit ForwardingSystemHost(const SystemHost& inner) : inner_(inner) {}

  AccountResult<core::process::CommandOutcome> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override {
    return inner_.run(program, args);
  }
  bool wait_for_database_writers(std::chrono::milliseconds limit) const override {
    return inner_.wait_for_database_writers(limit);
  }
  AccountResult<std::string> read_password_database(const std::string& path) const override {
    return inner_.read_password_database(path);
  }
  AccountResult<std::string> read_mounts() const override { return inner_.read_mounts(); }
  std::string read_login_defs() const override { return inner_.read_login_defs(); }
  AccountResult<std::optional<HomeMetadata>> home_metadata(const std::string& path) const override {
    return inner_.home_metadata(path);
  }
  std::uint64_t directory_size(const std::string& path) const override {
    return inner_.directory_size(path);
  }
  AccountResult<std::optional<std::string>> read_record(const std::string& name) const override {
    return inner_.read_record(name);
  }
  AccountResult<void> write_record(const std::string& name, const std::string& text) const override {
    return inner_.write_record(name, text);
  }
  AccountResult<void> remove_record(const std::string& name) const override {
    return inner_.remove_record(name);
  }
  AccountResult<std::vector<std::string>> list_records(const std::string& dir) const override {
    return inner_.list_records(dir);
  }
  AccountResult<void> remove_tree(const std::string& path) const override {
    return inner_.remove_tree(path);
  }
  AccountResult<bool> remove_empty_directory(const std::string& path) const override {
    return inner_.remove_empty_directory(path);
  }
  AccountResult<void> set_group_and_mode(const std::string& path, const std::string& group,
                                         std::uint32_t mode) const override {
    return inner_.set_group_and_mode(path, group, mode);
  }
  // A wrapped host may answer this through its own run, as the scripted fake does with the id
  // tool. Such a run does not pass through the wrapper, so a test that watches for the id tool has
  // to override this call as well.
  AccountResult<bool> user_exists(const core::validation::AccountName& account) const override {
    return inner_.user_exists(account);
  }
  void forget_account_restores(const core::validation::AccountName& account,
                               std::uint32_t uid) const override {
    inner_.forget_account_restores(account, uid);
  }
  std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                    const std::string& home) const override {
    return inner_.disarm_set_id_files(ids, home);
  }
  CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return inner_.kill_as_account(ids);
  }
  // An empty late_after is not the same as a time of 0, so the optional is handed on as it came.
  CullResult<std::uint32_t> kill_holders_as_root(
      const core::privs::AccountIds& ids, std::optional<std::uint64_t> late_after) const override {
    return inner_.kill_holders_as_root(ids, late_after);
  }

 protected:
  const SystemHost& inner() const { return inner_; }

 private:
  // The reference cannot be reseated, which also leaves wrappers without copy assignment.
  const SystemHost& inner_;
};

}  // namespace qorin::ops::accounts
