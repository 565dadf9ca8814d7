// The real host's file slots in a private directory, without root's tree:
// reading material and writing and removing the marker.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ops/ssl/process_ssl_host.hpp"

namespace qorin::ops::ssl {
namespace {

class ProcessSslHostFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/qorin-ssl-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    dir_ = name;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
  }
  std::filesystem::path dir_;
  ProcessSslHost host_;
};

TEST_F(ProcessSslHostFiles, ReadMaterialTellsMissingFromUnreadable) {
  write("good.pem", "-----BEGIN CERTIFICATE-----\n");
  write("latin1.pem", "caf\xe9\n");
  std::filesystem::create_symlink(dir_ / "good.pem", dir_ / "link.pem");
  std::filesystem::create_directory(dir_ / "dir.pem");

  auto good = host_.read_material(dir_ / "good.pem");
  ASSERT_TRUE(good);
  EXPECT_EQ(*good, std::optional<std::string>("-----BEGIN CERTIFICATE-----\n"));
  auto missing = host_.read_material(dir_ / "missing.pem");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  for (const char* bad : {"latin1.pem", "link.pem", "dir.pem"}) {
    auto read = host_.read_material(dir_ / bad);
    ASSERT_FALSE(read) << bad;
    EXPECT_EQ(read.error(),
              SslOpError(SslOpError::WriteMaterial{"could not read " + (dir_ / bad).string()}));
  }
}

TEST_F(ProcessSslHostFiles, MarkerIsTheFixedTextWithMode0644WhateverTheUmask) {
  const mode_t old = ::umask(0077);
  ASSERT_TRUE(host_.write_self_signed_marker(dir_ / "self-signed.marker"));
  ::umask(old);
  auto text = host_.read_material(dir_ / "self-signed.marker");
  ASSERT_TRUE(text && text->has_value());
  EXPECT_EQ(**text, kSelfSignedMarkerText);
  EXPECT_EQ((*text)->size(), 78u);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "self-signed.marker").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);

  ASSERT_TRUE(host_.remove_self_signed_marker(dir_ / "self-signed.marker"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "self-signed.marker"));
  EXPECT_TRUE(host_.remove_self_signed_marker(dir_ / "self-signed.marker"));  // missing is fine
}

}  // namespace
}  // namespace qorin::ops::ssl
