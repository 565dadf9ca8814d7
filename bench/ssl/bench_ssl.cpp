// Benchmark of a certificate installation against the three openssl checks
// of the same pair run bare in the same process, inside the sandbox with
// Debian's nginx (plus the installer's include in conf.d) and the systemctl
// stand-in:
//  - install_certificate of a fresh pair on a site whose vhost goes to TLS,
//    with 1 and with 1,000 other TLS sites in the tree (an installation
//    runs `nginx -t` twice: for the material and for the vhost);
//  - the certificate's public key, the key's public key and the end date,
//    each one openssl run with the file as argument, no shell.
// The sides alternate; the site is put back (uncounted) before each run.
// Ends with `ratio <name> = <ours / baseline>` lines of the medians.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process/spawn.hpp"
#include "distro/distro.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/ssl/process_ssl_host.hpp"
#include "ops/ssl/ssl_operations.hpp"
#include "support/sandbox_guard.hpp"

namespace {

namespace fs = std::filesystem;
namespace sites = qorin::ops::sites;
namespace ssl = qorin::ops::ssl;
using Clock = std::chrono::steady_clock;
using qorin::core::validation::AccountName;
using qorin::core::validation::Domain;

const std::string kAccount = "benchssl";
const std::string kWork = "/tmp/qorin-bench-ssl";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_ssl: %s\n", what.c_str());
  std::exit(1);
}

void shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) die("a shell step failed: " + command);
}

void write(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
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

sites::CreateSiteInput site(const std::string& domain, bool tls) {
  sites::CreateSiteInput in{sites::SiteBackend{sites::SiteBackend::Static{}},
                            AccountName::parse(kAccount).value(), Domain::parse(domain).value(),
                            {}, std::nullopt};
  if (tls) in.certificate = sites::SiteCertificate::for_domain(in.domain);
  return in;
}

void write_vhost(const sites::CreateSiteInput& in) {
  const auto paths = sites::SitePaths::for_site(in.account, in.domain);
  write(paths.vhost.string(), sites::render_vhost(in, paths).value());
}

// TLS sites numbered [from, to), all presenting one pair of their own.
void fill(int from, int to) {
  for (int i = from; i < to; ++i) {
    const auto in = site("filler" + std::to_string(i) + ".example.com", true);
    fs::create_directories(in.certificate->certificate.parent_path());
    fs::copy_file(kWork + "/filler.crt", in.certificate->certificate);
    fs::copy_file(kWork + "/filler.key", in.certificate->private_key);
    write_vhost(in);
  }
}

void make_pair(const std::string& name) {
  shell("openssl req -x509 -nodes -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " +
        kWork + "/" + name + ".key -out " + kWork + "/" + name + ".crt -subj /CN=shop.example.com "
        "-days 90 2>/dev/null");
}

void openssl(const std::vector<std::string>& args) {
  auto ran = qorin::core::process::spawn_argv("/usr/bin/openssl", args);
  if (!ran || ran->exit_status != 0) die("a bare openssl check failed");
}

void compare(int tls_sites, int runs, int& serial) {
  const qorin::distro::DebianAdapter adapter;
  ssl::ProcessSslHost host;
  const auto target = site("shop.example.com", false);
  std::vector<double> ours, baseline;
  for (int i = 0; i < runs; ++i) {
    const std::string name = "fresh" + std::to_string(serial++);
    make_pair(name);
    const std::string cert = kWork + "/" + name + ".crt", key = kWork + "/" + name + ".key";
    fs::remove_all("/etc/qorin/certificates/shop.example.com");
    write_vhost(target);
    const ssl::CertificateMaterial material(slurp(cert), slurp(key));
    ours.push_back(millis([&] {
      auto installed = ssl::install_certificate(adapter, host, target, material);
      if (!installed) die("install_certificate failed: " + installed.error().message());
    }));
    baseline.push_back(millis([&] {
      openssl({"x509", "-noout", "-pubkey", "-in", cert});
      openssl({"pkey", "-pubout", "-passin", "pass:", "-in", key});
      openssl({"x509", "-noout", "-enddate", "-in", cert});
    }));
  }
  const double o = median(ours), b = median(baseline);
  std::printf("install with %d other TLS sites: install_certificate %.1f ms, "
              "three openssl checks %.1f ms\n",
              tls_sites, o, b);
  std::printf("ratio ssl_install_%d = %.2f\n", tls_sites, o / b);
}

}  // namespace

int main() {
  if (!qorin::test::in_sandbox()) die("runs only in the sandbox (scripts/bench ssl)");
  fs::create_directories("/run/qorin-standins");
  shell("useradd -m -s /usr/sbin/nologin " + kAccount + " && install -d -o " + kAccount +
        " /home/" + kAccount + "/sites/shop.example.com");
  write("/etc/nginx/conf.d/qorin.conf", "include /etc/qorin/nginx/sites/*.conf;\n");
  fs::create_directories(sites::kVhostDirectory);
  fs::create_directories("/var/log/qorin/sites/" + kAccount);
  fs::create_directories(kWork);
  make_pair("filler");

  int serial = 0;
  fill(0, 1);
  compare(1, 15, serial);
  fill(1, 1000);
  compare(1000, 7, serial);
  fs::remove_all(kWork);
  return 0;
}
