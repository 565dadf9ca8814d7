// Runs inside the sandbox: /etc is an overlay here, so the real
// /etc/os-release may be replaced and removed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "distro/distro.hpp"

namespace {

using qorin::distro::DistroFamily;

// Removing first matters when the path is a symbolic link: opening it for writing would follow the
// link and change or create its target. The stream is a temporary, so it is flushed and closed
// before the caller goes on to detect().
void put_os_release(const std::string& body) {
  std::filesystem::remove("/etc/os-release");
  std::ofstream("/etc/os-release", std::ios::binary) << body;
}

TEST(DetectInSandbox, ReplacedFileDecides) {
  put_os_release("NAME=\"Rocky Linux\"\nID=\"rocky\"\nVERSION_ID=\"9.3\"\n");
  auto r = qorin::distro::detect();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->id, "rocky");
  EXPECT_EQ(r->version_id, "9.3");
  EXPECT_EQ(r->family, DistroFamily::Rhel);
  // Follows the result one step further, from the detected family to the adapter's answer.
  EXPECT_EQ(qorin::distro::adapter_for(r->family).ssh_service(), "sshd");
}

TEST(DetectInSandbox, UnsupportedId) {
  put_os_release("ID=gentoo\n");
  auto r = qorin::distro::detect();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "unsupported distro: gentoo");
}

TEST(DetectInSandbox, MissingAndGarbledFile) {
  std::filesystem::remove("/etc/os-release");
  auto missing = qorin::distro::detect();
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "cannot read /etc/os-release");

  // The ID line is fine by itself, but the bytes FF FE are not valid UTF-8, and that makes the
  // whole file count as unreadable.
  put_os_release("ID=debian\nNAME=\"\xFF\xFE\"\n");
  auto garbled = qorin::distro::detect();
  ASSERT_FALSE(garbled.has_value());
  EXPECT_EQ(garbled.error().to_string(), "cannot read /etc/os-release");

  // A dangling link is as unreadable as a missing file.
  std::filesystem::remove("/etc/os-release");
  // The link itself exists, so only opening or following it shows that there is nothing to read.
  std::filesystem::create_symlink("/nonexistent/os-release", "/etc/os-release");
  auto dangling = qorin::distro::detect();
  ASSERT_FALSE(dangling.has_value());
  EXPECT_TRUE(dangling.error().is_unreadable());
}

}  // namespace
