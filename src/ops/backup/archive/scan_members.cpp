#include "ops/backup/archive/scan_members.hpp"

#include <fmt/format.h>

#include "core/text/utf8.hpp"

namespace qorin::ops::backup {

bool inside_layout(std::string_view member) {
  while (!member.empty() && member.back() == '/') member.remove_suffix(1);
  const bool placed = member == "home" || member == "databases" || member == "manifest.json" ||
                      member.starts_with("home/") || member.starts_with("databases/");
  if (!placed) return false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = member.find('/', start);
    const std::string_view piece =
        member.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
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

BackupResult<std::vector<std::string>> scan_members(const BackupHost& host,
                                                    const std::filesystem::path& archive) {
  auto members = host.list_members(archive);
  if (!members) return core::Err{std::move(members).error()};
  for (const std::string& member : *members) {
    if (!inside_layout(member)) {
      return core::Err{BackupError::member_outside_layout(escape_member_name(member))};
    }
  }
  return std::move(*members);
}

}  // namespace qorin::ops::backup
