// Uploads to a PHP site as a browser sends them, through a private nginx
// with the installer's include (scripts/host-files/nginx-qorin.conf) and a
// private php-fpm8.2 running the pool the agent wrote: the site's own PHP
// limits decide what a body may weigh, never nginx's default of 1 MiB, and
// nginx stores no more of a body than the site's pool takes.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
#include "core/process/unique_fd.hpp"
#include "support/eventually.hpp"
#include "support/private_services.hpp"

namespace qorin::e2e {
namespace {

namespace fs = std::filesystem;
namespace v1 = agent::v1;

const std::string kDomain = "uploads.example.com";
const std::string kRoot = "/home/alice/sites/" + kDomain;
const std::string kWork = "/run/qorin-uploads-test";

// What PHP saw of the upload field "f": its size (-1 when PHP kept no
// file) and the last error PHP raised while it read the request.
const char* kUploadPage = R"php(<?php
$e = error_get_last();
echo isset($_FILES['f']) ? $_FILES['f']['size'] : -1, "|", $e ? $e['message'] : "";
)php";

struct Answer {
  int status = 0;
  std::string body;
};

// A multipart POST of `bytes` bytes in the field "f", as a browser's form
// sends a file.
Answer post_file(std::uintmax_t bytes) {
  const std::string file = kWork + "/upload.bin";
  const std::string out = kWork + "/answer";
  const std::string code = kWork + "/code";
  fs::remove(file);
  fs::remove(out);
  { std::ofstream(file).close(); }
  fs::resize_file(file, bytes);
  sh("curl -s --max-time 120 -o " + out + " -w '%{http_code}' -H 'Host: " + kDomain +
     "' -F 'f=@" + file + "' http://127.0.0.1/upload.php > " + code);
  Answer answer;
  try {
    answer.status = std::stoi(read_file(code));
  } catch (...) {
  }
  answer.body = read_file(out);
  fs::remove(file);
  return answer;
}

class Uploads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_NO_FATAL_FAILURE(prepare_sites_host(reloading_systemctl_hook()));
    fs::copy_file(std::string(QORIN_SOURCE_DIR) + "/scripts/host-files/nginx-qorin.conf",
                  "/etc/nginx/conf.d/qorin.conf", fs::copy_options::overwrite_existing);
    fs::create_directories(kWork);
    fpm_ = new test::PrivateService(std::move(test::start_php_fpm().value()));
    nginx_ = new test::PrivateService(std::move(test::start_nginx().value()));
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete fpm_;
  }
  void SetUp() override { ASSERT_TRUE(daemon_.listening); }

  static inline test::PrivateService* fpm_ = nullptr;
  static inline test::PrivateService* nginx_ = nullptr;
  Daemon daemon_;
};

// A pool that allows 64M takes a phone photo and a theme's archive whole;
// a body above its post_max_size is refused by nginx before any of it is
// stored.
TEST_F(Uploads, APhpSitesOwnLimitsDecideWhatAnUploadMayWeigh) {
  auto stub = v1::SitesService::NewStub(daemon_.channel);
  grpc::ClientContext ctx;
  v1::CreateSiteRequest request;
  request.set_account_username("alice");
  request.set_domain(kDomain);
  request.set_backend_type(2);
  request.set_php_version("8.2");
  request.set_max_children(2);
  for (const char* name : {"upload_max_filesize", "post_max_size"}) {
    auto* setting = request.add_overrides();
    setting->set_name(name);
    setting->set_value("64M");
  }
  v1::CreateSiteResponse created;
  ASSERT_TRUE(stub->CreateSite(&ctx, request, &created).ok());
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  write_file(kWork + "/upload.php", kUploadPage);
  ASSERT_EQ(sh("su -s /bin/sh alice -c 'cat " + kWork + "/upload.php > " + kRoot + "/upload.php'"), 0);
  ASSERT_TRUE(eventually([] { return post_file(1).body == "1|"; }))
      << post_file(1).body << nginx_->output() << fpm_->output();

  struct Row {
    const char* what;
    std::uintmax_t bytes;
    std::string body;  // what PHP saw
  };
  const Row rows[] = {
      {"a 2 MiB photo", 2u << 20, std::to_string(2u << 20) + "|"},
      {"a 20 MiB theme archive", 20u << 20, std::to_string(20u << 20) + "|"},
  };
  for (const Row& row : rows) {
    const Answer answer = post_file(row.bytes);
    EXPECT_EQ(answer.status, 200) << row.what << ": " << answer.body;
    EXPECT_EQ(answer.body, row.body) << row.what;
  }

  const Answer over = post_file(70u << 20);
  EXPECT_EQ(over.status, 413) << over.body;
}

// The bytes nginx holds in its body spool now: the sizes of the files its
// processes hold open there (unlinked as soon as they are made, so no
// listing of the directory shows them).
std::uintmax_t spooled_bytes() {
  std::uintmax_t total = 0;
  std::error_code ec;
  for (const auto& process : fs::directory_iterator("/proc", ec)) {
    if (read_file(process.path() / "comm") != "nginx\n") continue;
    for (const auto& fd : fs::directory_iterator(process.path() / "fd", ec)) {
      std::error_code link_ec;
      const std::string target = fs::read_symlink(fd.path(), link_ec).string();
      if (target.rfind("/var/lib/nginx/body/", 0) != 0) continue;
      struct stat st {};
      if (::stat(fd.path().c_str(), &st) == 0) total += static_cast<std::uintmax_t>(st.st_size);
    }
  }
  return total;
}

// An anonymous client sends a 64 MiB body without a length (chunked), as
// fast as nginx reads it, and never ends it: nginx must store no more than
// the site's post_max_size of 8M and answer 413. With a host-wide limit of
// 512m it stored all 64 MiB and kept it for as long as the client stayed.
TEST_F(Uploads, NginxStoresNoMoreOfABodyThanTheSitesPoolTakes) {
  const std::string domain = "small.example.com";
  auto stub = v1::SitesService::NewStub(daemon_.channel);
  grpc::ClientContext ctx;
  v1::CreateSiteRequest request;
  request.set_account_username("bob");
  request.set_domain(domain);
  request.set_backend_type(2);
  request.set_php_version("8.2");
  request.set_max_children(2);
  auto* setting = request.add_overrides();
  setting->set_name("post_max_size");
  setting->set_value("8M");
  v1::CreateSiteResponse created;
  ASSERT_TRUE(stub->CreateSite(&ctx, request, &created).ok());
  ASSERT_TRUE(created.has_ok()) << created.DebugString();
  // A page PHP runs, so that nginx reads the body to hand it over.
  write_file(kWork + "/upload.php", kUploadPage);
  ASSERT_EQ(sh("su -s /bin/sh bob -c 'cat " + kWork + "/upload.php > /home/bob/sites/" + domain + "/upload.php'"),
            0);
  ASSERT_TRUE(eventually([&] {
    return sh("curl -s -o /dev/null -w '%{http_code}' -H 'Host: " + domain +
              "' http://127.0.0.1/upload.php | grep -qx 200") == 0;
  }));

  std::atomic<bool> sampling{true};
  std::atomic<std::uintmax_t> peak{0};
  std::thread sampler([&] {
    while (sampling) peak = std::max(peak.load(), spooled_bytes());
  });

  core::UniqueFd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(sock.valid());
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(sock.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
  const auto send_all = [&](const std::string& bytes) {
    for (std::size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::send(sock.get(), bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  };
  ASSERT_TRUE(send_all("POST /upload.php HTTP/1.1\r\nHost: " + domain +
                       "\r\nContent-Type: application/octet-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string chunk = "100000\r\n" + std::string(1u << 20, 'x') + "\r\n";  // 1 MiB
  // nginx may stop reading once it has answered: a send that fails ends
  // the body early, which is the point.
  for (int i = 0; i < 64 && send_all(chunk); ++i) {
  }
  // The answer, or the whole body stored while the client holds it.
  std::string answer;
  ASSERT_TRUE(test::eventually(
      [&] {
        pollfd p{sock.get(), POLLIN, 0};
        char buffer[4096];
        while (::poll(&p, 1, 0) == 1) {
          const ssize_t n = ::recv(sock.get(), buffer, sizeof buffer, 0);
          if (n <= 0) break;
          answer.append(buffer, static_cast<std::size_t>(n));
        }
        return answer.find("\r\n\r\n") != std::string::npos || peak.load() >= (56u << 20);
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20)));
  sampling = false;
  sampler.join();
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  // The limit and what nginx had read past it when it noticed.
  EXPECT_LE(peak.load(), (8u << 20) + (1u << 20)) << "bytes stored at most";
}

}  // namespace
}  // namespace qorin::e2e
