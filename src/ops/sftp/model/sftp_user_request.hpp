// The validated input of an SFTP login's creation.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"

namespace qorin::ops::sftp::model {

struct SftpUserRequest {
  core::validation::AccountName account;
  core::validation::SftpUserName username;  // the full login name
  core::validation::Password password;
};

}  // namespace qorin::ops::sftp::model
