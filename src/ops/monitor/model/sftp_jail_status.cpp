#include "ops/monitor/model/sftp_jail_status.hpp"

#include <array>

#include "ops/monitor/model/text.hpp"

namespace qorin::ops::monitor {
namespace {

struct Directive {
  std::string_view key;
  std::string_view value;
};

constexpr std::array<Directive, 4> kRequired = {{
    {"chrootdirectory", "%h"},
    {"forcecommand", "internal-sftp"},
    {"allowtcpforwarding", "no"},
    {"x11forwarding", "no"},
}};

}  // namespace

SftpJailStatus SftpJailStatus::evaluate(std::string_view sshd_config, std::string_view group) {
  auto begin = sshd_config.find(kBeginMarker);
  auto end = begin == std::string_view::npos
                 ? std::string_view::npos
                 : sshd_config.find(kEndMarker, begin + kBeginMarker.size());
  if (end == std::string_view::npos) {
    return incomplete({"the block between \"" + std::string(kBeginMarker) + "\" and \"" +
                       std::string(kEndMarker) + "\""});
  }
  auto block = sshd_config.substr(begin + kBeginMarker.size(), end - begin - kBeginMarker.size());

  // One pass over the block; a line of more than three words is neither the
  // Match line nor a directive, so no more than four words are ever split off.
  bool match = false;
  std::array<bool, kRequired.size()> found{};
  for (auto line : text::lines(block)) {
    auto w = text::words(text::trim(line), 4);
    if (w.size() == 3 && text::equals_ignore_ascii_case(w[0], "match") &&
        text::equals_ignore_ascii_case(w[1], "group") && w[2] == group) {
      match = true;
    } else if (w.size() == 2) {
      for (std::size_t i = 0; i < kRequired.size(); ++i) {
        if (text::equals_ignore_ascii_case(w[0], kRequired[i].key) && w[1] == kRequired[i].value) {
          found[i] = true;
        }
      }
    }
  }

  std::vector<std::string> missing;
  if (!match) missing.push_back("Match Group " + std::string(group));
  for (std::size_t i = 0; i < kRequired.size(); ++i) {
    if (!found[i]) missing.push_back(std::string(kRequired[i].key) + " " + std::string(kRequired[i].value));
  }
  return SftpJailStatus(std::move(missing));
}

}  // namespace qorin::ops::monitor
