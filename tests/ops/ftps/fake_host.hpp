// A scripted FTPS host: each test says what every slot answers.
#pragma once

#include <gmock/gmock.h>

#include "ops/ftps/ftps_host.hpp"

namespace qorin::ops::ftps::testing {

// Turns each slot of the FtpsHost interface listed here into a gMock method, so that a test states
// which calls it expects and what they return. The slots are const in the interface and so are the
// mocks, which lets operations that take a const host use them. outcome() builds the value that
// the two command slots, run and run_with_stdin, hand back.
class MockFtpsHost : public FtpsHost {
 public:
  MOCK_METHOD(FtpsResult<CommandOutcome>, run,
              (const std::string&, const std::vector<std::string>&), (const, override));
  // There are three answers to script: an error for a file that cannot be read, an empty optional
  // for a file that does not exist, and the text itself.
  MOCK_METHOD(FtpsResult<std::optional<std::string>>, read_config, (const std::string&),
              (const, override));
  MOCK_METHOD(FtpsResult<void>, write_config,
              (const std::string&, const std::string&, const Command&, const Command&),
              (const, override));
  MOCK_METHOD(FtpsResult<std::optional<std::string>>, run_candidate,
              (const std::string&, const std::string&, const std::vector<std::string>&,
               std::chrono::nanoseconds),
              (const, override));
  MOCK_METHOD(FtpsResult<std::uint16_t>, ephemeral_port, (), (const, override));
  // The parentheses around the return type are needed because the macro would otherwise split its
  // arguments at the comma inside the template.
  MOCK_METHOD((core::Result<void, int>), bind_ipv6_listener, (), (const, override));
  MOCK_METHOD(std::optional<std::string>, control_port_greeting, (std::uint16_t), (const, override));
  MOCK_METHOD(FtpsResult<ssl::CertificateState>, certificate_state,
              (const core::validation::Domain&), (const, override));
  MOCK_METHOD(FtpsResult<CommandOutcome>, run_with_stdin,
              (const std::string&, const std::vector<std::string>&, const std::string&),
              (const, override));
  MOCK_METHOD(FtpsResult<core::privs::AccountIds>, account_ownership,
              (const core::validation::AccountName&), (const, override));
  MOCK_METHOD(FtpsResult<void>, create_directory, (const std::string&, std::uint32_t),
              (const, override));
  MOCK_METHOD(FtpsResult<std::vector<core::validation::FtpsUserName>>, account_logins,
              (const std::string&, const core::validation::AccountName&, const std::string&),
              (const, override));
  MOCK_METHOD(bool, path_exists, (const std::string&), (const, override));
  MOCK_METHOD(FtpsResult<void>, remove_file, (const std::string&), (const, override));
  MOCK_METHOD(FtpsResult<void>, remove_directory, (const std::string&), (const, override));
  MOCK_METHOD(FtpsResult<void>, record_disabled, (bool), (const, override));
};

// Only the status is required: outcome(1) is a program that failed silently. A nonzero status is
// still a normal outcome; a program that could not be started is scripted as an error instead.
inline CommandOutcome outcome(int status, std::string out = {}, std::string err = {}) {
  CommandOutcome o;
  o.stdout = std::move(out);
  o.stderr = std::move(err);
  o.exit_status = status;
  return o;
}

}  // namespace qorin::ops::ftps::testing
