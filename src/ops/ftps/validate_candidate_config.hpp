// Proving a configuration text on the real vsftpd before it goes live.
#pragma once

#include <string>

#include "distro/distro.hpp"
#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps {

// Starts the adapter's vsftpd on the text as a candidate file, in the
// foreground on a free loopback port (the listen options on its command
// line override the file's, so it never touches port 21). Still running
// after 1.5 seconds is acceptance; an early exit, whatever its status, is
// CandidateRefused with its output unchanged (possibly empty). A failure
// to get a port or to run the candidate is the host's ToolFailed.
FtpsResult<void> validate_candidate_config(const FtpsHost& host,
                                           const distro::DistroAdapter& adapter,
                                           const std::string& text);

}  // namespace qorin::ops::ftps
