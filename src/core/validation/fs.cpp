#include "core/validation/fs.hpp"

#include <sys/stat.h>
#include <unistd.h>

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
    if (part.empty()) return Err{RelativePathError{Kind::EmptyComponent}};
    if (part == "." || part == "..") return Err{RelativePathError{Kind::Traversal}};
    for (const char ch : part) {
      const auto b = static_cast<unsigned char>(ch);
      if (b <= 0x1F || b == 0x7F) return Err{RelativePathError{Kind::ControlCharacter}};
    }
    // File names come back to clients as text: bytes that are not UTF-8
    // are refused with the control-character case, the nearest there is.
    if (!text::is_valid_utf8(part)) return Err{RelativePathError{Kind::ControlCharacter}};
    if (part.size() > kMaxComponentBytes) return Err{RelativePathError{Kind::TooLong}};
    if (components.size() == kMaxComponents) return Err{RelativePathError{Kind::TooMany}};
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return RelativePath(std::move(components));
}

std::vector<std::string> RelativePath::parent_components() const {
  if (components_.empty()) return {};
  return {components_.begin(), components_.end() - 1};
}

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

// The most symbolic links one resolution follows, as the C library's
// realpath does; more is a loop.
constexpr int kMaxLinks = 40;

// realpath(3): follows every link, resolves "." and "..", and fails unless
// every component exists.
bool canonicalize(const std::string& path, std::string& out) {
  if (path.find('\0') != std::string::npos) return false;
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return false;
  out = resolved.get();
  return true;
}

bool inside(const std::string& target, const std::string& home) {
  if (target.compare(0, home.size(), home) != 0) return false;
  if (target.size() == home.size()) return true;
  return home == "/" || target[home.size()] == '/';
}

bool proper_ancestor(const std::string& ancestor, const std::string& path) {
  return ancestor.size() < path.size() && inside(path, ancestor);
}

std::string parent_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == 0 || slash == std::string::npos) return "/";
  return path.substr(0, slash);
}

std::string child_of(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out != "/") out += '/';
  out.append(name);
  return out;
}

bool read_link(const std::string& path, std::string& out) {
  std::string buffer(256, '\0');
  while (true) {
    const auto n = ::readlink(path.c_str(), buffer.data(), buffer.size());
    if (n < 0) return false;
    if (static_cast<std::size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<std::size_t>(n));
      out = std::move(buffer);
      return !out.empty();
    }
    buffer.resize(buffer.size() * 2);
  }
}

// The components still to walk: the text, and in front of its rest the
// targets of the links met on the way. Components are split at every "/";
// empty ones (doubled, leading or trailing "/") are kept, because after a
// non-directory even a trailing "/" fails, as it does for realpath.
class Pending {
 public:
  explicit Pending(std::string text) { frames_.push_back({std::move(text), 0}); }
  void push_front(std::string text) { frames_.push_back({std::move(text), 0}); }
  bool empty() const { return frames_.empty(); }
  std::string take() {
    auto& frame = frames_.back();
    const auto slash = frame.text.find('/', frame.pos);
    std::string name;
    if (slash == std::string::npos) {
      name = frame.text.substr(frame.pos);
      frames_.pop_back();
    } else {
      name = frame.text.substr(frame.pos, slash - frame.pos);
      frame.pos = slash + 1;
    }
    return name;
  }

 private:
  struct Frame {
    std::string text;
    std::size_t pos;
  };
  std::vector<Frame> frames_;
};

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

// Resolves like realpath(3) on the home joined with the text, one component
// at a time, but never looks at anything off the way to the home: a step
// that would leave the home (other than onto a directory above it on the
// way back in) is refused at once, before the file system is asked whether
// it exists. realpath alone would answer "not found" for a missing path
// outside the home and "escapes" for an existing one, which tells a caller,
// as root, what exists anywhere on the host.
Result<std::filesystem::path, PathError> locate_in_home(const AccountName& account,
                                                        std::string_view text) {
  using Kind = PathError::Kind;
  const std::string home = "/home/" + account.str();
  std::string canonical_home;
  if (!canonicalize(home, canonical_home)) return Err{PathError{Kind::NotFound}};
  if (text.find('\0') != std::string_view::npos) return Err{PathError{Kind::NotFound}};

  // Where the walk may stand: inside the home, or on a directory above the
  // home as written or as resolved (the way ".." and absolute texts come in).
  const auto on_the_way = [&](const std::string& p) {
    return inside(p, canonical_home) || proper_ancestor(p, canonical_home) || inside(home, p);
  };

  const bool absolute = !text.empty() && text.front() == '/';
  std::string current = absolute ? std::string("/") : canonical_home;
  Pending pending{std::string(text)};
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.take();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      current = parent_of(current);
      continue;
    }
    std::string next = child_of(current, name);
    if (!on_the_way(next)) return Err{PathError{Kind::EscapesHome}};
    struct stat st {};
    if (::lstat(next.c_str(), &st) != 0) return Err{PathError{Kind::NotFound}};
    if (S_ISLNK(st.st_mode)) {
      std::string target;
      if (++links > kMaxLinks || !read_link(next, target)) return Err{PathError{Kind::NotFound}};
      if (target.front() == '/') current = "/";
      pending.push_front(std::move(target));
      continue;
    }
    if (!S_ISDIR(st.st_mode) && !pending.empty()) return Err{PathError{Kind::NotFound}};
    current = std::move(next);
  }
  if (!inside(current, canonical_home)) return Err{PathError{Kind::EscapesHome}};
  return std::filesystem::path(current);
}

Result<std::filesystem::path, PathError> resolve_in_home(const AccountName& account,
                                                         std::string_view text) {
  auto located = locate_in_home(account, text);
  if (located && !safe_for_configuration(located->native())) {
    return Err{PathError{PathError::Kind::EscapesHome}};
  }
  return located;
}

}  // namespace qorin::core::validation
