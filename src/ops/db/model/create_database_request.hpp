// What a database creation needs: the full names and the user's password,
// each validated, so none can hold a quote, a backquote, a backslash, a
// semicolon or a control character and each goes into SQL text as it is.
#pragma once

#include "core/validation/name.hpp"
#include "core/validation/password.hpp"

namespace qorin::ops::db {

struct CreateDatabaseRequest {
  core::validation::DatabaseName database;
  core::validation::DbUserName user;
  core::validation::Password password;
};

}  // namespace qorin::ops::db
