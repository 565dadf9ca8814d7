/*
 * Checks paths in two separate ways. RelativePath::parse works on the text alone, splitting it
 * into components and refusing any that could leave the tree or not be shown as text.
 * resolve_in_home asks the file system instead: it resolves the account's home and the requested
 * path with realpath, then compares the two results. It therefore accepts ".." and absolute paths
 * as long as the resolved target lies in the home, and it needs both to exist.
 */
#include "core/validation/fs.hpp"

#include <cstdlib>
#include <memory>

namespace qorin::core::validation {

std::string RelativePathError::message() const {
  switch (kind) {
    case Kind::Empty: return "path is empty";
    case Kind::Absolute: return "path is absolute";
    case Kind::EmptyComponent: return "path has an empty component";
    case Kind::Traversal: return "path component traverses the tree";
    case Kind::ControlCharacter: return "path component holds a control character";
    case Kind::TooLong: return "path component is too long";
    case Kind::TooMany: return "path has too many components";
  }
  return {};
}

Result<RelativePath, RelativePathError> RelativePath::parse(std::string_view text) {
  using Kind = RelativePathError::Kind;
  if (text.empty()) return Err{RelativePathError{Kind::Empty}};
  if (text.front() == '/') return Err{RelativePathError{Kind::Absolute}};
  std::vector<std::string> components;
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const auto part =
        text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // Also catches doubled and trailing slashes: "a//b" and "a/" both produce an empty part.
    if (part.empty()) return Err{RelativePathError{Kind::EmptyComponent}};
    // Only the exact names are refused; "..." or "..a" are ordinary file names.
    if (part == "." || part == "..") return Err{RelativePathError{Kind::Traversal}};
    for (const char ch : part) {
      const auto b = static_cast<unsigned char>(ch);
      // Bytes from 0x80 up must pass this test, since they form the non-ASCII characters that the
      // UTF-8 check below judges.
      if (b <= 0x1F || b == 0x7F) return Err{RelativePathError{Kind::ControlCharacter}};
    }
    // File names come back to clients as text: bytes that are not UTF-8
    // are refused with the control-character case, the nearest there is.
    if (!text::is_valid_utf8(part)) return Err{RelativePathError{Kind::ControlCharacter}};
    if (part.size() > kMaxComponentBytes) return Err{RelativePathError{Kind::TooLong}};
    // Tested before the component is added, so exactly kMaxComponents are accepted and the next
    // one fails.
    if (components.size() == kMaxComponents) return Err{RelativePathError{Kind::TooMany}};
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return RelativePath(std::move(components));
}

std::vector<std::string> RelativePath::parent_components() const {
  // Without this guard, end() - 1 on an empty vector would be undefined. A path of one component
  // has an empty parent list.
  if (components_.empty()) return {};
  return {components_.begin(), components_.end() - 1};
}

// The view points into this object's own string, so it must not outlive the path.
std::string_view RelativePath::file_name() const {
  if (components_.empty()) return {};
  return components_.back();
}

std::string RelativePath::as_path() const {
  std::string out;
  for (const auto& c : components_) {
    if (!out.empty()) out += '/';
    out += c;
  }
  return out;
}

std::string PathError::message() const {
  switch (kind) {
    case Kind::NotFound: return "path not found";
    case Kind::EscapesHome: return "path escapes account home";
  }
  return {};
}

namespace {

// realpath(3): follows every link, resolves "." and "..", and fails unless
// every component exists.
bool canonicalize(const std::string& path, std::string& out) {
  // c_str() would end at an embedded NUL, and realpath would then resolve a shorter path than the
  // one given.
  if (path.find('\0') != std::string::npos) return false;
  // Given a null buffer, realpath allocates the result with malloc, so it has to be released with
  // free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return false;
  out = resolved.get();
  return true;
}

// Expects two canonical paths, because it compares characters only. The one after the prefix must
// be a slash: with home "/home/ann", "/home/ann/www" is inside and "/home/anna" is not. A home of
// "/" already ends in its slash and needs the exception.
bool inside(const std::string& target, const std::string& home) {
  if (target.compare(0, home.size(), home) != 0) return false;
  if (target.size() == home.size()) return true;
  return home == "/" || target[home.size()] == '/';
}

// Characters that would end or bend an unquoted nginx `root` value.
bool safe_for_configuration(std::string_view path) {
  for (std::size_t i = 0; i < path.size();) {
    const auto cp = text::decode_at(path, i);
    if (!cp.valid || text::is_control(cp.value) || text::is_white_space(cp.value)) return false;
    switch (cp.value) {
      case ';': case '{': case '}': case '#': case '"': case '\'': case '$': case '\\':
        return false;
      default:
        break;
    }
    i += cp.size;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path, PathError> resolve_in_home(const AccountName& account,
                                                         std::string_view text) {
  const std::string home = "/home/" + account.str();
  std::string canonical_home;
  // The home is resolved too, since it may be a link itself. If /home/ann led to /srv/ann, targets
  // would begin with /srv/ann and never match the unresolved name.
  if (!canonicalize(home, canonical_home)) return Err{PathError{PathError::Kind::NotFound}};

  std::string joined;
  if (!text.empty() && text.front() == '/') {
    joined = std::string(text);
  } else if (text.empty()) {
    joined = home;
  } else {
    joined = home + "/" + std::string(text);
  }
  std::string target;
  if (!canonicalize(joined, target)) return Err{PathError{PathError::Kind::NotFound}};
  // Both tests look at the resolved target, not the request, because a link with a plain name can
  // lead elsewhere or to a name with refused characters. Either failure is reported as
  // EscapesHome.
  if (!inside(target, canonical_home) || !safe_for_configuration(target)) {
    return Err{PathError{PathError::Kind::EscapesHome}};
  }
  return std::filesystem::path(target);
}

}  // namespace qorin::core::validation
