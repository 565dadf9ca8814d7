// The checks of the FTPS service's requests, before any host work. Each
// refusal is InvalidArgument with the check's text and an empty detail; the
// first failing check is answered.
#pragma once

#include <optional>
#include <string_view>

#include "agent/rpc/envelope.hpp"
#include "agent/v1/ftps.pb.h"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "core/validation/password.hpp"
#include "core/validation/web.hpp"
#include "ops/ftps/model/ftps_configuration.hpp"
#include "ops/ftps/model/ftps_user_request.hpp"

namespace qorin::agent::services::ftps {

template <class T>
using Checked = core::Result<T, v1::AgentError>;

// The host name (Domain), the passive ports (each 1..65535, the minimum not
// above the maximum: "the passive port range's minimum is above its
// maximum"), then the passive address when one is given. max_clients is
// taken as it is.
Checked<ops::ftps::FtpsConfiguration> validated_ftps_configuration(
    const v1::EnableFtpsRequest& request);

// An empty text is no host name; anything else must be a Domain.
Checked<std::optional<core::validation::Domain>> validated_hostname(std::string_view text);

struct FtpsUser {
  core::validation::AccountName account;
  core::validation::FtpsUserName login;  // account, "_", the request's suffix
};

// The account name, then the login's suffix (FtpsUserName::for_account).
Checked<FtpsUser> validated_ftps_user(std::string_view account, std::string_view suffix);

// validated_ftps_user, then the password (the SFTP service's credential
// check).
Checked<ops::ftps::model::FtpsUserRequest> validated_ftps_creation(std::string_view account,
                                                                   std::string_view suffix,
                                                                   std::string_view password);
Checked<ops::ftps::model::FtpsUserRequest> validated_ftps_password_change(
    std::string_view account, std::string_view suffix, std::string_view password);

}  // namespace qorin::agent::services::ftps
