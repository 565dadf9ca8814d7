// The PHP-FPM pool file of one site.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "templates/render_error.hpp"

namespace qorin::templates::php_fpm {

// The first line of every pool file this agent renders. A file in a pool
// directory that does not start with it was written by someone else (the
// distribution's own www.conf, an administrator), and is never replaced or
// removed by the agent.
inline constexpr std::string_view kPoolFirstLine =
    "; Rendered by Qorin. Do not edit: this file is replaced whenever the plan changes.";

// One per-site PHP setting, written as a php_value line after the fixed part.
struct PoolOverride {
  std::string_view name;
  std::string_view value;
};

struct Pool {
  std::string_view name;
  std::string_view user;          // the workers' user and group
  std::string_view listen;        // the pool's Unix socket
  std::string_view listen_owner;  // the socket's owner and group
  std::string_view home;
  std::string_view session_dir;
  std::string_view upload_dir;
  std::vector<PoolOverride> overrides;
  std::uint32_t max_children = 0;
  std::uint32_t start_servers = 0;
  std::uint32_t min_spare_servers = 0;
  std::uint32_t max_spare_servers = 0;
  std::uint32_t request_terminate_timeout = 0;  // seconds

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::php_fpm
