// The TLS server block that the three site templates place after the
// redirecting port-80 server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "templates/render_error.hpp"

namespace qorin::templates::nginx {

struct SslBlock {
  std::string_view domain;
  std::vector<std::string_view> aliases;
  std::string_view certificate_path;
  std::string_view key_path;
  std::string_view body;  // the same text SiteBody rendered

  // The whole TLS server block, ending with "}" and no line feed.
  RenderResult<std::string> render_into_server() const;
};

}  // namespace qorin::templates::nginx
