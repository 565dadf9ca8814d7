/*
 * Builds the account's login list in two passes. The first goes through the password database and
 * sorts entries sharing the account's uid by home and name; the second asks passwd for the lock
 * state of each login found. The list is complete or not returned: one failed or unreadable status
 * ends the call with an error.
 */
#include "ops/logins/account_logins.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"
#include "ops/ftps/model/ftps_jail.hpp"
#include "ops/sftp/model/account_jail.hpp"

namespace qorin::ops::logins {
namespace {

struct Found {
  std::string name;
  LoginProtocol protocol;
};

}  // namespace

std::optional<bool> locked_status(std::string_view output, std::string_view name) {
  std::string_view line = core::text::first_line(output);
  if (line.ends_with('\r')) line.remove_suffix(1);
  // With the name "bob_x", the line "bob_x L ..." or "bob_x LK ..." gives true, "bob_x P ..."
  // gives false, and "bob_x" alone gives nothing.
  const auto fields = core::text::words(line, 2);
  if (fields.size() < 2 || fields[0] != name) return std::nullopt;
  return fields[1].starts_with('L');
}

LoginsResult<AccountLoginSet> account_logins(const LoginsHost& host,
                                             const distro::adapter::DistroAdapter& adapter,
                                             const core::validation::AccountName& account) {
  auto entries = host.read_passwd(std::string(adapter.passwd_database()));
  if (!entries) return core::Err{std::move(entries).error()};
  const auto own = std::find_if(entries->begin(), entries->end(),
                                [&](const auto& e) { return e.name == account.as_str(); });
  if (own == entries->end()) return core::Err{LoginsError::Kind::AccountUnreadable};
  const std::uint32_t uid = own->uid;
  // A login's password-database home is its jail's root.
  const std::string sftp_root =
      sftp::model::AccountJail::for_account(account, adapter.systemd_unit_directory()).root;
  const std::string ftps_root =
      ftps::model::FtpsJail::for_account(account, adapter.systemd_unit_directory()).root;

  AccountLoginSet set;
  std::vector<Found> found;
  for (const auto& entry : *entries) {
    // The account's own entry shares the uid as well, so it is passed over by name and not counted
    // as unrecognised.
    if (entry.name == account.as_str() || entry.uid != uid) continue;
    bool kept = false;
    if (entry.home == sftp_root) {
      if (core::validation::SftpUserName::decode(account, entry.name)) {
        found.push_back({entry.name, LoginProtocol::Sftp});
        kept = true;
      }
    } else if (entry.home == ftps_root) {
      if (core::validation::FtpsUserName::decode(account, entry.name)) {
        found.push_back({entry.name, LoginProtocol::Ftps});
        kept = true;
      }
    }
    // Stays at the maximum instead of wrapping to 0, which would read as no unrecognised entries.
    // An entry homed at a jail root whose name does not decode is counted here too.
    if (!kept && set.unrecognised_entries != std::numeric_limits<std::uint32_t>::max()) {
      ++set.unrecognised_entries;
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.name < b.name; });
  // Sorting has brought equal names together, so a login listed twice in a row is kept once and
  // passwd is asked about it once.
  found.erase(std::unique(found.begin(), found.end(),
                          [](const Found& a, const Found& b) {
                            return a.name == b.name && a.protocol == b.protocol;
                          }),
              found.end());

  const std::string passwd(adapter.passwd_binary());
  for (auto& login : found) {
    auto outcome = host.run(passwd, {"-S", login.name});
    if (!outcome) return core::Err{std::move(outcome).error()};
    if (outcome->exit_status != 0) return core::Err{LoginsError::tool_failed(outcome->exit_status)};
    const auto locked = locked_status(outcome->stdout, login.name);
    if (!locked) return core::Err{LoginsError::Kind::StatusUnreadable};
    // The name is moved out only here, after its last use in the command and the status check.
    set.logins.push_back({std::move(login.name), login.protocol, *locked});
  }
  return set;
}

}  // namespace qorin::ops::logins
