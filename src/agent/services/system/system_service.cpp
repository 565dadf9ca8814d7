#include "agent/services/system/system_service.hpp"

#include "agent/services/wire/handlers.hpp"
#include "agent/version.hpp"
#include "core/validation/backup.hpp"

namespace qorin::agent::services {

namespace {
// The kind of backup destination the agent stores on: the local one.
constexpr std::uint32_t kLocalDestinationKind = 1;
}  // namespace

v1::GetAgentInfoResponse SystemServiceImpl::get_agent_info(const v1::GetAgentInfoRequest&) const {
  v1::GetAgentInfoResponse reply;
  v1::AgentInfo* info = reply.mutable_ok();
  info->set_version(std::string(kAgentVersion));
  info->set_distro_id(info_.id);
  // Sent as the family plus one: 0 is never sent.
  info->set_distro_family(static_cast<std::int32_t>(info_.family) + 1);
  info->set_backup_destination_kind(kLocalDestinationKind);
  info->set_local_backup_root(core::validation::LocalBackupRoot::default_root().as_str());
  return reply;
}

void register_system_service(server::RouteTable& routes,
                             std::shared_ptr<const SystemServiceImpl> impl) {
  routes.add("/qorin.agent.v1.SystemService/GetAgentInfo",
             unary<v1::GetAgentInfoRequest, v1::GetAgentInfoResponse>(
                 [impl](server::CallHandle, v1::GetAgentInfoRequest request,
                        Reply<v1::GetAgentInfoResponse> reply) {
                   reply.send(impl->get_agent_info(request));
                 }));
}

}  // namespace qorin::agent::services
