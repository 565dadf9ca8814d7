#pragma once

#include <cstddef>
#include <cstdint>

#include "core/priv/uid_holders.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/accounts/system_host.hpp"

namespace qorin::ops::accounts {

// The real host. It holds only the process-wide adapter (for the id tool's
// path), so one instance serves every request. The account records live in
// kAccountRecordDir. Files are read whole, only
// when they are regular files and no larger than kMaxHostFileBytes, so a
// FIFO or a huge file where /etc/passwd belongs cannot stall or exhaust the
// daemon. Bytes of the password database and the mount table that are not
// UTF-8 become U+FFFD: those files hold texts that users choose (a GECOS
// field, a FUSE mount point), one stray byte must not make every account
// operation fail, and no ":" or line end can be made or unmade that way.
inline constexpr std::size_t kMaxHostFileBytes = 64u << 20;

// The restore cleanup of the backup area (backup::forget_account_restores
// and forget_ended_scratch on the host's own places), handed in by whoever
// builds the real host: the accounts area does not link the backup area,
// which links it.
using RestoreCleanup = void (*)(const core::validation::AccountName& account, std::uint32_t uid);

class ProcessSystemHost final : public SystemHost {
 public:
  // `adapter` lives as long as the process (the one chosen at start-up).
  ProcessSystemHost(const distro::adapter::DistroAdapter& adapter, RestoreCleanup forget_restores)
      : adapter_(&adapter), forget_restores_(forget_restores) {}

  AccountResult<core::process::CommandOutcome> run(const std::string& program,
                                                 const std::vector<std::string>& args) const override;
  AccountResult<std::unique_ptr<StartedProgram>> start(
      const std::string& program, const std::vector<std::string>& args) const override;
  bool wait_for_database_writers(std::chrono::milliseconds limit) const override;
  AccountResult<std::string> read_password_database(const std::string& path) const override;
  AccountResult<std::string> read_mounts() const override;
  std::string read_login_defs() const override;
  AccountResult<std::optional<HomeMetadata>> home_metadata(const std::string& path) const override;
  std::uint64_t directory_size(const std::string& path) const override;
  AccountResult<void> set_group_and_mode(const std::string& path, const std::string& group,
                                         std::uint32_t mode) const override;
  AccountResult<bool> user_exists(const core::validation::AccountName& account) const override;
  std::uint64_t disarm_set_id_files(const core::privs::AccountIds& ids,
                                    const std::string& home) const override {
    return disarm_set_id_files_on_host(ids, home);
  }
  CullResult<std::uint64_t> kill_as_account(const core::privs::AccountIds& ids) const override {
    return kill_as_account_on_host(ids);
  }
  CullResult<std::uint32_t> kill_holders_as_root(
      const core::privs::AccountIds& ids, std::optional<std::uint64_t> late_after) const override {
    return kill_holders_as_root_on_host(ids, late_after);
  }
  std::string describe_holders(const core::privs::AccountIds& ids) const override {
    return core::privs::describe_holders(ids);
  }
  AccountResult<std::optional<std::string>> read_record(const std::string& name) const override;
  AccountResult<void> write_record(const std::string& name, const std::string& text) const override;
  AccountResult<void> remove_record(const std::string& name) const override;
  AccountResult<std::vector<std::string>> list_records(const std::string& dir) const override;
  AccountResult<void> remove_tree(const std::string& path) const override;
  AccountResult<bool> remove_empty_directory(const std::string& path) const override;
  void forget_account_restores(const core::validation::AccountName& account,
                               std::uint32_t uid) const override {
    forget_restores_(account, uid);
  }

 private:
  std::string record_path(const std::string& name) const;

  const distro::adapter::DistroAdapter* adapter_;
  RestoreCleanup forget_restores_;
};

}  // namespace qorin::ops::accounts
