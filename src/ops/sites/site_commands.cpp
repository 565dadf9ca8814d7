/*
 * Builds commands from the adapter's values without running them, and reads a vhost only for its
 * owner.
 */
#include "ops/sites/site_commands.hpp"

#include "ops/sites/render_vhost.hpp"

namespace qorin::ops::sites {

safe_write::Command nginx_validate(const distro::adapter::DistroAdapter& adapter) {
  // Refuses no warnings by itself; nginx_validate_names appends those to this command.
  return {std::string(adapter.nginx_binary()), {"-t"}};
}

safe_write::Command nginx_reload(const distro::adapter::DistroAdapter& adapter) {
  return {std::string(adapter.service_manager()),
          {"reload", std::string(adapter.nginx_service())},
          {},
          std::string(adapter.nginx_pid_file())};
}

SitesResult<std::string> read_owned_vhost(SiteHost& host, const SitePaths& paths,
                                          const std::string& domain) {
  auto current = host.read_config(paths.vhost.string());
  // A failed read keeps its own error, so NotFound never hides an unreadable vhost.
  if (!current) return core::Err{std::move(current).error()};
  // Presence is tested first because the ownership check dereferences the text.
  if (!current->has_value() || !vhost_belongs_to(**current, paths)) {
    return core::Err{SitesOpError(SitesOpError::NotFound{domain})};
  }
  return std::move(**current);
}

}  // namespace qorin::ops::sites
