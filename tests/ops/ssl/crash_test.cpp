// Every certificate operation killed after each of its durable steps, then
// the agent's start-up (the switch recovery, the removal of material no
// vhost names, then `nginx -t` and a reload of the whole web tree), with a
// private nginx serving port 443: nginx accepts the tree, the domain's
// directory holds no key or certificate or a pair that belongs together
// (the old or the new one; a placeholder with its marker), nothing is left
// beside it, and HTTPS serves the certificate of the key on disk. A site
// deleted at any step of its purge leaves nothing of its material: the
// name's next owner gets a placeholder and never the old certificate.
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

#include "ops/php/process_php_host.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "ops/sites/reload_web_server.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/ssl/material_switch.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"
#include "ops/ssl/step_hook.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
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

// Public keys as PEM, as `openssl pkey -pubout` and `openssl x509 -pubkey`
// print them, read in-process with the same library: a row asks several
// times, and an openssl process costs more than the whole read. A file
// that holds no readable key or certificate (an encrypted key included,
// which nginx cannot load either) gives a text of its own, never a key.
using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

int no_pass_phrase(char*, int, int, void*) { return -1; }

std::string pem_of(EVP_PKEY* key) {
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (key == nullptr || !out || PEM_write_bio_PUBKEY(out.get(), key) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::string public_key_of_key_on_disk() {
  Bio in(BIO_new_file(kKey.c_str(), "r"), &BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      in ? PEM_read_bio_PrivateKey(in.get(), nullptr, no_pass_phrase, nullptr) : nullptr,
      &EVP_PKEY_free);
  const std::string pem = pem_of(key.get());
  return pem.empty() ? "no readable private key in " + kKey : pem;
}
std::string public_key_of_certificate_on_disk() {
  Bio in(BIO_new_file(kCert.c_str(), "r"), &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      in ? PEM_read_bio_X509(in.get(), nullptr, no_pass_phrase, nullptr) : nullptr, &X509_free);
  const std::string pem = pem_of(cert ? X509_get0_pubkey(cert.get()) : nullptr);
  return pem.empty() ? "no readable certificate in " + kCert : pem;
}

// The public key of the certificate nginx shows a TLS client that asks for
// shop.test on 127.0.0.1:443, as `openssl s_client` would receive it; empty
// when no handshake completes within five seconds.
std::string public_key_served() {
  const int fd = test::connect_loopback(443, 5);
  if (fd < 0) return "";
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()),
                                                            &SSL_CTX_free);
  std::unique_ptr<SSL, decltype(&SSL_free)> tls(context ? SSL_new(context.get()) : nullptr,
                                                &SSL_free);
  std::string pem;
  if (tls && SSL_set_fd(tls.get(), fd) == 1 &&
      SSL_set_tlsext_host_name(tls.get(), "shop.test") == 1 && SSL_connect(tls.get()) == 1) {
    std::unique_ptr<X509, decltype(&X509_free)> peer(SSL_get1_peer_certificate(tls.get()),
                                                     &X509_free);
    if (peer) pem = pem_of(X509_get0_pubkey(peer.get()));
  }
  ::close(fd);
  return pem;
}

// Reloads are asynchronous: the old workers may answer for a moment.
bool eventually_served(const std::string& public_key) {
  return test::eventually([&] { return public_key_served() == public_key; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(100));
}

// The agent's start-up, as far as the certificates and the web tree go.
void start_up(ProcessSslHost& host) {
  (void)safe_write::recover_noted_writes(sites::kVhostDirectory);
  (void)recover_material_switches("/etc/qorin/certificates");
  (void)remove_orphaned_material("/etc/qorin/certificates", "/etc/qorin/nginx/sites");
  auto reloaded = sites::reload_web_server(host, kAdapter);
  ASSERT_TRUE(reloaded) << reloaded.error().message();
}

// bob takes the name alice's deleted site had, with a placeholder: neither
// is refused, and HTTPS never shows the deleted site's key again.
void next_owner_gets_a_placeholder(ProcessSslHost& host, const std::string& old_public_key) {
  php::ProcessPhpHost php_host;
  auto created = create_site_without_leftovers(host, php_host, kAdapter, shop("bob"), 0, {});
  ASSERT_TRUE(created) << created.error().message();
  auto generated = generate_self_signed(kAdapter, host, shop("bob"));
  ASSERT_TRUE(generated) << generated.error().message();
  EXPECT_EQ(contents(kMarker), std::string(kSelfSignedMarkerText));
  auto enabled = sites::enable_site(host, kAdapter, [] {
    auto in = shop("bob");
    in.certificate = sites::SiteCertificate::for_domain(in.domain);
    return in;
  }());
  ASSERT_TRUE(enabled) << enabled.error().message();
  EXPECT_NE(public_key_of_key_on_disk(), old_public_key);
  EXPECT_TRUE(eventually_served(public_key_of_key_on_disk()));
}

std::string leftovers() {
  return hidden_names_in("/etc/qorin/certificates");
}

struct Case {
  const char* name;
  Operation op;
  Before before;
  std::optional<SwitchStep> switch_step;
  std::optional<WriteStep> vhost_step;
};

const Case kCases[] = {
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
    {"purge, vhost removal flushed", Operation::Purge, Before::Installed, {},
     WriteStep::SwapSynced},
    {"purge, staged", Operation::Purge, Before::Installed, SwitchStep::Staged, {}},
    {"purge, swapped", Operation::Purge, Before::Installed, SwitchStep::Swapped, {}},
    {"purge, swap flushed", Operation::Purge, Before::Installed, SwitchStep::SwapSynced, {}},
    {"purge, accepted", Operation::Purge, Before::Installed, SwitchStep::Accepted, {}},
    {"purge, committed", Operation::Purge, Before::Installed, SwitchStep::Committed, {}},
    {"purge of a placeholder, swapped", Operation::Purge, Before::Placeholder,
     SwitchStep::Swapped, {}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class CrashSafety : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_host();
    sh("id bob >/dev/null 2>&1 || useradd -m -s /usr/sbin/nologin bob");
    sh("install -d -o bob -g bob /home/bob/sites");
    fs::create_directories("/var/log/qorin/sites/bob");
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

class CrashSafetyRow : public CrashSafety, public ::testing::WithParamInterface<Case> {};

TEST_P(CrashSafetyRow, KilledAfterTheStepRestartsOntoAMatchingPair) {
  const Case& c = GetParam();
  const Pairs& pairs = *pairs_;
  reset_site();
  install_systemctl_hook();
  ProcessSslHost host;
  if (c.before == Before::Installed) {
    ASSERT_TRUE(install_certificate(kAdapter, host, shop(), pairs.old_pair));
  } else if (c.before == Before::Placeholder) {
    ASSERT_TRUE(generate_self_signed(kAdapter, host, shop()));
  }
  const std::string old_key = contents(kKey), old_cert = contents(kCert);
  const std::string old_public_key = public_key_of_key_on_disk();
  g_switch_step = c.switch_step;
  g_vhost_step = c.vhost_step;
  ASSERT_TRUE(killed_during(c.op, pairs)) << "the step was never reached";

  ASSERT_NO_FATAL_FAILURE(start_up(host));

  EXPECT_EQ(leftovers(), "");
  const std::string key = contents(kKey), cert = contents(kCert);
  ASSERT_EQ(key == "<absent>", cert == "<absent>") << key << cert;
  const bool tls = fs::exists(kVhost) && test::read_file(kVhost) == tls_vhost();
  if (c.op == Operation::Purge && !fs::exists(kVhost)) {
    // The site is gone: so is all of its material, whatever the step.
    EXPECT_FALSE(fs::exists(kCertDir));
    ASSERT_NO_FATAL_FAILURE(next_owner_gets_a_placeholder(host, old_public_key));
    fs::remove(kVhost);
    return;
  }
  if (key == "<absent>") {
    EXPECT_FALSE(tls);
    EXPECT_TRUE(c.op == Operation::Remove || c.before == Before::Plain);
    return;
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

  // A live placeholder always has its marker, so the next one may replace it.
  if (c.op == Operation::Generate && key != old_key) {
    EXPECT_EQ(contents(kMarker), std::string(kSelfSignedMarkerText));
    auto again = generate_self_signed(kAdapter, host, shop());
    EXPECT_TRUE(again) << again.error().message();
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

std::string row_name(const ::testing::TestParamInfo<Case>& info) { return row_test_name(info.param.name); }

INSTANTIATE_TEST_SUITE_P(EveryOperationKilledAfterEveryDurableStep, CrashSafetyRow, ::testing::ValuesIn(kCases),
                         row_name);

// A purge that nginx refuses (here its reload fails) only logs a warning and
// leaves the deleted site's material behind: the name's next owner gets it
// cleared when it creates the site, and a placeholder after that.
TEST_F(CrashSafety, APurgeThatFailedLeavesNothingForTheNameSNextOwner) {
  reset_site();
  install_systemctl_hook();
  ProcessSslHost host;
  php::ProcessPhpHost php_host;
  ASSERT_TRUE(install_certificate(kAdapter, host, shop(), pairs_->old_pair));
  const std::string old_public_key = public_key_of_key_on_disk();
  // The vhost's removal reloads; the purge's reload after it is refused.
  install_systemctl_hook(signalling_systemctl_hook(R"sh(S=/run/qorin-standins
if [ -f $S/reloaded ]; then echo "refused by the test" >&2; exit 1; fi
: > $S/reloaded
)sh"));
  auto deleted = delete_site_with_certificate(host, php_host, kAdapter, shop().account,
                                              shop().domain, std::nullopt);
  ASSERT_TRUE(deleted) << deleted.error().message();
  ASSERT_EQ(contents(kKey), pairs_->old_pair.private_key_pem()) << "the purge was not refused";
  install_systemctl_hook();

  ASSERT_NO_FATAL_FAILURE(next_owner_gets_a_placeholder(host, old_public_key));
  fs::remove(kVhost);
}

}  // namespace
}  // namespace qorin::ops::ssl
