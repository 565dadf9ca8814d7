// Unit-name fragments for paths, as the jail mount units need them.
#pragma once

#include <string>
#include <string_view>

namespace qorin::ops::logins {

// Leading "/" skipped; then each "/" becomes "-"; ASCII letters, digits, "_"
// and "." are kept; every other byte ("-" and each byte of a multi-byte
// character included) becomes "\x" and two lowercase hex digits. Inner and
// trailing slashes are not collapsed: "//a//b/" gives "a--b-". A path of
// slashes only, or an empty one, gives "". For example
// "/var/lib/qorin-sftp/shop/home" gives "var-lib-qorin\x2dsftp-shop-home".
std::string systemd_escape(std::string_view path);

}  // namespace qorin::ops::logins
