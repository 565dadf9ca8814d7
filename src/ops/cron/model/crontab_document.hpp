// An account's crontab in memory: the lines others wrote above the managed
// section, carried through byte for byte, and the managed section the agent
// rewrites whole on every change.
//
// The managed section, in this order:
//   # qorin: managed section - every line below is rewritten by the panel
//   # qorin-suspended                      (when the account's cron is suspended)
//   MAILTO=""
//   SHELL=/bin/sh
//   NAME=value                             (per variable, as cron_variable_line writes it)
//   # qorin-entry: <id>                    (per entry, then its cron line)
//   [#susp# ][#off# ]m h dom mon dow /bin/sh <id>.cmd > <id>.log 2>&1; echo $? > <id>.exit
//
// Both prefixes turn the line into a comment, so the entry does not run.
// Parsing never fails. Every line that is none of the above, in its place,
// is the account's (a job appended below the section with crontab -e, a
// comment, a variable after the entries) and is kept byte for byte as a
// foreign line: render writes those above the section, in file order, so
// no panel change ever loses a line the account wrote.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/validation/cron.hpp"
#include "core/validation/name.hpp"
#include "ops/cron/model/cron_entry.hpp"
#include "ops/cron/model/cron_environment.hpp"

namespace qorin::ops::cron {

inline constexpr std::string_view kManagedMarker =
    "# qorin: managed section - every line below is rewritten by the panel";
inline constexpr std::string_view kSuspendedMarker = "# qorin-suspended";
inline constexpr std::string_view kMailtoLine = "MAILTO=\"\"";
inline constexpr std::string_view kEntryMarker = "# qorin-entry: ";
inline constexpr std::string_view kSuspendedPrefix = "#susp# ";
inline constexpr std::string_view kDisabledPrefix = "#off# ";

struct CrontabDocument {
  // The lines that are not the agent's, above the section or below it, each
  // exactly as read (a trailing carriage return stays), in file order.
  std::vector<std::string> foreign_lines;
  std::vector<CronEnvironment> environment;
  std::vector<CronEntry> entries;
  bool suspended = false;

  // The document of the text `crontab -l` printed (bytes, not necessarily
  // UTF-8).
  static CrontabDocument parse(std::string_view text);

  // The whole table to install: the foreign lines, then the managed section
  // for `account`'s entry files and `shell`. Every entry line carries the
  // suspended prefix exactly when the document is suspended. Ends with a
  // newline (crontab refuses a last line without one).
  std::string render(const core::validation::AccountName& account, std::string_view shell) const;

  // Drops every entry with this id.
  void remove(const core::validation::CronEntryId& id);

  bool operator==(const CrontabDocument&) const = default;
};

}  // namespace qorin::ops::cron
