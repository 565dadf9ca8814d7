#include "ops/sftp/sftp_jail.hpp"

#include "core/log.hpp"
#include "ops/logins/login_tools.hpp"
#include "ops/logins/tear_down_jail.hpp"
#include "templates/systemd/unit.hpp"

namespace qorin::ops::sftp {

namespace {

constexpr std::string_view kJailTarget = "qorin_ops::sftp::sftp_jail";
using K = SftpError::Kind;

// systemctl with `args`; a status other than 0 is JailFailed.
SftpResult<void> service_manager(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                 std::vector<std::string> args) {
  const std::string program(adapter.service_manager());
  auto outcome = host.run(program, args, std::nullopt);
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) {
    logins::warn_tool_failed(kJailTarget, program, outcome->exit_status, outcome->stderr);
    return core::Err{SftpError(K::JailFailed)};
  }
  return core::Unit{};
}

}  // namespace

SftpResult<void> prepare_account_jail(SftpHost& host, const distro::adapter::DistroAdapter& adapter,
                                      const model::AccountJail& jail) {
  QORIN_TRY_VOID(host.create_directory(jail.root, 0755));
  // `root` is root's and 0755, so nothing but the agent makes or replaces
  // `home`: when it exists it is either the mount point made by an earlier
  // run or, mounted, the account's real home. Either way its mode stays.
  if (!host.path_exists(jail.home)) QORIN_TRY_VOID(host.create_directory(jail.home, 0755));
  templates::systemd::MountUnit unit{jail.account, jail.source, jail.home};
  auto text = unit.render_config();
  if (!text) return core::Err{SftpError(K::JailFailed)};
  const std::string systemctl(adapter.service_manager());
  return host.write_config(jail.unit_path, *text, {systemctl, {"daemon-reload"}},
                           {systemctl, {"enable", "--now", jail.unit_name}});
}

SftpResult<void> tear_down_account_jail(SftpHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const model::AccountJail& jail) {
  return logins::tear_down_jail(host, jail, [&](std::vector<std::string> args) {
    return service_manager(host, adapter, std::move(args));
  });
}

}  // namespace qorin::ops::sftp
