// A static site of a real account as the sites issue leaves it, for the
// certificate tests that run real openssl and `nginx -t` in the sandbox:
// the account from useradd with its document root, the vhost directory,
// Debian's nginx with the installer's include in conf.d, the systemctl
// stand-in. Material is made with openssl in a private directory.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "distro/distro.hpp"
#include "ops/sites/render_vhost.hpp"
#include "ops/sites/site_values.hpp"
#include "ops/ssl/model/certificate_material.hpp"
#include "templates/support/golden.hpp"

namespace qorin::ops::ssl::testing {

namespace fs = std::filesystem;

inline const distro::DebianAdapter kAdapter;
inline const std::string kStandins = "/run/qorin-standins";
inline const std::string kVhost = "/etc/qorin/nginx/sites/shop.test.conf";
inline const std::string kCertDir = "/etc/qorin/certificates/shop.test";
inline const std::string kCert = kCertDir + "/fullchain.pem";
inline const std::string kKey = kCertDir + "/privkey.pem";
inline const std::string kMarker = kCertDir + "/self-signed.marker";

inline int sh(const std::string& command) {
  return test::run_tool({"/bin/bash", "-c", command}).status;
}
inline std::string sh_out(const std::string& command) {
  return test::run_tool({"/bin/bash", "-c", command}).output;
}

// The names in `dir` that begin with a dot (what a change left beside its
// files), sorted, one a line; nothing when `dir` does not exist. Read here
// rather than by ls: the crash tables ask after every row.
inline std::string hidden_names_in(const std::string& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with('.')) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + "\n";
  return out;
}

// A table row's words as a test's name ("refused enable, staged":
// "RefusedEnableStaged"), so that each row runs as its own test.
inline std::string row_test_name(const std::string& words) {
  std::string name;
  bool upper = true;
  for (const char ch : words) {
    if (std::isalnum(static_cast<unsigned char>(ch)) == 0) {
      upper = true;
      continue;
    }
    name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(ch))) : ch;
    upper = false;
  }
  return name;
}

// Once per test binary: the account, its document root, nginx's include.
inline void prepare_host() {
  if (fs::exists("/home/alice/sites/shop.test")) return;
  sh("useradd -m -s /usr/sbin/nologin alice");
  sh("install -d -o alice -g alice /home/alice/sites /home/alice/sites/shop.test");
  fs::create_directories("/etc/qorin/nginx/sites");
  test::write_file("/etc/nginx/conf.d/qorin.conf", "include /etc/qorin/nginx/sites/*.conf;\n");
}

inline sites::CreateSiteInput shop(const std::string& account = "alice") {
  return test::site(account, "shop.test", test::static_backend(), {"a.shop.test"});
}

inline std::string plain_vhost() {
  auto in = shop();
  auto paths = test::paths_of(in);
  paths.document_root = "/home/alice/sites/shop.test";
  return sites::render_vhost(in, paths).value();
}
inline std::string tls_vhost() {
  auto in = shop();
  in.certificate = sites::SiteCertificate::for_domain(in.domain);
  return sites::render_vhost(in, test::paths_of(in)).value();
}
inline std::string suspended_vhost() {
  return sites::render_suspended_vhost("shop.test", {"a.shop.test"}, test::paths_of(shop()))
      .value();
}

// Each test starts from the site with its plain vhost and no material, and
// a systemctl that answers 0.
inline void reset_site(const std::string& vhost = plain_vhost()) {
  fs::remove_all("/etc/qorin/certificates");
  fs::remove_all(kStandins);
  fs::create_directories(kStandins);
  fs::create_directories("/var/log/qorin/sites/alice");
  test::write_file(kVhost, vhost);
}

// "systemctl reload nginx" as the signal to the private master that
// `nginx -s reload` sends, without starting a second nginx that parses the
// whole tree once more only to find the master's pid. No refusal is lost:
// the agent runs `nginx -t` before every reload, and its wait on the master
// tells a tree the master refused from one it took. `first` (shell lines)
// runs before the signal, for a test that refuses some reloads itself.
inline std::string signalling_systemctl_hook(const std::string& first = "") {
  return "#!/bin/sh\n"
         "[ \"$1 $2\" = \"reload nginx\" ] || exit 0\n" +
         first + "read -r pid < /run/nginx.pid && kill -HUP \"$pid\"\n";
}

// Puts the hook where the systemctl stand-in runs it.
inline void install_systemctl_hook(const std::string& hook = signalling_systemctl_hook()) {
  test::write_file(kStandins + "/systemctl.hook", hook);
  fs::permissions(kStandins + "/systemctl.hook", fs::perms::owner_all);
}

inline std::string calls_log() {
  std::error_code ec;
  if (!fs::exists(kStandins + "/calls.log", ec)) return "";
  return test::read_file(kStandins + "/calls.log");
}

struct Made {
  std::string certificate;
  std::string key;
  CertificateMaterial material() const { return CertificateMaterial(certificate, key); }
};

// A self-issued certificate for shop.test and its key, made by `openssl req`
// with `key_args` (the -newkey or -key part) in `dir`.
inline Made make_pair(const std::string& dir, const std::string& name,
                      const std::string& key_args, int days = 30,
                      const std::string& subject = "/CN=shop.test") {
  const std::string key = dir + "/" + name + ".key";
  const std::string cert = dir + "/" + name + ".crt";
  const int rc = sh("openssl req -x509 -nodes " + key_args + " -keyout " + key + " -out " + cert +
                    " -subj " + subject + " -days " + std::to_string(days) + " 2>/dev/null");
  if (rc != 0) throw std::runtime_error("openssl req failed for " + name);
  return {test::read_file(cert), test::read_file(key)};
}

inline mode_t mode_of(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}
inline bool root_owned(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == 0 && st.st_gid == 0;
}

inline bool nginx_accepts() { return sh("nginx -t -q") == 0; }

}  // namespace qorin::ops::ssl::testing
