/*
 * Turns the raw fields of FTPS requests into checked types, or into the error that the service
 * answers without running anything. A check returns at its first failure, so later fields are not
 * looked at. The login checks build on each other: a password change uses the creation check,
 * which runs the user check and then adds the password.
 */
#include "agent/services/ftps/ftps_validation.hpp"

#include "agent/services/sftp/validated_credential.hpp"
#include "agent/services/wire/validated_account.hpp"
#include "core/validation/port.hpp"

namespace qorin::agent::services::ftps {

namespace {

// Wraps the plain messages of the core parsers. validated_account and the credential check already
// give an AgentError, which is passed on unchanged.
core::Err<v1::AgentError> invalid(std::string message) {
  return core::Err{rpc::make_agent_error(rpc::AgentErrorCode::InvalidArgument, std::move(message))};
}

}  // namespace

Checked<ops::ftps::FtpsConfiguration> validated_ftps_configuration(
    const v1::EnableFtpsRequest& request) {
  auto hostname = core::validation::Domain::parse(request.hostname());
  if (!hostname) return invalid(hostname.error().message());
  auto min = core::validation::Port::parse(request.passive_port_min());
  if (!min) return invalid(min.error().message());
  auto max = core::validation::Port::parse(request.passive_port_max());
  if (!max) return invalid(max.error().message());
  // Equal bounds pass as a range of one port: 50000 to 50000 is accepted, 50000 to 49999 is
  // refused.
  if (max->value() < min->value()) {
    return invalid("the passive port range's minimum is above its maximum");
  }
  // Stays empty when the request gives no passive address; only a given one is parsed and can be
  // refused.
  std::optional<core::validation::PassiveAddress> address;
  if (!request.passive_address().empty()) {
    auto parsed = core::validation::PassiveAddress::parse(request.passive_address());
    if (!parsed) return invalid(parsed.error().message());
    address = std::move(parsed).value();
  }
  return ops::ftps::FtpsConfiguration{std::move(hostname).value(), std::move(address),
                                      request.max_clients(), min->value(), max->value()};
}

Checked<std::optional<core::validation::Domain>> validated_hostname(std::string_view text) {
  // A success that holds no domain, so a caller testing the result alone does not take it for a
  // refusal.
  if (text.empty()) return std::optional<core::validation::Domain>();
  auto domain = core::validation::Domain::parse(text);
  if (!domain) return invalid(domain.error().message());
  return std::optional<core::validation::Domain>(std::move(domain).value());
}

Checked<FtpsUser> validated_ftps_user(std::string_view account, std::string_view suffix) {
  auto name = validated_account(account);
  if (!name) return core::Err{std::move(name).error()};
  // The login is derived from the checked account, so name may be moved only after this line.
  auto login = core::validation::FtpsUserName::for_account(*name, suffix);
  if (!login) return invalid(login.error().message());
  return FtpsUser{std::move(name).value(), std::move(login).value()};
}

Checked<ops::ftps::model::FtpsUserRequest> validated_ftps_creation(std::string_view account,
                                                                   std::string_view suffix,
                                                                   std::string_view password) {
  auto user = validated_ftps_user(account, suffix);
  if (!user) return core::Err{std::move(user).error()};
  auto checked = sftp::validated_credential(password);
  if (!checked) return core::Err{std::move(checked).error()};
  return ops::ftps::model::FtpsUserRequest{std::move(user->account), std::move(user->login),
                                           std::move(checked).value()};
}

Checked<ops::ftps::model::FtpsUserRequest> validated_ftps_password_change(
    std::string_view account, std::string_view suffix, std::string_view password) {
  // A change is checked exactly like a creation; whether the login exists is left to the
  // operation, which has its own error kinds for that.
  return validated_ftps_creation(account, suffix, password);
}

}  // namespace qorin::agent::services::ftps
