#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/monitor/model/sftp_jail_status.hpp"

namespace {

using qorin::ops::monitor::SftpJailStatus;

const std::string kBegin(SftpJailStatus::kBeginMarker);
const std::string kEnd(SftpJailStatus::kEndMarker);
const std::string kAbsent =
    "the block between \"# BEGIN Qorin SFTP \xE2\x80\x94 managed by installer/lib/86-sftp.sh, "
    "do not edit between markers\" and \"# END Qorin SFTP\"";

std::string config(const std::string& block) {
  return "Include /etc/ssh/sshd_config.d/*.conf\nPort 22\n" + kBegin + "\n" + block + kEnd +
         "\nSubsystem sftp internal-sftp\n";
}

const std::string kComplete =
    "Match Group qorin-sftp\n"
    "    ChrootDirectory %h\n"
    "    ForceCommand internal-sftp\n"
    "    AllowTcpForwarding no\n"
    "    X11Forwarding no\n";

TEST(SftpJailStatus, BeginMarkerIs87Bytes) { EXPECT_EQ(kBegin.size(), 87u); }

TEST(SftpJailStatus, Table) {
  const std::string all_missing[] = {"Match Group qorin-sftp", "chrootdirectory %h",
                                     "forcecommand internal-sftp", "allowtcpforwarding no",
                                     "x11forwarding no"};
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> missing;
  };
  const Case cases[] = {
      {"complete block", config(kComplete), {}},
      {"keys in any case, any order, CRLF",
       config("\tx11FORWARDING no\r\nmatch GROUP qorin-sftp\r\nforcecommand internal-sftp\r\n"
              "CHROOTDIRECTORY %h\r\nallowtcpforwarding no\r\n"),
       {}},
      {"directives before the Match line count",
       config("ChrootDirectory %h\nForceCommand internal-sftp\nAllowTcpForwarding no\n"
              "X11Forwarding no\nMatch Group qorin-sftp\n"),
       {}},
      {"no begin marker", "Port 22\n" + kEnd + "\n", {kAbsent}},
      {"no end marker after the begin marker", kEnd + "\n" + kBegin + "\n" + kComplete, {kAbsent}},
      {"empty file", "", {kAbsent}},
      {"empty block", config(""),
       {all_missing[0], all_missing[1], all_missing[2], all_missing[3], all_missing[4]}},
      {"missing Match line", config(kComplete.substr(kComplete.find('\n') + 1)), {all_missing[0]}},
      {"group in another case", config("Match Group QORIN-SFTP\n" + kComplete.substr(23)),
       {all_missing[0]}},
      {"Match line with a further criterion",
       config("Match Group qorin-sftp User x\n" + kComplete.substr(23)), {all_missing[0]}},
      {"missing ChrootDirectory",
       config("Match Group qorin-sftp\nForceCommand internal-sftp\nAllowTcpForwarding no\n"
              "X11Forwarding no\n"),
       {all_missing[1]}},
      {"missing ForceCommand",
       config("Match Group qorin-sftp\nChrootDirectory %h\nAllowTcpForwarding no\nX11Forwarding no\n"),
       {all_missing[2]}},
      {"value in another case does not count",
       config("Match Group qorin-sftp\nChrootDirectory %h\nForceCommand internal-sftp\n"
              "AllowTcpForwarding No\nX11Forwarding no\n"),
       {all_missing[3]}},
      {"directive with a third word does not count",
       config("Match Group qorin-sftp\nChrootDirectory %h /x\nForceCommand internal-sftp\n"
              "AllowTcpForwarding no\n"),
       {all_missing[1], all_missing[4]}},
      {"directives outside the block do not count",
       "ChrootDirectory %h\nForceCommand internal-sftp\n" + config("Match Group qorin-sftp\n") +
           "AllowTcpForwarding no\nX11Forwarding no\n",
       {all_missing[1], all_missing[2], all_missing[3], all_missing[4]}},
      {"commented directive does not count",
       config("Match Group qorin-sftp\n#ChrootDirectory %h\nForceCommand internal-sftp\n"
              "AllowTcpForwarding no\nX11Forwarding no\n"),
       {all_missing[1]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = SftpJailStatus::evaluate(c.text, "qorin-sftp");
    EXPECT_EQ(s.missing(), c.missing);
    EXPECT_EQ(s.state(), c.missing.empty() ? SftpJailStatus::State::Ready
                                           : SftpJailStatus::State::Incomplete);
  }
}

}  // namespace
