// An installation killed at each durable step of the material write and of
// the vhost write: every file is whole old or whole new, and the same
// installation run again succeeds and leaves a configuration nginx accepts.
// A kill between the key's and the certificate's rename leaves a pair that
// does not match until that retry: the set write renames one file at a time.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include "ops/safe_write/step_hook.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"

namespace qorin::ops::ssl {
namespace {

using namespace testing;  // NOLINT: the sandbox site's names
using safe_write::testing::Step;

// Read by the hook in the child; set before the fork.
Step g_step = Step::Staged;
const char* g_name = "";

void kill_at(Step step, const std::string& target) {
  if (step == g_step && std::filesystem::path(target).filename() == g_name) ::raise(SIGKILL);
}

// Runs the installation in a child that kills itself at the step; true when
// it was killed there.
bool killed_installing(const CertificateMaterial& material) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    safe_write::testing::set_step_hook(kill_at);
    ProcessSslHost host;
    auto done = install_certificate(kAdapter, host, shop(), material);
    ::_exit(done ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string contents(const std::string& path) {
  return fs::exists(path) ? test::read_file(path) : std::string("<absent>");
}

TEST(CrashSafety, InstallKilledAtEveryStepIsWholeAndRetryable) {
  prepare_host();
  test::TempDir dir;
  const Made old_pair = make_pair(dir.path(), "old", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  const Made new_pair = make_pair(dir.path(), "new", "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1");
  const CertificateMaterial old_material = old_pair.material();
  const CertificateMaterial new_material = new_pair.material();
  int kills = 0;
  for (bool replacing : {false, true}) {
    for (Step step : {Step::Staged, Step::Swapped, Step::SwapSynced}) {
      for (const char* name : {"privkey.pem", "fullchain.pem", "shop.test.conf"}) {
        SCOPED_TRACE(std::string(replacing ? "replacing, " : "fresh, ") + name + " step " +
                     std::to_string(static_cast<int>(step)));
        reset_site();
        ProcessSslHost host;
        std::string old_vhost = plain_vhost();
        if (replacing) {
          ASSERT_TRUE(install_certificate(kAdapter, host, shop(), old_material));
          old_vhost = tls_vhost();
        }
        g_step = step;
        g_name = name;
        if (!killed_installing(new_material)) {
          // Only a fresh site's vhost changes; a replacement never reaches it.
          EXPECT_TRUE(replacing && std::string(name) == "shop.test.conf");
          continue;
        }
        ++kills;
        const std::string none = replacing ? "" : "<absent>";
        const std::string key = contents(kKey), cert = contents(kCert), vhost = contents(kVhost);
        EXPECT_TRUE(key == new_material.private_key_pem() ||
                    key == (replacing ? old_material.private_key_pem() : none));
        EXPECT_TRUE(cert == new_material.certificate_pem() ||
                    cert == (replacing ? old_material.certificate_pem() : none));
        EXPECT_TRUE(vhost == old_vhost || vhost == tls_vhost());

        auto retried = install_certificate(kAdapter, host, shop(), new_material);
        ASSERT_TRUE(retried) << retried.error().message();
        EXPECT_EQ(contents(kKey), new_material.private_key_pem());
        EXPECT_EQ(contents(kCert), new_material.certificate_pem());
        EXPECT_EQ(contents(kVhost), tls_vhost());
        EXPECT_EQ(mode_of(kKey), 0600u);
        EXPECT_TRUE(nginx_accepts());
      }
    }
  }
  // Three steps of two files each way, and of the vhost for a fresh site.
  EXPECT_EQ(kills, 15);
}

}  // namespace
}  // namespace qorin::ops::ssl
