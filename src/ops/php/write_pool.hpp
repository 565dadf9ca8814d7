// Writing one account's PHP-FPM pool of one version: the pool runs as the
// account and listens on a socket only the web server may use. The file is
// changed only through the host's transactional write, so a pool php-fpm
// refuses never stays in place.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/pool_workers.hpp"
#include "distro/adapter/distro_adapter.hpp"
#include "ops/php/model/pool_input.hpp"
#include "ops/php/model/pool_paths.hpp"
#include "ops/php/php_host.hpp"

namespace qorin::ops::php {

inline constexpr std::uint32_t kMinWorkers = 1;
// As many as the connections each database user of the account is assured
// of (core/pool_workers.hpp): a busy site runs out of workers, and its
// requests queue, before its database user runs out of connections.
inline constexpr std::uint32_t kMaxWorkers = core::kMaxPoolWorkers;
// The terminate timeout of a pool without a max_execution_time override.
inline constexpr std::uint32_t kDefaultTerminateTimeout = 330;

// The pm settings of a worker budget n: min spare n/8 (at least 1), max spare
// n/3 (at least min spare), start halfway between them (divisions drop the
// remainder).
struct WorkerSettings {
  std::uint32_t max_children = 0;
  std::uint32_t start_servers = 0;
  std::uint32_t min_spare_servers = 0;
  std::uint32_t max_spare_servers = 0;
  bool operator==(const WorkerSettings&) const = default;
};
WorkerSettings worker_settings(std::uint32_t max_children);

// The first max_execution_time override read as an unsigned 32-bit number
// ("+" allowed) plus 30 seconds, held at 4294967295; 330 when there is none
// or it does not read. php-fpm's own timer reclaims a worker that
// max_execution_time does not (time spent blocked in a system call).
std::uint32_t terminate_timeout(const std::vector<PhpOverride>& overrides);

// post_max_bytes of the settings a pool file written here holds (its
// "php_value[NAME] = VALUE" lines): what PHP takes of a body through it.
std::uint64_t pool_post_max_bytes(std::string_view pool_text);

// In this order, the first failure returning at once:
// 1. the account's operation lock, tried (Busy, even for an unsupported
//    version), held until the return;
// 2. ensure_supported (UnsupportedVersion);
// 3. the worker budget: 0 is WorkerBudget, above kMaxWorkers
//    WorkerConnections, before anything is touched;
// 4. is_installed (NotInstalled);
// 5. the target read back: a file whose first line is not the template's
//    was not written by this agent (the distribution's www.conf is the pool
//    file of an account named www) and is refused, untouched: Write
//    "{path} was not written by this agent; it is left alone";
// 6. prepare_socket_directory;
// 7. the account's sessions and tmp directories under its home's .qorin,
//    made as the account, 0700;
// 8. render_pool, then the transactional write with php-fpm -t and
//    "systemctl reload" of the version's unit: a refusal puts the previous
//    file back and is Validation with php-fpm's standard error; a failed
//    reload is Reload. While the version's master runs, the reload is done
//    once the pool's socket accepts (serving_reload_command); a socket
//    that does not within the host's bound is a failed reload too.
// Directories made by steps 6 and 7 stay after a later failure.
PhpResult<void> write_pool(const distro::adapter::DistroAdapter& adapter, PhpHost& host,
                           const PoolInput& input);

// The pool file's text: the template filled with the pool's name, the
// account as user and group, the socket and the web server's user as its
// owner and group, the worker settings and terminate timeout, the home, the
// session and temporary directories, and the overrides in their order.
PhpResult<std::string> render_pool(const distro::adapter::DistroAdapter& adapter,
                                   const PoolInput& input, const PoolPaths& paths);

// True when `text` is a pool file this agent rendered: its first line is the
// template's.
bool written_by_agent(std::string_view text);

}  // namespace qorin::ops::php
