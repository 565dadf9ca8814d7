#include "ops/logins/end_account_sessions.hpp"

#include <algorithm>
#include <string>

#include "core/priv/privs.hpp"
#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::logins {

LoginsResult<std::uint32_t> hosting_uid(const LoginsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const core::validation::AccountName& account) {
  auto entries = host.read_passwd(std::string(adapter.passwd_database()));
  if (!entries) return core::Err{std::move(entries).error()};
  const auto own = std::find_if(entries->begin(), entries->end(),
                                [&](const auto& e) { return e.name == account.as_str(); });
  if (own == entries->end()) return core::Err{LoginsError::Kind::AccountUnreadable};
  if (own->uid == 0) return core::Err{LoginsError::Kind::RootAccount};
  // A system user (a daemon's uid) may well be homed at /home/NAME, as
  // syslog is on some hosts: only ids in the hosting range are ever culled.
  const std::string defs = host.read_login_defs();
  if (own->gid == 0 || own->uid < core::privs::id_floor(defs, "UID_MIN") ||
      own->gid < core::privs::id_floor(defs, "GID_MIN")) {
    return core::Err{LoginsError::Kind::AccountUnreadable};
  }
  if (own->home != "/home/" + account.str()) return core::Err{LoginsError::Kind::ForeignHome};
  return own->uid;
}

std::uint32_t signalled_count(std::string_view output) {
  std::string_view line = core::text::first_line(output);
  return core::text::parse_u32(core::text::trim(line)).value_or(0);
}

LoginsResult<std::uint32_t> end_account_sessions(const LoginsHost& host,
                                                 const distro::adapter::DistroAdapter& adapter,
                                                 const core::validation::AccountName& account) {
  auto uid = hosting_uid(host, adapter, account);
  if (!uid) return core::Err{std::move(uid).error()};
  auto outcome = host.run(std::string(adapter.pkill_binary()),
                          {"--signal", "KILL", "--count", "--uid", std::to_string(*uid)});
  if (!outcome) return core::Err{std::move(outcome).error()};
  if (outcome->exit_status == 1) return std::uint32_t{0};
  if (outcome->exit_status != 0) return core::Err{LoginsError::cull_failed(outcome->exit_status)};
  return signalled_count(outcome->stdout);
}

}  // namespace qorin::ops::logins
