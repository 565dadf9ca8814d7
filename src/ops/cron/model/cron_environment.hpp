// One managed environment line of an account's crontab: NAME=value.
#pragma once

#include "core/validation/cron.hpp"

namespace qorin::ops::cron {

struct CronEnvironment {
  core::validation::EnvVarName name;
  core::validation::EnvVarValue value;

  bool operator==(const CronEnvironment&) const = default;
};

}  // namespace qorin::ops::cron
