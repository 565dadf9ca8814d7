// Which kind of file-transfer login an entry is.
#pragma once

#include <cstdint>

namespace qorin::ops::logins {

enum class LoginProtocol : std::uint8_t { Sftp = 0, Ftps = 1 };

}  // namespace qorin::ops::logins
