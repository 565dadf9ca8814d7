/*
 * Undoes the newline added on writing: "a\n\n" gives "a\n"; empty text stays empty.
 */
#include "ops/cron/model/cron_entry.hpp"

namespace qorin::ops::cron {

std::string CronEntry::command_from_file(std::string_view text) {
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace qorin::ops::cron
