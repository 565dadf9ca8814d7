// One FTPS or SFTP login of a hosting account.
#pragma once

#include <string>

#include "ops/logins/model/login_protocol.hpp"

namespace qorin::ops::logins {

struct AccountLogin {
  std::string user_name;  // the full name, as the password database holds it
  LoginProtocol protocol = LoginProtocol::Sftp;
  bool locked = false;  // passwd -S reports the password locked (L or LK)

  bool operator==(const AccountLogin&) const = default;
};

}  // namespace qorin::ops::logins
