// The systemd mount unit that bind-mounts an account's home into a login jail.
#pragma once

#include <string>
#include <string_view>

#include "templates/render_error.hpp"

namespace qorin::templates::systemd {

struct MountUnit {
  std::string_view account;  // named in the description
  std::string_view what;     // the account's real home
  std::string_view where;    // the home directory inside the jail

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::systemd
