/*
 * Cuts the managed block out of the configuration text, splits it into words and collects what is
 * absent. That list alone decides the state: an empty one means ready. A missing marker ends the
 * check early with a single entry, since there is no block to search.
 */
#include "ops/monitor/model/sftp_jail_status.hpp"

#include <array>

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {
namespace {

struct Directive {
  std::string_view key;
  std::string_view value;
};

// Keys are compared without regard to ASCII case, values exactly; the spelling and order here are
// those that `missing` reports.
constexpr std::array<Directive, 4> kRequired = {{
    {"chrootdirectory", "%h"},
    {"forcecommand", "internal-sftp"},
    {"allowtcpforwarding", "no"},
    {"x11forwarding", "no"},
}};

}  // namespace

SftpJailStatus SftpJailStatus::evaluate(std::string_view sshd_config, std::string_view group) {
  // The end marker is searched for only past the begin marker, so an earlier one cannot close the
  // block.
  auto begin = sshd_config.find(kBeginMarker);
  auto end = begin == std::string_view::npos
                 ? std::string_view::npos
                 : sshd_config.find(kEndMarker, begin + kBeginMarker.size());
  if (end == std::string_view::npos) {
    return incomplete({"the block between \"" + std::string(kBeginMarker) + "\" and \"" +
                       std::string(kEndMarker) + "\""});
  }
  auto block = sshd_config.substr(begin + kBeginMarker.size(), end - begin - kBeginMarker.size());

  std::vector<std::vector<std::string_view>> lines;
  for (auto line : text::lines(block)) lines.push_back(text::words(text::trim(line)));

  std::vector<std::string> missing;
  bool match = false;
  for (const auto& w : lines) {
    if (w.size() == 3 && text::equals_ignore_ascii_case(w[0], "match") &&
        text::equals_ignore_ascii_case(w[1], "group") && w[2] == group) {
      match = true;
      break;
    }
  }
  if (!match) missing.push_back("Match Group " + std::string(group));
  for (const auto& d : kRequired) {
    bool found = false;
    for (const auto& w : lines) {
      // Exactly two words are required: "ForceCommand internal-sftp -l INFO" has four and counts
      // as missing.
      if (w.size() == 2 && text::equals_ignore_ascii_case(w[0], d.key) && w[1] == d.value) {
        found = true;
        break;
      }
    }
    if (!found) missing.push_back(std::string(d.key) + " " + std::string(d.value));
  }
  return SftpJailStatus(std::move(missing));
}

}  // namespace qorin::ops::monitor
