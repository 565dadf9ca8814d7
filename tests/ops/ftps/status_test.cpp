// Reading the daemon's state back: the file's keys the way vsftpd reads
// them, the unit, the greeting, and the probes an enable makes.
#include <gtest/gtest.h>

#include <cerrno>

#include "distro/distro.hpp"
#include "ops/ftps/ftps.hpp"
#include "ops/ftps/scripted_host.hpp"

namespace {

using namespace qorin::ops::ftps;
using qorin::ops::ftps::testing::ScriptedFtpsHost;
using K = FtpsError::Kind;

// Checks the reading side of the daemon operations without a daemon. Configuration text goes
// straight into the parsing functions, while status, probes and candidate validation run against a
// ScriptedFtpsHost. A case sets the host's answers, makes the call, then compares the returned
// value or error and, in places, what the host recorded. Cases that use a host build a fresh one,
// because its read counter, effects and running flag carry over from call to call.
const qorin::distro::DebianAdapter kDebianAdapter;
// Differs from the Debian adapter here in the spelling of two TLS keys: ssl_tlsv1_1 and
// ssl_tlsv1_2 instead of ssl_tlsv11 and ssl_tlsv12.
const qorin::distro::RhelAdapter kRhel;

// Dereferences the parse result unchecked, so the text must be a valid domain name.
qorin::core::validation::Domain domain(const char* text) {
  return *qorin::core::validation::Domain::parse(text);
}

// The last assignment of a key wins, with or without a final newline. Blanks and carriage returns
// around key and value are dropped, and the line splits at its first equals sign, so
// "pasv_min_port=a=b" gives "a=b". A later line with the bare key and no equals sign does not undo
// an earlier value.
TEST(LastValue, ReadsTheKeyAsVsftpdDoes) {
  const struct {
    const char* text;
    const char* key;
    // Nothing means the key is never assigned; an empty string means it is assigned an empty
    // value. The two must stay distinct.
    std::optional<std::string> value;
  } cases[] = {
      {"pasv_min_port=1\n# pasv_min_port=2\n", "pasv_min_port", "1"},
      {"pasv_min_port=1\n   #pasv_min_port=2\n", "pasv_min_port", "1"},
      {"pasv_min_port=1\npasv_min_port=2\n", "pasv_min_port", "2"},
      {"pasv_min_port=1\npasv_min_port=2", "pasv_min_port", "2"},
      {"\t pasv_min_port  =  3 \r\n", "pasv_min_port", "3"},
      {"pasv_min_port=3\r\r\n", "pasv_min_port", "3"},
      {"pasv_min_port=a=b\n", "pasv_min_port", "a=b"},
      {"pasv_min_port=\n", "pasv_min_port", ""},
      {"pasv_min_port=4\npasv_min_port\n", "pasv_min_port", "4"},
      {"pasv_min_portx=1\nxpasv_min_port=1\n", "pasv_min_port", std::nullopt},
      {"# pasv_min_port=1\n", "pasv_min_port", std::nullopt},
      {"", "pasv_min_port", std::nullopt},
      {"listen=NO\nlisten_ipv6=YES\n", "listen", "NO"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(last_value(c.text, c.key), c.value) << c.text;
  }
}

// A port is a decimal number that fits 16 bits, with at most one leading plus: 65535 is kept,
// 70000 gives nothing. The long zero-padded spelling of 40000 is refused too, although its value
// is in range.
TEST(StateOfConfig, PassivePorts) {
  const struct {
    const char* value;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"40000", 40000}, {"+5", 5},           {"0", 0},
      {"65535", 65535}, {"-1", std::nullopt}, {"70000", std::nullopt},
      {"", std::nullopt}, {"4e4", std::nullopt}, {"++5", std::nullopt},
      {"0000000000000040000", std::nullopt},
  };
  for (const auto& c : cases) {
    // The same spelling goes to both keys, so one row proves that minimum and maximum follow the
    // same rule.
    const auto state = state_of_config("pasv_min_port=" + std::string(c.value) +
                                       "\npasv_max_port=" + c.value + "\n");
    EXPECT_EQ(state.passive_port_min, c.port) << c.value;
    EXPECT_EQ(state.passive_port_max, c.port) << c.value;
  }
}

// TLS counts as forced only when both keys are exactly "YES": a lowercase "yes" makes it false,
// and a missing key makes it unknown. A listen mode needs one of its two keys to be YES and the
// other NO; both alike, lowercase or incomplete gives no mode.
TEST(StateOfConfig, ForcedTlsAndListenMode) {
  const struct {
    const char* text;
    std::optional<bool> tls_forced;
    std::optional<ListenMode> mode;
  } cases[] = {
      {"force_local_logins_ssl=YES\nforce_local_data_ssl=YES\nlisten=NO\nlisten_ipv6=YES\n", true,
       ListenMode::DualStack},
      {"force_local_logins_ssl=YES\nforce_local_data_ssl=yes\nlisten=YES\nlisten_ipv6=NO\n", false,
       ListenMode::Ipv4Only},
      {"force_local_logins_ssl=NO\nforce_local_data_ssl=YES\nlisten=YES\nlisten_ipv6=YES\n", false,
       std::nullopt},
      {"force_local_data_ssl=YES\nlisten=NO\nlisten_ipv6=NO\n", std::nullopt, std::nullopt},
      {"force_local_logins_ssl=YES\nlisten=YES\n", std::nullopt, std::nullopt},
      {"force_local_logins_ssl=YES\nforce_local_data_ssl=YES\n"
       "force_local_data_ssl=NO\nlisten=yes\nlisten_ipv6=no\n",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto state = state_of_config(std::string(c.text));
    EXPECT_EQ(state.tls_forced, c.tls_forced) << c.text;
    EXPECT_EQ(state.listen_mode, c.mode) << c.text;
  }
  // No file at all gives the default state, not an error.
  EXPECT_EQ(state_of_config(std::nullopt), FtpsState{});
}

// The unit's activity and the greeting are read independently, so every combination is possible,
// even an inactive unit with a port that answers. Answering depends on the code 220: a bare "220"
// is enough, "22" and a 500 reply are not.
TEST(GetFtpsStatus, ActivityGreetingAndFile) {
  const struct {
    int is_active;
    std::optional<std::string> greeting;
    bool active;
    bool answering;
  } cases[] = {
      {0, "220 (vsFTPd 3.0.3)\r\n", true, true},
      {0, "220", true, true},
      {0, "22", true, false},
      {0, "500 OOPS: vsftpd: cannot locate user specified in 'nopriv_user'", true, false},
      {0, std::nullopt, true, false},
      {3, "220 ready", false, true},
      {3, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    ScriptedFtpsHost host;
    // Naming the verb here overrides the host's own running flag, so the status is returned
    // exactly as the row gives it.
    host.unit_status["is-active"] = c.is_active;
    host.greeting = [&] { return c.greeting; };
    host.file = "pasv_min_port=40000\npasv_max_port=40100\nforce_local_logins_ssl=YES\n"
                "force_local_data_ssl=YES\nlisten=NO\nlisten_ipv6=YES\n";
    auto state = get_ftps_status(host, kDebianAdapter, std::nullopt);
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->active, c.active);
    EXPECT_EQ(state->answering, c.answering) << c.greeting.value_or("(nothing)");
    EXPECT_EQ(state->passive_port_min, 40000);
    EXPECT_EQ(state->passive_port_max, 40100);
    EXPECT_EQ(state->tls_forced, true);
    EXPECT_EQ(state->listen_mode, ListenMode::DualStack);
    // Without a domain no certificate is looked up, so the field stays empty.
    EXPECT_EQ(state->certificate, std::nullopt);
    EXPECT_EQ(host.effects(), std::vector<std::string>{"/usr/bin/systemctl is-active qorin-ftps.service"});
    EXPECT_EQ(host.greetings(), 1);  // a plain status read never waits for the daemon
  }
}

TEST(GetFtpsStatus, WithoutFileAndWithCertificate) {
  ScriptedFtpsHost host;
  // With no scripted status for is-active, this flag makes it exit 0. The default greeting also
  // needs a file, which is why the unit is active below but not answering.
  host.set_running(true);
  auto state = get_ftps_status(host, kDebianAdapter, domain("ftp.example.com"));
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->active);
  EXPECT_FALSE(state->answering);
  EXPECT_EQ(state->passive_port_min, std::nullopt);
  EXPECT_EQ(state->tls_forced, std::nullopt);
  EXPECT_EQ(state->listen_mode, std::nullopt);
  ASSERT_TRUE(state->certificate.has_value());
  EXPECT_EQ(*state->certificate, *host.certificate);
  EXPECT_EQ(host.certificate_domains_, std::vector<std::string>{"ftp.example.com"});
}

// A read that fails outright fails the whole status with that read's own error; no partly filled
// state is returned.
TEST(GetFtpsStatus, FailuresOfItsReads) {
  {
    ScriptedFtpsHost host;
    host.unstartable = {"/usr/bin/systemctl is-active qorin-ftps.service"};
    EXPECT_EQ(get_ftps_status(host, kDebianAdapter, std::nullopt).error(), FtpsError::tool_failed(-1));
  }
  {
    ScriptedFtpsHost host;
    host.failing_reads = {1};
    EXPECT_EQ(get_ftps_status(host, kDebianAdapter, std::nullopt).error(), FtpsError(K::ConfigUnreadable));
  }
  {
    ScriptedFtpsHost host;
    host.certificate = qorin::core::Err{FtpsError(K::ConfigUnreadable)};
    EXPECT_EQ(get_ftps_status(host, kDebianAdapter, domain("ftp.example.com")).error(),
              FtpsError(K::ConfigUnreadable));
    // The same broken certificate answer does no harm when no domain asks for it.
    EXPECT_TRUE(get_ftps_status(host, kDebianAdapter, std::nullopt).has_value());
  }
}

// Only errors that say the kernel has no usable IPv6 select IPv4 alone. A bind refused for another
// reason, such as EACCES or EADDRINUSE, still leaves dual stack.
TEST(ProbeListenMode, KernelAnswers) {
  const struct {
    int error;  // 0: the bind succeeds
    ListenMode mode;
  } cases[] = {
      {0, ListenMode::DualStack},           {EADDRNOTAVAIL, ListenMode::Ipv4Only},
      {ENOSYS, ListenMode::Ipv4Only},       {EOPNOTSUPP, ListenMode::Ipv4Only},
      {EAFNOSUPPORT, ListenMode::Ipv4Only},  // a kernel booted without IPv6
      {EACCES, ListenMode::DualStack},      {EADDRINUSE, ListenMode::DualStack},
  };
  for (const auto& c : cases) {
    ScriptedFtpsHost host;
    if (c.error != 0) host.ipv6_bind = qorin::core::Err{c.error};
    EXPECT_EQ(probe_listen_mode(host), c.mode) << c.error;
  }
}

// Each name the adapter offers is tried on vsftpd's command line, and a nonzero exit drops it. A
// dropped name leaves an empty string in its slot, so the position still tells the TLS version.
TEST(ProbeTlsVersionKeys, KeepsWhatTheHostsVsftpdKnows) {
  {
    ScriptedFtpsHost host;  // Debian 12's vsftpd 3.0.3
    host.key_status = {{"ssl_tlsv11", 2}, {"ssl_tlsv12", 2}};
    auto keys = probe_tls_version_keys(host, kDebianAdapter);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, (std::array<std::string, 3>{"ssl_tlsv1", "", ""}));
  }
  {
    ScriptedFtpsHost host;
    auto keys = probe_tls_version_keys(host, kRhel);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, (std::array<std::string, 3>{"ssl_tlsv1", "ssl_tlsv1_1", "ssl_tlsv1_2"}));
  }
  {
    ScriptedFtpsHost host;
    host.key_status = {{"ssl_tlsv1", 1}};
    auto keys = probe_tls_version_keys(host, kDebianAdapter);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(*keys, (std::array<std::string, 3>{"", "ssl_tlsv11", "ssl_tlsv12"}));
  }
  {
    ScriptedFtpsHost host;
    // A vsftpd that cannot be started is an error, not a key it does not know.
    host.unstartable = {"/usr/sbin/vsftpd -ossl_tlsv11=NO -v"};
    EXPECT_EQ(probe_tls_version_keys(host, kDebianAdapter).error(), FtpsError::tool_failed(-1));
  }
}

TEST(ValidateCandidateConfig, OnlyASurvivorIsAccepted) {
  {
    ScriptedFtpsHost host;
    EXPECT_TRUE(validate_candidate_config(host, kDebianAdapter, "listen=YES\n").has_value());
    EXPECT_EQ(host.candidate_program_, "/usr/sbin/vsftpd");
    EXPECT_EQ(host.candidate_text_, "listen=YES\n");
    // The options override the candidate's own listen settings, so the trial run uses loopback and
    // the ephemeral port 40123 instead of the live control port. The text itself is passed on
    // unchanged.
    EXPECT_EQ(host.candidate_args_,
              (std::vector<std::string>{"-obackground=NO", "-olisten=YES", "-olisten_ipv6=NO",
                                        "-olisten_address=127.0.0.1", "-olisten_port=40123"}));
    EXPECT_EQ(host.candidate_survival_, std::chrono::milliseconds(1500));
  }
  // Ending early is what refuses a candidate, not what it printed, so empty output is refused as
  // well.
  for (const char* output : {"", "500 OOPS: SSL: cannot load RSA certificate\n"}) {
    ScriptedFtpsHost host;
    host.candidate = std::optional<std::string>(output);
    EXPECT_EQ(validate_candidate_config(host, kDebianAdapter, "x").error(),
              FtpsError::candidate_refused(output));
  }
  ScriptedFtpsHost host;
  host.candidate = qorin::core::Err{FtpsError::tool_failed(-1)};
  EXPECT_EQ(validate_candidate_config(host, kDebianAdapter, "x").error(), FtpsError::tool_failed(-1));
}

}  // namespace
