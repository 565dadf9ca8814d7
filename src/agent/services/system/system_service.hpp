// SystemService: which agent the panel talks to, and on what kind of host.
#pragma once

#include <mutex>
#include <string>

#include "agent/server/routes.hpp"
#include "agent/v1/system.pb.h"
#include "distro/distro.hpp"

namespace qorin::agent::services {

class SystemServiceImpl {
 public:
  // The distribution detected at start-up; a later upgrade shows after a restart.
  explicit SystemServiceImpl(distro::DistroInfo info);

  // Answered in the handler: reads only its own data and constants.
  v1::GetAgentInfoResponse get_agent_info(const v1::GetAgentInfoRequest& request) const;

  const distro::DistroInfo& info() const { return info_; }
  // The reply as sent: it never changes for the life of the process.
  const std::string& encoded_reply() const;

 private:
  distro::DistroInfo info_;
  mutable std::once_flag encoded_once_;
  mutable std::string encoded_;
};

// Adds GetAgentInfo to the route table.
void register_system_service(server::RouteTable& routes, std::shared_ptr<const SystemServiceImpl> impl);

}  // namespace qorin::agent::services
