// Records shared by the golden and real-tool template tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "templates/php_fpm/pool.hpp"

namespace qorin::test {

// The rendered text of a render that must succeed; an empty text (and a
// failed expectation naming the error) when it does not.
template <class R>
std::string ok(R result) {
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
  return result ? std::move(result).value() : std::string();
}

// The pool of account "acct" for site example.com, without overrides.
inline templates::php_fpm::Pool pool_fixture() {
  templates::php_fpm::Pool pool;
  pool.name = "acct_example_com";
  pool.user = "acct";
  pool.listen = "/run/php/php8.2-fpm-acct_example_com.sock";
  pool.listen_owner = "www-data";
  pool.home = "/home/acct";
  pool.session_dir = "/home/acct/.qorin/php-sessions";
  pool.upload_dir = "/home/acct/.qorin/php-uploads";
  pool.max_children = 8;
  pool.start_servers = 2;
  pool.min_spare_servers = 1;
  pool.max_spare_servers = 3;
  pool.request_terminate_timeout = 330;
  return pool;
}

}  // namespace qorin::test
