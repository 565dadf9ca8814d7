// ProcessSiteHost on real files in a private directory: reading vhosts,
// listing the vhost directory, the site-log directory and the two commands,
// and the inspection over a vhost tree that cannot be listed or read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/process_site_host.hpp"
#include "ops/sites/site_values.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::sites {
namespace {

namespace fs = std::filesystem;

class ProcessHost : public ::testing::Test {
 protected:
  // Nothing here may reach the machine's site-log tree: resolving a site's
  // paths makes its account's log directory.
  ProcessHost() { host.site_log_root = dir_ / "log/sites"; }
  test::TempDir dir_;
  ProcessSiteHost host{std::chrono::seconds(20)};
};

TEST_F(ProcessHost, ReadConfig) {
  EXPECT_EQ(host.read_config(dir_ / "missing.conf").value(), std::nullopt);
  test::write_file(dir_ / "a.conf", "server {}\n");
  EXPECT_EQ(host.read_config(dir_ / "a.conf").value(), "server {}\n");
  test::write_file(dir_ / "bad.conf", "\xff\xfe");
  fs::create_directory(dir_ / "d.conf");
  for (const std::string& p : {dir_ / "bad.conf", dir_ / "d.conf"}) {
    auto read = host.read_config(p);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "could not read the site configuration at " + p);
  }
}

TEST_F(ProcessHost, ListConfigPathsKeepsOnlyConfFiles) {
  for (const char* name : {"a.conf", "b.conf", "a.conf.bak", "a.CONF", ".conf"}) {
    test::write_file(dir_ / name, "");
  }
  fs::create_directory(dir_ / "x.conf");
  host.vhost_directory = dir_.path();
  auto listed = host.list_config_paths().value();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<fs::path>{dir_ / "a.conf", dir_ / "b.conf", dir_ / "x.conf"}));
  host.vhost_directory = dir_ / "none";
  EXPECT_EQ(host.list_config_paths().error().message(),
            "could not read the site configuration at " + dir_ / "none");
}

TEST_F(ProcessHost, InspectionOfATreeThatCannotBeListedOrRead) {
  host.vhost_directory = dir_ / "none";
  EXPECT_EQ(inspect_account_sites(host, test::account("alice")).value(), (SiteInspection{{}, false}));
  host.vhost_directory = dir_.path();
  test::write_file(dir_ / "bob.example.com.conf",
                   "    access_log /var/log/qorin/sites/bob/x.log;\n");
  // The suspension is read from the file alone: nothing is resolved or made
  // for bob's site (its log directory stays missing).
  auto bobs = inspect_account_sites(host, test::account("bob"));
  ASSERT_TRUE(bobs);
  EXPECT_EQ(*bobs, (SiteInspection{{{"bob.example.com", false}}, true}));
  EXPECT_FALSE(fs::exists(dir_ / "log"));
  // A directory named like a vhost cannot be read, and whose it is cannot
  // be told: it is passed over, and every account's sites are still judged.
  fs::create_directory(dir_ / "x.conf");
  EXPECT_EQ(inspect_account_sites(host, test::account("bob")).value(),
            (SiteInspection{{{"bob.example.com", false}}, true}));
  EXPECT_EQ(inspect_account_sites(host, test::account("alice")).value(), (SiteInspection{{}, true}));
}

TEST_F(ProcessHost, SiteLogDirectoryIsMadeOnceAndKeepsItsMode) {
  host.site_log_root = dir_ / "log/sites";
  ASSERT_TRUE(host.create_site_log_directory(test::account("alice")));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "log/sites/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u & ~::umask(::umask(0)));
  ::chmod((dir_ / "log/sites/alice").c_str(), 0700);
  ASSERT_TRUE(host.create_site_log_directory(test::account("alice")));
  ASSERT_EQ(::stat((dir_ / "log/sites/alice").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  test::write_file(dir_ / "log/sites/bob", "");
  auto made = host.create_site_log_directory(test::account("bob"));
  ASSERT_FALSE(made);
  EXPECT_TRUE(made.error().is<SitesOpError::LogDirectory>());
}

TEST_F(ProcessHost, ValidateAndReload) {
  const Command quiet_failure{"/bin/sh", {"-c", "echo out; exit 1"}};
  const Command ok{"/bin/true", {}};
  const Command loud{"/bin/sh", {"-c", "echo ' err ' >&2; exit 3"}};
  EXPECT_EQ(host.validate_and_reload(quiet_failure, ok).error(),
            SitesOpError(SitesOpError::Validation{""}));
  EXPECT_EQ(host.validate_and_reload(ok, loud).error(), SitesOpError(SitesOpError::Reload{" err \n"}));
  EXPECT_TRUE(host.validate_and_reload(ok, ok));
  auto missing = host.validate_and_reload({"/nonexistent/nginx", {"-t"}}, ok);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is<SitesOpError::Write>());
}

}  // namespace
}  // namespace qorin::ops::sites
