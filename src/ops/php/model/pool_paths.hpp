// Everything about one account's pool of one PHP version. Pure: nothing is
// touched here.
#pragma once

#include <string>
#include <string_view>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "distro/adapter/distro_adapter.hpp"

namespace qorin::ops::php {

// The agent's runtime directory. The daemon makes it 0750; the pool sockets
// live below it, so the web server's workers (neither root nor in root's
// group) need its others-search bit to reach them.
inline constexpr std::string_view kRunDirectory = "/run/qorin";
// Every pool's socket lives here, root's, 0755.
inline constexpr std::string_view kSocketDirectory = "/run/qorin/php";

// Owned values. The examples are alice's pool of 8.3 on Debian.
struct PoolPaths {
  std::string pool_name;            // alice-8.3
  std::string config_path;          // /etc/php/8.3/fpm/pool.d/alice.conf
  std::string socket_path;          // /run/qorin/php/alice-8.3.sock
  std::string socket_directory;     // /run/qorin/php
  std::string home;                 // /home/alice
  std::string session_directory;    // /home/alice/.qorin/sessions
  std::string temporary_directory;  // /home/alice/.qorin/tmp

  // Asks the adapter once, for the version's pool directory. The file name
  // holds the account only: the directory gives the version.
  static PoolPaths for_pool(const distro::adapter::DistroAdapter& adapter,
                            const core::validation::AccountName& account,
                            const core::validation::PhpVersion& version);

  bool operator==(const PoolPaths&) const = default;
};

}  // namespace qorin::ops::php
