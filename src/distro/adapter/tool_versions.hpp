// The versions of host tools the daemon relies on beyond what every release
// of the two families ships, and the checks made of them at start-up: a
// host whose tools are too old is refused with the missing version named,
// before any request could fail half-way on it.
//
// - setpriv --pdeathsig (util-linux 2.33): every program run as an account
//   or as the worker dies with the daemon. AlmaLinux and Rocky 8 ship 2.32.
// - ALTER USER ... ACCOUNT LOCK (MariaDB 10.4.2): an account's database
//   users are locked out before their databases are dropped. EL8's default
//   MariaDB is 10.3. The client's version stands for the server's: both come
//   from the same packages, and the server may be down while the daemon
//   starts.
//
// Pure: the caller runs `PROGRAM --version` and passes what it printed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qorin::distro::adapter {

struct ToolVersion {
  unsigned major = 0;
  unsigned minor = 0;
  unsigned patch = 0;
  auto operator<=>(const ToolVersion&) const = default;
  std::string str() const;
};

struct VersionNeed {
  std::string_view tool;     // what the refusal names ("util-linux's setpriv")
  std::string_view feature;  // what the daemon uses of it
  ToolVersion minimum;
};

inline constexpr VersionNeed kSetprivNeed{"util-linux's setpriv", "--pdeathsig", {2, 33, 0}};
inline constexpr VersionNeed kMariadbNeed{"MariaDB", "ALTER USER ... ACCOUNT LOCK", {10, 4, 2}};

// The version in `setpriv --version` ("setpriv from util-linux 2.38.1"):
// the first number after "util-linux ".
std::optional<ToolVersion> setpriv_version(std::string_view output);

// The MariaDB version in `mysql --version` ("mysql  Ver 15.1 Distrib
// 10.11.6-MariaDB, ..." or "mysql from 11.4.2-MariaDB, client 15.2 ..."):
// the number just before "-MariaDB". Nothing for another server's client.
std::optional<ToolVersion> mariadb_version(std::string_view output);

// Nothing when `found` meets `need`; otherwise the refusal, which names the
// tool, the version needed, what for, and the version found ("util-linux's
// setpriv 2.33 or later is needed (--pdeathsig); this host has 2.32.1").
std::optional<std::string> check_version(const VersionNeed& need, const ToolVersion& found);

}  // namespace qorin::distro::adapter
