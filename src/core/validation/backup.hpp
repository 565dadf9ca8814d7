// Names of backups and of the places they are stored.
#pragma once

#include <compare>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "core/validation/error.hpp"

namespace qorin::core::validation {

struct BackupIdError {
  enum class Kind { WrongLength, Hyphen, Character };
  Kind kind = Kind::WrongLength;
  std::size_t expected = 36, actual = 0;  // WrongLength
  char32_t character = 0;                 // Character
  std::string message() const;
  bool operator==(const BackupIdError&) const = default;
};

// A lowercase UUID text, 36 bytes.
class BackupId {
 public:
  static Result<BackupId, BackupIdError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  const std::string& str() const { return text_; }
  bool operator==(const BackupId&) const = default;
  std::strong_ordering operator<=>(const BackupId&) const = default;

 private:
  explicit BackupId(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// LocalBackupRoot::resolve refused the path. It has no text of its own:
// callers report an unusable root in their own words.
struct LocalBackupRootRefused {
  bool operator==(const LocalBackupRootRefused&) const = default;
};

// The directory under which local backups live: the default, or a path that
// was already canonical when it was resolved.
class LocalBackupRoot {
 public:
  static constexpr std::string_view kDefault = "/var/backups/qorin";

  // The default root, "/var/backups/qorin" ("default" is a C++ keyword).
  static LocalBackupRoot default_root();
  // The root at `path` when `path` exists and is already canonical
  // (absolute, no symbolic link, no ".."); doubled or trailing "/" and
  // inner "." components do not count as differences.
  static Result<LocalBackupRoot, LocalBackupRootRefused> resolve(const std::filesystem::path& path);

  const std::filesystem::path& path() const { return path_; }
  // The root as text; a path that is not valid UTF-8 gives the default text.
  std::string as_str() const;

  bool operator==(const LocalBackupRoot&) const = default;

 private:
  explicit LocalBackupRoot(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

struct S3BucketError {
  enum class Kind { Length, Character, Edge, EmptyLabel, IpAddress };
  Kind kind = Kind::Length;
  std::size_t min = 3, max = 63, actual = 0;  // Length
  char32_t character = 0;                     // Character
  std::string message() const;
  bool operator==(const S3BucketError&) const = default;
};

class S3Bucket {
 public:
  static Result<S3Bucket, S3BucketError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  bool operator==(const S3Bucket&) const = default;

 private:
  explicit S3Bucket(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct S3ObjectPrefixError {
  enum class Kind { TooLong, LeadingSlash, Character, EmptySegment, DotSegment };
  Kind kind = Kind::TooLong;
  std::size_t limit = 256, actual = 0;  // TooLong
  char32_t character = 0;               // Character
  std::string message() const;
  bool operator==(const S3ObjectPrefixError&) const = default;
};

class S3ObjectPrefix {
 public:
  static Result<S3ObjectPrefix, S3ObjectPrefixError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  bool operator==(const S3ObjectPrefix&) const = default;

 private:
  explicit S3ObjectPrefix(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

struct S3RegionError {
  enum class Kind { Empty, TooLong, Character };
  Kind kind = Kind::Empty;
  std::size_t limit = 32, actual = 0;  // TooLong
  char32_t character = 0;              // Character
  std::string message() const;
  bool operator==(const S3RegionError&) const = default;
};

class S3Region {
 public:
  static Result<S3Region, S3RegionError> parse(std::string_view text);
  std::string_view as_str() const { return text_; }
  bool operator==(const S3Region&) const = default;

 private:
  explicit S3Region(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

}  // namespace qorin::core::validation
