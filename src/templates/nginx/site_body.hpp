// The inside of a site's server block: logs, then a static, PHP or proxy body.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "templates/render_error.hpp"

namespace qorin::templates::nginx {

// Every field is borrowed from the caller for one render and inserted byte for
// byte: the caller validates paths, sockets and upstreams first.
struct SiteBody {
  std::string_view access_log;
  std::string_view error_log;
  std::string_view document_root;
  std::optional<std::string_view> php_socket;
  std::optional<std::string_view> proxy_upstream;
  // The PHP body's client_max_body_size, in bytes: the largest body its
  // pool takes. The other bodies keep the include's small default.
  std::uint64_t php_body_limit = 0;

  // A proxy upstream wins over a PHP socket; neither gives the static body.
  // The text ends with "    }" and no line feed.
  RenderResult<std::string> render_config() const;
};

// The PHP body's lines that set its body limit, each with its line feed;
// they follow its index line, kPhpIndexLine. For vhosts written before the
// limit existed, which start-up brings to their pool's limit.
std::string php_body_limit_lines(std::uint64_t limit);
inline constexpr std::string_view kPhpIndexLine = "    index index.php index.html;\n";
inline constexpr std::string_view kBodyLimitDirective = "    client_max_body_size ";

}  // namespace qorin::templates::nginx
