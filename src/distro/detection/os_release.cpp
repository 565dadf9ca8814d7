#include "distro/detection/os_release.hpp"

#include <array>

namespace qorin::distro::detection {
namespace {

// Every character with the Unicode White_Space property, UTF-8 encoded.
constexpr std::array<std::string_view, 25> kWhiteSpace = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

bool strip_leading_space(std::string_view& s) {
  for (auto ws : kWhiteSpace) {
    if (s.starts_with(ws)) {
      s.remove_prefix(ws.size());
      return true;
    }
  }
  return false;
}

bool strip_trailing_space(std::string_view& s) {
  for (auto ws : kWhiteSpace) {
    if (s.ends_with(ws)) {
      s.remove_suffix(ws.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string unquote(std::string_view value) {
  while (strip_leading_space(value)) {
  }
  while (strip_trailing_space(value)) {
  }
  while (value.starts_with('"')) value.remove_prefix(1);
  while (value.ends_with('"')) value.remove_suffix(1);
  return std::string(value);
}

core::Result<DistroInfo, DetectError> parse(std::string_view text) {
  std::string id;
  std::string version_id;
  while (!text.empty()) {
    std::string_view line;
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (line.starts_with("ID=")) {
      id = unquote(line.substr(3));
    } else if (line.starts_with("VERSION_ID=")) {
      version_id = unquote(line.substr(11));
    }
  }
  DistroFamily family;
  if (id == "ubuntu" || id == "debian") {
    family = DistroFamily::Debian;
  } else if (id == "almalinux" || id == "rocky") {
    family = DistroFamily::Rhel;
  } else {
    return core::Err{DetectError(DetectError::Unsupported{std::move(id)})};
  }
  return DistroInfo{std::move(id), std::move(version_id), family};
}

}  // namespace qorin::distro::detection
