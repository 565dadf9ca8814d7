/*
 * Flattens an FTPS state into plain reply fields, giving whatever is unknown a fixed value.
 */
#include "agent/services/ftps/ftps_status_fields.hpp"

namespace qorin::agent::services::ftps {

FtpsStatusFields FtpsStatusFields::from_state(const ops::ftps::FtpsState& state) {
  FtpsStatusFields f;
  f.active = state.active;
  f.answering = state.answering;
  if (state.certificate) {
    f.certificate_present = state.certificate->present;
    f.self_signed = state.certificate->self_signed;
    f.certificate_path = state.certificate->certificate_path;
  }
  // 0 lies outside the valid ports 1..65535, so it cannot pass for a real bound.
  f.passive_port_min = state.passive_port_min.value_or(0);
  f.passive_port_max = state.passive_port_max.value_or(0);
  f.ipv4_only = state.listen_mode == ops::ftps::ListenMode::Ipv4Only;
  // Unknown and known to be off look the same in the reply.
  f.tls_forced = state.tls_forced.value_or(false);
  return f;
}

}  // namespace qorin::agent::services::ftps
