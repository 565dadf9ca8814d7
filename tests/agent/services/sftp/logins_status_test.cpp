// Login-locking failures as the panel receives them.
#include <gtest/gtest.h>

#include <string>

#include "agent/services/sftp/logins_status.hpp"

namespace qorin::agent::services {
namespace {

using ops::logins::LoginsError;

// Only an unreadable account maps to 3 and only Busy to 9; the other failures share 5, so the text
// is what tells them apart.
TEST(LoginsStatus, EveryVariantHasItsCodeAndText) {
  struct Case {
    LoginsError error;
    int code;
    std::string message;
  };
  // Errors built with a number must show it in the sentence: tool_failed(-1) ends in "status -1",
  // and cull_incomplete(3) begins with "3 processes", a count and not an exit status.
  const Case cases[] = {
      {LoginsError::Kind::AccountUnreadable, 3,
       "the hosting account could not be read from the password database"},
      {LoginsError::tool_failed(-1), 5, "a login tool failed with status -1"},
      {LoginsError::Kind::StatusUnreadable, 5, "the password status could not be read"},
      {LoginsError::Kind::RootAccount, 5,
       "the hosting account resolves to uid 0, so no session cull was attempted"},
      {LoginsError::Kind::ForeignHome, 5,
       "the hosting account is not homed where this agent homes one, so no session cull was "
       "attempted"},
      {LoginsError::cull_failed(2), 5, "the session cull failed with status 2"},
      {LoginsError::cull_incomplete(3), 5, "3 processes of the hosting account outlived the session cull"},
      {LoginsError::Kind::Busy, 9, "another operation is already running for the hosting account"},
  };
  for (const auto& c : cases) {
    const auto e = logins_status::to_agent_error(c.error);
    EXPECT_EQ(e.code(), c.code) << c.message;
    EXPECT_EQ(e.message(), c.message);
    // The detail is empty even where a tool failed, since its status is already in the message.
    EXPECT_EQ(e.detail(), "");
  }
}

}  // namespace
}  // namespace qorin::agent::services
