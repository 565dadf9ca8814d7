// Debian 12's real vsftpd in the sandbox: candidates it accepts and refuses,
// and whole enables through a systemctl hook that plays the qorin-ftps unit,
// checked with openssl s_client the way a client sees the daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <optional>
#include <thread>

#include "distro/distro.hpp"
#include "ops/ftps/ftps.hpp"
#include "ops/ftps/process_ftps_host.hpp"
#include "ops/ftps/vsftpd_support.hpp"
#include "ops/safe_write/step_hook.hpp"
#include "templates/vsftpd/vsftpd_daemon_config.hpp"

namespace {

using namespace qorin::ops::ftps;
using namespace qorin::ops::ftps::testing;
using K = FtpsError::Kind;

// Runs the daemon operations through the real process host against an installed vsftpd, then looks
// at the results from outside: bytes on disk, running processes, calls the hook received and TLS
// handshakes. The hook is steered by flag files, which make a daemon start late, greet with an
// error or fail to restart. The tests share fixed paths, one pid file and port 21, so they must
// not run in parallel, and the fixture resets that state before each one. The last test kills a
// forked child in the middle of a write to check what a crash leaves behind.
const qorin::distro::DebianAdapter kDebian;
const std::string kDomain = "ftp.example.com";
const std::string kCertificate = "/etc/qorin/certificates/ftp.example.com/fullchain.pem";
const std::string kKey = "/etc/qorin/certificates/ftp.example.com/privkey.pem";
const std::string kConfig = "/etc/qorin/vsftpd/vsftpd.conf";

// Only the client limit varies between enables. The values used, 50 and 60, have the same width,
// so the rendered files differ in content but not in length, which the crash test relies on.
FtpsConfiguration configuration(std::uint32_t max_clients = 50) {
  return FtpsConfiguration{*qorin::core::validation::Domain::parse(kDomain), std::nullopt,
                           max_clients, 40000, 40100};
}

// Builds the text directly from the template, so a test can supply key names or certificate paths
// that an enable would not choose. The keys are in the order TLS 1.0, 1.1, 1.2. The render result
// is dereferenced unchecked, so the arguments must be ones the template accepts.
std::string render(std::array<std::string, 3> keys, const std::string& certificate = kCertificate,
                   const std::string& key = kKey) {
  qorin::templates::vsftpd::VsftpdDaemonConfig c;
  c.certificate_file = certificate;
  c.private_key_file = key;
  c.log_file = "/var/log/qorin/ftps.log";
  c.tls10_key = keys[0];
  c.tls11_key = keys[1];
  c.tls12_key = keys[2];
  c.max_clients = 50;
  c.pasv_min_port = 40000;
  c.pasv_max_port = 40100;
  return *c.render_config();
}

class RealVsftpd : public ::testing::Test {
 protected:
  // Runs once, before the first SetUp, which already needs the hook to stop the unit. The
  // certificate is kept for the whole suite because making an RSA key is slow.
  static void SetUpTestSuite() {
    install_like_the_installer();
    make_certificate(kDomain);
    install_unit_hook();
  }
  void SetUp() override {
    // Each test starts from a host without the daemon or its file.
    (void)host_.run("/usr/bin/systemctl", {"stop", "qorin-ftps.service"});
    // With the file gone, the first enable of a test has no previous configuration to fall back
    // on.
    std::filesystem::remove(kConfig);
    // The runtime directory must go too: the hook's skip-empty only skips creating it and would
    // not hide one left by an earlier test.
    std::filesystem::remove_all("/run/qorin-ftps");
    // A flag left behind would change how the next daemon starts. Removing calls.log starts the
    // call counts from zero.
    for (const char* f : {"skip-empty", "delay", "restart.rc", "calls.log", "gate-closed"}) {
      std::filesystem::remove(std::string(standin_dir()) + "/" + f);
    }
  }
  // Frees port 21 and leaves no vsftpd running for the next test to count.
  void TearDown() override { (void)host_.run("/usr/bin/systemctl", {"stop", "qorin-ftps.service"}); }

  // For skip-empty and gate-closed the file's existence is enough. The hook reads the content of
  // delay as seconds and that of restart.rc as an exit status, so those two need a text.
  static void flag(const std::string& name, const std::string& text = "") {
    put(std::string(standin_dir()) + "/" + name, text);
  }
  int restarts() const { return calls_of("restart"); }
  int calls_of(const std::string& verb) const {
    const std::string calls = slurp(std::string(standin_dir()) + "/calls.log");
    // The tabs on both sides make the verb match as a whole word, so "disable" would not be
    // counted inside a longer argument.
    const std::string needle = "systemctl\t" + verb + "\t";
    int n = 0;
    for (auto at = calls.find(needle); at != std::string::npos; at = calls.find(needle, at + 1)) {
      ++n;
    }
    return n;
  }
  // A command that could not be run also counts as inactive.
  bool unit_active() const {
    auto ran = host_.run("/usr/bin/systemctl", {"is-active", "qorin-ftps.service"});
    return ran && ran->exit_status == 0;
  }

  const ProcessFtpsHost host_;
};

// ---- candidates ------------------------------------------------------------------------

TEST_F(RealVsftpd, DebiansVsftpdGetsOnlyTheOptionItKnowsAndAcceptsTheFile) {
  auto keys = probe_tls_version_keys(host_, kDebian);
  ASSERT_TRUE(keys.has_value());
  // The real binary knows only the first of the adapter's three names.
  EXPECT_EQ(*keys, (std::array<std::string, 3>{"ssl_tlsv1", "", ""}));
  const std::string text = render(*keys);
  EXPECT_EQ(text.find("\nssl_tlsv11="), std::string::npos);
  EXPECT_EQ(text.find("\nssl_tlsv12="), std::string::npos);
  auto accepted = validate_candidate_config(host_, kDebian, text);
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
  // Validation must end its trial process and remove its scratch file even when the candidate is
  // accepted.
  EXPECT_TRUE(vsftpd_processes().empty());
  EXPECT_FALSE(candidate_file_left());
}

TEST_F(RealVsftpd, RefusalsSayWhy) {
  std::filesystem::create_directories("/etc/qorin/certificates/other");
  // A sound key of its own, unrelated to the certificate, so that only the pairing is wrong in the
  // last case.
  sh("openssl genrsa -out /etc/qorin/certificates/other/privkey.pem 2048 >/dev/null 2>&1");
  const std::array<std::string, 3> known{"ssl_tlsv1", "", ""};
  const struct {
    const char* name;
    std::string text;
    std::string says;
  } cases[] = {
      {"the adapter's names unprobed", render({"ssl_tlsv1", "ssl_tlsv11", "ssl_tlsv12"}),
       "500 OOPS: unrecognised variable in config file: ssl_tlsv12"},
      {"a missing certificate",
       render(known, "/etc/qorin/certificates/missing.example/fullchain.pem"),
       "500 OOPS: SSL: cannot load RSA certificate"},
      {"a key that does not match",
       render(known, kCertificate, "/etc/qorin/certificates/other/privkey.pem"),
       "500 OOPS: SSL: cannot load RSA private key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = validate_candidate_config(host_, kDebian, c.text);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), K::CandidateRefused);
    // The message is searched rather than compared, since it may hold more than vsftpd's own line.
    EXPECT_NE(refused.error().message().find(c.says), std::string::npos)
        << refused.error().message();
    EXPECT_FALSE(candidate_file_left());
  }
  EXPECT_TRUE(vsftpd_processes().empty());
}

TEST_F(RealVsftpd, CertificateStateThroughTheHost) {
  auto state = host_.certificate_state(*qorin::core::validation::Domain::parse(kDomain));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->present);
  EXPECT_EQ(state->certificate_path, kCertificate);
  EXPECT_EQ(state->key_path, kKey);
  // Files that exist but cannot be read as a certificate are an error, unlike a domain with no
  // files, which is a successful answer with present set to false.
  put("/etc/qorin/certificates/bad.example/fullchain.pem", "\xff\xfe", 0644);
  put("/etc/qorin/certificates/bad.example/privkey.pem", "key", 0600);
  EXPECT_EQ(host_.certificate_state(*qorin::core::validation::Domain::parse("bad.example")).error(),
            FtpsError(K::ConfigUnreadable));
  auto none = host_.certificate_state(*qorin::core::validation::Domain::parse("none.example"));
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->present);
  // Enable turns the absent certificate into an error that names the expected path, and stops
  // before any configuration is written.
  EXPECT_EQ(enable_ftps(host_, kDebian,
                        FtpsConfiguration{*qorin::core::validation::Domain::parse("none.example"),
                                          std::nullopt, 50, 40000, 40100})
                .error(),
            FtpsError::no_certificate("none.example",
                                      "/etc/qorin/certificates/none.example/fullchain.pem"));
  EXPECT_FALSE(std::filesystem::exists(kConfig));
}

// ---- whole enables ---------------------------------------------------------------------

TEST_F(RealVsftpd, EnableLeavesADaemonThatSpeaksTls12And13Only) {
  auto state = enable_ftps(host_, kDebian, configuration());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(state->active);
  EXPECT_TRUE(state->answering);
  EXPECT_EQ(state->tls_forced, true);
  EXPECT_EQ(state->listen_mode, ListenMode::DualStack);
  EXPECT_EQ(state->passive_port_min, 40000);
  ASSERT_TRUE(state->certificate.has_value());
  EXPECT_TRUE(state->certificate->present);
  EXPECT_FALSE(candidate_file_left());

  // An empty result means that the handshake failed, so both old versions are refused.
  EXPECT_EQ(negotiated("tls1"), "");
  EXPECT_EQ(negotiated("tls1_1"), "");
  EXPECT_EQ(negotiated("tls1_2"), "TLSv1.2");
  EXPECT_EQ(negotiated("tls1_3"), "TLSv1.3");

  auto status = get_ftps_status(host_, kDebian, std::nullopt);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->answering);

  // The same text again: nothing is tested, written or restarted.
  const std::string bytes = slurp(kConfig);
  // Counts are compared before and after, because the first enable has already restarted the unit.
  const int restarted = restarts();
  ASSERT_TRUE(enable_ftps(host_, kDebian, configuration()).has_value());
  EXPECT_EQ(restarts(), restarted);
  EXPECT_EQ(slurp(kConfig), bytes);
}

TEST_F(RealVsftpd, ReloadAndDisable) {
  ASSERT_TRUE(enable_ftps(host_, kDebian, configuration()).has_value());
  const std::vector<pid_t> before = vsftpd_processes();
  auto reloaded = reload_ftps_tls(host_, kDebian);
  ASSERT_TRUE(reloaded.has_value()) << reloaded.error().message();
  EXPECT_TRUE(reloaded->answering);
  // The hook kills the old process and starts another, so changed pids show that the daemon really
  // was replaced and not merely asked to reload.
  EXPECT_NE(vsftpd_processes(), before);

  auto disabled = disable_ftps(host_, kDebian);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().message();
  EXPECT_FALSE(disabled->active);
  EXPECT_FALSE(disabled->answering);
  EXPECT_TRUE(vsftpd_processes().empty());
  // Disable keeps the file, which is what makes the enable at the end of this test an unchanged
  // one.
  EXPECT_TRUE(std::filesystem::exists(kConfig));

  const int restarted = restarts();
  auto stopped = reload_ftps_tls(host_, kDebian);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_FALSE(stopped->active);
  // Reloading a stopped daemon succeeds without starting it; the unit stays as the disable left
  // it.
  EXPECT_EQ(restarts(), restarted);
  EXPECT_TRUE(vsftpd_processes().empty());

  // Enabling the unchanged file after a disable starts nothing either.
  auto unchanged = enable_ftps(host_, kDebian, configuration());
  ASSERT_TRUE(unchanged.has_value());
  // Success here means that the file is already as asked, not that the daemon runs, so callers
  // must look at active.
  EXPECT_FALSE(unchanged->active);
  EXPECT_EQ(restarts(), restarted);
}

TEST_F(RealVsftpd, ADaemonThatListensLateStillCounts) {
  // The hook returns at once while the daemon starts 0.2 seconds later, so enable has to keep
  // asking for the greeting instead of giving up on the first silence.
  flag("delay", "0.2");
  auto state = enable_ftps(host_, kDebian, configuration());
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(state->answering);
}

TEST_F(RealVsftpd, NotAnsweringWithoutAPreviousFileStopsTheUnitAndKeepsTheFile) {
  flag("skip-empty");  // vsftpd runs but greets "500 OOPS"
  auto result = enable_ftps(host_, kDebian, configuration());
  EXPECT_EQ(result.error(), FtpsError(K::NotAnswering));
  EXPECT_TRUE(vsftpd_processes().empty());
  // There is no earlier file to restore, so the new one stays in place under a stopped unit.
  EXPECT_NE(slurp(kConfig).find("\nmax_clients=50\n"), std::string::npos);
}

TEST_F(RealVsftpd, NotAnsweringPutsThePreviousBytesBackAndRestartsOnThem) {
  ASSERT_TRUE(enable_ftps(host_, kDebian, configuration(50)).has_value());
  const std::string previous = slurp(kConfig);
  // The first enable's restart created this directory. Unless it is removed, the second daemon
  // would find it and greet normally despite the flag.
  std::filesystem::remove_all("/run/qorin-ftps");
  flag("skip-empty");
  const int restarted = restarts();
  auto result = enable_ftps(host_, kDebian, configuration(60));
  EXPECT_EQ(result.error(), FtpsError(K::NotAnswering));
  EXPECT_EQ(slurp(kConfig), previous);
  EXPECT_EQ(restarts(), restarted + 2);  // the enable's, then the rollback's
  // The rollback's daemon also lacks the directory and cannot greet clients, but it does run, so
  // exactly one process is expected.
  EXPECT_EQ(vsftpd_processes_settled(1), 1u);
}

TEST_F(RealVsftpd, ARefusedRestartPutsThePreviousFileBack) {
  ASSERT_TRUE(enable_ftps(host_, kDebian, configuration(50)).has_value());
  const std::string previous = slurp(kConfig);
  // The hook exits with this status before it touches the running daemon. The rollback's restart
  // would be refused as well, yet the file must still get its old bytes back.
  flag("restart.rc", "1");
  auto result = enable_ftps(host_, kDebian, configuration(60));
  EXPECT_EQ(result.error(), FtpsError::service_manager_refused("qorin-ftps.service"));
  EXPECT_EQ(slurp(kConfig), previous);
}

TEST_F(RealVsftpd, ARollbackLeavesADaemonThatWasStoppedStopped) {
  ASSERT_TRUE(enable_ftps(host_, kDebian, configuration(50)).has_value());
  const std::string previous = slurp(kConfig);
  // This leaves a configuration file under a stopped unit, the state the rollback has to
  // reproduce: old bytes back, no daemon started.
  ASSERT_TRUE(disable_ftps(host_, kDebian).has_value());
  std::filesystem::remove_all("/run/qorin-ftps");
  flag("skip-empty");
  auto result = enable_ftps(host_, kDebian, configuration(60));
  EXPECT_EQ(result.error(), FtpsError(K::NotAnswering));
  EXPECT_EQ(slurp(kConfig), previous);
  EXPECT_FALSE(unit_active());
  EXPECT_EQ(vsftpd_processes_settled(0), 0u);
}

// A disable issued while an enable waits for its new daemon's greeting is
// answered after that enable (and its rollback) ends, and stays: whatever
// the enable answers, the daemon is stopped afterwards.
TEST_F(RealVsftpd, ADisableDuringAnEnableStaysDisabled) {
  const struct {
    const char* name;
    const char* flag;  // how the enable's new daemon behaves
  } cases[] = {
      {"the new daemon answers", nullptr},
      {"the new daemon refuses its clients, so the enable rolls back", "skip-empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called by hand because the fixture resets only once per test, and each case needs a clean
    // start.
    SetUp();
    ASSERT_TRUE(enable_ftps(host_, kDebian, configuration(50)).has_value());
    if (c.flag) {
      std::filesystem::remove_all("/run/qorin-ftps");
      flag(c.flag);
    }
    // Closed only after the first enable, which needs its daemon to answer. From here a restarted
    // daemon waits in the hook's shell before it becomes vsftpd, which holds the enable in its
    // wait for a greeting.
    flag("gate-closed");
    const int restarted = restarts();
    std::optional<FtpsResult<FtpsState>> enabled;
    std::thread enabling([&] {
      // The patience must outlast the time the gate stays closed. The loop below sleeps about one
      // second at most (100 times 10 ms), well under these 20 seconds.
      enabled = enable_ftps(host_, kDebian, configuration(60),
                            GreetingPatience{std::chrono::seconds(20), std::chrono::milliseconds(25)});
    });
    // The enable has restarted the unit and now waits for a greeting.
    for (int i = 0; i < 1000 && restarts() == restarted; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(restarts(), restarted + 1);
    std::optional<FtpsResult<FtpsState>> disabled;
    std::thread disabling([&] { disabled = disable_ftps(host_, kDebian); });
    // Give a disable that does not wait for the enable the time to act
    // before the new daemon is let through.
    for (int i = 0; i < 100 && calls_of("disable") == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Opening the gate lets the enable finish either way, with a greeting or with a rollback.
    std::filesystem::remove(std::string(standin_dir()) + "/gate-closed");
    enabling.join();
    disabling.join();
    ASSERT_TRUE(disabled.has_value());
    ASSERT_TRUE(disabled->has_value()) << disabled->error().message();
    EXPECT_FALSE((*disabled)->active);
    EXPECT_FALSE(unit_active());
    // Waits for the count to reach zero, so a process that is still on its way out is not mistaken
    // for one left running.
    EXPECT_EQ(vsftpd_processes_settled(0), 0u);
  }
}

// ---- crashes ---------------------------------------------------------------------------

using qorin::ops::safe_write::testing::Step;
// The hook is a plain function and cannot capture a case's values, so they are passed in globals.
// Only the forked child changes them; the parent's g_seen stays 0, and each child therefore starts
// counting afresh.
Step g_step = Step::Staged;
int g_occurrence = 1;
int g_seen = 0;

// Counts only the chosen step, so an occurrence of 2 passes the enable's own write and strikes in
// the rollback's. SIGKILL cannot be caught, so no destructor or cleanup runs, as in a real crash.
void kill_at(Step step, const std::string&) {
  if (step == g_step && ++g_seen == g_occurrence) ::raise(SIGKILL);
}

TEST_F(RealVsftpd, KilledAtEveryStepOfTheWriteLeavesOldOrNewBytesWhole) {
  const struct {
    const char* name;
    const char* flag;  // the hook's misbehaviour, if any
    Step step;
    int occurrence;
    // Which text must be live at the moment of death. It changes only at a rename: staging the old
    // bytes for a rollback still leaves the new file in place, and the rollback's own rename
    // brings the old one back.
    bool expect_new;
  } cases[] = {
      {"before the rename", nullptr, Step::Staged, 1, false},
      {"after the rename", nullptr, Step::Swapped, 1, true},
      {"after the directory flush", nullptr, Step::SwapSynced, 1, true},
      {"restoring after a refused restart", "restart.rc", Step::RestoreStaged, 1, true},
      {"staging the rollback's write", "skip-empty", Step::Staged, 2, true},
      {"after the rollback's rename", "skip-empty", Step::Swapped, 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Also stops the daemon that the previous case's killed child left running, since the hook
    // starts it in its own session.
    SetUp();
    ASSERT_TRUE(enable_ftps(host_, kDebian, configuration(50)).has_value());
    const std::string old_text = slurp(kConfig);
    if (c.flag) {
      std::filesystem::remove_all("/run/qorin-ftps");
      // The hook uses the content of restart.rc as its exit status, so that flag needs a number;
      // the others are only tested for existence.
      flag(c.flag, std::string(c.flag) == "restart.rc" ? "1" : "");
    }
    // A separate process takes the kill, so the test runner survives and the step hook is never
    // installed in it.
    const pid_t pid = ::fork();
    if (pid == 0) {
      g_step = c.step;
      g_occurrence = c.occurrence;
      qorin::ops::safe_write::testing::set_step_hook(kill_at);
      (void)enable_ftps(host_, kDebian, configuration(60));
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that exits normally never reached its step, and the checks below would then prove
    // nothing about a crash there.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "not stopped at its step";
    const std::string now = slurp(kConfig);
    if (c.expect_new) {
      EXPECT_NE(now.find("\nmax_clients=60\n"), std::string::npos);
      // Both client limits have two digits, so equal sizes show that the new file is complete and
      // not cut short.
      EXPECT_EQ(now.size(), old_text.size());
    } else {
      EXPECT_EQ(now, old_text);
    }
    // Exactly one of the two limits may appear: the first being absent must coincide with the
    // second being present, which rules out a mixed file and one with neither.
    EXPECT_EQ(now.find("max_clients=50") == std::string::npos,
              now.find("max_clients=60") != std::string::npos);
    // A killed child cannot clean up, so this shows that the candidate's scratch file is already
    // gone before the write reaches its first step.
    EXPECT_FALSE(candidate_file_left());
  }
}

}  // namespace
