/*
 * Runs vsftpd once per option name and keeps the accepted names, stopping at the first run that
 * fails to give an outcome.
 */
#include "ops/ftps/probe_tls_version_keys.hpp"

namespace qorin::ops::ftps {

FtpsResult<std::array<std::string, 3>> probe_tls_version_keys(
    const FtpsHost& host, const distro::DistroAdapter& adapter) {
  std::array<std::string, 3> known;
  const auto names = adapter.vsftpd_tls_version_keys();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string name(names[i]);
    auto ran = host.run(std::string(adapter.vsftpd_binary()), {"-o" + name + "=NO", "-v"});
    if (!ran) return core::Err{ran.error()};
    // A refused name leaves its slot empty, so the others keep their positions.
    if (ran->exit_status == 0) known[i] = name;
  }
  return known;
}

}  // namespace qorin::ops::ftps
