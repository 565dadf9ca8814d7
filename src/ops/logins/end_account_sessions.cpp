#include "ops/logins/end_account_sessions.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "core/log.hpp"
#include "core/priv/privs.hpp"
#include "core/process/host_data.hpp"
#include "ops/accounts/account_processes.hpp"

namespace qorin::ops::logins {

LoginsResult<std::uint32_t> hosting_uid(const LoginsHost& host,
                                        const distro::adapter::DistroAdapter& adapter,
                                        const core::validation::AccountName& account) {
  auto ids = hosting_ids(host, adapter, account);
  if (!ids) return core::Err{std::move(ids).error()};
  return ids->uid;
}

LoginsResult<core::privs::AccountIds> hosting_ids(const LoginsHost& host,
                                                  const distro::adapter::DistroAdapter& adapter,
                                                  const core::validation::AccountName& account) {
  auto entries = host.read_passwd(std::string(adapter.passwd_database()));
  if (!entries) return core::Err{std::move(entries).error()};
  const auto own = std::find_if(entries->begin(), entries->end(),
                                [&](const auto& e) { return e.name == account.as_str(); });
  if (own == entries->end()) return core::Err{LoginsError::Kind::AccountUnreadable};
  auto group = host.read_group();
  if (!group) return core::Err{std::move(group).error()};
  // The rule every area applies; only ids in the hosting range are ever
  // culled, and the account's group is culled with it.
  auto entry = core::privs::hosting_entry(*entries, *group, host.read_login_defs(), account.as_str());
  if (entry) return core::privs::AccountIds{entry->uid, entry->gid};
  using PK = core::privs::PrivError::Kind;
  switch (entry.error().kind()) {
    case PK::RootUser:
      return core::Err{LoginsError::Kind::RootAccount};
    case PK::ForeignHome:
      return core::Err{LoginsError::Kind::ForeignHome};
    default:
      return core::Err{LoginsError::Kind::AccountUnreadable};
  }
}

LoginsResult<std::uint32_t> end_account_sessions(const LoginsHost& host,
                                                 const distro::adapter::DistroAdapter& adapter,
                                                 const core::validation::AccountName& account,
                                                 bool disarm) {
  auto ids = hosting_ids(host, adapter, account);
  if (!ids) return core::Err{std::move(ids).error()};
  // The account's pools and cron go on: a worker their masters start after
  // the kill is killed, but ends no round.
  // Another user running the account's set-id files would start new
  // holders of its ids faster than any round ends them: the bits go before
  // the rounds.
  auto ended = accounts::end_account_processes(
      host, *ids, host.read_login_defs(), accounts::LateStarters::KilledOnly,
      disarm ? std::optional<std::string>("/home/" + account.str()) : std::nullopt);
  if (ended) return *ended;
  using Kind = accounts::ProcessCullError::Kind;
  if (ended.error().kind() == Kind::Survived) {
    return core::Err{LoginsError::cull_incomplete(static_cast<std::uint32_t>(ended.error().value()))};
  }
  log::warn("qorin_ops::logins::end_account_sessions", "could not end the account's processes",
            {{"account", account.str()}, {"reason", ended.error().to_string()}});
  return core::Err{LoginsError::cull_failed(-1)};
}

}  // namespace qorin::ops::logins
