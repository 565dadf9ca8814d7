/*
 * Walks the text line by line, keeps the two wanted values unquoted, then turns the id into a
 * family or an Unsupported error.
 */
#include "distro/detection/os_release.hpp"

#include "core/text/white_space.hpp"

namespace qorin::distro::detection {

std::string unquote(std::string_view value) {
  // Trimming comes first so that quotes become the outermost characters; white space inside the
  // quotes stays.
  value = core::text::trim(value);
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
    // A last line without a newline is still read, and emptying the text ends the loop.
    if (nl == std::string_view::npos) {
      line = text;
      text = {};
    } else {
      line = text.substr(0, nl);
      text.remove_prefix(nl + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    // The key must open the line, so VERSION_ID= cannot match here.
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
