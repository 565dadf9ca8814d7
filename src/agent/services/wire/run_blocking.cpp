#include "agent/services/wire/run_blocking.hpp"

namespace qorin::agent::services {

v1::AgentError join_failure(std::string_view label, std::string_view error) {
  std::string message = "the ";
  message.append(label).append(" did not finish: ").append(error);
  return rpc::make_agent_error(rpc::AgentErrorCode::HostFailure, std::move(message));
}

std::string describe_escape(std::exception_ptr escaped) {
  try {
    std::rethrow_exception(escaped);
  } catch (const std::exception& e) {
    return std::string("the host work raised an exception: ") + e.what();
  } catch (...) {
    return "the host work raised an exception of an unknown type";
  }
}

}  // namespace qorin::agent::services
