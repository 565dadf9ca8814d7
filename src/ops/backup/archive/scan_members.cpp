#include "ops/backup/archive/scan_members.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/text/utf8.hpp"

namespace qorin::ops::backup {

void LayoutScan::piece(std::string_view bytes) {
  if (kept_.size() < kKept) kept_.append(bytes.substr(0, kKept - kept_.size()));
  length_ += bytes.size();
  for (const char c : bytes) {
    if (c == '/') {
      climbs_ = climbs_ || (part_ == 2 && dots_);
      part_ = 0;
      dots_ = true;
      ++slashes_;
    } else {
      part_ = std::min<std::size_t>(part_ + 1, 3);
      dots_ = dots_ && c == '.';
      slashes_ = 0;
    }
  }
}

BackupResult<void> LayoutScan::name_end() {
  // The finished name; the scan starts afresh for the next.
  const LayoutScan name = std::exchange(*this, LayoutScan());
  const bool climbs = name.climbs_ || (name.part_ == 2 && name.dots_);
  // The name without its trailing slashes, as far as it was kept: enough to
  // tell where it is placed, which its first ten bytes decide.
  const std::size_t trimmed = name.length_ - name.slashes_;
  const std::string_view head = std::string_view(name.kept_).substr(0, trimmed);
  const bool placed = (trimmed == head.size() && (head == "home" || head == "databases" || head == "manifest.json")) ||
                      head.starts_with("home/") || head.starts_with("databases/");
  if (placed && !climbs) return core::Unit{};
  return core::Err{BackupError::member_outside_layout(escape_member_name(name.kept_))};
}

bool inside_layout(std::string_view member) {
  LayoutScan scan;
  scan.piece(member);
  return static_cast<bool>(scan.name_end());
}

std::string escape_member_name(std::string_view member) {
  std::string out;
  for (std::size_t i = 0; i < member.size();) {
    const auto cp = core::text::decode_at(member, i);
    i += cp.size;
    const char32_t c = cp.value;
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\'': out += "\\'"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c >= 0x20 && c <= 0x7E) {
          out += static_cast<char>(c);
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  // Every character of the escaped text is ASCII: one byte each.
  if (out.size() > kShownMemberChars) out.resize(kShownMemberChars);
  return out;
}

BackupResult<void> scan_members(const BackupHost& host, const std::filesystem::path& archive) {
  LayoutScan scan;
  return host.list_members(archive, scan);
}

}  // namespace qorin::ops::backup
