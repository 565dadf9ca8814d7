// One entry's cron line: it runs the shell on the entry's command file and
// sends the run's output and exit status to the entry's two other files.
#pragma once

#include <string>
#include <string_view>

#include "core/validation/name.hpp"
#include "ops/cron/model/cron_entry.hpp"

namespace qorin::ops::cron {

// "[#susp# ][#off# ]<schedule> <shell> <id>.cmd > <id>.log 2>&1; echo $? > <id>.exit",
// the files named by their full paths in the account's cron directory; the
// prefixes from the entry's own `suspended` and `enabled`.
std::string installed_line(const core::validation::AccountName& account, const CronEntry& entry,
                           std::string_view shell);

}  // namespace qorin::ops::cron
