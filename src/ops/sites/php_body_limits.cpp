#include "ops/sites/php_body_limits.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "ops/sites/domain_lock.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_commands.hpp"
#include "ops/sites/site_operations.hpp"
#include "templates/nginx/site_body.hpp"

namespace qorin::ops::sites {
namespace {

constexpr std::string_view kTarget = "qorin_ops::sites::php_body_limits";
constexpr std::string_view kPass = "        fastcgi_pass unix:";
constexpr std::string_view kSocketDirectory = "/run/qorin/php/";
constexpr std::string_view kSocketSuffix = ".sock";

namespace nginx = templates::nginx;

// Where `needle` stands in `text`, when it stands there exactly once.
std::optional<std::size_t> only(std::string_view text, std::string_view needle) {
  const std::size_t at = text.find(needle);
  if (at == std::string_view::npos || text.find(needle, at + 1) != std::string_view::npos) return std::nullopt;
  return at;
}

// The pool a socket path of the agent's names: account and version.
struct PoolOfSocket {
  core::validation::AccountName account;
  core::validation::PhpVersion version;
};

std::optional<PoolOfSocket> pool_of_socket(std::string_view socket) {
  if (!socket.starts_with(kSocketDirectory) || !socket.ends_with(kSocketSuffix)) return std::nullopt;
  const std::string_view name =
      socket.substr(kSocketDirectory.size(), socket.size() - kSocketDirectory.size() - kSocketSuffix.size());
  const std::size_t dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  auto account = core::validation::AccountName::parse(name.substr(0, dash));
  auto version = core::validation::PhpVersion::parse(name.substr(dash + 1));
  if (!account || !version) return std::nullopt;
  return PoolOfSocket{std::move(account).value(), std::move(version).value()};
}

// Brings one vhost to its pool's limit under its domain's lock; true when
// it was written.
bool refresh_one(SiteHost& host, const distro::adapter::DistroAdapter& adapter, const std::filesystem::path& path,
                 const PoolOfSocket& pool, std::uint64_t limit) {
  DomainLockGuard domain(path.stem().string());
  auto text = host.read_config(path.string());
  if (!text || !text->has_value()) return false;
  SitePaths marker;
  marker.log_directory = core::agent_paths::AgentPaths::account_site_log_dir(pool.account);
  if (!vhost_belongs_to(**text, marker)) return false;
  const auto changed = with_php_body_limit(**text, php_socket_path(pool.account, pool.version), limit);
  if (!changed) return false;
  auto written = write_vhost(host, adapter, path.string(), *changed);
  if (!written) {
    log::warn(kTarget, "a PHP site's vhost could not be brought to its pool's body limit; it keeps its old one",
              {{"vhost", path.string()}, {"reason", written.error().message()}});
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> php_socket_of(std::string_view text) {
  const auto at = only(text, kPass);
  if (!at) return std::nullopt;
  const std::size_t start = *at + kPass.size();
  const std::size_t end = text.find(";\n", start);
  if (end == std::string_view::npos) return std::nullopt;
  return std::string(text.substr(start, end - start));
}

std::optional<std::string> with_php_body_limit(std::string_view text, std::string_view socket, std::uint64_t limit) {
  const auto passes_to = php_socket_of(text);
  if (!passes_to || *passes_to != socket) return std::nullopt;
  const auto index = only(text, nginx::kPhpIndexLine);
  if (!index) return std::nullopt;
  const std::size_t after_index = *index + nginx::kPhpIndexLine.size();
  const std::string lines = nginx::php_body_limit_lines(limit);
  std::string out(text.substr(0, after_index));
  std::string_view rest = text.substr(after_index);
  // The lines as the template writes them, of whatever limit, follow the
  // index line; or nothing does, in a vhost written before them.
  const std::size_t directive = lines.find(nginx::kBodyLimitDirective);
  const std::string_view comment = std::string_view(lines).substr(0, directive);
  if (rest.starts_with(comment) && rest.substr(comment.size()).starts_with(nginx::kBodyLimitDirective)) {
    const std::size_t end = rest.find('\n', comment.size());
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end + 1);
  }
  out += lines;
  out.append(rest);
  if (out == text) return std::nullopt;
  return out;
}

std::size_t refresh_php_body_limits(SiteHost& host, const distro::adapter::DistroAdapter& adapter,
                                    const core::validation::AccountName& account,
                                    const core::validation::PhpVersion& version) {
  auto limit = php_body_limit(host, adapter, account, version);
  if (!limit) return 0;
  auto listed = host.list_config_paths();
  if (!listed) return 0;
  const std::string socket = php_socket_path(account, version);
  std::size_t written = 0;
  for (const auto& path : *listed) {
    // A first reading without the lock passes over the other sites cheaply.
    auto text = host.read_config(path.string());
    if (!text || !text->has_value() || php_socket_of(**text) != socket) continue;
    if (refresh_one(host, adapter, path, PoolOfSocket{account, version}, *limit)) ++written;
  }
  return written;
}

SitesResult<std::size_t> refresh_every_php_body_limit(SiteHost& host,
                                                      const distro::adapter::DistroAdapter& adapter) {
  auto listed = host.list_config_paths();
  if (!listed) return core::Err{std::move(listed).error()};
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& path : *listed) {
    auto text = host.read_config(path.string());
    if (!text || !text->has_value()) continue;
    const auto socket = php_socket_of(**text);
    if (!socket) continue;
    const auto pool = pool_of_socket(*socket);
    if (!pool) continue;
    SitePaths marker;
    marker.log_directory = core::agent_paths::AgentPaths::account_site_log_dir(pool->account);
    if (!vhost_belongs_to(**text, marker)) continue;
    auto limit = php_body_limit(host, adapter, pool->account, pool->version);
    if (!limit) continue;
    auto changed = with_php_body_limit(**text, *socket, *limit);
    if (!changed) continue;
    files.emplace_back(path.string(), std::move(*changed));
  }
  if (files.empty()) return std::size_t{0};
  // One validation and one reload for all of them: a host upgraded with a
  // thousand PHP sites would otherwise wait for a thousand reloads. The set
  // is noted like any vhost write, and each new text also runs beside the
  // others' old ones, so whatever a crash leaves the next start finishes.
  std::vector<safe_write::ConfigFile> members;
  members.reserve(files.size());
  for (const auto& [path, text] : files) members.push_back({path, text, 0600});
  auto written = host.write_configs(members, nginx_validate(adapter), nginx_reload(adapter));
  if (!written) return core::Err{std::move(written).error()};
  return files.size();
}

}  // namespace qorin::ops::sites
