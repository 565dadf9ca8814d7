#include "templates/systemd/unit.hpp"

#include "templates/lines.hpp"

namespace qorin::templates::systemd {

using detail::line;

RenderResult<std::string> MountUnit::render_config() const {
  return render_text([&](std::string& out) {
    line(out, "# Rendered by Qorin. Do not edit: this file is replaced whenever the account's");
    line(out, "# SFTP access changes.");
    line(out, "[Unit]");
    line(out, "Description=Qorin SFTP jail home for ", account);
    line(out);
    line(out, "[Mount]");
    line(out, "# The account's real home, mounted into its root-owned jail rather than copied");
    line(out, "# into it: the home keeps its own ownership and mode, so nginx, php-fpm and");
    line(out, "# every site path go on reading exactly the directory they read before.");
    line(out, "What=", what);
    line(out, "Where=", where);
    line(out, "Type=none");
    line(out, "Options=bind");
    line(out);
    line(out, "[Install]");
    line(out, "WantedBy=multi-user.target");
  });
}

}  // namespace qorin::templates::systemd
