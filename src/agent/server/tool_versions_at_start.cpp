/*
 * Runs two tools with --version at start-up and collects a refusal text for each one whose version
 * fails its stated need. An empty result lets serve continue; otherwise serve joins the texts into
 * its start-up error. A version that cannot be read is logged and does not refuse the host.
 */
#include "agent/server/tool_versions_at_start.hpp"

#include <unistd.h>

#include <chrono>
#include <optional>

#include "agent/server/serve.hpp"
#include "core/log.hpp"
#include "core/process/spawn.hpp"
#include "distro/adapter/tool_versions.hpp"

namespace qorin::agent::server {

namespace {

namespace tv = distro::adapter;

constexpr std::chrono::seconds kVersionLimit{10};

using Parse = std::optional<tv::ToolVersion> (*)(std::string_view);

void check_one(std::string_view program, const tv::VersionNeed& need, Parse parse, bool warn_when_absent,
               std::vector<std::string>& refusals) {
  const std::string path(program);
  // An absent database client is passed over silently, while an absent setpriv goes on to the
  // warning below.
  if (::access(path.c_str(), X_OK) != 0 && !warn_when_absent) return;
  auto ran = core::process::spawn_argv(path, {"--version"}, kVersionLimit);
  std::optional<tv::ToolVersion> found;
  // Both streams are joined, so it does not matter which one the tool prints its version to.
  if (ran && ran->exit_status == 0) found = parse(ran->stdout + ran->stderr);
  if (!found) {
    log::warn(kTarget, "the version of a tool the agent relies on could not be read",
              {{"program", path}, {"needed", std::string(need.feature)}});
    return;
  }
  if (auto refusal = tv::check_version(need, *found)) refusals.push_back(*refusal);
}

}  // namespace

std::vector<std::string> tools_too_old(const distro::DistroAdapter& adapter) {
  std::vector<std::string> refusals;
  check_one(adapter.setpriv_binary(), tv::kSetprivNeed, &tv::setpriv_version, true, refusals);
  check_one(adapter.mysql_client_binary(), tv::kMariadbNeed, &tv::mariadb_version, false, refusals);
  return refusals;
}

}  // namespace qorin::agent::server
