// Uploads to a PHP site as a browser sends them, through a private nginx
// with the installer's include (scripts/host-files/nginx-qorin.conf) and a
// private php-fpm8.2 running the pool the agent wrote: the site's own PHP
// limits decide what a body may weigh, never nginx's default of 1 MiB.
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agent/v1/sites.grpc.pb.h"
#include "e2e_services/daemon.hpp"
#include "e2e_services/sites_host.hpp"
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
// a body above its post_max_size reaches PHP, which refuses it itself (no
// file, its own warning), where nginx's default would answer 413.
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
  EXPECT_NE(over.status, 413) << over.body;
  EXPECT_EQ(over.body.find("413 Request Entity Too Large"), std::string::npos) << over.body;
  EXPECT_EQ(over.body.rfind("-1|", 0), 0u) << over.body;
  EXPECT_NE(over.body.find("exceeds the limit of 67108864 bytes"), std::string::npos) << over.body;
}

}  // namespace
}  // namespace qorin::e2e
