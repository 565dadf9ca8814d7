// The login operations' host: the password database read whole, programs
// through spawn_argv. Holds nothing.
#pragma once

#include "ops/logins/logins_host.hpp"

namespace qorin::ops::logins {

class ProcessLoginsHost final : public LoginsHost {
 public:
  LoginsResult<std::vector<core::utils::SystemAccount>> read_passwd(
      const std::string& path) const override;
  LoginsResult<core::utils::CommandOutcome> run(const std::string& program,
                                                const std::vector<std::string>& args) const override;
  std::string read_login_defs() const override;
};

}  // namespace qorin::ops::logins
