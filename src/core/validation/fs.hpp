// Paths inside an account's home: the relative path a client names for a
// file write or removal, and the canonical location of a path in the home.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/validation/error.hpp"
#include "core/validation/name.hpp"

namespace qorin::core::validation {

struct RelativePathError {
  enum class Kind {
    Empty,
    Absolute,
    EmptyComponent,
    Traversal,
    ControlCharacter,
    TooLong,
    TooMany,
  };
  Kind kind = Kind::Empty;
  std::string message() const;
  bool operator==(const RelativePathError&) const = default;
};

// One to eight components, each 1 to 255 bytes, not "." or "..", without
// "/" or control bytes (and valid UTF-8).
class RelativePath {
 public:
  static constexpr std::size_t kMaxComponents = 8;
  static constexpr std::size_t kMaxComponentBytes = 255;

  static Result<RelativePath, RelativePathError> parse(std::string_view text);

  const std::vector<std::string>& components() const { return components_; }
  // The directories to walk: every component but the last.
  std::vector<std::string> parent_components() const;
  // The entry to write or remove (the last component).
  std::string_view file_name() const;
  // The components joined with "/".
  std::string as_path() const;

  bool operator==(const RelativePath&) const = default;
  std::strong_ordering operator<=>(const RelativePath&) const = default;

 private:
  explicit RelativePath(std::vector<std::string> components)
      : components_(std::move(components)) {}
  std::vector<std::string> components_;
};

struct PathError {
  enum class Kind { NotFound, EscapesHome };
  Kind kind = Kind::NotFound;
  std::string message() const;
  bool operator==(const PathError&) const = default;
};

// The canonical location of `text` (relative to "/home/<account>") with
// every symbolic link and ".." resolved, as root, reading nothing. It must
// lie inside the canonical home (the home itself counts). A canonical target
// that could not be written unquoted into a configuration line (control
// characters, white space, any of ;{}#"'$\ or invalid UTF-8) is refused as
// escaping the home: the account owns its tree and could otherwise smuggle
// directives into its own virtual host through a directory name.
Result<std::filesystem::path, PathError> resolve_in_home(const AccountName& account,
                                                         std::string_view text);

// A requested file mode with bits beyond the nine permission bits.
struct FileModeError {
  std::string message() const { return "the mode is not a plain permission mode"; }
  bool operator==(const FileModeError&) const = default;
};

}  // namespace qorin::core::validation
