// The agent's section of account shop's crontab, typed out by hand: the
// tests compare what parse keeps and what render writes against these texts,
// never against the renderer's own output. Two entry ids, the marker and the
// head below it, and the lines of one entry.
#pragma once

#include <string>

namespace qorin::ops::cron::testing {

inline const std::string A = "0f8c2a44-1b2c-4d3e-8f40-123456789abc";
inline const std::string B = "1a2b3c4d-5e6f-4a1b-9c2d-abcdefabcdef";
inline const std::string kMarker = "# qorin: managed section - every line below is rewritten by the panel";
inline const std::string kHead = kMarker + "\nMAILTO=\"\"\nSHELL=/bin/sh\n";

// The cron line the agent writes for entry `id` of account shop.
inline std::string line(const std::string& id, const std::string& schedule, const std::string& prefix = "") {
  const std::string dir = "/home/shop/.qorin/cron/" + id;
  return prefix + schedule + " /bin/sh " + dir + ".cmd > " + dir + ".log 2>&1; echo $? > " + dir +
         ".exit";
}
// The id line and the cron line of entry `id`.
inline std::string pair(const std::string& id, const std::string& schedule, const std::string& prefix = "") {
  return "# qorin-entry: " + id + "\n" + line(id, schedule, prefix) + "\n";
}

}  // namespace qorin::ops::cron::testing
