/*
 * Turns the version text printed by host tools into numbers and compares them with a required
 * minimum. Each tool has its own function that finds where the number lies, and both hand that
 * spot to one shared parser. An empty result means "no version found" from the parsers but
 * "requirement met" from check_version, so callers must not treat the two alike.
 */
#include "distro/adapter/tool_versions.hpp"

#include <cctype>

namespace qorin::distro::adapter {

namespace {

// The cast matters: std::isdigit is undefined for a negative char other than EOF.
bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

// "MAJOR.MINOR[.PATCH]" at the start of `text`; at least a major and a minor.
std::optional<ToolVersion> leading_version(std::string_view text) {
  unsigned parts[3] = {0, 0, 0};
  int count = 0;
  std::size_t i = 0;
  while (count < 3 && i < text.size() && digit(text[i])) {
    unsigned value = 0;
    while (i < text.size() && digit(text[i])) {
      // Tested before the multiplication, so value stays at or below 1000009 and cannot wrap.
      if (value > 100000) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    parts[count++] = value;
    // A dot counts only when a digit follows, so "2.38-rc1" and "2.38." both end as 2.38.0.
    if (i < text.size() && text[i] == '.' && i + 1 < text.size() && digit(text[i + 1])) {
      ++i;
    } else {
      break;
    }
  }
  if (count < 2) return std::nullopt;
  return ToolVersion{parts[0], parts[1], parts[2]};
}

}  // namespace

// Appended piece by piece: GCC 12 at -O3 takes chains of `+` on strings for
// overlapping copies (-Wrestrict).
std::string ToolVersion::str() const {
  std::string out = std::to_string(major);
  out.append(".").append(std::to_string(minor)).append(".").append(std::to_string(patch));
  return out;
}

std::optional<ToolVersion> setpriv_version(std::string_view output) {
  constexpr std::string_view kFrom = "util-linux ";
  const std::size_t at = output.find(kFrom);
  if (at == std::string_view::npos) return std::nullopt;
  return leading_version(output.substr(at + kFrom.size()));
}

std::optional<ToolVersion> mariadb_version(std::string_view output) {
  constexpr std::string_view kSuffix = "-MariaDB";
  const std::size_t end = output.find(kSuffix);
  if (end == std::string_view::npos) return std::nullopt;
  // Walks back from the marker, so in "Ver 15.1 Distrib 10.11.6-MariaDB" it stops at the space
  // before 10 and 15.1 is never considered.
  std::size_t start = end;
  while (start > 0 && (digit(output[start - 1]) || output[start - 1] == '.')) --start;
  auto version = leading_version(output.substr(start, end - start));
  if (!version) return std::nullopt;
  return version;
}

std::optional<std::string> check_version(const VersionNeed& need, const ToolVersion& found) {
  // Members compare in declaration order as numbers, so 10.11.6 passes a minimum of 10.4.2 because
  // 11 exceeds 4.
  if (found >= need.minimum) return std::nullopt;
  const ToolVersion& m = need.minimum;
  std::string out(need.tool);
  out.append(" ").append(std::to_string(m.major)).append(".").append(std::to_string(m.minor));
  if (m.patch != 0) out.append(".").append(std::to_string(m.patch));
  out.append(" or later is needed (").append(need.feature).append("); this host has ").append(found.str());
  return out;
}

}  // namespace qorin::distro::adapter
