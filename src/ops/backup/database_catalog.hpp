// Which databases an account has, as the creation asks for them. The Backup
// service implements it over the database area's listing.
#pragma once

#include <vector>

#include "core/result.hpp"
#include "core/validation/name.hpp"
#include "ops/backup/backup_error.hpp"

namespace qorin::ops::backup {

class DatabaseCatalog {
 public:
  virtual ~DatabaseCatalog() = default;
  // The account's database names in a fixed order, or DatabasesUnlisted.
  virtual core::Result<std::vector<core::validation::DatabaseName>, BackupError> databases_of(
      const core::validation::AccountName& account) const = 0;
};

}  // namespace qorin::ops::backup
