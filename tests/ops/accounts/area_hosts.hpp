// Scripted hosts of the other areas a deletion calls into (databases, PHP,
// SFTP, FTPS and the logins), each holding nothing of the account unless a test adds it.
#pragma once

#include <gmock/gmock.h>

#include <vector>

#include "../db/fake_host.hpp"
#include "../ftps/fake_host.hpp"
#include "../logins/fake_host.hpp"
#include "../php/fake_host.hpp"
#include "../sftp/fake_host.hpp"

namespace qorin::ops::accounts::testing {

// The other areas' hosts, each with nothing of the account on it unless a
// test adds it; the FTPS host answers like an empty jail.
struct AreaHosts {
  AreaHosts() {
    using ::testing::_;
    using ::testing::Return;
    ON_CALL(ftps, account_logins(_, _, _))
        .WillByDefault(Return(ftps::FtpsResult<std::vector<core::validation::FtpsUserName>>(
            std::vector<core::validation::FtpsUserName>{})));
    ON_CALL(ftps, path_exists(_)).WillByDefault(Return(false));
    ON_CALL(ftps, remove_directory(_)).WillByDefault(Return(ftps::FtpsResult<void>(core::Unit{})));
    sftp.passwd = "shop:x:1001:1001::/home/shop:/usr/sbin/nologin\n";
  }
  db::testing::FakeDbHost db;
  php::testing::FakePhpHost php;
  sftp::testing::FakeSftpHost sftp;
  ::testing::NiceMock<ftps::testing::MockFtpsHost> ftps;
  logins::testing::FakeLoginsHost logins;
};

}  // namespace qorin::ops::accounts::testing
