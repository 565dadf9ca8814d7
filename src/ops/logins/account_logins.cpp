#include "ops/logins/account_logins.hpp"

#include <algorithm>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/text/lines.hpp"
#include "core/text/white_space.hpp"

namespace qorin::ops::logins {
namespace {

// The password-database homes of the account's logins: the roots of its
// SFTP and FTPS jails.
struct JailRoots {
  std::string sftp;
  std::string ftps;
};

JailRoots jail_roots(const distro::adapter::DistroAdapter& /*adapter*/,
                     const core::validation::AccountName& account) {
  return {"/var/lib/qorin-sftp/" + account.str(), "/var/lib/qorin-ftps/" + account.str()};
}

struct Found {
  std::string name;
  LoginProtocol protocol;
};

}  // namespace

std::optional<bool> locked_status(std::string_view output, std::string_view name) {
  std::string_view line = core::text::first_line(output);
  if (line.ends_with('\r')) line.remove_suffix(1);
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
  const JailRoots roots = jail_roots(adapter, account);

  AccountLoginSet set;
  std::vector<Found> found;
  for (const auto& entry : *entries) {
    if (entry.name == account.as_str() || entry.uid != uid) continue;
    bool kept = false;
    if (entry.home == roots.sftp) {
      if (core::validation::SftpUserName::decode(account, entry.name)) {
        found.push_back({entry.name, LoginProtocol::Sftp});
        kept = true;
      }
    } else if (entry.home == roots.ftps) {
      if (core::validation::FtpsUserName::decode(account, entry.name)) {
        found.push_back({entry.name, LoginProtocol::Ftps});
        kept = true;
      }
    }
    if (!kept && set.unrecognised_entries != std::numeric_limits<std::uint32_t>::max()) {
      ++set.unrecognised_entries;
    }
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.name < b.name; });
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
    set.logins.push_back({std::move(login.name), login.protocol, *locked});
  }
  return set;
}

}  // namespace qorin::ops::logins
