// Enable, disable and reload against a scripted host: what each does to the
// file and the unit in every branch, and what it logs when a rollback fails.
#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.hpp"
#include "core/log.hpp"
#include "distro/distro.hpp"
#include "ops/ftps/ftps.hpp"
#include "ops/ftps/presented_certificate.hpp"
#include "ops/ftps/scripted_host.hpp"

namespace {

using namespace qorin::ops::ftps;
using qorin::ops::ftps::testing::ScriptedFtpsHost;
using K = FtpsError::Kind;
using Effects = std::vector<std::string>;

// Each test scripts a ScriptedFtpsHost, calls enable_ftps, disable_ftps or reload_ftps_tls on it,
// and then compares the returned value with what the host recorded. Effects are compared as an
// ordered list, so a step that moves, repeats or disappears fails the test. The expected
// configuration text comes from rendered(), which runs an enable on a host of its own. A test that
// compares against that text therefore has to script the same key_status and use the same
// configuration. The timing tests replace kNoWait with a real window and count how often the
// greeting was asked for.
const qorin::distro::DebianAdapter kDebian;
// These strings are compared with the recorded effects and also serve as entries in unstartable,
// so path, arguments and spacing must match exactly what the operations run.
const std::string kIsActive = "/usr/bin/systemctl is-active qorin-ftps.service";
const std::string kRestart = "/usr/bin/systemctl restart qorin-ftps.service";
const std::string kStop = "/usr/bin/systemctl stop qorin-ftps.service";
// Tests do not wait for a daemon that is scripted never to answer.
const GreetingPatience kNoWait{std::chrono::nanoseconds(0), std::chrono::nanoseconds(0)};

using qorin::test::LogCapture;

// The client limit is the one thing callers vary, which gives two otherwise equal configurations
// different texts. The concurrency test tells its two enables apart by this line alone.
FtpsConfiguration configuration(std::uint32_t max_clients = 50) {
  // The fields are positional: the domain, no passive address, the client limit, then the passive
  // port range. The parse result is dereferenced unchecked, so the literal has to stay a valid
  // domain.
  FtpsConfiguration c{*qorin::core::validation::Domain::parse("ftp.example.com"), std::nullopt,
                      max_clients, 40000, 40100};
  return c;
}

// The text an enable of `c` renders on the scripted Debian 12 host.
std::string rendered(const FtpsConfiguration& c = configuration()) {
  // A separate host keeps this enable out of the effects and written texts of the host under test.
  ScriptedFtpsHost host;
  // With status 2 for these two keys the rendered text leaves both of them out. A host without
  // these entries gets all three protocol lines, as the IPv4 half of the next test shows.
  host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
  EXPECT_TRUE(enable_ftps(host, kDebian, c, kNoWait).has_value());
  // Indexing with at() makes an enable that wrote nothing fail here, instead of handing an empty
  // expected text to the comparisons.
  return host.written().at(0);
}

TEST(EnableFtps, RendersWhatTheHostsVsftpdAccepts) {
  const std::string text = rendered();
  // The newlines on both sides make each search match a whole line: "\nmax_clients=50\n", for
  // instance, is not satisfied by max_clients=500.
  EXPECT_NE(text.find("\nssl_tlsv1=NO\n"), std::string::npos);
  for (const char* line : {"\nssl_tlsv11=NO\n", "\nssl_tlsv12=YES\n"}) {
    EXPECT_EQ(text.find(line), std::string::npos) << line;
  }
  EXPECT_NE(text.find("\nrsa_cert_file=/etc/qorin/certificates/ftp.example.com/fullchain.pem\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nrsa_private_key_file=/etc/qorin/certificates/ftp.example.com/privkey.pem\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nvsftpd_log_file=/var/log/qorin/ftps.log\n"), std::string::npos);
  EXPECT_NE(text.find("\nlisten=NO\nlisten_ipv6=YES\n"), std::string::npos);
  EXPECT_NE(text.find("\nmax_clients=50\n"), std::string::npos);
  // This search has no newline around it, so the key may not appear anywhere in the text, not even
  // inside another line.
  EXPECT_EQ(text.find("pasv_address="), std::string::npos);

  ScriptedFtpsHost host;  // no IPv6, a passive address
  // The failed IPv6 bind is what turns the listener around: listen=YES with listen_ipv6=NO, where
  // the first host got the opposite pair.
  host.ipv6_bind = qorin::core::Err{EAFNOSUPPORT};
  auto c = configuration();
  c.passive_address = *qorin::core::validation::PassiveAddress::parse("203.0.113.5");
  ASSERT_TRUE(enable_ftps(host, kDebian, c, kNoWait).has_value());
  const std::string v4 = host.written().at(0);
  EXPECT_NE(v4.find("\nlisten=YES\nlisten_ipv6=NO\n"), std::string::npos);
  EXPECT_NE(v4.find("\npasv_address=203.0.113.5\n"), std::string::npos);
  // No key was scripted as refused on this host, so all three protocol lines are present.
  // Searching for them as one string also fixes their order and that nothing stands between them.
  EXPECT_NE(v4.find("\nssl_tlsv12=YES\nssl_tlsv11=NO\nssl_tlsv1=NO\n"), std::string::npos);
}

// One branch of the enable: how the host is scripted, what the call returns
// and what it left behind.
struct EnableCase {
  const char* name;
  // Runs after the default key_status is set and just before the enable, so a case can override
  // anything. It gets the host by reference, which lets it install hooks that change that same
  // host later.
  std::function<void(ScriptedFtpsHost&)> script;
  std::optional<FtpsError> error;  // nothing: success
  // The complete list in order. Command lines appear as they were run, while "candidate", "write"
  // and "write, stopped" mark the configuration test and the two kinds of write.
  Effects effects;
  // A function, not a value, so that a case can refer to the texts local to the test; it is called
  // only after the enable has returned.
  std::function<std::optional<std::string>()> file;  // the file afterwards
  std::optional<bool> running_after = std::nullopt;  // checked when given
};

// The domain start-up keeps the material of and no site may take is read
// back from what enable writes; anything else names no domain.
TEST(EnableFtps, TheWrittenFileNamesTheDomainWhoseMaterialIsTheHosts) {
  const std::string root = "/etc/qorin/certificates";
  EXPECT_EQ(presented_certificate_domain(rendered(), root), "ftp.example.com");
  // Each text misses in one way: no text, no certificate line, a path outside the root, no domain
  // directory, another file name, and one directory too many.
  const std::vector<std::string> none = {
      "",
      "listen=YES\n",
      "rsa_cert_file=/etc/ssl/certs/host.pem\n",
      "rsa_cert_file=/etc/qorin/certificates/fullchain.pem\n",
      "rsa_cert_file=/etc/qorin/certificates/a.example/other.pem\n",
      "rsa_cert_file=/etc/qorin/certificates/a/b/fullchain.pem\n",
  };
  for (const auto& text : none) EXPECT_EQ(presented_certificate_domain(text, root), std::nullopt) << text;
  // The domain comes back in lower case, and a carriage return at the end of the line does not
  // spoil the match.
  EXPECT_EQ(presented_certificate_domain("rsa_cert_file=/etc/qorin/certificates/FTP.Example.com/"
                                         "fullchain.pem\r\n",
                                         root),
            "ftp.example.com");
}

TEST(EnableFtps, StateMachine) {
  // The table's lambdas capture both texts by reference, so these must be declared before the
  // table and live until the loop has ended.
  const std::string text = rendered();
  const std::string old = "# the previous file\n";
  // In the effects, the is-active before "write" tells whether the daemon was running, and the
  // rollback depends on it: a running daemon is brought back on the old file, a stopped one ends
  // stopped. The is-active after "write" belongs to the check of the new file.
  const EnableCase cases[] = {
      {"written and answering, no previous file", [](ScriptedFtpsHost&) {}, std::nullopt,
       {"candidate", kIsActive, "write", kIsActive}, [&] { return text; }, true},
      {"written and answering over a previous file", [&](ScriptedFtpsHost& h) { h.file = old; },
       std::nullopt, {"candidate", kIsActive, "write", kIsActive}, [&] { return text; }, true},
      {"unchanged text: no test, write or restart, also when stopped",
       [&](ScriptedFtpsHost& h) { h.file = text; }, std::nullopt, {kIsActive},
       [&] { return text; }},
      {"candidate refused: nothing changed",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // An engaged optional means the candidate exited early with this output. A candidate that
         // survives its trial is an empty optional, as in the tests of run_candidate.
         h.candidate = std::optional<std::string>("500 OOPS: bad\n");
       },
       FtpsError::candidate_refused("500 OOPS: bad\n"), {"candidate"}, [&] { return old; }},
      {"write refused while running: restart on the restored file, then the write's error",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         h.set_running(true);
         // Scripted write results are used up in order, so this one refuses the first write. The
         // old text is still in place afterwards, which is why a plain restart is enough and no
         // second write is expected.
         h.writes = {qorin::core::Err{FtpsError::service_manager_refused("qorin-ftps.service")}};
       },
       FtpsError::service_manager_refused("qorin-ftps.service"),
       {"candidate", kIsActive, "write", kRestart}, [&] { return old; }, true},
      {"write refused while stopped: stopped again, then the write's error",
       [&](ScriptedFtpsHost& h) {
         // The unit is left stopped, the host's starting state, so the same refusal as in the case
         // before must end in a stop and not a restart.
         h.file = old;
         h.writes = {qorin::core::Err{FtpsError::service_manager_refused("qorin-ftps.service")}};
       },
       FtpsError::service_manager_refused("qorin-ftps.service"),
       {"candidate", kIsActive, "write", kStop}, [&] { return old; }, false},
      {"not answering while running: the previous bytes go back and run",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         h.set_running(true);
         // Only the old text gets a greeting, so the new file stays silent and the restored one
         // answers.
         h.answering_text = old;
       },
       FtpsError(K::NotAnswering), {"candidate", kIsActive, "write", kIsActive, "write"},
       [&] { return old; }, true},
      {"not answering while stopped: the previous bytes go back, the unit stays stopped",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // The old text would answer here too, yet the unit must not be left running, because it
         // was stopped before. The write-back is therefore the stopped kind.
         h.answering_text = old;
       },
       FtpsError(K::NotAnswering), {"candidate", kIsActive, "write", kIsActive, "write, stopped"},
       [&] { return old; }, false},
      {"not answering without a previous file: stopped, the new file stays",
       [&](ScriptedFtpsHost& h) { h.answering_text = "never"; }, FtpsError(K::NotAnswering),
       {"candidate", kIsActive, "write", kIsActive, kStop}, [&] { return text; }, false},
      {"file replaced by another writer: no revert",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         h.answering_text = "never";
         // The hook swaps the file right after the write, so the rollback's read-back finds a text
         // this enable did not write. No second write and no stop may follow.
         h.after_write = [&h](const std::string&) { h.file = "# newer\n"; };
       },
       FtpsError(K::NotAnswering), {"candidate", kIsActive, "write", kIsActive},
       [] { return std::string("# newer\n"); }},
      {"status unreadable after the write: returned, no rollback",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // Reads are numbered from 1: the first fetches the previous file, the second belongs to
         // the status after the write, and the third is the rollback's read-back. Failing the
         // second leaves the new file in place, since nothing shows that the daemon is not
         // answering.
         h.failing_reads = {2};
       },
       FtpsError(K::ConfigUnreadable), {"candidate", kIsActive, "write", kIsActive},
       [&] { return text; }},
      {"previous file unreadable: nothing changed",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // The first read is the one for the previous file. Without its bytes there would be
         // nothing to roll back to, so the enable ends before the candidate is tried.
         h.failing_reads = {1};
       },
       FtpsError(K::ConfigUnreadable), {}, [&] { return old; }},
      {"no certificate material: nothing changed",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // Missing material is a successful answer that says "not present", and it gives an error
         // naming the domain and the path. The next case has the lookup itself fail, and that
         // error is passed on unchanged.
         h.certificate->present = false;
       },
       FtpsError::no_certificate("ftp.example.com",
                                 "/etc/qorin/certificates/ftp.example.com/fullchain.pem"),
       {}, [&] { return old; }},
      {"certificate unreadable: nothing changed",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         h.certificate = qorin::core::Err{FtpsError(K::ConfigUnreadable)};
       },
       FtpsError(K::ConfigUnreadable), {}, [&] { return old; }},
      {"vsftpd cannot be started for the key probe: nothing changed",
       [&](ScriptedFtpsHost& h) {
         h.file = old;
         // The probe does not show up in effects(), so the empty list means that neither the
         // candidate, the unit nor the file was touched. Not being able to start the program is
         // reported as status -1, unlike a refused key, which is an ordinary exit status.
         h.unstartable = {"/usr/sbin/vsftpd -ossl_tlsv1=NO -v"};
       },
       FtpsError::tool_failed(-1), {}, [&] { return old; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpsHost host;
    // The same answers as in rendered(); with others the enable would produce a different text and
    // the file comparisons would fail.
    host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
    c.script(host);
    LogCapture log;
    auto result = enable_ftps(host, kDebian, configuration(), kNoWait);
    (void)log.text();
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error) << result.error().message();
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      ASSERT_TRUE(result->certificate.has_value());
      // The returned state must carry the certificate as the host reported it, so that the caller
      // sees the material now in use.
      EXPECT_EQ(*result->certificate, *host.certificate);
    }
    EXPECT_EQ(host.effects(), c.effects);
    EXPECT_EQ(host.file, c.file());
    // Cases without an expectation, such as the one with another writer, do not check whether the
    // unit runs.
    if (c.running_after) {
      EXPECT_EQ(host.running(), *c.running_after);
    }
  }
}

TEST(EnableFtps, AnUnchangedTextIsReturnedAsItIs) {
  ScriptedFtpsHost host;
  host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
  // The file already holds exactly what this enable would write, and the unit is stopped. The call
  // succeeds without starting it, so success here does not mean that the daemon runs.
  host.file = rendered();
  auto state = enable_ftps(host, kDebian, configuration(), kNoWait);
  ASSERT_TRUE(state.has_value());
  EXPECT_FALSE(state->active);
  EXPECT_FALSE(state->answering);
  // The port and the TLS flag are filled in although nothing was written, so the state describes
  // the file that is already there.
  EXPECT_EQ(state->passive_port_min, 40000);
  EXPECT_EQ(state->tls_forced, true);
}

TEST(EnableFtps, ANotAnsweringRollbackWritesThePreviousBytes) {
  ScriptedFtpsHost host;
  host.file = "# previous\n";
  host.answering_text = "# previous\n";
  EXPECT_EQ(enable_ftps(host, kDebian, configuration(), kNoWait).error(), FtpsError(K::NotAnswering));
  // One write for the new text and one for the rollback. The second must be the old content byte
  // for byte, even though it is only a comment line and was never rendered here.
  ASSERT_EQ(host.written().size(), 2u);
  EXPECT_EQ(host.written()[1], "# previous\n");
}

// The four events, one line each, with their fields.
TEST(EnableFtps, RollbackEvents) {
  const std::string target = "qorin_ops::ftps::enable_ftps: ";
  const struct {
    const char* name;
    std::function<void(ScriptedFtpsHost&)> script;
    // Searched for as a part of the log. A line that ends in a newline also fixes that no further
    // field follows.
    std::string line;
  } cases[] = {
      {"restart after a failed write cannot run",
       [](ScriptedFtpsHost& h) {
         h.set_running(true);
         h.writes = {qorin::core::Err{FtpsError::config_not_written("the rename failed")}};
         // The restart cannot even be started, hence status -1 in the rollback field, while the
         // original field keeps the write's own error.
         h.unstartable = {kRestart};
       },
       "ERROR " + target +
           "the ftps daemon could not be restarted on the restored configuration "
           "original=the ftps configuration could not be written: the rename failed "
           "rollback=an ftps tool failed with status -1"},
      {"stop after a failed write cannot run",
       [](ScriptedFtpsHost& h) {
         h.writes = {qorin::core::Err{FtpsError::config_not_written("the rename failed")}};
         // The unit was not running, so the rollback after the failed write is a stop, and that is
         // the command made to fail.
         h.unstartable = {kStop};
       },
       "ERROR " + target +
           "the ftps daemon could not be stopped after a failed enable "
           "original=the ftps configuration could not be written: the rename failed "
           "rollback=an ftps tool failed with status -1"},
      {"read-back fails",
       [](ScriptedFtpsHost& h) {
         h.answering_text = "never";
         // Reads one and two succeed, so the enable gets as far as a silent daemon; the third, the
         // read-back before the rollback, is the one that fails.
         h.failing_reads = {3};
       },
       "ERROR " + target +
           "the ftps configuration could not be read back, so the failed enable is not rolled "
           "back rollback=the ftps configuration could not be read"},
      {"changed under the enable",
       [](ScriptedFtpsHost& h) {
         h.answering_text = "never";
         h.after_write = [&h](const std::string&) { h.file = "# newer\n"; };
       },
       " WARN " + target +
           "the ftps configuration changed under a failed enable; the rollback is skipped rather "
           "than reverting the newer write\n"},
      {"write-back refused",
       [](ScriptedFtpsHost& h) {
         h.file = "# previous\n";
         h.answering_text = "never";
         // The first write succeeds and puts the silent text in place, the second is the
         // write-back and is refused. The previous file set above is needed, because without one
         // the rollback would be a stop.
         h.writes = {qorin::core::Unit{},
                     qorin::core::Err{FtpsError::service_manager_refused("qorin-ftps.service")}};
       },
       "ERROR " + target +
           "the ftps configuration could not be rolled back after a failed enable "
           "original=the ftps daemon is not answering on its control port "
           "rollback=the service manager refused qorin-ftps.service\n"},
      {"stop cannot run",
       [](ScriptedFtpsHost& h) {
         // There is no previous file here, so the rollback can only stop the unit.
         h.answering_text = "never";
         h.unstartable = {kStop};
       },
       "ERROR " + target +
           "the ftps configuration could not be rolled back after a failed enable "
           "original=the ftps daemon is not answering on its control port "
           "rollback=an ftps tool failed with status -1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpsHost host;
    c.script(host);
    LogCapture log;
    auto result = enable_ftps(host, kDebian, configuration(), kNoWait);
    const std::string text = log.text();
    EXPECT_FALSE(result.has_value());
    EXPECT_NE(text.find(c.line), std::string::npos) << text;
    // Exactly one newline means one event per failure: a second message, or a field that breaks
    // the line, fails here.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

// A daemon that starts listening a little after its unit was restarted.
TEST(EnableFtps, WaitsForTheGreetingAfterTheRestart) {
  ScriptedFtpsHost host;
  int silent = 3;
  host.greeting = [&]() -> std::optional<std::string> {
    // The counter goes 3, 2, 1 for three silent answers, and the fourth call finds 0 and answers,
    // which gives the four greetings expected below.
    if (silent-- > 0) return std::nullopt;
    return "220 ready";
  };
  // The window is far longer than the few one-millisecond polls need, so a slow machine does not
  // turn this into a timeout.
  const GreetingPatience patience{std::chrono::seconds(30), std::chrono::milliseconds(1)};
  auto state = enable_ftps(host, kDebian, configuration(), patience);
  ASSERT_TRUE(state.has_value()) << state.error().message();
  EXPECT_TRUE(state->answering);
  EXPECT_EQ(host.greetings(), 4);
}

TEST(EnableFtps, AGreetingThatRefusesIsNotWaitedFor) {
  ScriptedFtpsHost host;
  host.greeting = [] { return std::optional<std::string>("500 OOPS: vsftpd: not found: directory given in 'secure_chroot_dir':/run/qorin-ftps/empty"); };
  const GreetingPatience patience{std::chrono::seconds(30), std::chrono::milliseconds(1)};
  EXPECT_EQ(enable_ftps(host, kDebian, configuration(), patience).error(), FtpsError(K::NotAnswering));
  // One greeting in spite of the 30-second window: a reply that is a refusal settles the question,
  // and only silence is worth asking about again.
  EXPECT_EQ(host.greetings(), 1);
}

TEST(EnableFtps, GivesUpWaitingAtTheEndOfTheWindow) {
  ScriptedFtpsHost host;
  host.answering_text = "never";
  const GreetingPatience patience{std::chrono::milliseconds(50), std::chrono::milliseconds(1)};
  EXPECT_EQ(enable_ftps(host, kDebian, configuration(), patience).error(), FtpsError(K::NotAnswering));
  // How many polls fit into 50 milliseconds depends on scheduling, so the test asks only for more
  // than one.
  EXPECT_GT(host.greetings(), 1);
}

// Two enables of different texts at once, where only the second's daemon
// answers: the first's rollback must never put its previous file over the
// second's, whose caller was told it succeeded.
TEST(EnableFtps, ARollbackNeverRevertsAnotherEnablesNewerFile) {
  const std::string silent_text = rendered(configuration(1));
  // The threads interleave differently each time, so the race is given twenty chances with a fresh
  // host.
  for (int round = 0; round < 20; ++round) {
    ScriptedFtpsHost host;
    host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
    host.file = "# previous\n";
    host.greeting = [&host]() -> std::optional<std::string> {
      const auto& f = host.file;
      // The greeting looks at the file as it is at that moment, so whether an enable sees an
      // answer depends on whose text is in place when it asks.
      if (f && f->find("\nmax_clients=2\n") != std::string::npos) return "220 ready";
      return std::nullopt;
    };
    // Reads that see the silent text dawdle, which opens the window
    // between a rollback's read-back and its write-back.
    host.after_read = [&](const std::optional<std::string>& text) {
      if (text == silent_text) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    };
    // Both results start as Busy, which neither check below accepts, so a thread that never stored
    // its result cannot pass. Each thread writes only its own variable, and they are read after
    // the joins.
    FtpsResult<FtpsState> first = qorin::core::Err{FtpsError(K::Busy)};
    FtpsResult<FtpsState> second = qorin::core::Err{FtpsError(K::Busy)};
    std::thread a([&] { first = enable_ftps(host, kDebian, configuration(1), kNoWait); });
    // The head start makes it likely, not certain, that the first enable gets in first. The checks
    // below do not depend on that order.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread b([&] { second = enable_ftps(host, kDebian, configuration(2), kNoWait); });
    a.join();
    b.join();
    EXPECT_EQ(first.error(), FtpsError(K::NotAnswering));
    ASSERT_TRUE(second.has_value()) << second.error().message();
    ASSERT_TRUE(host.file.has_value());
    EXPECT_NE(host.file->find("\nmax_clients=2\n"), std::string::npos) << "round " << round;
  }
}

TEST(DisableFtps, StopsAndKeepsTheFile) {
  {
    ScriptedFtpsHost host;
    host.file = "listen=NO\nlisten_ipv6=YES\n";
    host.set_running(true);
    auto state = disable_ftps(host, kDebian);
    ASSERT_TRUE(state.has_value());
    EXPECT_FALSE(state->active);
    // The mode is read from the kept file: listen=NO with listen_ipv6=YES is dual stack. That file
    // has no certificate line, so the state has no certificate either.
    EXPECT_EQ(state->listen_mode, ListenMode::DualStack);
    EXPECT_EQ(state->certificate, std::nullopt);
    EXPECT_EQ(host.effects(),
              (Effects{"/usr/bin/systemctl disable --now qorin-ftps.service", kIsActive}));
    EXPECT_EQ(host.file, "listen=NO\nlisten_ipv6=YES\n");
    // The name the file still names is released; the next enable holds it.
    EXPECT_EQ(host.disabled_recorded, std::optional<bool>(true));
    host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
    (void)enable_ftps(host, kDebian, configuration(), kNoWait);
    EXPECT_EQ(host.disabled_recorded, std::optional<bool>(false));
  }
  {
    ScriptedFtpsHost host;
    // The status is keyed by the systemctl verb. A refused disable must not record the daemon as
    // disabled, which the empty disabled_recorded below checks.
    host.unit_status["disable"] = 1;
    EXPECT_EQ(disable_ftps(host, kDebian).error(),
              FtpsError::service_manager_refused("qorin-ftps.service"));
    EXPECT_EQ(host.disabled_recorded, std::nullopt);
  }
  {
    ScriptedFtpsHost host;
    // The command cannot be started at all, so the error is tool_failed(-1) and not a refusal by
    // the service manager.
    host.unstartable = {"/usr/bin/systemctl disable --now qorin-ftps.service"};
    EXPECT_EQ(disable_ftps(host, kDebian).error(), FtpsError::tool_failed(-1));
  }
}

TEST(ReloadFtpsTls, RestartsOnlyARunningDaemon) {
  const struct {
    const char* name;
    bool running;
    int restart_status;
    std::function<std::optional<std::string>()> greeting;
    std::optional<FtpsError> error;
    Effects effects;
  } cases[] = {
      {"stopped: nothing started", false, 0, nullptr, std::nullopt, {kIsActive}},
      {"running: restarted and answering", true, 0, nullptr, std::nullopt,
       {kIsActive, kRestart, kIsActive}},
      {"restart refused", true, 1, nullptr,
       FtpsError::service_manager_refused("qorin-ftps.service"), {kIsActive, kRestart}},
      {"active but silent", true, 0, [] { return std::optional<std::string>(); },
       FtpsError(K::NotAnswering), {kIsActive, kRestart, kIsActive}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFtpsHost host;
    host.file = "listen=NO\nlisten_ipv6=YES\n";
    host.set_running(c.running);
    host.unit_status["restart"] = c.restart_status;
    // An empty function leaves the host's own greeting in place; only the silent case replaces it.
    if (c.greeting) host.greeting = c.greeting;
    auto result = reload_ftps_tls(host, kDebian, kNoWait);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      // A stopped daemon is a success too, with both flags false; a running one must come back
      // with both true.
      EXPECT_EQ(result->active, c.running);
      EXPECT_EQ(result->answering, c.running);
    }
    EXPECT_EQ(host.effects(), c.effects);
  }
}

TEST(ReloadFtpsTls, AUnitInactiveAfterTheRestartIsRefused) {
  ScriptedFtpsHost host;
  host.set_running(true);
  int is_active_calls = 0;
  // Active before, inactive after: the restart "succeeded" but the unit died.
  host.greeting = [] { return std::optional<std::string>("220 ready"); };
  // The hook fires on reads of the file, so the counter counts reads despite its name. After the
  // first read every is-active gives 3. The unit must count as active before that read, or the
  // reload would take it for stopped and succeed.
  host.after_read = [&](const std::optional<std::string>&) {
    if (++is_active_calls == 1) host.unit_status["is-active"] = 3;
  };
  // The greeting still answers, so the refusal can only come from the unit's state: an answering
  // port does not make up for an inactive unit.
  EXPECT_EQ(reload_ftps_tls(host, kDebian, kNoWait).error(),
            FtpsError::service_manager_refused("qorin-ftps.service"));
}

TEST(ReloadFtpsTls, WaitsForTheGreetingAfterTheRestart) {
  ScriptedFtpsHost host;
  host.set_running(true);
  int calls = 0;
  host.greeting = [&]() -> std::optional<std::string> {
    // Answering before the restart, then silent twice while it starts.
    ++calls;
    if (calls == 2 || calls == 3) return std::nullopt;
    return "220 ready";
  };
  const GreetingPatience patience{std::chrono::seconds(30), std::chrono::milliseconds(1)};
  auto state = reload_ftps_tls(host, kDebian, patience);
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->answering);
  // One greeting before the restart and three after it. A reload that asked only once after the
  // restart would stop at 2 and report NotAnswering.
  EXPECT_EQ(calls, 4);
}

}  // namespace
