// scripts/bench soak: the Release daemon under 64 concurrent clients, inside
// the sandbox, on a host made ready by scripts/prepare-host, with a private
// nginx and MariaDB server.
//
// Each client has its own connection and account (client % 20 of 20
// accounts, so three or four clients share each account) and, until its
// minute is over, mixes
//  - reads of every service (a refusal that changes nothing for the four
//    services that have no read: Sites, Ssl, Files, Sftp), each with the
//    answer it must get;
//  - changes: a static site, a database with its user, a cron entry, each
//    created while the client holds fewer than a few of that kind and
//    otherwise one of its own deleted again.
// A first minute warms the daemon up; the measured minute follows. Checks:
//  - no call lost (every call ends with status OK) and none answered with
//    anything but its expected answer (a Busy refusal of a change is
//    counted and the change tried again);
//  - afterwards every site, database and cron entry the clients hold is
//    there exactly once (vhost file, nginx's own view, ListDatabases,
//    ListCronEntries) and nothing they deleted is;
//  - the daemon's RSS after the measured minute is within 10% of its RSS
//    after the first minute;
//  - its descriptor count once the clients are gone is back to the count
//    once the first minute's clients were gone.
// Prints its figures and one "soak: PASS" or "soak: FAIL ..." line.
#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/accounts.grpc.pb.h"
#include "agent/v1/backup.grpc.pb.h"
#include "agent/v1/cron.grpc.pb.h"
#include "agent/v1/db.grpc.pb.h"
#include "agent/v1/files.grpc.pb.h"
#include "agent/v1/firewall.grpc.pb.h"
#include "agent/v1/ftps.grpc.pb.h"
#include "agent/v1/monitor.grpc.pb.h"
#include "agent/v1/php.grpc.pb.h"
#include "agent/v1/sftp.grpc.pb.h"
#include "agent/v1/sites.grpc.pb.h"
#include "agent/v1/ssl.grpc.pb.h"
#include "agent/v1/system.grpc.pb.h"
#include "support/private_services.hpp"
#include "support/sandbox_guard.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace v1 = qorin::agent::v1;
namespace fs = std::filesystem;

constexpr int kClients = 64;
constexpr int kAccounts = 20;
constexpr std::uint32_t kPanelPort = 8443;
// How many of each kind one client holds at most before it deletes one.
constexpr std::size_t kSitesHeld = 3;
// Four clients can share an account, so it can hold 4 * 4 = 16 databases with as many users. The
// max_connections value set in main is chosen for that number, so raise the two together.
constexpr std::size_t kDatabasesHeld = 4;
constexpr std::size_t kCronHeld = 4;
// These are compared with the code inside an AgentError, not with a gRPC status: a refusal by the
// daemon arrives as a call that ended with status OK.
constexpr int kBusyCode = 9;
constexpr int kNotFoundCode = 3;
constexpr int kInvalidArgumentCode = 1;

// The length of a phase in seconds, 60 when the variable is unset or empty. Both the warm-up and
// the measured phase use it.
int seconds_per_phase() {
  const char* s = std::getenv("QORIN_SOAK_SECONDS");
  return s && *s ? std::atoi(s) : 60;
}

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_soak: %s\n", what.c_str());
  std::exit(1);
}

// Runs a script under bash -e, so it stops at the first failing command. Returns its exit code, or
// -1 when a signal ended it. Redirections written in the script still work when quiet, because
// bash applies them after these.
int shell(const std::string& script, bool quiet = true) {
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    if (quiet) {
      int null = ::open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
    }
    execl("/bin/bash", "bash", "-e", "-c", script.c_str(), static_cast<char*>(nullptr));
    // Reached only when bash could not be started. _exit leaves alone the stdio buffers copied
    // from the parent, whose text would otherwise be printed twice.
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Two digits with a leading zero: 7 gives soak07. Clients, account creation and the final check
// all get their names here, so they agree.
std::string account_name(int i) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "soak%02d", i);
  return buf;
}

// ---- the daemon -----------------------------------------------------------

struct Daemon {
  pid_t pid = -1;
  // The directory is made by prepare_host, which therefore has to run before start_daemon.
  std::string socket = "/run/qorin-soak/agent.sock";
};

// Starts the daemon with its output appended to a log file and returns once its socket exists. The
// log is what die() shows when the socket does not appear.
Daemon start_daemon() {
  Daemon d;
  const std::string agent = std::string(QORIN_BINARY_DIR) + "/src/agent/qorin-agent";
  d.pid = fork();
  if (d.pid < 0) die("fork");
  if (d.pid == 0) {
    int log = ::open("/run/qorin-soak/agent.log", O_WRONLY | O_CREAT | O_APPEND, 0600);
    dup2(log, 1);
    dup2(log, 2);
    // A signal mask survives exec; an empty one lets the daemon receive the SIGTERM that ends the
    // run.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setenv("NO_COLOR", "1", 1);
    setenv("QORIN_AGENT_LOG", "warn", 1);
    execl(agent.c_str(), agent.c_str(), "--socket", d.socket.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // Looks every 10 ms, up to 1,000 times, which makes about ten seconds at most.
  for (int i = 0; i < 1000 && !fs::exists(d.socket); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!fs::exists(d.socket)) die("the daemon did not start: " + slurp("/run/qorin-soak/agent.log"));
  return d;
}

// atol skips the blanks after the label and stops at the unit, so only the number is left. Returns
// -1 when the process has gone or the line is missing.
long rss_kib(pid_t pid) {
  std::istringstream in(slurp("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// The directory handle opened for this listing belongs to the benchmark and not to the daemon, so
// looking does not change the count. Throws when the process no longer exists.
int fd_count(pid_t pid) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// The descriptor count once it has stopped changing (connections of the
// clients that just left close on the daemon's side a little later).
int settled_fd_count(pid_t pid) {
  // Two equal readings 200 ms apart end the wait, but not before the sixth pass. That makes at
  // least 1.2 seconds, so a count that has not yet begun to fall is not taken for a settled one.
  // After 100 passes, about 20 seconds, the last reading is returned as it is.
  int last = fd_count(pid);
  for (int i = 0; i < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int now = fd_count(pid);
    if (now == last && i >= 5) return now;
    last = now;
  }
  return last;
}

// ---- one client -------------------------------------------------------------

struct Tally {
  // Every attempt counts, while reads and changes count an operation once however often it is
  // tried again. So calls = reads + changes + busy holds for each client and for the sum.
  std::uint64_t calls = 0;
  std::uint64_t reads = 0;
  std::uint64_t changes = 0;
  std::uint64_t busy = 0;
  std::uint64_t lost = 0;       // a status other than OK
  std::uint64_t wrong = 0;      // an answer other than the expected one
  std::vector<double> latencies;  // seconds, every call
  // Keyed by the label given to call(), so a deliberate miss such as "EnableSite(absent)" is kept
  // apart from the real method.
  std::map<std::string, std::vector<double>> by_method;
  std::vector<std::string> faults;

  // Merges another client's tally into this one. Latencies are appended and not summarised,
  // because percentiles of all calls cannot be worked out from percentiles of each client.
  void add(const Tally& o) {
    calls += o.calls;
    reads += o.reads;
    changes += o.changes;
    busy += o.busy;
    lost += o.lost;
    wrong += o.wrong;
    latencies.insert(latencies.end(), o.latencies.begin(), o.latencies.end());
    for (const auto& [method, v] : o.by_method) {
      auto& mine = by_method[method];
      mine.insert(mine.end(), v.begin(), v.end());
    }
    for (const auto& f : o.faults) {
      // At most 20 texts are kept for printing. The lost and wrong counters are not capped, and it
      // is they that decide the verdict.
      if (faults.size() < 20) faults.push_back(f);
    }
  }
};

// What one client slot holds and has deleted, carried from one phase's
// client to the next one's.
struct Held {
  std::vector<std::string> sites;                                // domains
  // Without the account prefix, which the daemon puts in front: check_state looks for the account
  // name, an underscore and this suffix.
  std::vector<std::pair<std::string, std::string>> databases;   // suffix, user suffix
  std::vector<std::pair<std::string, std::string>> cron;        // entry id, command
  // The deleted lists only grow. check_state uses them at the end to see that nothing in them has
  // come back or stayed behind.
  std::vector<std::string> deleted_sites;
  std::vector<std::string> deleted_databases;
  std::vector<std::string> deleted_commands;
  // It goes on counting in the second phase. If it started again, a new item could take a deleted
  // one's name and the final check would report it as still there.
  int serial = 0;  // names are never reused
};

// What an answer must be: OK, or an AgentError with this code.
enum class Want { Ok, NotFound, InvalidArgument, Error };

// One simulated user, driven by a single thread. run() picks operations at random, each operation
// goes through call(), which judges the answer and keeps the tally, and the change methods record
// in Held only what the daemon has confirmed.
class Client {
 public:
  Client(int index, int phase, const std::string& socket)
      : index_(index),
        account_(account_name(index % kAccounts)),
        rng_(index * 7919 + phase),
        channel_(own_channel(index, socket)) {}

  // Runs until `until`, then returns what it holds and its tally.
  void run(Clock::time_point until, Held& held, Tally& tally) {
    // The other methods reach the caller's objects through these two pointers, so none of them may
    // run before run() has set them.
    held_ = &held;
    tally_ = &tally;
    // The time is looked at only between operations. One that has begun is finished, including its
    // Busy retries, so a phase can last longer than asked but leaves no call half done.
    while (Clock::now() < until) {
      // Of the values 0 to 99, 70 lead to a read and 10 to each kind of change: 69 reads, 70
      // changes a site, 85 a database, 95 a cron entry.
      const int dice = std::uniform_int_distribution<int>(0, 99)(rng_);
      if (dice < 70) {
        read();
      } else if (dice < 80) {
        site_change();
      } else if (dice < 90) {
        database_change();
      } else {
        cron_change();
      }
    }
  }

 private:
  // A connection of its own: channels with equal arguments share one.
  static std::shared_ptr<grpc::Channel> own_channel(int index, const std::string& socket) {
    grpc::ChannelArguments args;
    // The argument means nothing to gRPC. Its different value for each client is what makes the
    // arguments unequal and the connections separate.
    args.SetInt("qorin.soak.client", index);
    return grpc::CreateCustomChannel("unix:" + socket, grpc::InsecureChannelCredentials(), args);
  }

  // Makes the call, times it and compares the answer with `want`. Returns true only for an
  // expected OK, so the change methods can use the result to decide whether to update Held. A
  // refusal that was wanted returns false as well, but is not counted as wrong.
  template <class Stub, class Req, class Resp>
  bool call(const char* what, Stub& stub,
            grpc::Status (Stub::*method)(grpc::ClientContext*, const Req&, Resp*), const Req& req,
            Resp& reply, Want want) {
    for (;;) {
      // A ClientContext serves one call only, so each attempt gets a new one and with it a full
      // deadline.
      grpc::ClientContext ctx;
      // A call that hangs ends with an error status after five minutes and is counted as lost, so
      // the client thread can still be joined.
      ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(5));
      const auto t0 = Clock::now();
      const grpc::Status status = (stub.*method)(&ctx, req, &reply);
      const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      // Recorded for each attempt, before the answer is judged, so Busy answers and lost calls are
      // part of the percentiles too. The 20 ms pause between attempts is not.
      tally_->latencies.push_back(seconds);
      tally_->by_method[what].push_back(seconds);
      ++tally_->calls;
      if (!status.ok()) {
        ++tally_->lost;
        fault(std::string(what) + ": status " + std::to_string(status.error_code()) + " " +
              status.error_message());
        return false;
      }
      const bool ok = reply.has_ok();
      const int code = ok ? 0 : reply.error().code();
      // Only an operation that should succeed is tried again, with no limit on attempts. Where a
      // refusal is wanted, Busy is judged like any other answer.
      if (!ok && code == kBusyCode && want == Want::Ok) {
        ++tally_->busy;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      // Want::Error takes any refusal, Busy among them, while NotFound and InvalidArgument ask for
      // their exact code. An OK has code 0 here and so matches neither of them.
      const bool expected = (want == Want::Ok && ok) || (want == Want::Error && !ok) ||
                            (want == Want::NotFound && code == kNotFoundCode) ||
                            (want == Want::InvalidArgument && code == kInvalidArgumentCode);
      if (!expected) {
        ++tally_->wrong;
        fault(std::string(what) + ": " + reply.ShortDebugString().substr(0, 300));
      }
      return expected && ok;
    }
  }

  void fault(std::string text) {
    // Five texts for each client, so that one client failing again and again does not fill the
    // list with its own faults.
    if (tally_->faults.size() < 5) tally_->faults.push_back(std::move(text));
  }

  // Every stub is made on the client's one channel, so all its services share a single connection.
  template <class T>
  std::unique_ptr<typename T::Stub> stub() {
    return T::NewStub(channel_);
  }

  // Picks one of 22 requests, each as likely as the others. They either read or are refused
  // without changing anything, so Held stays as it is.
  void read() {
    ++tally_->reads;
    // Both ends are included: 0 to 20 have a case of their own and 21 falls to the default. A new
    // case needs a higher upper bound, or it is never chosen.
    const int which = std::uniform_int_distribution<int>(0, 21)(rng_);
    switch (which) {
      case 0: {
        v1::GetAgentInfoResponse r;
        call("GetAgentInfo", *system_, &v1::SystemService::Stub::GetAgentInfo, {}, r, Want::Ok);
        break;
      }
      case 1: {
        v1::GetAccountSuspensionStateRequest q;
        q.set_username(account_);
        v1::GetAccountSuspensionStateResponse r;
        call("GetAccountSuspensionState", *accounts_,
             &v1::AccountsService::Stub::GetAccountSuspensionState, q, r, Want::Ok);
        break;
      }
      case 2: {
        v1::GetAccountUsageRequest q;
        q.set_username(account_);
        v1::GetAccountUsageResponse r;
        call("GetAccountUsage", *accounts_, &v1::AccountsService::Stub::GetAccountUsage, q, r, Want::Ok);
        break;
      }
      case 3: {  // Sites has no read: a site that is not there
        v1::EnableSiteRequest q;
        q.set_account_username(account_);
        // Names made by fresh() for sites start with "s" and a digit, so no client can create this
        // domain and the answer stays NotFound.
        q.set_domain("absent." + account_ + ".test");
        q.mutable_site()->set_backend_type(1);
        v1::EnableSiteResponse r;
        call("EnableSite(absent)", *sites_, &v1::SitesService::Stub::EnableSite, q, r, Want::NotFound);
        break;
      }
      case 4: {  // Ssl has no read: material that is no certificate
        v1::InstallCertificateRequest q;
        q.set_account_username(account_);
        q.set_domain("absent." + account_ + ".test");
        q.set_certificate_pem("not a certificate");
        q.set_private_key_pem("not a key");
        q.mutable_site()->set_backend_type(1);
        v1::InstallCertificateResponse r;
        call("InstallCertificate(garbage)", *ssl_, &v1::SslService::Stub::InstallCertificate, q, r,
             Want::Error);
        break;
      }
      case 5: {
        v1::ListPhpVersionsResponse r;
        call("ListPhpVersions", *php_, &v1::PhpService::Stub::ListPhpVersions, {}, r, Want::Ok);
        break;
      }
      case 6: {  // Files has no served read: a file that is not there
        v1::DeleteEntryRequest q;
        q.set_account_username(account_);
        q.set_path("absent-file");
        v1::DeleteEntryResponse r;
        call("DeleteEntry(absent)", *files_, &v1::FilesService::Stub::DeleteEntry, q, r, Want::Error);
        break;
      }
      case 7: {
        v1::ListDatabasesRequest q;
        q.set_account_username(account_);
        v1::ListDatabasesResponse r;
        call("ListDatabases", *db_, &v1::DbService::Stub::ListDatabases, q, r, Want::Ok);
        break;
      }
      case 8: {  // Sftp has no read: a login that is not there
        v1::DeleteSftpUserRequest q;
        q.set_account_username(account_);
        q.set_sftp_username("absent");
        v1::DeleteSftpUserResponse r;
        call("DeleteSftpUser(absent)", *sftp_, &v1::SftpService::Stub::DeleteSftpUser, q, r, Want::Error);
        break;
      }
      case 9: {
        v1::GetFtpsStatusResponse r;
        call("GetFtpsStatus", *ftps_, &v1::FtpsService::Stub::GetFtpsStatus, {}, r, Want::Ok);
        break;
      }
      case 10: {
        v1::ListCronEntriesRequest q;
        q.set_account_username(account_);
        v1::ListCronEntriesResponse r;
        call("ListCronEntries", *cron_, &v1::CronService::Stub::ListCronEntries, q, r, Want::Ok);
        break;
      }
      case 11: {
        v1::GetCronEnvironmentRequest q;
        q.set_account_username(account_);
        v1::GetCronEnvironmentResponse r;
        call("GetCronEnvironment", *cron_, &v1::CronService::Stub::GetCronEnvironment, q, r, Want::Ok);
        break;
      }
      case 12: {
        v1::ListRulesRequest q;
        q.add_ssh_ports(22);
        // The same port that prepare_host hands to the preparation script.
        q.set_panel_port(kPanelPort);
        v1::ListRulesResponse r;
        call("ListRules", *firewall_, &v1::FirewallService::Stub::ListRules, q, r, Want::Ok);
        break;
      }
      case 13: {
        v1::ListBansResponse r;
        call("ListBans", *firewall_, &v1::FirewallService::Stub::ListBans, {}, r, Want::Ok);
        break;
      }
      case 14: {
        v1::GetHostMetricsResponse r;
        call("GetHostMetrics", *monitor_, &v1::MonitorService::Stub::GetHostMetrics, {}, r, Want::Ok);
        break;
      }
      case 15: {
        v1::GetServiceStatusesResponse r;
        call("GetServiceStatuses", *monitor_, &v1::MonitorService::Stub::GetServiceStatuses, {}, r,
             Want::Ok);
        break;
      }
      case 16: {
        v1::GetAccountsDiskUsageResponse r;
        call("GetAccountsDiskUsage", *monitor_, &v1::MonitorService::Stub::GetAccountsDiskUsage, {}, r,
             Want::Ok);
        break;
      }
      case 17: {
        v1::GetSftpJailStatusResponse r;
        call("GetSftpJailStatus", *monitor_, &v1::MonitorService::Stub::GetSftpJailStatus, {}, r,
             Want::Ok);
        break;
      }
      case 18: {
        v1::GetQuotaEnforceabilityResponse r;
        call("GetQuotaEnforceability", *monitor_, &v1::MonitorService::Stub::GetQuotaEnforceability, {},
             r, Want::Ok);
        break;
      }
      case 19: {
        v1::GetServerFingerprintInputsResponse r;
        call("GetServerFingerprintInputs", *monitor_,
             &v1::MonitorService::Stub::GetServerFingerprintInputs, {}, r, Want::Ok);
        break;
      }
      case 20: {
        v1::ListBackupsRequest q;
        q.set_account_username(account_);
        v1::ListBackupsResponse r;
        call("ListBackups", *backup_, &v1::BackupService::Stub::ListBackups, q, r, Want::Ok);
        break;
      }
      default: {
        v1::GetDatabaseSizeRequest q;
        q.set_account_username(account_);
        // fresh() gives databases names that start with "d" and a digit, so this one never exists
        // and an error is the right answer.
        q.set_database_name("absent");
        v1::GetDatabaseSizeResponse r;
        call("GetDatabaseSize(absent)", *db_, &v1::DbService::Stub::GetDatabaseSize, q, r, Want::Error);
        break;
      }
    }
  }

  // Client 12 with serial 5 gets "s12x5". The index keeps clients that share an account apart, and
  // the "x" keeps client 1 with serial 23 from meeting client 12 with serial 3.
  std::string fresh(const char* prefix) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%dx%d", prefix, index_, held_->serial++);
    return buf;
  }

  // A random index into v, which must not be empty: size() - 1 would wrap round to a huge number.
  // The callers get here only when they hold their full number of items.
  template <class T>
  std::size_t pick(const std::vector<T>& v) {
    return std::uniform_int_distribution<std::size_t>(0, v.size() - 1)(rng_);
  }

  // Creates a site while fewer than kSitesHeld are held, otherwise deletes a random one. After the
  // first three the client thus goes back and forth between two and three, and creation and
  // deletion take turns.
  void site_change() {
    ++tally_->changes;
    auto& sites = held_->sites;
    if (sites.size() < kSitesHeld) {
      const std::string domain = fresh("s") + "." + account_ + ".test";
      v1::CreateSiteRequest q;
      q.set_account_username(account_);
      q.set_domain(domain);
      q.set_backend_type(1);
      v1::CreateSiteResponse r;
      // The list changes only on a confirmed OK. If the daemon made the site but the answer was
      // lost, the file count in check_state no longer matches and the difference shows up there.
      if (call("CreateSite", *sites_, &v1::SitesService::Stub::CreateSite, q, r, Want::Ok)) {
        sites.push_back(domain);
      }
      return;
    }
    const std::size_t i = pick(sites);
    v1::DeleteSiteRequest q;
    q.set_account_username(account_);
    q.set_domain(sites[i]);
    v1::DeleteSiteResponse r;
    if (call("DeleteSite", *sites_, &v1::SitesService::Stub::DeleteSite, q, r, Want::Ok)) {
      // The name is copied before the erase, which removes or overwrites the element it comes
      // from.
      held_->deleted_sites.push_back(sites[i]);
      sites.erase(sites.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Works like site_change, with a database and a user created and dropped together. Both names
  // are held because the drop request has to name both.
  void database_change() {
    ++tally_->changes;
    auto& dbs = held_->databases;
    if (dbs.size() < kDatabasesHeld) {
      const std::string suffix = fresh("d");
      // Uses up a serial of its own: client 4 starting at 0 gets the database d4x0 and the user
      // u4x1.
      const std::string user = fresh("u");
      v1::CreateDatabaseRequest q;
      q.set_account_username(account_);
      q.set_database_name(suffix);
      q.set_db_username(user);
      q.set_password("Soak-pass-1");
      v1::CreateDatabaseResponse r;
      if (call("CreateDatabase", *db_, &v1::DbService::Stub::CreateDatabase, q, r, Want::Ok)) {
        dbs.emplace_back(suffix, user);
      }
      return;
    }
    const std::size_t i = pick(dbs);
    v1::DropDatabaseRequest q;
    q.set_account_username(account_);
    q.set_database_name(dbs[i].first);
    q.set_db_username(dbs[i].second);
    v1::DropDatabaseResponse r;
    if (call("DropDatabase", *db_, &v1::DbService::Stub::DropDatabase, q, r, Want::Ok)) {
      held_->deleted_databases.push_back(dbs[i].first);
      dbs.erase(dbs.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  // Works like site_change for cron entries. The id that the daemon returns is needed to delete an
  // entry, while the command, unique through fresh(), is what check_state recognises it by.
  void cron_change() {
    ++tally_->changes;
    auto& entries = held_->cron;
    if (entries.size() < kCronHeld) {
      const std::string command = "echo " + fresh("c");
      v1::CreateCronEntryRequest q;
      q.set_account_username(account_);
      auto* s = q.mutable_schedule();
      // Midnight on the first of January, once a year, so the entries are stored and listed but
      // hardly ever run during the benchmark.
      s->set_minute("0");
      s->set_hour("0");
      s->set_day_of_month("1");
      s->set_month("1");
      s->set_day_of_week("*");
      q.set_command(command);
      v1::CreateCronEntryResponse r;
      if (call("CreateCronEntry", *cron_, &v1::CronService::Stub::CreateCronEntry, q, r, Want::Ok)) {
        entries.emplace_back(r.ok().entry_id(), command);
      }
      return;
    }
    const std::size_t i = pick(entries);
    v1::DeleteCronEntryRequest q;
    q.set_account_username(account_);
    q.set_entry_id(entries[i].first);
    v1::DeleteCronEntryResponse r;
    if (call("DeleteCronEntry", *cron_, &v1::CronService::Stub::DeleteCronEntry, q, r, Want::Ok)) {
      // The command is kept and not the id, because check_state compares commands.
      held_->deleted_commands.push_back(entries[i].second);
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(i));
    }
  }

  int index_;
  std::string account_;
  // Seeded from client index and phase number, so a client draws a different sequence in each
  // phase and the same one in every run: client 3 in phase 2 has the seed 3 * 7919 + 2 = 23759.
  // The answers and their timing can still differ.
  std::mt19937 rng_;
  Held* held_ = nullptr;
  Tally* tally_ = nullptr;
  // Must stay above the stubs. Members are initialised in the order of their declaration, and each
  // stub below is made from this channel.
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<v1::SystemService::Stub> system_ = stub<v1::SystemService>();
  std::unique_ptr<v1::AccountsService::Stub> accounts_ = stub<v1::AccountsService>();
  std::unique_ptr<v1::SitesService::Stub> sites_ = stub<v1::SitesService>();
  std::unique_ptr<v1::SslService::Stub> ssl_ = stub<v1::SslService>();
  std::unique_ptr<v1::PhpService::Stub> php_ = stub<v1::PhpService>();
  std::unique_ptr<v1::FilesService::Stub> files_ = stub<v1::FilesService>();
  std::unique_ptr<v1::DbService::Stub> db_ = stub<v1::DbService>();
  std::unique_ptr<v1::SftpService::Stub> sftp_ = stub<v1::SftpService>();
  std::unique_ptr<v1::FtpsService::Stub> ftps_ = stub<v1::FtpsService>();
  std::unique_ptr<v1::CronService::Stub> cron_ = stub<v1::CronService>();
  std::unique_ptr<v1::FirewallService::Stub> firewall_ = stub<v1::FirewallService>();
  std::unique_ptr<v1::MonitorService::Stub> monitor_ = stub<v1::MonitorService>();
  std::unique_ptr<v1::BackupService::Stub> backup_ = stub<v1::BackupService>();
};

// ---- the host -----------------------------------------------------------------

// systemd for the sandbox: nginx reloads are the private nginx's, every unit
// is loaded and running, everything else (php-fpm and ssh reloads, enabling)
// succeeds.
constexpr const char* kSystemctlHook = R"(#!/bin/sh
case "$1 $2" in
  "reload nginx"|"reload nginx.service") exec nginx -s reload;;
esac
if [ "$1" = show ]; then
  printf 'LoadState=loaded\nActiveState=active\nSubState=running\nTriggeredBy=\n'
fi
exit 0
)";

void prepare_host() {
  fs::create_directories("/run/qorin-standins");
  std::ofstream("/run/qorin-standins/systemctl.hook") << kSystemctlHook;
  fs::permissions("/run/qorin-standins/systemctl.hook", fs::perms(0755));
  fs::create_directories("/run/qorin-soak");
  const std::string prepare = std::string(QORIN_SOURCE_DIR) + "/scripts/prepare-host";
  const std::string agent = std::string(QORIN_BINARY_DIR) + "/src/agent/qorin-agent";
  // The script's own redirection sends its output to a file although shell() is quiet, so the text
  // is there for the message when it fails.
  if (shell("QORIN_PANEL_PORT=" + std::to_string(kPanelPort) + " " + prepare + " " + agent +
                " >/run/qorin-soak/prepare.log 2>&1") != 0) {
    die("scripts/prepare-host failed: " + slurp("/run/qorin-soak/prepare.log"));
  }
}

// Makes the accounts that the clients will use, so it must finish before the first phase. One
// refusal ends the whole run, since every account is needed by several clients.
void create_accounts(const std::string& socket) {
  auto stub = v1::AccountsService::NewStub(
      grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials()));
  for (int i = 0; i < kAccounts; ++i) {
    v1::CreateAccountRequest q;
    q.set_username(account_name(i));
    v1::CreateAccountResponse r;
    grpc::ClientContext ctx;
    if (!stub->CreateAccount(&ctx, q, &r).ok() || !r.has_ok()) die("CreateAccount " + q.username());
  }
}

// ---- one phase ------------------------------------------------------------------

struct PhaseResult {
  Tally tally;
  double seconds = 0;
  // Taken when the load has just ended and the clients are still connected, in both phases alike,
  // so that the two values can be compared.
  long rss_kib = 0;
  // Not filled in by run_phase. The caller sets it after destroying the clients, as their open
  // connections would be counted otherwise.
  int fds_idle = 0;
};

// Runs all clients side by side until a common end time and merges their tallies. Client i uses
// only clients[i], held[i] and tallies[i], so the threads need no lock, provided that none of the
// vectors is resized meanwhile.
PhaseResult run_phase(const Daemon& d, std::vector<std::unique_ptr<Client>>& clients,
                      std::vector<Held>& held) {
  PhaseResult result;
  std::vector<Tally> tallies(kClients);
  const auto t0 = Clock::now();
  const auto until = t0 + std::chrono::seconds(seconds_per_phase());
  std::vector<std::thread> threads;
  for (int i = 0; i < kClients; ++i) {
    threads.emplace_back([&, i] { clients[i]->run(until, held[i], tallies[i]); });
  }
  // All threads must have ended before the tallies are read below.
  for (auto& t : threads) t.join();
  // The real duration, including calls that ran past the end time. print_phase divides by it to
  // get the rate.
  result.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  for (const auto& t : tallies) result.tally.add(t);
  result.rss_kib = rss_kib(d.pid);
  return result;
}

// Takes a copy, because it sorts. The index is p times the size, rounded down and held to the last
// element: of 10 values, p = 0.5 gives index 5, and p = 1.0 gives 10, cut to 9, which is the
// maximum. An empty list gives 0.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

void print_phase(const char* name, const PhaseResult& r) {
  const auto& t = r.tally;
  std::printf("%-8s %6.1f s  calls %7llu (%6.0f/s)  reads %6llu  changes %5llu  busy %4llu  lost %llu  "
              "wrong %llu  p50 %.4f s  p99 %.4f s  max %.3f s  rss %ld KiB\n",
              name, r.seconds, static_cast<unsigned long long>(t.calls),
              static_cast<double>(t.calls) / r.seconds, static_cast<unsigned long long>(t.reads),
              static_cast<unsigned long long>(t.changes), static_cast<unsigned long long>(t.busy),
              static_cast<unsigned long long>(t.lost), static_cast<unsigned long long>(t.wrong),
              percentile(t.latencies, 0.5), percentile(t.latencies, 0.99),
              percentile(t.latencies, 1.0), r.rss_kib);
  for (const auto& f : t.faults) std::printf("  fault: %s\n", f.c_str());
  // The slowest methods by their worst call: where the waits are.
  std::vector<std::pair<double, std::string>> worst;
  for (const auto& [method, v] : t.by_method) worst.emplace_back(percentile(v, 1.0), method);
  // Sorting through reverse iterators puts the largest value first. The loop below then prints the
  // first six at most.
  std::sort(worst.rbegin(), worst.rend());
  for (std::size_t i = 0; i < worst.size() && i < 6; ++i) {
    const auto& v = t.by_method.at(worst[i].second);
    std::printf("  %-28s calls %6zu  p50 %.4f s  p99 %.4f s  max %.3f s\n", worst[i].second.c_str(),
                v.size(), percentile(v, 0.5), percentile(v, 0.99), worst[i].first);
  }
}

// ---- what is left afterwards ----------------------------------------------------

// Every held item exactly once, every deleted one absent. Returns the faults.
std::vector<std::string> check_state(const std::string& socket, const std::vector<Held>& held) {
  // At most 20 faults are kept, so the number given in the final verdict also stops at 20.
  std::vector<std::string> faults;
  auto fault = [&](std::string f) {
    if (faults.size() < 20) faults.push_back(std::move(f));
  };
  auto channel = grpc::CreateChannel("unix:" + socket, grpc::InsecureChannelCredentials());
  auto db = v1::DbService::NewStub(channel);
  auto cron = v1::CronService::NewStub(channel);

  // nginx's own view: how often each server_name appears.
  if (shell("nginx -T >/run/qorin-soak/nginx-T.txt 2>/dev/null") != 0) fault("nginx -T failed");
  std::map<std::string, int> server_names;
  {
    std::istringstream in(slurp("/run/qorin-soak/nginx-T.txt"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream words(line);
      std::string key, name;
      words >> key;
      if (key != "server_name") continue;
      // One directive can carry several names: "server_name a.test b.test;" counts a.test and
      // b.test, the last one without its semicolon.
      while (words >> name) {
        if (!name.empty() && name.back() == ';') name.pop_back();
        ++server_names[name];
      }
    }
  }
  std::size_t vhosts = 0;
  // Counts every entry in the directory, whatever its name, so a leftover temporary file would
  // also show up in the comparison with the held sites.
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/etc/qorin/nginx/sites")) ++vhosts;

  // Multisets keep duplicates, so an item that is listed twice gives a count of 2 and is reported.
  // A set would hide it.
  std::map<std::string, std::multiset<std::string>> databases, commands;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string account = account_name(a);
    v1::ListDatabasesRequest lq;
    lq.set_account_username(account);
    v1::ListDatabasesResponse lr;
    grpc::ClientContext lctx;
    if (!db->ListDatabases(&lctx, lq, &lr).ok() || !lr.has_ok()) fault("ListDatabases " + account);
    // After a failed call lr.ok() is an empty default message, so the loop adds nothing and each
    // database held in that account is then reported as well.
    for (const auto& d : lr.ok().databases()) databases[account].insert(d.name());
    v1::ListCronEntriesRequest cq;
    cq.set_account_username(account);
    v1::ListCronEntriesResponse cr;
    grpc::ClientContext cctx;
    if (!cron->ListCronEntries(&cctx, cq, &cr).ok() || !cr.has_ok()) fault("ListCronEntries " + account);
    for (const auto& e : cr.ok().entries()) commands[account].insert(e.command());
  }

  std::size_t sites = 0, dbs = 0, entries = 0;
  for (int i = 0; i < kClients; ++i) {
    // Must be the same mapping from client to account as in Client's constructor, or every item
    // would be looked for in the wrong account.
    const std::string account = account_name(i % kAccounts);
    for (const auto& domain : held[i].sites) {
      ++sites;
      if (!fs::exists("/etc/qorin/nginx/sites/" + domain + ".conf")) fault("no vhost for " + domain);
      // operator[] adds an entry of 0 for a name that nginx does not serve. That cannot mislead
      // the count() test on deleted sites, because a name is never both held and deleted.
      if (server_names[domain] != 1)
        fault(domain + " is served " + std::to_string(server_names[domain]) + " times");
    }
    for (const auto& domain : held[i].deleted_sites) {
      if (fs::exists("/etc/qorin/nginx/sites/" + domain + ".conf") || server_names.count(domain))
        fault("deleted site " + domain + " is still there");
    }
    for (const auto& [suffix, user] : held[i].databases) {
      ++dbs;
      // The daemon lists the full name: for account soak03 and suffix d3x0 that is soak03_d3x0.
      const auto n = databases[account].count(account + "_" + suffix);
      if (n != 1) fault("database " + account + "_" + suffix + " listed " + std::to_string(n) + " times");
    }
    for (const auto& suffix : held[i].deleted_databases) {
      if (databases[account].count(account + "_" + suffix)) fault("dropped database " + suffix + " listed");
    }
    for (const auto& [id, command] : held[i].cron) {
      ++entries;
      const auto n = commands[account].count(command);
      if (n != 1) fault("cron entry '" + command + "' listed " + std::to_string(n) + " times");
    }
    for (const auto& command : held[i].deleted_commands) {
      if (commands[account].count(command)) fault("deleted cron entry '" + command + "' listed");
    }
  }
  // Nothing beyond what the clients hold.
  if (vhosts != sites) fault(std::to_string(vhosts) + " vhost files for " + std::to_string(sites) + " sites");
  std::size_t listed_dbs = 0, listed_entries = 0;
  for (const auto& [a, s] : databases) listed_dbs += s.size();
  for (const auto& [a, s] : commands) listed_entries += s.size();
  if (listed_dbs != dbs) fault(std::to_string(listed_dbs) + " databases listed, " + std::to_string(dbs) + " held");
  if (listed_entries != entries)
    fault(std::to_string(listed_entries) + " cron entries listed, " + std::to_string(entries) + " held");
  std::printf("held at the end: %zu sites, %zu databases, %zu cron entries\n", sites, dbs, entries);
  return faults;
}

}  // namespace

int main() {
  // Comes first, because everything after it changes the host: servers, accounts, and files under
  // /etc and /run.
  qorin::test::require_sandbox();
  auto mariadb = qorin::test::start_mariadb();
  if (!mariadb) die("mariadb: " + mariadb.error());
  // Up to 16 databases of an account's clients are held at once, each with
  // a user of its own: a server of 1,100 connections gives an account room
  // for 17 users with a full PHP worker budget each.
  if (std::system("echo 'SET GLOBAL max_connections = 1100' | /usr/bin/mysql") != 0) die("mariadb: max_connections");
  // Running before the host is prepared, as on a host where nginx already
  // serves: the preparation reloads it with the include.
  auto nginx = qorin::test::start_nginx();
  if (!nginx) die("nginx: " + nginx.error());
  prepare_host();

  Daemon d = start_daemon();
  create_accounts(d.socket);
  // The two readings before the load are only printed. The checks compare the second phase with
  // the first, so growth during the warm-up does not fail the run.
  const int fds_start = settled_fd_count(d.pid);
  const long rss_start = rss_kib(d.pid);

  // Lives outside the phases, so the second phase goes on changing what the first one left, and
  // check_state sees the result of both.
  std::vector<Held> held(kClients);
  std::printf("soak: %d clients, %d accounts, %d s per phase\n", kClients, kAccounts,
              seconds_per_phase());
  std::printf("idle before load: rss %ld KiB, %d descriptors\n", rss_start, fds_start);

  // Each phase gets fresh clients (new connections, closed when it ends);
  // what a client slot holds carries over and keeps being changed.
  auto phase = [&](int number) {
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(std::make_unique<Client>(i, number, d.socket));
    PhaseResult result = run_phase(d, clients, held);
    // Closes the connections. It has to happen before the descriptors are counted, or the count
    // would include all 64 of them.
    clients.clear();
    result.fds_idle = settled_fd_count(d.pid);
    return result;
  };
  const PhaseResult warm = phase(1);
  const PhaseResult soak = phase(2);

  print_phase("warm-up", warm);
  print_phase("soak", soak);
  // Needs the daemon still running, as it asks it for databases and cron entries. Its own
  // connection opens only after both idle descriptor counts have been taken.
  const auto state_faults = check_state(d.socket, held);
  for (const auto& f : state_faults) std::printf("  state fault: %s\n", f.c_str());

  // Change in percent from the end of the first phase to the end of the second: 50,000 KiB growing
  // to 54,000 KiB gives +8.0.
  const double rss_change = 100.0 * static_cast<double>(soak.rss_kib - warm.rss_kib) /
                            static_cast<double>(warm.rss_kib);
  std::printf("rss after first minute %ld KiB, after the run %ld KiB (%+.1f%%)\n", warm.rss_kib,
              soak.rss_kib, rss_change);
  std::printf("descriptors idle: before load %d, after first minute %d, after the run %d\n", fds_start,
              warm.fds_idle, soak.fds_idle);

  std::vector<std::string> failed;
  // Lost calls and wrong answers in the warm-up fail the run too. Only the memory and descriptor
  // checks treat that phase as a reference.
  const std::uint64_t lost = warm.tally.lost + soak.tally.lost;
  const std::uint64_t wrong = warm.tally.wrong + soak.tally.wrong;
  if (lost) failed.push_back(std::to_string(lost) + " calls lost");
  if (wrong) failed.push_back(std::to_string(wrong) + " unexpected answers");
  if (!state_faults.empty()) failed.push_back(std::to_string(state_faults.size()) + " state faults");
  // A fall of more than 10% fails as well as a rise.
  if (rss_change > 10.0 || rss_change < -10.0) failed.push_back("rss moved more than 10%");
  // The counts have to be equal, without tolerance, so a single descriptor left open by the second
  // phase is enough to fail.
  if (soak.fds_idle != warm.fds_idle) failed.push_back("descriptor count not back to idle");

  // The daemon has to end by itself on SIGTERM with exit code 0. Being killed by a signal or
  // returning another code is one more failure. The wait has no time limit.
  kill(d.pid, SIGTERM);
  int st = 0;
  waitpid(d.pid, &st, 0);
  const bool clean_exit = WIFEXITED(st) && WEXITSTATUS(st) == 0;
  if (!clean_exit) failed.push_back("the daemon did not stop cleanly");

  // The exit code follows the printed verdict, 0 for PASS and 1 for FAIL, so a calling script need
  // not read the text.
  if (failed.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  std::string text;
  // Joins the reasons with "; " and puts nothing before the first one.
  for (const auto& f : failed) text += (text.empty() ? "" : "; ") + f;
  std::printf("soak: FAIL (%s)\n", text.c_str());
  return 1;
}
