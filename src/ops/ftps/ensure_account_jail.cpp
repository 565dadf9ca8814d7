#include "ops/ftps/ensure_account_jail.hpp"

#include "ops/logins/login_tools.hpp"
#include "ops/logins/tear_down_jail.hpp"
#include "templates/systemd/unit.hpp"

namespace qorin::ops::ftps {

namespace {

constexpr std::string_view kJailTarget = "qorin_ops::ftps::ensure_account_jail";
using K = FtpsError::Kind;

// systemctl with `args`; a status other than 0 is JailFailed.
FtpsResult<void> service_manager(const FtpsHost& host,
                                 const distro::adapter::DistroAdapter& adapter,
                                 const std::vector<std::string>& args) {
  const std::string program(adapter.service_manager());
  auto outcome = host.run(program, args);
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status != 0) {
    logins::warn_tool_failed(kJailTarget, program, outcome->exit_status, outcome->stderr);
    return core::Err{FtpsError(K::JailFailed)};
  }
  return core::Unit{};
}

}  // namespace

FtpsResult<void> ensure_account_jail(const FtpsHost& host,
                                     const distro::adapter::DistroAdapter& adapter,
                                     const model::FtpsJail& jail) {
  QORIN_TRY_VOID(host.create_directory(std::string(model::kFtpsJailBase), 0711));
  QORIN_TRY_VOID(host.create_directory(jail.root, 0755));
  // `root` is root's and 0755, so nothing but the agent makes or replaces
  // `home`: when it exists it is either the mount point made by an earlier
  // run or, mounted, the account's real home. Either way its mode stays.
  if (!host.path_exists(jail.home)) QORIN_TRY_VOID(host.create_directory(jail.home, 0755));
  templates::systemd::MountUnit unit{jail.account, jail.source, jail.home};
  auto text = unit.render_config();
  if (!text) return core::Err{FtpsError(K::JailFailed)};
  auto current = host.read_config(jail.unit_path);
  if (!current) return core::Err{std::move(current).error()};
  const std::vector<std::string> enable{"enable", "--now", jail.unit_name};
  if (*current && **current == *text) return service_manager(host, adapter, enable);
  const std::string systemctl(adapter.service_manager());
  if (!host.write_config(jail.unit_path, *text, {systemctl, {"daemon-reload"}}, {systemctl, enable})) {
    return core::Err{FtpsError(K::JailFailed)};
  }
  return core::Unit{};
}

FtpsResult<void> tear_down_account_jail(const FtpsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const model::FtpsJail& jail) {
  return logins::tear_down_jail(host, jail, [&](std::vector<std::string> args) {
    return service_manager(host, adapter, std::move(args));
  });
}

}  // namespace qorin::ops::ftps
