#include "agent/services/system/system_service.hpp"

#include "agent/services/wire/handlers.hpp"
#include "agent/version.hpp"
#include "core/validation/backup.hpp"

namespace qorin::agent::services {

namespace {
// The kind of backup destination the agent stores on: the local one.
constexpr std::uint32_t kLocalDestinationKind = 1;
}  // namespace

SystemServiceImpl::SystemServiceImpl(distro::DistroInfo info) : info_(std::move(info)) {}

const std::string& SystemServiceImpl::encoded_reply() const {
  // Encoded at the first call rather than at start-up, so an idle daemon
  // never builds the protocol's descriptors.
  std::call_once(encoded_once_, [this] { encoded_ = rpc::encode_message(get_agent_info({})); });
  return encoded_;
}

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
  // The request is still read and checked like any other; the reply, which
  // depends on nothing but the service's own data, is encoded once.
  routes.add("/qorin.agent.v1.SystemService/GetAgentInfo",
             server::Route::of(server::UnaryHandler(
                 [impl](server::CallHandle, std::string bytes, server::UnaryResponder responder) {
                   v1::GetAgentInfoRequest request;
                   if (auto status = rpc::decode_message(bytes, request); !status.ok()) {
                     responder.fail(std::move(status));
                     return;
                   }
                   responder.reply(impl->encoded_reply());
                 })));
}

}  // namespace qorin::agent::services
