/*
 * Derives the names and paths of an account's pool by joining strings; later fields build on
 * earlier ones, so the order of the assignments matters.
 */
#include "ops/php/model/pool_paths.hpp"

#include "core/paths.hpp"

namespace qorin::ops::php {

namespace {

std::string joined(std::string_view directory, std::string_view name) {
  std::string out(directory);
  // A slash is added only when missing: "/home" and "/home/" both give "/home/alice".
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

}  // namespace

PoolPaths PoolPaths::for_pool(const distro::adapter::DistroAdapter& adapter,
                              const core::validation::AccountName& account,
                              const core::validation::PhpVersion& version) {
  PoolPaths p;
  // Sockets of all versions share one directory, so the version in the name keeps alice-8.2 and
  // alice-8.3 apart.
  p.pool_name = account.str() + "-" + version.str();
  p.config_path = joined(adapter.php_fpm_pool_directory(version.as_str()), account.str() + ".conf");
  p.socket_directory = std::string(kSocketDirectory);
  p.socket_path = joined(p.socket_directory, p.pool_name + ".sock");
  p.home = joined(core::agent_paths::AgentPaths::kHomeRoot, account.as_str());
  p.session_directory = joined(joined(p.home, ".qorin"), "sessions");
  p.temporary_directory = joined(joined(p.home, ".qorin"), "tmp");
  return p;
}

}  // namespace qorin::ops::php
