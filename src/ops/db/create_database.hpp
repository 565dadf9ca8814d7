// A new database of an account, with its user and the user's grant on it.
#pragma once

#include "ops/db/db_host.hpp"
#include "ops/db/model/create_database_request.hpp"

namespace qorin::ops::db {

// In order: the existence test (AlreadyExists when the database is there,
// or is a server schema, before any other statement); CREATE DATABASE
// (utf8mb4, utf8mb4_unicode_ci); CREATE USER IF NOT EXISTS at localhost with
// the password (a user that exists keeps its password); GRANT ALL
// PRIVILEGES on the escaped pattern of the database (so the user gains
// nothing on a database whose name differs only where this one holds "_").
//
// When the user or grant statement fails, the database this call created
// is dropped again and that statement's error returned, so a repeat can
// succeed instead of answering "already exists"; a failure of that drop is
// logged, never returned in its place. A database this call did not create
// (another request made it first: the server's 1007, AlreadyExists) is
// never dropped. A user made before the failure stays: it cannot be told
// apart from one that existed already.
//
// Four client runs, plus the drop after a failure.
DbResult<void> create_database(const DbHost& host, const CreateDatabaseRequest& request);

}  // namespace qorin::ops::db
