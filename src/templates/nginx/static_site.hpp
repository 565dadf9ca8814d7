// The virtual-host file of a static site. The three site kinds render the same
// text; the kind shows only in the body the caller passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "templates/nginx/ssl_block.hpp"
#include "templates/render_error.hpp"

namespace qorin::templates::nginx {

struct StaticSite {
  std::string_view domain;
  std::vector<std::string_view> aliases;
  // The directory below which ACME challenge files are served.
  std::string_view document_root;
  std::string_view body;  // rendered by SiteBody
  std::optional<SslBlock> ssl;

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::nginx
