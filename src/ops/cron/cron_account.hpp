// The account one cron operation works for, with its ids looked up once.
//
// Every host call of the cron area needs the account's ids: to refuse an
// account that is not a hosting account before any program runs (root, a
// system user such as nobody, a login homed in its jail) and to check the
// owner of every entry file it reads. An operation makes one CronAccount and
// hands it to each call, so the password database and /etc/login.defs are
// read once per operation, not once per command file; a call given a bare
// AccountName makes a CronAccount of its own for that call.
//
// One operation's value: it is used by one thread at a time.
#pragma once

#include <optional>
#include <string>

#include "core/priv/privs.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/cron_error.hpp"

namespace qorin::ops::cron {

class CronAccount {
 public:
  CronAccount(core::validation::AccountName name)  // NOLINT: every call site has a name
      : name_(std::move(name)) {}

  const core::validation::AccountName& name() const { return name_; }

  // The account's home under the agent's home root.
  std::string home() const;

  // AccountIds::resolve_hosting of the name, looked up on the first call and
  // kept, refusal included; a refusal is Privileged with its PrivError.
  core::Result<core::privs::AccountIds, CronError> ids() const;

 private:
  core::validation::AccountName name_;
  mutable std::optional<core::Result<core::privs::AccountIds, core::privs::PrivError>> ids_;
};

}  // namespace qorin::ops::cron
