// The validated input of an FTPS login's creation.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"

namespace qorin::ops::ftps::model {

struct FtpsUserRequest {
  core::validation::AccountName account;
  core::validation::FtpsUserName username;  // the full login name
  core::validation::Password password;
};

}  // namespace qorin::ops::ftps::model
