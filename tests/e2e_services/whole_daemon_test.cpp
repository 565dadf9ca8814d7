// The whole daemon through its socket: the start-up events in their order,
// every method of every service routed, and one refusal per method that a
// client can cause, with its code and text.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>

#include "agent/v1/accounts.pb.h"
#include "agent/v1/backup.pb.h"
#include "agent/v1/cron.pb.h"
#include "agent/v1/db.pb.h"
#include "agent/v1/files.pb.h"
#include "agent/v1/firewall.pb.h"
#include "agent/v1/ftps.pb.h"
#include "agent/v1/monitor.pb.h"
#include "agent/v1/php.pb.h"
#include "agent/v1/sftp.pb.h"
#include "agent/v1/sites.pb.h"
#include "agent/v1/ssl.pb.h"
#include "agent/v1/system.pb.h"
#include "e2e_services/daemon.hpp"

namespace qorin::e2e {
namespace {

namespace pb = google::protobuf;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Start-up events.

// The daemon's own start-up events, in the order they may appear; the web
// tree logs exactly one of 2-4, the pool trees either 5 or one of 6-8 per
// installed version.
const std::vector<std::string>& startup_events() {
  // The position in this list is the event's number less one: index 0 is event 1 and index 8,
  // agent listening, is event 9. The start-up test compares against those numbers, so inserting or
  // reordering a text means changing its ranges too. The texts are matched exactly, punctuation
  // included.
  static const std::vector<std::string> events = {
      "interrupted restores reconciled and the bulk scratch reaped",
      "the web configuration tree on disk validated and the running server was reloaded onto it. "
      "UNOBSERVED HERE: the SFTP and FTPS jail mount units and vsftpd.conf \u2014 those three trees "
      "have no validator that can be run without also acting on the daemon. The php-fpm pool "
      "trees ARE observed, by reconcile_php_pool_trees, one outcome per installed version",
      "the web configuration tree on disk is REJECTED by its own validator at startup, so it was "
      "not reloaded. Something wrote this tree without finishing \u2014 a config write killed "
      "between its rename and its validation is the case this check exists for. The running "
      "server is unaffected and will refuse a reload, but it will FAIL TO START at the next "
      "restart or reboot, and every config write on this host will fail validation until the "
      "named file is fixed by hand. Nothing here can undo it: the previous content is gone with "
      "the process that held it",
      "the web configuration tree validated but the reload did not take; the running server may "
      "still be serving an older configuration than the one on disk",
      "no PHP version is installed, so there is no php-fpm pool tree to validate at this start",
      "this version's php-fpm pool tree on disk validated and its service was reloaded onto it",
      "this version's php-fpm pool tree on disk is REJECTED by its own validator at startup, so it "
      "was not reloaded. Something wrote this tree without finishing \u2014 a pool write killed "
      "between its rename and its validation is the case this check exists for. The running "
      "php-fpm is unaffected and will refuse a reload, but it will FAIL TO START at the next "
      "restart or reboot, and every site on this host using this version stops serving when it "
      "does. Nothing here can undo it: the previous pool file is gone with the process that held "
      "it",
      "this version's php-fpm pool tree validated but the reload did not take; its workers may "
      "still be serving an older pool than the one on disk",
      "agent listening",
      "a backup dependency is missing; scheduled backups will fail until it is restored",
  };
  return events;
}

// The first field each event carries, empty for none.
const std::vector<std::string>& startup_event_fields() {
  // Runs parallel to startup_events: index i here belongs to the text at index i there, and
  // startup_events_in reads both with one index. The two lists must keep the same length and
  // order. The empty entries are events 2 and 5.
  static const std::vector<std::string> fields = {
      "swaps_completed", "", "stderr", "error", "", "version", "version", "version", "socket",
      "error"};
  return fields;
}

// The start-up events of the server's target in a daemon's output, as event
// numbers (1 to 10); 0 for a line of that target that is none of them.
std::vector<int> startup_events_in(const std::string& output) {
  // The search text ends in the colon and the space, so what follows it on a line starts with the
  // event's own text. Whatever the logger puts before the target is ignored.
  const std::string target = "qorin_agent::server: ";
  std::vector<int> found;
  std::istringstream lines(output);
  std::string line;
  // getline drops the newline, which is what lets an event without fields be compared for plain
  // equality below.
  while (std::getline(lines, line)) {
    auto at = line.find(target);
    if (at == std::string::npos) continue;
    const std::string rest = line.substr(at + target.size());
    int which = 0;
    for (std::size_t i = 0; i < startup_events().size(); ++i) {
      const std::string& text = startup_events()[i];
      const std::string& field = startup_event_fields()[i];
      // An event without fields must be the whole rest of the line. Extra text after it leaves the
      // number at 0, so a field added to such an event is noticed.
      if (rest == text && field.empty()) which = static_cast<int>(i) + 1;
      // An event with a field needs its text, one space, the field's name and an equals sign at
      // the very start; the value and any later fields are free. For event 9 that is "agent
      // listening socket=" followed by whatever path was given.
      if (!field.empty() && rest.rfind(text + " " + field + "=", 0) == 0) {
        which = static_cast<int>(i) + 1;
      }
    }
    // Pushed for a line of the target that matched nothing as well. A 0 in the middle then shifts
    // the positions the test checks, so an unknown message during start-up fails it instead of
    // being passed over.
    found.push_back(which);
  }
  return found;
}

// Starts its own process instead of the Daemon helper because it needs the full log, from the
// first line to the exit. The numbers are then walked by position. For two installed PHP versions
// with clean reloads they are 1, 2, 6, 6, 9, 10, and then zeros.
TEST(WholeDaemon, StartUpLogsEachStepOnceInItsOrder) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  // A missing dump client makes the last step speak too.
  ASSERT_EQ(std::rename("/usr/bin/mariadb-dump", "/usr/bin/mariadb-dump.moved"), 0);
  // Puts the dump client back on every way out of the test, including the early return of a failed
  // ASSERT. It is declared only after the rename has succeeded, and before the process and the
  // directory, so it is destroyed after both of them.
  struct Restore {
    ~Restore() { std::rename("/usr/bin/mariadb-dump.moved", "/usr/bin/mariadb-dump"); }
  } restore;
  TempDir dir;
  const std::string socket = dir.file("agent.sock");
  // The log is searched as plain text, and NO_COLOR asks for output without colour codes, which
  // would otherwise split the target from the message.
  auto p = AgentProcess::start(agent_binary(), {"--socket", socket}, {"NO_COLOR=1"});
  ASSERT_TRUE(p->wait_listening()) << p->output();
  // It still serves.
  EXPECT_EQ(call_unary(connect(socket), "/qorin.agent.v1.SystemService/GetAgentInfo", "").code,
            grpc::StatusCode::OK);
  p->signal(SIGTERM);
  // The output is taken from the finished process, so it holds the shutdown lines too and nothing
  // can be added to it while it is parsed.
  const std::string output = p->wait().output;
  std::vector<int> events = startup_events_in(output);
  // Shutdown events of this target follow the last start-up one.
  ASSERT_GE(events.size(), 5u) << output;
  ASSERT_EQ(events[0], 1) << output;
  ASSERT_TRUE(events[1] >= 2 && events[1] <= 4) << output;
  // From here the position varies, since the PHP part is one entry when no version is installed
  // and one entry per version otherwise. After it, i stands on the first entry that is not a PHP
  // event.
  std::size_t i = 2;
  if (events[i] == 5) {
    ++i;
  } else {
    // At least one pool event is required before the loop skips the rest of them. Without this
    // check a start that said nothing about PHP would pass, because the loop accepts zero entries.
    ASSERT_TRUE(events[i] >= 6 && events[i] <= 8) << output;
    while (i < events.size() && events[i] >= 6 && events[i] <= 8) ++i;
  }
  // Both events[i] and events[i + 1] are read next, so the list must reach one past i.
  ASSERT_LT(i + 1, events.size()) << output;
  EXPECT_EQ(events[i], 9) << output;
  EXPECT_EQ(events[i + 1], 10) << output;
  // The number 10 only proves the text and the name of its field. This pins the value as well:
  // which client is missing and at which path. The newline at the end means nothing may follow the
  // error on that line.
  EXPECT_NE(output.find("a backup dependency is missing; scheduled backups will fail until it is "
                        "restored error=database dump client is required for backups but is not "
                        "executable at /usr/bin/mariadb-dump\n"),
            std::string::npos)
      << output;
  // Zeros are allowed here, being other messages of the same target, such as those of the
  // shutdown. A number from 1 to 10 means that a start-up step was logged a second time or too
  // late.
  for (std::size_t j = i + 2; j < events.size(); ++j) {
    EXPECT_EQ(events[j], 0) << "a start-up event after serving began:\n" << output;
  }
}

// ---------------------------------------------------------------------------
// Every method: routed, and refused with its own code and text.

constexpr const char* kBad = "Not An Account";
// The same bad name under the two field names the protocol uses: the AccountsService rows send
// username, the other services account_username. Text format rejects a field the message does not
// have, so the wrong one of the two fails in call() before anything is sent.
const std::string kBadAccountRequest = std::string("account_username: '") + kBad + "'";
const std::string kBadUsernameRequest = std::string("username: '") + kBad + "'";
constexpr const char* kInvalidAccount = "invalid account name";
// A well-formed id of 36 bytes with hyphens at 8, 13, 18 and 23, used for cron entries and for
// backups, so that a row using it is refused for something else. The SetCronEntryEnabled row moves
// the first hyphen to position 9 and keeps the length at 36, which gets past the length rule and
// meets the hyphen rule.
constexpr const char* kEntryId = "0f8e4b2a-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// One row of the table that drives the three tests below. The kind decides which checks apply:
// both daemon tests branch on it, and the table test counts the Unimplemented rows.
struct Method {
  std::string path;     // "Service/Method" under qorin.agent.v1
  std::string request;  // text form of the request message
  enum Kind {
    Refused,        // the request is refused in its reply: `code` and `message`
    NoClientError,  // nothing in the request can be wrong; answered with one arm set
    Unimplemented,  // not built: UNIMPLEMENTED for the allowed peer
    EmptyStream,    // a client stream that ends before any message: refused as `Refused`
  } kind = Refused;
  // The code inside the AgentError of the reply, not the gRPC status, which is OK for a refusal.
  // Both this and the message are compared only for Refused and EmptyStream rows.
  int code = 1;
  std::string message;
};

// Builds the table anew on each call. The rows are sent in this order to one daemon per test, so a
// row must not depend on state that an earlier row might leave. A new method of the protocol needs
// a row here and new totals in the tests that count them.
std::vector<Method> methods() {
  using M = Method;
  // The row carries the bad name and nothing else, so it also expects the daemon to complain about
  // the account and not about the fields left unset.
  const auto bad = [](const std::string& path, const std::string& field = kBadAccountRequest) {
    return M{path, field, M::Refused, 1, kInvalidAccount};
  };
  // The message is compared in full, so limits show up in the numbers of a row. A password of 129
  // bytes is one over the maximum of 128. A database name sent with 70 bytes is reported as 76, so
  // what the daemon measures is 6 bytes longer than what the client sent.
  const auto refused = [](const std::string& path, const std::string& request, int code,
                          const std::string& message) {
    return M{path, request, M::Refused, code, message};
  };
  // The default empty text parses to a message with no fields set. These calls do run on the
  // sandbox host, reloads included, and either a result or an error counts as an answer.
  const auto none = [](const std::string& path, const std::string& request = "") {
    return M{path, request, M::NoClientError, 0, ""};
  };
  // The account is a valid one, so a bad name cannot be the reason for the answer. The code 0 and
  // the empty message are placeholders that no test compares.
  const auto unbuilt = [](const std::string& path) {
    return M{path, "account_username: 'alice'", M::Unimplemented, 0, ""};
  };
  // The space at the end matters: rows append more fields directly to this text, and to the
  // firewall one below.
  const std::string alice = "account_username: 'alice' ";
  // Supplies the ports and the source address, so that the AllowPort and DenyPort rows are refused
  // for their own port or protocol. The ListRules row leaves ssh_ports out on purpose and gets the
  // refusal about the empty list.
  const std::string fw = "ssh_ports: 22 panel_port: 8443 source_cidr: '0.0.0.0/0' ";
  return {
      none("SystemService/GetAgentInfo"),

      bad("AccountsService/CreateAccount", kBadUsernameRequest),
      bad("AccountsService/SuspendAccount", kBadUsernameRequest),
      bad("AccountsService/UnsuspendAccount", kBadUsernameRequest),
      bad("AccountsService/GetAccountSuspensionState", kBadUsernameRequest),
      bad("AccountsService/DeleteAccount", kBadUsernameRequest),
      bad("AccountsService/SetAccountQuota", kBadUsernameRequest),
      bad("AccountsService/GetAccountUsage", kBadUsernameRequest),
      none("AccountsService/RepairAccountHomeGroups", "report_only: true"),

      refused("SitesService/CreateSite", alice + "domain: 'example.com' backend_type: 9", 1,
              "unknown site backend type 9"),
      refused("SitesService/UpdateSitePhpVersion", alice + "domain: 'example.com' php_version: '8.2'",
              1, "the site description is required: this rpc re-renders the vhost"),
      refused("SitesService/EnableSite",
              alice + "domain: 'example.com' site { backend_type: 2 php_version: '8' }", 1,
              "`8` is not a two-component PHP version such as `8.3`"),
      refused("SitesService/DisableSite", alice + "domain: 'example.com'", 1,
              "the site description is required: this rpc re-renders the vhost"),
      bad("SitesService/DeleteSite"),
      refused("SitesService/TailSiteLog", alice + "domain: 'example.com' kind: 3", 1,
              "unknown site log kind 3"),
      none("SitesService/ReloadWebServer"),

      refused("SslService/InstallCertificate", alice + "domain: ''", 1, "a domain cannot be empty"),
      bad("SslService/RemoveCertificate"),
      refused("SslService/GenerateSelfSigned", alice + "domain: '-a.example.com'", 1,
              "`-a` is not a valid domain label"),

      none("PhpService/ListPhpVersions"),
      refused("PhpService/InstallPhpVersion", "version: '7.3'", 1,
              "PHP 7.3 is not a supported version"),

      unbuilt("FilesService/ListDirectory"),
      unbuilt("FilesService/ReadFile"),
      M{"FilesService/WriteFile", "", M::EmptyStream, 1,
        "the first message of a write stream carries the header"},
      bad("FilesService/DeleteEntry"),
      unbuilt("FilesService/MoveEntry"),
      unbuilt("FilesService/CreateDirectory"),
      unbuilt("FilesService/ChangePermissions"),
      unbuilt("FilesService/CreateArchive"),
      unbuilt("FilesService/ExtractArchive"),

      refused("DbService/CreateDatabase",
              alice + "database_name: '' db_username: 'u' password: 'p'", 1,
              "database name is empty"),
      refused("DbService/DropDatabase", alice + "database_name: 'd' db_username: 'U'", 1,
              "database user name contains an unexpected character: 'U'"),
      bad("DbService/ListDatabases"),
      refused("DbService/SetDatabasePassword", alice + "db_username: 'u' password: 'a b'", 1,
              "password contains an unexpected character: ' '"),
      refused("DbService/GetDatabaseSize", alice + "database_name: '" + std::string(70, 'x') + "'",
              1, "database name is 76 bytes, over MySQL's 64-byte limit"),
      none("DbService/RepairDatabaseGrants", "report_only: true"),

      bad("SftpService/CreateSftpUser"),
      refused("SftpService/SetSftpPassword", alice + "sftp_username: 'web' password: ''", 1,
              "password is empty"),
      bad("SftpService/DeleteSftpUser"),
      bad("SftpService/SetAccountLoginsLocked"),

      refused("FtpsService/EnableFtps",
              "hostname: 'ftp.example.com' passive_port_min: 2000 passive_port_max: 1000", 1,
              "the passive port range's minimum is above its maximum"),
      none("FtpsService/DisableFtps"),
      refused("FtpsService/GetFtpsStatus", "hostname: '-a.example.com'", 1,
              "`-a` is not a valid domain label"),
      none("FtpsService/ReloadFtpsTls"),
      refused("FtpsService/CreateFtpsUser",
              alice + "ftps_username: 'web' password: '" + std::string(129, 'p') + "'", 1,
              "password is 129 bytes, over the 128-byte maximum"),
      bad("FtpsService/SetFtpsPassword"),
      bad("FtpsService/DeleteFtpsUser"),

      bad("CronService/ListCronEntries"),
      refused("CronService/CreateCronEntry", alice + "command: 'true'", 1,
              "a cron entry needs a schedule"),
      refused("CronService/UpdateCronEntry",
              alice + "entry_id: '" + kEntryId + "' command: 'true'", 1,
              "a cron entry needs a schedule"),
      refused("CronService/DeleteCronEntry", alice + "entry_id: 'x'", 1,
              "a cron entry id is exactly 36 bytes, not 1"),
      refused("CronService/SetCronEntryEnabled",
              alice + "entry_id: '0f8e4b2a1-c3d-4e5f-8a9b-0c1d2e3f4a5b'", 1,
              "a cron entry id has hyphens only at positions 8, 13, 18 and 23"),
      bad("CronService/GetCronEntryOutput"),
      bad("CronService/GetCronEnvironment"),
      refused("CronService/SetCronEnvironment",
              alice + "variables { name: 'SHELL' value: '/bin/sh' }", 1,
              "`SHELL` is reserved by the agent and cannot be set"),
      bad("CronService/SetAccountCronSuspended"),

      refused("FirewallService/ListRules", "panel_port: 8443", 1,
              "a firewall request must name every port this host's sshd listens on; the list was "
              "empty"),
      refused("FirewallService/AllowPort", fw + "port: 80 protocol: 3", 1,
              "a firewall rule needs a protocol: tcp or udp"),
      refused("FirewallService/DenyPort", fw + "port: 100 port_to: 50 protocol: 1", 1,
              "a port range must end above where it starts"),
      refused("FirewallService/BanAddress", "address: '127.0.0.1'", 1,
              "`127.0.0.1` is a loopback address: loopback traffic is accepted before any ban is "
              "consulted, so such a ban would block nothing"),
      refused("FirewallService/UnbanAddress", "address: ''", 1, "a ban address cannot be empty"),
      none("FirewallService/ListBans"),

      none("MonitorService/GetHostMetrics"),
      none("MonitorService/GetServiceStatuses"),
      none("MonitorService/GetAccountsDiskUsage"),
      none("MonitorService/GetSftpJailStatus"),
      none("MonitorService/GetQuotaEnforceability"),
      none("MonitorService/GetServerFingerprintInputs"),

      refused("BackupService/CreateBackup",
              alice + "backup_id: '" + kEntryId + "' destination { kind: 1 path: '/srv' }", 1,
              "a local destination carries no path: the agent's backup root is its own"),
      refused("BackupService/RestoreBackup",
              alice + "backup_id: '" + kEntryId + "' destination { kind: 7 }", 1,
              "the destination names no storage kind this agent knows"),
      bad("BackupService/ListBackups"),
      refused("BackupService/DeleteBackup", alice + "backup_id: 'x' destination { kind: 1 }", 1,
              "a backup id is exactly 36 bytes, not 1"),
      refused("BackupService/ProbeDestination", "destination { kind: 1 }", 8,
              "this agent stores backups only on a local destination; the remote destination arm "
              "is not reachable in this build"),
  };
}

// Every method of every service of the protocol, as "Service/Method".
std::map<std::string, const pb::MethodDescriptor*> protocol_methods() {
  // The keys have the same form as Method::path, so table and protocol can be looked up in each
  // other. The descriptors belong to protobuf's generated pool, which lives as long as the
  // program, so the plain pointers stay valid after the return.
  std::map<std::string, const pb::MethodDescriptor*> out;
  namespace v1 = agent::v1;
  // Named through one message of each file, which also links the file in.
  for (const pb::FileDescriptor* fd :
       {v1::GetAgentInfoRequest::descriptor()->file(), v1::CreateAccountRequest::descriptor()->file(),
        v1::CreateSiteRequest::descriptor()->file(),
        v1::InstallCertificateRequest::descriptor()->file(),
        v1::ListPhpVersionsRequest::descriptor()->file(),
        v1::DeleteEntryRequest::descriptor()->file(),
        v1::CreateDatabaseRequest::descriptor()->file(),
        v1::CreateSftpUserRequest::descriptor()->file(),
        v1::EnableFtpsRequest::descriptor()->file(),
        v1::ListCronEntriesRequest::descriptor()->file(),
        v1::ListRulesRequest::descriptor()->file(),
        v1::GetHostMetricsRequest::descriptor()->file(),
        v1::ListBackupsRequest::descriptor()->file()}) {
    for (int s = 0; s < fd->service_count(); ++s) {
      const pb::ServiceDescriptor* service = fd->service(s);
      for (int m = 0; m < service->method_count(); ++m) {
        // The short service name is used, without the package; call() puts qorin.agent.v1 back in
        // front when it builds the path.
        out[service->name() + "/" + service->method(m)->name()] = service->method(m);
      }
    }
  }
  return out;
}

// What a call gave: its status and its last reply, decoded.
struct Reply {
  // The status of the call itself. An error the agent reports in its reply leaves this at OK and
  // fills the error fields below instead.
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string status_message;
  int replies = 0;
  // True for whichever arm of the result is set, the error arm included, while is_error is true
  // only for an AgentError.
  bool arm_set = false;
  bool is_error = false;
  int error_code = 0;
  std::string error_message;
  std::string error_detail;
};

// Sends a row without knowing its message types at compile time: the method's descriptor gives the
// input and output types, and reflection finds the result. That is how one function serves every
// row of the table.
Reply call(const std::shared_ptr<grpc::Channel>& channel, const pb::MethodDescriptor& method,
           const Method& row) {
  std::vector<std::string> requests;
  // For EmptyStream the list stays empty, so the client's stream ends without a single message.
  if (row.kind != Method::EmptyStream) {
    const pb::Message* prototype =
        pb::MessageFactory::generated_factory()->GetPrototype(method.input_type());
    // The prototype belongs to the factory and must not be changed or freed; New() makes a message
    // that the caller owns.
    std::unique_ptr<pb::Message> request(prototype->New());
    // An EXPECT, since gtest's ASSERT macros return without a value and cannot be used in a
    // function that returns a Reply. After a failed parse the call is still made, but the test is
    // already marked as failed.
    EXPECT_TRUE(pb::TextFormat::ParseFromString(row.request, request.get())) << row.path;
    requests.push_back(request->SerializeAsString());
  }
  // Unary methods go through the streaming call too. They are the case of one request and one
  // reply, so the kinds of method need no separate paths.
  CallResult r = call_stream(channel, "/qorin.agent.v1." + row.path, requests);
  Reply out;
  out.code = r.code;
  out.status_message = r.message;
  out.replies = static_cast<int>(r.replies.size());
  // Without a reply there is nothing to decode, and only the status is filled in. An unbuilt
  // method ends here.
  if (r.replies.empty()) return out;
  const pb::Message* prototype =
      pb::MessageFactory::generated_factory()->GetPrototype(method.output_type());
  std::unique_ptr<pb::Message> reply(prototype->New());
  // Only the last reply is decoded, since a stream may send progress or data before its result.
  // The number of replies is kept so that a caller can insist on a single one.
  EXPECT_TRUE(reply->ParseFromString(r.replies.back())) << row.path;
  const pb::Descriptor* d = reply->GetDescriptor();
  const pb::Reflection* reflection = reply->GetReflection();
  const pb::OneofDescriptor* result = d->FindOneofByName("result");
  // A reply type without a oneof of this name leaves arm_set false, which the routing test reports
  // as a failure.
  if (!result) return out;
  const pb::FieldDescriptor* arm = reflection->GetOneofFieldDescriptor(*reply, result);
  out.arm_set = arm != nullptr;
  if (arm && arm->message_type() && arm->message_type()->full_name() == "qorin.agent.v1.AgentError") {
    const pb::Message& error = reflection->GetMessage(*reply, arm);
    // The cast works because the generated factory makes instances of the compiled classes. Were
    // it to fail, is_error would stay false and the refusal test would stop at that row.
    const auto* e = dynamic_cast<const agent::v1::AgentError*>(&error);
    if (e) {
      out.is_error = true;
      out.error_code = e->code();
      out.error_message = e->message();
      out.error_detail = e->detail();
    }
  }
  return out;
}

// Needs no daemon and no sandbox, since it only compares the table with the compiled descriptors.
// Checking in both directions, with duplicates refused, makes the two sets equal.
TEST(WholeDaemon, TheTableNamesEveryMethodOfTheProtocolOnce) {
  const auto protocol = protocol_methods();
  // Pins the size of the protocol, so adding a method fails here until the total, and the sum at
  // the end of the refusal test, are brought up to date.
  EXPECT_EQ(protocol.size(), 73u);
  std::set<std::string> named;
  int unimplemented = 0;
  for (const Method& m : methods()) {
    EXPECT_TRUE(named.insert(m.path).second) << m.path << " twice";
    EXPECT_TRUE(protocol.count(m.path)) << m.path << " is no method of the protocol";
    if (m.kind == Method::Unimplemented) ++unimplemented;
  }
  for (const auto& [path, _] : protocol) EXPECT_TRUE(named.count(path)) << path << " missing";
  EXPECT_EQ(unimplemented, 7);
}

// Proves only that a handler answered. What the answer says is left to the refusal test, so a
// NoClientError method may report an error of the host and still pass.
TEST(WholeDaemon, EveryMethodIsRoutedButTheSevenUnbuiltFilesMethods) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  Daemon d;
  ASSERT_TRUE(d.listening);
  const auto protocol = protocol_methods();
  for (const Method& m : methods()) {
    SCOPED_TRACE(m.path);
    auto found = protocol.find(m.path);
    // The iterator is dereferenced next, so a path unknown to the protocol has to end the test
    // here.
    ASSERT_NE(found, protocol.end());
    Reply r = call(d.channel, *found->second, m);
    if (m.kind == Method::Unimplemented) {
      EXPECT_EQ(r.code, grpc::StatusCode::UNIMPLEMENTED);
      EXPECT_TRUE(found->second->service()->name() == "FilesService");
      // An unbuilt method gives no reply, so the checks on status and result below do not apply to
      // it.
      continue;
    }
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.status_message;
    // At least one and not exactly one, because a streaming method may send several.
    ASSERT_GE(r.replies, 1);
    EXPECT_TRUE(r.arm_set) << "the reply set no arm of its result";
  }
}

// Covers the rows that expect an error, one request each. A refusal is a normal reply carrying an
// AgentError, so the gRPC status is checked for OK first and the error's code, message and empty
// detail after it.
TEST(WholeDaemon, EachMethodRefusesWhatAClientGetsWrongWithItsCodeAndText) {
  ASSERT_TRUE(in_sandbox()) << "runs only in the sandbox";
  Daemon d;
  ASSERT_TRUE(d.listening);
  const auto protocol = protocol_methods();
  int refusals = 0;
  for (const Method& m : methods()) {
    if (m.kind != Method::Refused && m.kind != Method::EmptyStream) continue;
    SCOPED_TRACE(m.path);
    ++refusals;
    auto found = protocol.find(m.path);
    ASSERT_NE(found, protocol.end());
    Reply r = call(d.channel, *found->second, m);
    ASSERT_EQ(r.code, grpc::StatusCode::OK) << r.status_message;
    // A refusal comes alone: no progress or data before it.
    EXPECT_EQ(r.replies, 1);
    ASSERT_TRUE(r.is_error);
    EXPECT_EQ(r.error_code, m.code);
    EXPECT_EQ(r.error_message, m.message);
    EXPECT_EQ(r.error_detail, "");
  }
  // All methods less the 7 unbuilt and the 14 with nothing to refuse: 52 rows, of which 51 are
  // Refused and one, WriteFile, is EmptyStream. Turning a row into NoClientError to silence it
  // changes the count and fails here.
  EXPECT_EQ(refusals, 73 - 7 - 14);
}

}  // namespace
}  // namespace qorin::e2e
