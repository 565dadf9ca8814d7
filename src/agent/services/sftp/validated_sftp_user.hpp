// The checks of the SFTP service's requests, before any host work. Each
// refusal is InvalidArgument with the check's text and an empty detail; the
// first failing check is answered.
#pragma once

#include <string_view>

#include "agent/rpc/envelope.hpp"
#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "core/validation/password.hpp"

namespace qorin::agent::services::sftp {

struct SftpUser {
  core::validation::AccountName account;
  core::validation::SftpUserName login;  // account, "_", the request's suffix
};

// The account name, then the login's suffix (SftpUserName::for_account).
core::Result<SftpUser, v1::AgentError> validated_sftp_user(std::string_view account,
                                                           std::string_view suffix);

}  // namespace qorin::agent::services::sftp
