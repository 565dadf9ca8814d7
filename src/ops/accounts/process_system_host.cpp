#include "ops/accounts/process_system_host.hpp"

namespace qorin::ops::accounts {

AccountResult<core::utils::CommandOutcome> ProcessSystemHost::run(
    const std::string& program, const std::vector<std::string>&) const {
  return core::Err{AccountError::command_not_started(program, "not built yet")};
}
AccountResult<std::string> ProcessSystemHost::read_password_database(const std::string& path) const {
  return core::Err{AccountError::host_state("could not read " + path)};
}
AccountResult<std::string> ProcessSystemHost::read_mounts() const {
  return core::Err{AccountError::host_state("could not read /proc/mounts")};
}
std::string ProcessSystemHost::read_login_defs() const { return {}; }
AccountResult<std::optional<HomeMetadata>> ProcessSystemHost::home_metadata(
    const std::string& path) const {
  return core::Err{AccountError::host_state("could not read the metadata of " + path)};
}
std::uint64_t ProcessSystemHost::directory_size(const std::string&) const { return 0; }
AccountResult<bool> ProcessSystemHost::user_exists(const core::validation::AccountName&) const {
  return core::Err{AccountError::command_not_started(std::string(adapter_->id_binary()), "not built yet")};
}

}  // namespace qorin::ops::accounts
