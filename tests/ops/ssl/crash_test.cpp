// Every certificate operation killed after each of its durable steps, then
// the agent's start-up (the switch recovery, then `nginx -t` and a reload
// of the whole web tree), with a private nginx serving port 443: nginx
// accepts the tree, the domain's directory holds no key or certificate or a
// pair that belongs together (the old or the new one), nothing is left
// beside it, and HTTPS serves the certificate of the key on disk.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "ops/php/process_php_host.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "ops/sites/reload_web_server.hpp"
#include "ops/ssl/material_switch.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"
#include "ops/ssl/step_hook.hpp"
#include "support/private_services.hpp"

namespace qorin::ops::ssl {
namespace {

using namespace testing;  // NOLINT: the sandbox site's names
using SwitchStep = ssl::testing::Step;
using WriteStep = safe_write::testing::Step;

enum class Operation { Install, InstallRefused, Generate, Remove, Purge };
enum class Before { Plain, Installed, Placeholder };

// Read by the hooks in the child; set before the fork.
std::optional<SwitchStep> g_switch_step;
std::optional<WriteStep> g_vhost_step;

void kill_in_switch(SwitchStep step, const std::string&) {
  if (g_switch_step == step) ::raise(SIGKILL);
}
void kill_in_vhost_write(WriteStep step, const std::string& target) {
  if (g_vhost_step == step && target == kVhost) ::raise(SIGKILL);
}

const char* kSystemctlHook = R"sh(#!/bin/bash
if [[ "$1 $2" == "reload nginx" ]]; then exec /usr/sbin/nginx -s reload; fi
exit 0
)sh";

struct Pairs {
  CertificateMaterial old_pair, new_pair, refused;
};

// The operation in a child that kills itself at the step; true when it
// was killed there.
bool killed_during(Operation op, const Pairs& pairs) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ssl::testing::set_step_hook(kill_in_switch);
    safe_write::testing::set_step_hook(kill_in_vhost_write);
    ProcessSslHost host;
    php::ProcessPhpHost php_host;
    switch (op) {
      case Operation::Install:
        (void)install_certificate(kAdapter, host, shop(), pairs.new_pair);
        break;
      case Operation::InstallRefused:
        (void)install_certificate(kAdapter, host, shop(), pairs.refused);
        break;
      case Operation::Generate:
        (void)generate_self_signed(kAdapter, host, shop());
        break;
      case Operation::Remove:
        (void)remove_certificate(kAdapter, host, shop());
        break;
      case Operation::Purge:
        (void)delete_site_with_certificate(host, php_host, kAdapter, shop().account, shop().domain,
                                           std::nullopt);
        break;
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
}

std::string contents(const std::string& path) {
  return fs::exists(path) ? test::read_file(path) : std::string("<absent>");
}

std::string public_key_of_key_on_disk() {
  return sh_out("openssl pkey -in " + kKey + " -pubout 2>&1");
}
std::string public_key_of_certificate_on_disk() {
  return sh_out("openssl x509 -in " + kCert + " -noout -pubkey 2>&1");
}
std::string public_key_served() {
  return sh_out("timeout 5 openssl s_client -connect 127.0.0.1:443 -servername shop.test "
                "</dev/null 2>/dev/null | openssl x509 -noout -pubkey 2>&1");
}

// Reloads are asynchronous: the old workers may answer for a moment.
bool eventually_served(const std::string& public_key) {
  for (int i = 0; i < 100; ++i) {
    if (public_key_served() == public_key) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return public_key_served() == public_key;
}

std::string leftovers() {
  return sh_out("ls -A /etc/qorin/certificates 2>/dev/null | grep '^\\.' || true");
}

class CrashSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_host();
    reset_site();
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
    dir_ = new test::TempDir;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    const Made old_pair = make_pair(dir_->path(), "old", ec);
    const Made new_pair = make_pair(dir_->path(), "new", ec);
    // An empty pass phrase passes the key check, but nginx asks for none.
    const Made other = make_pair(dir_->path(), "other", ec);
    sh("openssl pkey -in " + dir_->path() + "/other.key -aes256 -passout pass: -out " +
       dir_->path() + "/empty.key");
    pairs_ = new Pairs{old_pair.material(), new_pair.material(),
                       CertificateMaterial(other.certificate,
                                           test::read_file(dir_->path() + "/empty.key"))};
  }
  static void TearDownTestSuite() {
    delete pairs_;
    delete dir_;
    delete nginx_;
  }

  static inline test::PrivateService* nginx_ = nullptr;
  static inline test::TempDir* dir_ = nullptr;
  static inline Pairs* pairs_ = nullptr;
};

TEST_F(CrashSafety, EveryOperationKilledAfterEveryDurableStepRestartsOntoAMatchingPair) {
  struct Case {
    const char* name;
    Operation op;
    Before before;
    std::optional<SwitchStep> switch_step;
    std::optional<WriteStep> vhost_step;
  } cases[] = {
      {"install on a plain site, staged", Operation::Install, Before::Plain, SwitchStep::Staged,
       {}},
      {"install on a plain site, swapped", Operation::Install, Before::Plain, SwitchStep::Swapped,
       {}},
      {"install on a plain site, swap flushed", Operation::Install, Before::Plain,
       SwitchStep::SwapSynced, {}},
      {"install on a plain site, accepted", Operation::Install, Before::Plain, SwitchStep::Accepted,
       {}},
      {"install on a plain site, committed", Operation::Install, Before::Plain,
       SwitchStep::Committed, {}},
      {"install on a plain site, vhost staged", Operation::Install, Before::Plain, {},
       WriteStep::Staged},
      {"install on a plain site, vhost renamed", Operation::Install, Before::Plain, {},
       WriteStep::Swapped},
      {"install on a plain site, vhost flushed", Operation::Install, Before::Plain, {},
       WriteStep::SwapSynced},
      {"replacement, staged", Operation::Install, Before::Installed, SwitchStep::Staged, {}},
      {"replacement, swapped", Operation::Install, Before::Installed, SwitchStep::Swapped, {}},
      {"replacement, swap flushed", Operation::Install, Before::Installed, SwitchStep::SwapSynced,
       {}},
      {"replacement, accepted", Operation::Install, Before::Installed, SwitchStep::Accepted, {}},
      {"replacement, committed", Operation::Install, Before::Installed, SwitchStep::Committed, {}},
      {"refused replacement, swapped", Operation::InstallRefused, Before::Installed,
       SwitchStep::Swapped, {}},
      {"refused replacement, swap flushed", Operation::InstallRefused, Before::Installed,
       SwitchStep::SwapSynced, {}},
      {"refused replacement, swapped back", Operation::InstallRefused, Before::Installed,
       SwitchStep::SwappedBack, {}},
      {"placeholder on a plain site, swapped", Operation::Generate, Before::Plain,
       SwitchStep::Swapped, {}},
      {"placeholder on a plain site, accepted", Operation::Generate, Before::Plain,
       SwitchStep::Accepted, {}},
      {"placeholder on a plain site, committed", Operation::Generate, Before::Plain,
       SwitchStep::Committed, {}},
      {"placeholder on a plain site, vhost renamed", Operation::Generate, Before::Plain, {},
       WriteStep::Swapped},
      {"placeholder over a placeholder, staged", Operation::Generate, Before::Placeholder,
       SwitchStep::Staged, {}},
      {"placeholder over a placeholder, swapped", Operation::Generate, Before::Placeholder,
       SwitchStep::Swapped, {}},
      {"placeholder over a placeholder, committed", Operation::Generate, Before::Placeholder,
       SwitchStep::Committed, {}},
      {"removal, vhost staged", Operation::Remove, Before::Installed, {}, WriteStep::Staged},
      {"removal, vhost renamed", Operation::Remove, Before::Installed, {}, WriteStep::Swapped},
      {"removal, vhost flushed", Operation::Remove, Before::Installed, {}, WriteStep::SwapSynced},
      {"removal, staged", Operation::Remove, Before::Installed, SwitchStep::Staged, {}},
      {"removal, swapped", Operation::Remove, Before::Installed, SwitchStep::Swapped, {}},
      {"removal, swap flushed", Operation::Remove, Before::Installed, SwitchStep::SwapSynced, {}},
      {"removal, accepted", Operation::Remove, Before::Installed, SwitchStep::Accepted, {}},
      {"removal, committed", Operation::Remove, Before::Installed, SwitchStep::Committed, {}},
      {"purge, vhost removed", Operation::Purge, Before::Installed, {}, WriteStep::Swapped},
      {"purge, swapped", Operation::Purge, Before::Installed, SwitchStep::Swapped, {}},
      {"purge, accepted", Operation::Purge, Before::Installed, SwitchStep::Accepted, {}},
      {"purge, committed", Operation::Purge, Before::Installed, SwitchStep::Committed, {}},
  };
  const Pairs& pairs = *pairs_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset_site();
    test::write_file(kStandins + "/systemctl.hook", kSystemctlHook);
    fs::permissions(kStandins + "/systemctl.hook", fs::perms::owner_all);
    ProcessSslHost host;
    if (c.before == Before::Installed) {
      ASSERT_TRUE(install_certificate(kAdapter, host, shop(), pairs.old_pair));
    } else if (c.before == Before::Placeholder) {
      ASSERT_TRUE(generate_self_signed(kAdapter, host, shop()));
    }
    const std::string old_key = contents(kKey), old_cert = contents(kCert);
    g_switch_step = c.switch_step;
    g_vhost_step = c.vhost_step;
    ASSERT_TRUE(killed_during(c.op, pairs)) << "the step was never reached";

    // The start-up of the agent.
    (void)safe_write::recover_noted_writes(sites::kVhostDirectory);
    (void)recover_material_switches("/etc/qorin/certificates");
    auto reloaded = sites::reload_web_server(host, kAdapter);
    ASSERT_TRUE(reloaded) << reloaded.error().message();

    EXPECT_EQ(leftovers(), "");
    const std::string key = contents(kKey), cert = contents(kCert);
    ASSERT_EQ(key == "<absent>", cert == "<absent>") << key << cert;
    const bool tls = fs::exists(kVhost) && test::read_file(kVhost) == tls_vhost();
    if (key == "<absent>") {
      EXPECT_FALSE(tls);
      EXPECT_TRUE(c.op == Operation::Remove || c.op == Operation::Purge ||
                  c.before == Before::Plain);
      continue;
    }
    EXPECT_EQ(public_key_of_key_on_disk(), public_key_of_certificate_on_disk());
    if (c.op != Operation::Generate) {
      const bool old_whole = key == old_key && cert == old_cert;
      const bool new_whole = c.op == Operation::Install &&
                             key == pairs.new_pair.private_key_pem() &&
                             cert == pairs.new_pair.certificate_pem();
      EXPECT_TRUE(old_whole || new_whole);
    }
    EXPECT_EQ(mode_of(kKey), 0600u);
    EXPECT_EQ(mode_of(kCertDir), 0700u);
    if (tls) {
      EXPECT_TRUE(eventually_served(public_key_of_key_on_disk()));
    }

    // The interrupted installation, asked again, finishes.
    if (c.op == Operation::Install) {
      auto retried = install_certificate(kAdapter, host, shop(), pairs.new_pair);
      ASSERT_TRUE(retried) << retried.error().message();
      EXPECT_EQ(contents(kKey), pairs.new_pair.private_key_pem());
      EXPECT_EQ(contents(kVhost), tls_vhost());
      EXPECT_TRUE(eventually_served(public_key_of_key_on_disk()));
    }
  }
}

}  // namespace
}  // namespace qorin::ops::ssl
