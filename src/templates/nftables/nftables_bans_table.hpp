// The table that runtime bans are added to (table inet qorin_bans).
#pragma once

#include <string>

#include "templates/render_error.hpp"

namespace qorin::templates::nftables {

struct NftablesBansTable {
  // The same fixed text on every host and in every call.
  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::nftables
