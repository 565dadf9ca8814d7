#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qorin::ops::monitor {

// Whether the SSH server's configuration holds the installer's managed SFTP
// block with everything the jails rely on. The block is only read here.
class SftpJailStatus {
 public:
  enum class State { Ready, Incomplete };

  static constexpr std::string_view kBeginMarker =
      "# BEGIN Qorin SFTP \xE2\x80\x94 managed by installer/lib/86-sftp.sh, do not edit between markers";
  static constexpr std::string_view kEndMarker = "# END Qorin SFTP";

  static SftpJailStatus ready() { return SftpJailStatus({}); }
  // `missing` must not be empty.
  static SftpJailStatus incomplete(std::vector<std::string> missing) {
    return SftpJailStatus(std::move(missing));
  }

  // Reads the block between the markers of `sshd_config` and reports what it
  // lacks: the "Match Group <group>" line, then each required directive.
  static SftpJailStatus evaluate(std::string_view sshd_config, std::string_view group);

  State state() const { return missing_.empty() ? State::Ready : State::Incomplete; }
  // What the block lacks, in the order found; empty when ready.
  const std::vector<std::string>& missing() const { return missing_; }

  bool operator==(const SftpJailStatus&) const = default;

 private:
  explicit SftpJailStatus(std::vector<std::string> missing) : missing_(std::move(missing)) {}
  std::vector<std::string> missing_;
};

}  // namespace qorin::ops::monitor
