// The texts the panel shows for each FTPS error.
#include <gtest/gtest.h>

#include "ops/ftps/ftps_error.hpp"

namespace {

using qorin::ops::ftps::FtpsError;
using K = FtpsError::Kind;

// Compares the message of each listed error with its full text, character by character, since that
// text is shown to users as it stands. A new kind gets no check until a row is added to the table.
// The second test covers equality, on which the other FTPS tests rely when they compare a returned
// error with an expected one.
TEST(FtpsError, TextOfEveryKind) {
  const struct {
    // A kind without data converts to an error by itself, so those rows name just the kind; kinds
    // that carry data go through their factory functions.
    FtpsError error;
    const char* text;
  } cases[] = {
      {FtpsError::no_certificate("ftp.example.com", "/etc/qorin/certificates/ftp.example.com/fullchain.pem"),
       "no certificate material for ftp.example.com at "
       "/etc/qorin/certificates/ftp.example.com/fullchain.pem"},
      {FtpsError::candidate_refused("500 OOPS: unrecognised variable in config file: ssl_tlsv12\n"),
       "vsftpd refused the candidate configuration: 500 OOPS: unrecognised variable in config "
       "file: ssl_tlsv12\n"},
      {FtpsError::candidate_refused(""), "vsftpd refused the candidate configuration: "},
      {FtpsError::service_manager_refused("qorin-ftps.service"),
       "the service manager refused qorin-ftps.service"},
      {K::NotAnswering, "the ftps daemon is not answering on its control port"},
      {FtpsError::tool_failed(-1), "an ftps tool failed with status -1"},
      {FtpsError::tool_failed(3), "an ftps tool failed with status 3"},
      {K::RenderFailed, "the ftps configuration could not be rendered"},
      {K::ConfigUnreadable, "the ftps configuration could not be read"},
      {FtpsError::config_not_written("the rename into place failed"),
       "the ftps configuration could not be written: the rename into place failed"},
      {K::LoginExists, "the ftps login already exists"},
      {K::LoginNotFound, "no such ftps login"},
      {K::JailFailed, "the ftps jail could not be built or removed"},
      {K::AccountMissing, "the hosting account does not exist"},
      {K::PasswordRefused, "the ftps login's password was refused"},
      {K::Busy, "another operation for this account is already running"},
      {K::IdentityChanged,
       "the hosting account's identity changed while the login was being created"},
      {K::PasswordStateUnreadable, "the ftps login's password state could not be read"},
      {K::SuspensionNotRestored,
       "the ftps login's suspension could not be restored after the password was set"},
  };
  // Carried text is inserted unchanged: the newline at the end of vsftpd's output stays, and an
  // empty output leaves the message ending in a colon and a space.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

TEST(FtpsError, EqualityLooksAtTheCarriedData) {
  EXPECT_EQ(FtpsError::tool_failed(-1), FtpsError::tool_failed(-1));
  // Both sides have the same kind and differ only in the status, so a comparison of kinds alone
  // would fail here.
  EXPECT_NE(FtpsError::tool_failed(-1), FtpsError::tool_failed(2));
  EXPECT_NE(FtpsError::candidate_refused("a"), FtpsError::candidate_refused("b"));
  // Neither of these kinds carries data, so the kind itself has to take part in the comparison.
  EXPECT_NE(FtpsError(K::LoginExists), FtpsError(K::LoginNotFound));
}

}  // namespace
