#include "ops/sites/inspect_account_sites.hpp"

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text/utf8.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {

std::optional<std::string> server_names(const std::string& text) {
  auto found = server_name_values(text);
  if (found.empty()) return std::nullopt;
  return found.front();
}

std::string file_stem(const std::filesystem::path& path) {
  if (!path.has_filename()) return core::text::utf8_lossy(path.string());
  return core::text::utf8_lossy(path.stem().string());
}

SitesResult<SiteInspection> inspect_account_sites(SiteHost& host,
                                                  const core::validation::AccountName& account) {
  auto listed = host.list_config_paths();
  if (!listed) return SiteInspection{{}, false};
  SitePaths marker;
  marker.log_directory = core::agent_paths::AgentPaths::account_site_log_dir(account);
  SiteInspection inspection{{}, true};
  for (const auto& path : *listed) {
    auto text = host.read_config(path.string());
    if (!text) {
      // One file made too large or unreadable by hand must not stop every
      // account's inspection; whose it is cannot be told without reading it.
      log::warn("qorin_ops::sites::inspect_account_sites",
                "a vhost could not be read while inspecting an account's sites; it was passed over",
                {{"vhost", path.string()}, {"reason", text.error().message()}});
      continue;
    }
    if (!text->has_value()) continue;
    if (!vhost_belongs_to(**text, marker)) continue;
    std::string stem = file_stem(path);
    // The marker line of the text already read: no further file is read and
    // no path resolved per site.
    const bool suspended = is_suspended_vhost(**text);
    inspection.sites.push_back(SiteSuspensionFact{std::move(stem), suspended});
  }
  return inspection;
}

}  // namespace qorin::ops::sites
