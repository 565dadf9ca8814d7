// The virtual-host file of a suspended site: the ACME location stays for
// challenge tokens alone (token names only, as plain text, no links), every
// other request gets a fixed refusal. It never has a TLS server.
//
// Its second line is a fixed marker that no other template writes. Whether a
// site is suspended is read from that line alone, never by comparing the
// file with a fresh rendering: the names and the document root a rendering
// needs come from a request or from the account's home, and either can
// differ from what the file was rendered with.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "templates/render_error.hpp"

namespace qorin::templates::nginx {

inline constexpr std::string_view kSuspendedMarker =
    "# qorin-site-state: suspended (only enabling the site serves it again)";

// The refusal line of a suspended site, with the line breaks around it.
inline constexpr std::string_view kSuspendedRefusalLine =
    "\n        return 403 \"This site has been suspended.\";\n";

// True when the second line of `text` is the marker. No field of any site
// template (names, paths) can hold a line break, so only this template's
// rendering has that line there. A file written before the marker existed
// is recognised by its refusal line, which no other template writes.
bool is_suspended_rendering(std::string_view text);

struct SuspendedSite {
  std::string_view domain;
  std::vector<std::string_view> aliases;
  std::string_view document_root;
  std::string_view access_log;
  std::string_view error_log;

  RenderResult<std::string> render_config() const;
};

}  // namespace qorin::templates::nginx
