// Benchmark of site creation and inspection against the same work done by
// hand on the same tree in the same run, inside the sandbox with a private
// nginx (Debian's configuration plus the installer's include line):
//  - CreateSite (static) over the daemon's socket, against `nginx -t` then
//    `nginx -s reload` followed by the same wait the daemon makes: until a
//    new generation of workers serves and none of the old one still
//    accepts, seen here in /proc by a tight loop of its own (nginx's own
//    reload, as fast as anybody can see it). On a tree of 0 and of 1,000
//    other vhosts. The sides alternate and each is followed by an uncounted
//    pause. What CreateSite takes beyond the baseline is the daemon's.
//  - inspect_account_sites over those 1,000 vhosts, against `grep -l` of the
//    account's marker.
// Ends with `ratio <name> = <ours / baseline>` lines of the medians.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e/harness.hpp"
#include "ops/sites/inspect_account_sites.hpp"
#include "ops/sites/process_site_host.hpp"
#include "ops/sites/render_vhost.hpp"
#include "support/private_services.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace sites = qorin::ops::sites;
namespace v1 = qorin::agent::v1;
using Clock = std::chrono::steady_clock;

const std::string kAccount = "benchsite";
constexpr int kRuns = 30;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_sites: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("a shell step failed: " + command);
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class F>
double millis(F f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The pids among the master's children titled as serving workers.
std::set<pid_t> serving_workers(pid_t master) {
  std::set<pid_t> serving;
  std::ifstream children("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) +
                         "/children");
  pid_t child = 0;
  while (children >> child) {
    std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
    std::string title;
    std::getline(cmdline, title, '\0');
    if (title == "nginx: worker process") serving.insert(child);
  }
  return serving;
}

pid_t nginx_master() {
  std::ifstream in(qorin::test::kNginxPidFile);
  pid_t pid = 0;
  if (!(in >> pid) || pid <= 1) die("no nginx master pid");
  return pid;
}

// nginx -t, nginx -s reload, then until the new workers alone accept.
void reload_by_hand() {
  const pid_t master = nginx_master();
  const std::set<pid_t> before = serving_workers(master);
  shell("nginx -t -q && nginx -s reload");
  const auto limit = Clock::now() + std::chrono::seconds(60);
  for (;;) {
    if (Clock::now() > limit) die("nginx did not serve a reload within a minute");
    const std::set<pid_t> now = serving_workers(master);
    bool fresh = false, stale = false;
    for (pid_t worker : now) (before.contains(worker) ? stale : fresh) = true;
    if (fresh && !stale) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

void settle() { std::this_thread::sleep_for(std::chrono::milliseconds(300)); }

void fill(int count) {
  for (int i = 0; i < count; ++i) {
    auto in = sites::CreateSiteInput{
        sites::SiteBackend{sites::SiteBackend::Static{}},
        qorin::core::validation::AccountName::parse(kAccount).value(),
        qorin::core::validation::Domain::parse("filler" + std::to_string(i) + ".example.com").value(),
        {},
        std::nullopt};
    auto paths = sites::SitePaths::for_site(in.account, in.domain);
    write(paths.vhost.string(), sites::render_vhost(in, paths).value());
  }
}

void compare_creation(v1::SitesService::Stub& stub, int fillers, int& serial) {
  std::vector<double> ours, baseline;
  for (int i = 0; i < kRuns; ++i) {
    v1::CreateSiteRequest r;
    r.set_account_username(kAccount);
    r.set_domain("bench" + std::to_string(serial++) + ".example.com");
    r.set_backend_type(1);
    ours.push_back(millis([&] {
      grpc::ClientContext ctx;
      v1::CreateSiteResponse reply;
      if (!stub.CreateSite(&ctx, r, &reply).ok() || !reply.has_ok()) {
        die("CreateSite failed: " + reply.DebugString());
      }
    }));
    settle();
    baseline.push_back(millis(reload_by_hand));
    settle();
  }
  const double o = median(ours), b = median(baseline);
  std::printf("create with %d other vhosts: CreateSite %.1f ms, nginx -t + reload until served "
              "%.1f ms\n",
              fillers, o, b);
  // A static site has no pool: PHP-FPM takes no part in this change.
  std::printf("  of which nginx's own (check, reload, new workers serving) %.1f ms, the daemon's "
              "%.1f ms\n",
              b, o - b);
  std::printf("ratio sites_create_%d = %.2f\n", fillers, o / b);
}

}  // namespace

int main() {
  if (!qorin::test::in_sandbox()) die("runs only in the sandbox (scripts/bench sites)");
  fs::create_directories("/run/qorin-standins");
  write("/run/qorin-standins/systemctl.hook",
        "#!/bin/bash\n[[ \"$1 $2\" == \"reload nginx\" ]] && exec /usr/sbin/nginx -s reload\nexit 0\n");
  fs::permissions("/run/qorin-standins/systemctl.hook", fs::perms(0755));
  shell("useradd -m -s /usr/sbin/nologin " + kAccount + " && chgrp www-data /home/" + kAccount +
        " && chmod 0750 /home/" + kAccount);
  std::ifstream in("/etc/nginx/nginx.conf");
  std::stringstream conf;
  conf << in.rdbuf();
  std::string text = conf.str();
  const std::string anchor = "\tinclude /etc/nginx/sites-enabled/*;\n";
  const auto at = text.find(anchor);
  if (at == std::string::npos) die("nginx.conf has no sites-enabled include");
  text.insert(at + anchor.size(), "\tinclude /etc/qorin/nginx/sites/*.conf;\n");
  write("/etc/nginx/nginx.conf", text);
  fs::create_directories(sites::kVhostDirectory);
  fs::create_directories("/var/log/qorin/sites/" + kAccount);

  auto nginx = qorin::test::start_nginx();
  if (!nginx) die("nginx did not start: " + nginx.error());
  qorin::e2e::TempDir dir;
  const std::string socket = dir.file("agent.sock");
  auto agent = qorin::e2e::AgentProcess::start(qorin::e2e::agent_binary(), {"--socket", socket},
                                               {"NO_COLOR=1"});
  if (!agent->wait_listening()) die("the agent did not start");
  auto stub = v1::SitesService::NewStub(qorin::e2e::connect(socket));

  int serial = 0;
  compare_creation(*stub, 0, serial);
  fill(1000);
  reload_by_hand();
  settle();
  compare_creation(*stub, 1000, serial);

  sites::ProcessSiteHost host;
  const auto account = qorin::core::validation::AccountName::parse(kAccount).value();
  std::vector<double> ours, baseline;
  std::size_t found = 0;
  for (int i = 0; i < 10; ++i) {
    ours.push_back(millis([&] { found = sites::inspect_account_sites(host, account)->sites.size(); }));
    baseline.push_back(millis([] {
      shell("grep -l /var/log/qorin/sites/" + kAccount + "/ /etc/qorin/nginx/sites/*.conf > /dev/null");
    }));
  }
  const double o = median(ours), b = median(baseline);
  std::printf("inspect %zu vhosts: inspect_account_sites %.1f ms, grep -l %.1f ms\n", found, o, b);
  std::printf("ratio sites_inspect_1000 = %.2f\n", o / b);
  agent->signal(SIGTERM);
  return 0;
}
