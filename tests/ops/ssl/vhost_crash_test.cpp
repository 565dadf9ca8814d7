// Every operation that writes or removes a vhost, killed at each step of
// that change (the durable steps of the write, while `nginx -t` runs or just
// after, before and while the reload runs, and after nginx accepted it),
// and a refused candidate (a vhost naming certificate files that do not
// exist) killed while nginx refuses it. Then the agent's start-up (the vhost
// recovery, the certificate recovery, `nginx -t` and a reload of the whole
// tree) against a private nginx: nginx accepts the tree, the vhost is the
// old one or the new one and never the refused one, nothing is left beside
// it, and another account's site creation goes through.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <ostream>
#include <variant>

#include "ops/php/process_php_host.hpp"
#include "ops/safe_write/noted_write.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "ops/sites/reload_web_server.hpp"
#include "ops/sites/site_operations.hpp"
#include "ops/ssl/material_switch.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/sandbox_site.hpp"
#include "ops/ssl/ssl_operations.hpp"
#include "support/private_services.hpp"

namespace qorin::ops::ssl {
namespace {

using namespace testing;  // NOLINT: the sandbox site's names
using WriteStep = safe_write::testing::Step;

// Where a program of the vhost's change is cut: while it runs (it ran, its
// answer was never read) or before it starts.
enum class AtProgram { DuringValidate, BeforeReload, DuringReload };
using KillPoint = std::variant<WriteStep, AtProgram>;

enum class Operation {
  Create, Enable, Disable, SwitchPhp, Install, Generate, Remove, Delete, Refused
};

// Read in the child; set before the fork.
KillPoint g_point = WriteStep::Staged;
bool g_vhost_in_flight = false;

void on_step(WriteStep step, const std::string& target) {
  if (target != kVhost) return;
  if (step == WriteStep::Noted) g_vhost_in_flight = true;
  if (const auto* at = std::get_if<WriteStep>(&g_point); at && *at == step) ::raise(SIGKILL);
  if (step == WriteStep::Committed || step == WriteStep::Restored) g_vhost_in_flight = false;
}

// The real host, forwarded, except that the vhost's change runs its
// commands through this host so that they can be cut.
class CuttingHost : public SslHost {
 public:
  core::Result<safe_write::CommandOutcome, safe_write::SafeWriteError> run(
      const std::string& program, const std::vector<std::string>& args) override {
    const bool validate = args == std::vector<std::string>{"-t"};
    const bool reload = args == std::vector<std::string>{"reload", "nginx"};
    const auto* at = std::get_if<AtProgram>(&g_point);
    const bool armed = at != nullptr && g_vhost_in_flight;
    if (armed && reload && *at == AtProgram::BeforeReload) ::raise(SIGKILL);
    auto outcome = real_.run(program, args);
    if (armed && ((validate && *at == AtProgram::DuringValidate) ||
                  (reload && *at == AtProgram::DuringReload))) {
      ::raise(SIGKILL);
    }
    return outcome;
  }
  sites::SitesResult<void> write_config(const std::string& path, const std::string& text,
                                        const Command& validate, const Command& reload) override {
    auto written = safe_write::write_config_noted(*this, path, text, validate, reload);
    if (!written) return core::Err{sites::SitesOpError::from_safe_write(written.error())};
    return core::Unit{};
  }
  sites::SitesResult<void> write_configs(const std::vector<safe_write::ConfigFile>& files,
                                         const Command& validate, const Command& reload) override {
    auto written = safe_write::write_config_set_noted(*this, files, validate, reload);
    if (!written) return core::Err{sites::SitesOpError::from_safe_write(written.error())};
    return core::Unit{};
  }
  sites::SitesResult<void> remove_config(const std::string& path, const Command& validate,
                                         const Command& reload) override {
    auto removed = safe_write::remove_config_noted(*this, path, validate, reload);
    if (!removed) return core::Err{sites::SitesOpError::from_safe_write(removed.error())};
    return core::Unit{};
  }

  sites::SitesResult<std::optional<std::string>> read_config(const std::string& path) override {
    return real_.read_config(path);
  }
  sites::SitesResult<std::vector<std::filesystem::path>> list_config_paths() override {
    return real_.list_config_paths();
  }
  sites::SitesResult<void> create_site_log_directory(
      const core::validation::AccountName& account) override {
    return real_.create_site_log_directory(account);
  }
  sites::SitesResult<std::optional<std::filesystem::path>> set_aside_site_logs(
      const core::validation::AccountName& account) override {
    return real_.set_aside_site_logs(account);
  }
  sites::SitesResult<void> create_directories_as_account(
      const core::validation::AccountName& account,
      const std::vector<std::string>& paths) override {
    return real_.create_directories_as_account(account, paths);
  }
  sites::SitesResult<std::filesystem::path> resolve_in_account_home(
      const core::validation::AccountName& account,
      const std::filesystem::path& relative) override {
    return real_.resolve_in_account_home(account, relative);
  }
  SslResult<core::command_outcome::CommandOutcome> run_with_certificate(
      const std::string& program, const std::vector<std::string>& args,
      const std::string& certificate) override {
    return real_.run_with_certificate(program, args, certificate);
  }
  SslResult<KeyToolOutput> run_with_private_key(const std::string& program,
                                                const std::vector<std::string>& args,
                                                const std::string& key) override {
    return real_.run_with_private_key(program, args, key);
  }
  SslResult<std::optional<std::string>> read_material(const std::filesystem::path& path) override {
    return real_.read_material(path);
  }
  SslResult<void> write_material(const SiteCertificate& paths, const CertificateMaterial& material,
                                 const Command& validate, const Command& reload, bool placeholder) override {
    return real_.write_material(paths, material, validate, reload, placeholder);
  }
  SslResult<void> write_self_signed_marker(const std::filesystem::path& path) override {
    return real_.write_self_signed_marker(path);
  }
  SslResult<void> remove_self_signed_marker(const std::filesystem::path& path) override {
    return real_.remove_self_signed_marker(path);
  }
  SslResult<void> remove_material(const SiteCertificate& paths, const Command& validate,
                                  const Command& reload) override {
    return real_.remove_material(paths, validate, reload);
  }
  SslResult<CertificateMaterial> generate_material(const std::string& openssl,
                                                   const SelfSignedRequest& request) override {
    return real_.generate_material(openssl, request);
  }

 private:
  ProcessSslHost real_;
};

sites::CreateSiteInput shop_on_php() {
  return test::site("alice", "shop.test", test::php_backend("8.2"), {"a.shop.test"});
}
std::string php_vhost() {
  auto in = shop_on_php();
  return sites::render_vhost(in, test::paths_of(in)).value();
}
sites::CreateSiteInput shop_with_certificate() {
  auto in = shop();
  in.certificate = sites::SiteCertificate::for_domain(in.domain);
  return in;
}

struct Case {
  const char* name;
  Operation op;
  std::optional<std::string> before;  // the vhost before; nothing: none
  std::optional<std::string> after;   // the vhost once the change is done
  bool with_material;                 // a pair is installed before
};

// Whether the change reaches the point at all.
bool reaches(const Case& c, const KillPoint& point) {
  const bool refused = c.op == Operation::Refused;
  if (const auto* step = std::get_if<WriteStep>(&point)) {
    if (*step == WriteStep::Staged) return c.op != Operation::Delete;
    if (*step == WriteStep::Restored) return refused;
    if (*step == WriteStep::Accepted || *step == WriteStep::Committed) return !refused;
    return true;
  }
  return !refused || std::get<AtProgram>(point) == AtProgram::DuringValidate;
}

void run(Operation op, SslHost& host, php::PhpHost& php_host) {
  switch (op) {
    case Operation::Create:
      (void)sites::create_site(host, php_host, kAdapter, shop(), 0, {});
      break;
    case Operation::Enable: (void)sites::enable_site(host, kAdapter, shop()); break;
    case Operation::Refused:
      (void)sites::enable_site(host, kAdapter, shop_with_certificate());
      break;
    case Operation::Disable: (void)sites::disable_site(host, kAdapter, shop()); break;
    case Operation::SwitchPhp:
      (void)sites::update_site_php_version(
          host, php_host, kAdapter, shop(),
          {core::validation::PhpVersion::parse("8.2").value(), {}, 2, false});
      break;
    case Operation::Install: break;  // given its material by the caller
    case Operation::Generate: (void)generate_self_signed(kAdapter, host, shop()); break;
    case Operation::Remove: (void)remove_certificate(kAdapter, host, shop()); break;
    case Operation::Delete:
      (void)delete_site_with_certificate(host, php_host, kAdapter, shop().account, shop().domain,
                                         std::nullopt);
      break;
  }
}

std::string contents(const std::string& path) {
  return fs::exists(path) ? test::read_file(path) : std::string("<absent>");
}

std::string beside_vhosts() {
  return hidden_names_in("/etc/qorin/nginx/sites");
}

class VhostCrash : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prepare_host();
    sh("id bob >/dev/null 2>&1 || useradd -m -s /usr/sbin/nologin bob");
    reset_site();
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
    dir_ = new test::TempDir;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
    pair_ = new CertificateMaterial(make_pair(dir_->path(), "p", ec).material());
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete dir_;
    delete nginx_;
  }

  // The operation in a child cut at the point; true when it was cut.
  static bool cut(const Case& c, const KillPoint& point) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_point = point;
      safe_write::testing::set_step_hook(on_step);
      CuttingHost host;
      php::ProcessPhpHost php_host;
      if (c.op == Operation::Install) {
        (void)install_certificate(kAdapter, host, shop(), *pair_);
      } else {
        run(c.op, host, php_host);
      }
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  static inline test::PrivateService* nginx_ = nullptr;
  static inline test::TempDir* dir_ = nullptr;
  static inline CertificateMaterial* pair_ = nullptr;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"create", Operation::Create, std::nullopt, plain_vhost(), false},
      {"enable", Operation::Enable, suspended_vhost(), plain_vhost(), false},
      {"disable", Operation::Disable, plain_vhost(), suspended_vhost(), false},
      {"switch to PHP", Operation::SwitchPhp, plain_vhost(), php_vhost(), false},
      {"install", Operation::Install, plain_vhost(), tls_vhost(), false},
      {"generate", Operation::Generate, plain_vhost(), tls_vhost(), false},
      {"remove the certificate", Operation::Remove, tls_vhost(), plain_vhost(), true},
      {"delete", Operation::Delete, tls_vhost(), std::nullopt, true},
      // nginx refuses a vhost naming certificate files that do not exist.
      {"refused enable", Operation::Refused, plain_vhost(), plain_vhost(), false},
  };
  return all;
}

const std::vector<std::pair<const char*, KillPoint>>& points() {
  static const std::vector<std::pair<const char*, KillPoint>> all = {
      {"staged", WriteStep::Staged},
      {"noted", WriteStep::Noted},
      {"renamed", WriteStep::Swapped},
      {"flushed, before nginx -t", WriteStep::SwapSynced},
      {"during nginx -t", AtProgram::DuringValidate},
      {"before the reload", AtProgram::BeforeReload},
      {"during the reload", AtProgram::DuringReload},
      {"accepted", WriteStep::Accepted},
      {"note removed", WriteStep::Committed},
      {"refusal undone", WriteStep::Restored},
  };
  return all;
}

// One row: an operation and a point its change reaches.
struct Row {
  std::size_t operation;
  std::size_t point;
};

std::vector<Row> rows() {
  std::vector<Row> all;
  for (std::size_t c = 0; c < cases().size(); ++c) {
    for (std::size_t p = 0; p < points().size(); ++p) {
      if (reaches(cases()[c], points()[p].second)) all.push_back({c, p});
    }
  }
  return all;
}

std::string row_name(const ::testing::TestParamInfo<Row>& info) {
  return row_test_name(std::string(cases()[info.param.operation].name) + " at " + points()[info.param.point].first);
}

void PrintTo(const Row& row, std::ostream* out) {
  *out << cases()[row.operation].name << ", " << points()[row.point].first;
}

class VhostCrashRow : public VhostCrash, public ::testing::WithParamInterface<Row> {};

TEST_P(VhostCrashRow, CutRestartsOntoATreeNginxAccepts) {
  const Case& c = cases()[GetParam().operation];
  const KillPoint& point = points()[GetParam().point].second;
  ProcessSslHost host;
  php::ProcessPhpHost php_host;
  const auto bob = test::site("bob", "bob.test", test::static_backend());
  reset_site(c.before.value_or(""));
  if (!c.before) fs::remove(kVhost);
  install_systemctl_hook();
  if (c.with_material) {
    ASSERT_TRUE(install_certificate(kAdapter, host, shop(), *pair_));
    ASSERT_EQ(contents(kVhost), *c.before);
  }
  ASSERT_TRUE(sites::reload_web_server(host, kAdapter));
  ASSERT_TRUE(cut(c, point)) << "the point was never reached";

  // The start-up of the agent.
  (void)safe_write::recover_noted_writes(sites::kVhostDirectory);
  (void)recover_material_switches("/etc/qorin/certificates");
  auto reloaded = sites::reload_web_server(host, kAdapter);
  ASSERT_TRUE(reloaded) << reloaded.error().message();

  EXPECT_EQ(beside_vhosts(), "");
  const std::string now = contents(kVhost);
  EXPECT_TRUE(now == c.before.value_or("<absent>") || now == c.after.value_or("<absent>"))
      << now;
  auto created = sites::create_site(host, php_host, kAdapter, bob, 0, {});
  EXPECT_TRUE(created) << created.error().message();
  EXPECT_TRUE(
      sites::delete_site(host, php_host, kAdapter, sites::SiteIdentity{bob.account, bob.domain},
                         std::nullopt));
}

INSTANTIATE_TEST_SUITE_P(EveryVhostChangeCutAtEveryStep, VhostCrashRow, ::testing::ValuesIn(rows()), row_name);

// A change the agent never finished, found at start-up: the previous vhost
// is put back, a vhost that had none goes, and a note cut while it was
// written (the target never changed) goes with the kept files of changes
// that were done.
TEST_F(VhostCrash, RecoveryPutsBackWhatEachNoteNames) {
  const std::string dir = sites::kVhostDirectory;
  reset_site();
  test::write_file(dir + "/.qorin-previous-AAAAAA", "old\n");
  test::write_file(kVhost, "refused\n");
  test::write_file(dir + "/.qorin-pending-AAAAAA", "shop.test.conf\n.qorin-previous-AAAAAA\n");
  test::write_file(dir + "/new.test.conf", "new\n");
  test::write_file(dir + "/.qorin-pending-BBBBBB", "new.test.conf\n\n");
  test::write_file(dir + "/.qorin-pending-CCCCCC", "other.test.co");
  test::write_file(dir + "/.qorin-previous-DDDDDD", "done\n");
  test::write_file(dir + "/.qorin-safe-write-EEEEEE", "staged\n");
  const auto report = safe_write::recover_noted_writes(dir);
  EXPECT_EQ(contents(kVhost), "old\n");
  EXPECT_FALSE(fs::exists(dir + "/new.test.conf"));
  EXPECT_EQ(beside_vhosts(), "");
  auto undone = report.undone;
  std::sort(undone.begin(), undone.end());
  EXPECT_EQ(undone, (std::vector<std::string>{"new.test.conf", "shop.test.conf"}));
  EXPECT_EQ(report.failed, std::vector<std::string>{});
  EXPECT_EQ(report.leftovers_removed, 3u);
}

}  // namespace
}  // namespace qorin::ops::ssl
