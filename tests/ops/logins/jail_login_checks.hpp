// Checks that hold alike for the FTPS and SFTP logins on their scripted hosts
// (scripted_jail_host.hpp). Each takes the protocol's jail places and a call
// of the protocol's operation on the host; the cases and the calls expected
// live here once.
#pragma once

#include <crypt.h>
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
// empty or usable password stays usable, and under any locked form ("!",
// "*", "!!", "!hash") the new password is stored already locked, "!" and a
// yescrypt hash of it in one `chpasswd --encrypted`, with no usermod: there
// is no moment in which the login is open. The class is read back.
// `change(host, password)` sets shop_web's password; `root` is the jail root
// its login is homed at.
template <class Host, class Change>
void expect_each_stored_class_keeps_its_suspension(const std::string& root, Change change) {
  struct Case {
    const char* field;
    bool locked;
  };
  const Case cases[] = {{"", false}, {"$y$j9T$abc", false}, {"!", true},
                        {"*", true}, {"!!", true},          {"!$y$j9T$abc", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.field);
    Host host;
    host.answers("getent", {exited(0, shadow(c.field)), exited(0, shadow("!$y$new"))});
    ASSERT_TRUE(change(host, password("New-2")));
    ASSERT_GE(host.calls.size(), 3u);
    const std::vector<std::string> first(host.calls.begin(), host.calls.begin() + 2);
    EXPECT_EQ(first, (std::vector<std::string>{"logins /etc/passwd " + root, "getent shadow shop_web"}));
    if (!c.locked) {
      EXPECT_EQ(host.calls.size(), 3u);
      EXPECT_EQ(host.calls[2], "chpasswd <<shop_web:New-2\n");
      continue;
    }
    ASSERT_EQ(host.calls.size(), 4u);
    EXPECT_EQ(host.calls[3], "getent shadow shop_web");
    const std::string prefix = "chpasswd --encrypted <<shop_web:!$y$";
    const std::string& write = host.calls[2];
    ASSERT_EQ(write.substr(0, prefix.size()), prefix) << write;
    ASSERT_EQ(write.back(), '\n');
    // The stored hash is of the new password: crypt with the hash as its
    // setting gives the hash back.
    const std::string hash = write.substr(prefix.size() - 3, write.size() - prefix.size() + 2);
    EXPECT_EQ(hash.find_first_of(":\n"), std::string::npos);
    crypt_data data{};
    const char* again = ::crypt_r("New-2", hash.c_str(), &data);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(std::string(again), hash);
    EXPECT_NE(std::string(::crypt_r("New-3", hash.c_str(), &data)), hash);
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
