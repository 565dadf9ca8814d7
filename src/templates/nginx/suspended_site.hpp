// The virtual-host file of a suspended site: the ACME location stays, every
// other request gets a fixed refusal. It never has a TLS server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "templates/render_error.hpp"

namespace qorin::templates::nginx {

struct SuspendedSite {
  std::string_view domain;
  std::vector<std::string_view> aliases;
  std::string_view document_root;
  std::string_view access_log;
  std::string_view error_log;

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::nginx
