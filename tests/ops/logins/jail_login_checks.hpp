// Checks that hold alike for the FTPS and SFTP logins on their scripted hosts
// (scripted_jail_host.hpp). Each takes the protocol's jail places and a call
// of the protocol's operation on the host; the cases and the calls expected
// live here once.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ops/logins/scripted_jail_host.hpp"

namespace qorin::ops::logins::scripted {

// shop_web's shadow line with `field` as its stored password.
inline std::string shadow(const std::string& field) {
  return "shop_web:" + field + ":19000:0:99999:7:::\n";
}

// A new password for shop_web keeps the suspension of whatever is stored: an
// empty or usable password stays usable, and any locked form ("!", "*", "!!",
// "!hash") is locked again and read back. `change(host, password)` sets
// shop_web's password; `root` is the jail root its login is homed at.
template <class Host, class Change>
void expect_each_stored_class_keeps_its_suspension(const std::string& root, Change change) {
  struct Case {
    const char* field;
    bool relock;
  };
  const Case cases[] = {{"", false}, {"$y$j9T$abc", false}, {"!", true},
                        {"*", true}, {"!!", true},          {"!$y$j9T$abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Host host;
    host.answers("getent", {exited(0, shadow(c.field)), exited(0, shadow("!$y$new"))});
    ASSERT_TRUE(change(host, password("New-2")));
    std::vector<std::string> want{"logins /etc/passwd " + root, "getent shadow shop_web",
                                  "chpasswd <<shop_web:New-2\n"};
    if (c.relock) {
      want.push_back("usermod --lock shop_web");
      want.push_back("getent shadow shop_web");
    }
    EXPECT_EQ(host.calls, want);
  }
}

// The account's removal deletes every login, skipping one that vanished
// meanwhile (userdel's 6), then takes the jail down in order: the mount unit
// disabled, the home and the root removed, the unit file removed and the
// service manager reloaded. `remove(host)` removes shop's logins and jail.
template <class Host, class Remove>
void expect_removal_skips_a_vanished_login(const std::string& root, const std::string& unit_name,
                                           Remove remove) {
  const std::string home = root + "/home";
  const std::string unit = "/etc/systemd/system/" + unit_name;
  Host host;
  host.passwd += "shop_a:x:1001:1001::" + root + ":/usr/sbin/nologin\n";
  host.existing = {root, home, unit};
  host.answers("userdel", {exited(6), exited(0)});
  ASSERT_TRUE(remove(host));
  EXPECT_EQ(host.calls,
            (std::vector<std::string>{"logins /etc/passwd " + root, "userdel --force shop_a",
                                      "userdel --force shop_web", "systemctl disable --now " + unit_name,
                                      "rmdir " + home, "rmdir " + root, "rm " + unit,
                                      "systemctl daemon-reload"}));
}

}  // namespace qorin::ops::logins::scripted
