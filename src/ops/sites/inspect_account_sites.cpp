#include "ops/sites/inspect_account_sites.hpp"

#include <sstream>

#include "core/paths.hpp"
#include "core/text/utf8.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/resolved_site_paths.hpp"
#include "ops/sites/site_names.hpp"

namespace qorin::ops::sites {
namespace {

// The paths the suspended rendering of this site was made with: resolved,
// or for a document root that left the home the unresolved ones (see
// disable_site).
std::optional<SitePaths> rendering_paths(SiteHost& host,
                                         const core::validation::AccountName& account,
                                         const core::validation::Domain& domain) {
  auto paths = resolved_site_paths(host, account, domain);
  if (paths) return std::move(paths).value();
  if (!paths.error().is<SitesOpError::OutsideHome>()) return std::nullopt;
  if (!host.create_site_log_directory(account)) return std::nullopt;
  return SitePaths::for_site(account, domain);
}

bool is_suspended(SiteHost& host, const core::validation::AccountName& account,
                  const std::string& stem, const std::string& text) {
  auto domain = core::validation::Domain::parse(stem);
  if (!domain) return false;
  auto paths = rendering_paths(host, account, *domain);
  if (!paths) return false;
  auto lines = server_name_values(text);
  if (lines.size() != 1) return false;
  std::istringstream words(lines[0]);
  std::vector<std::string> names;
  for (std::string w; words >> w;) names.push_back(w);
  if (names.empty()) return false;
  std::vector<std::string> aliases(names.begin() + 1, names.end());
  auto rendering = render_suspended_vhost(names[0], aliases, *paths);
  return rendering && *rendering == text;
}

}  // namespace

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
    if (!text) return core::Err{std::move(text).error()};
    if (!text->has_value()) continue;
    if (!vhost_belongs_to(**text, marker)) continue;
    std::string stem = file_stem(path);
    bool suspended = is_suspended(host, account, stem, **text);
    inspection.sites.push_back(SiteSuspensionFact{std::move(stem), suspended});
  }
  return inspection;
}

}  // namespace qorin::ops::sites
