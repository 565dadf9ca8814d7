/*
 * Turns a pool request into a rendered php-fpm file and hands it to the host to write, validate
 * and reload. write_pool does its checks before it makes directories, and renders before it
 * writes, so a request turned down on the way leaves the existing pool file as it was. Two helpers
 * read such text back: written_by_agent tells whose file it is, and pool_post_max_bytes recovers
 * settings from its lines.
 */
#include "ops/php/write_pool.hpp"

#include <algorithm>
#include <limits>

#include "core/text/decimal.hpp"
#include "core/text/lines.hpp"
#include "ops/accounts/account_lock.hpp"
#include "ops/php/list_php_versions.hpp"
#include "ops/php/pool_commands.hpp"
#include "ops/php/socket_directory.hpp"
#include "ops/php/supported_versions.hpp"
#include "templates/php_fpm/pool.hpp"

namespace qorin::ops::php {

namespace {

using core::Err;

}  // namespace

// For 20 workers this gives min spare 2, max spare 6 and start 2 + 4 / 2 = 4; for 1 worker all are
// 1. For n of at least 1 the values keep min <= start <= max <= n; write_pool refuses 0
// beforehand.
WorkerSettings worker_settings(std::uint32_t n) {
  WorkerSettings s;
  s.max_children = n;
  s.min_spare_servers = std::max<std::uint32_t>(n / 8, 1);
  s.max_spare_servers = std::max<std::uint32_t>(n / 3, s.min_spare_servers);
  s.start_servers = s.min_spare_servers + (s.max_spare_servers - s.min_spare_servers) / 2;
  return s;
}

std::uint64_t pool_post_max_bytes(std::string_view pool_text) {
  constexpr std::string_view kPrefix = "php_value[";
  constexpr std::string_view kBetween = "] = ";
  std::vector<PhpOverride> settings;
  for (const std::string_view line : core::text::lines(pool_text)) {
    if (!line.starts_with(kPrefix)) continue;
    const std::size_t between = line.find(kBetween);
    if (between == std::string_view::npos) continue;
    // "php_value[post_max_size] = 64M" splits into post_max_size and 64M. The prefix holds no "]",
    // so between is never below its length and the subtraction cannot wrap.
    settings.push_back(PhpOverride{std::string(line.substr(kPrefix.size(), between - kPrefix.size())),
                                   std::string(line.substr(between + kBetween.size()))});
  }
  return post_max_bytes(settings);
}

std::uint32_t terminate_timeout(const std::vector<PhpOverride>& overrides) {
  auto found = std::find_if(overrides.begin(), overrides.end(),
                            [](const PhpOverride& o) { return o.name == "max_execution_time"; });
  if (found == overrides.end()) return kDefaultTerminateTimeout;
  auto seconds = core::text::parse_u32(found->value);
  if (!seconds) return kDefaultTerminateTimeout;
  constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
  // Compared before adding, as the unsigned sum would wrap: 300 gives 330, 4294967265 gives
  // exactly 4294967295, and anything above is held there.
  return *seconds > kMax - 30 ? kMax : *seconds + 30;
}

bool written_by_agent(std::string_view text) {
  // Without a newline find returns npos, and the whole text is compared.
  return text.substr(0, text.find('\n')) == templates::php_fpm::kPoolFirstLine;
}

PhpResult<std::string> render_pool(const distro::adapter::DistroAdapter& adapter,
                                   const PoolInput& input, const PoolPaths& paths) {
  const WorkerSettings workers = worker_settings(input.max_children);
  templates::php_fpm::Pool pool;
  pool.name = paths.pool_name;
  pool.user = input.account.as_str();
  pool.listen = paths.socket_path;
  pool.listen_owner = adapter.web_server_user();
  pool.home = paths.home;
  pool.session_dir = paths.session_directory;
  pool.upload_dir = paths.temporary_directory;
  pool.max_children = workers.max_children;
  pool.start_servers = workers.start_servers;
  pool.min_spare_servers = workers.min_spare_servers;
  pool.max_spare_servers = workers.max_spare_servers;
  pool.request_terminate_timeout = terminate_timeout(input.overrides);
  for (const PhpOverride& o : input.overrides) pool.overrides.push_back({o.name, o.value});
  auto text = pool.render_config();
  if (!text) return Err{PhpOpError::Render{text.error().message()}};
  return std::move(text).value();
}

PhpResult<void> write_pool(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                           const PoolInput& input) {
  // The lock stays in this local until the function returns, so the read, the render and the
  // reload below all happen under it.
  auto lock = accounts::take_account_lock(input.account);
  if (!lock) return Err{PhpOpError::Busy{input.account.str()}};
  const std::string_view version = input.version.as_str();
  QORIN_TRY_VOID(ensure_supported(version));
  if (input.max_children < kMinWorkers) {
    return Err{PhpOpError::WorkerBudget{input.max_children, kMinWorkers, kMaxWorkers}};
  }
  if (input.max_children > kMaxWorkers) {
    return Err{PhpOpError::WorkerConnections{input.max_children, kMaxWorkers}};
  }
  if (!is_installed(adapter, host, version)) {
    return Err{PhpOpError::NotInstalled{input.version.str()}};
  }
  const PoolPaths paths = PoolPaths::for_pool(adapter, input.account, input.version);

  auto existing = host.read_config(paths.config_path);
  if (!existing) return Err{std::move(existing).error()};
  // An empty optional means there is no file yet: that is a new pool, and the write goes on.
  if (*existing && !written_by_agent(**existing)) {
    return Err{
        PhpOpError::Write{paths.config_path + " was not written by this agent; it is left alone"}};
  }

  // php-fpm binds the pool's socket in this directory after the reload, so it has to be ready
  // before the file is written.
  QORIN_TRY_VOID(prepare_socket_directory(host));
  QORIN_TRY_VOID(host.create_directories_as_account(
      input.account, {paths.session_directory, paths.temporary_directory}, 0700));
  auto text = render_pool(adapter, input, paths);
  if (!text) return Err{std::move(text).error()};
  return host.write_config(paths.config_path, *text, validate_command(adapter, version),
                           serving_reload_command(adapter, version, paths.socket_path));
}

}  // namespace qorin::ops::php
