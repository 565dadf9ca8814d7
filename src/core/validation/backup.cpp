/*
 * Checks backup ids, bucket names, object prefixes and regions, and resolves a local root on disk.
 * Each parse() runs its tests in order and returns the first failure as an error struct, which
 * message() turns into a sentence. Characters are tested before a name is split into labels or
 * segments, so the splitting can work byte by byte on ASCII. Accepted names are stored exactly as
 * given, while a resolved root keeps the spelling that realpath() returned.
 */
#include "core/validation/backup.hpp"

#include <cstdlib>
#include <memory>
#include <vector>

#include "core/validation/uuid_text.hpp"

namespace qorin::core::validation {

namespace {

constexpr std::string_view kDash = " \xe2\x80\x94 ";

std::string ticked(char32_t c) { return "`" + text::char_literal(c) + "`"; }

// Components of an absolute path as Path::components would list them:
// repeated and trailing separators and inner "." are not components.
std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // With a trailing "/", start equals the size for one more round, which gives an empty part that
  // is dropped. Otherwise start ends one past the size.
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const auto part = path.substr(start, slash - start);
    // ".." is kept as a component, so a path that uses it cannot match its canonical form.
    if (!part.empty() && part != ".") out.push_back(part);
    start = slash + 1;
  }
  return out;
}

}  // namespace

// ---- BackupId ----

std::string BackupIdError::message() const {
  switch (kind) {
    case Kind::WrongLength:
      return "a backup id is exactly " + std::to_string(expected) + " bytes, not " +
             std::to_string(actual);
    case Kind::Hyphen: return "a backup id has hyphens only at positions 8, 13, 18 and 23";
    case Kind::Character:
      return "a backup id holds only lowercase hexadecimal digits, not " + ticked(character);
  }
  // Reached only for a kind outside the enumerators, since each case above returns.
  return {};
}

Result<BackupId, BackupIdError> BackupId::parse(std::string_view text) {
  using Kind = BackupIdError::Kind;
  const auto check = uuid_text::check(text);
  switch (check.fault) {
    case uuid_text::Fault::None: break;
    case uuid_text::Fault::WrongLength:
      return Err{BackupIdError{Kind::WrongLength, uuid_text::kLength, check.actual, 0}};
    // The fields this kind does not use are given their default values, because the defaulted ==
    // compares them too.
    case uuid_text::Fault::Hyphen: return Err{BackupIdError{Kind::Hyphen, 36, 0, 0}};
    case uuid_text::Fault::Character:
      return Err{BackupIdError{Kind::Character, 36, 0, check.character}};
  }
  return BackupId(std::string(text));
}

// ---- LocalBackupRoot ----

LocalBackupRoot LocalBackupRoot::default_root() {
  // Does not go through resolve(), so the directory need not exist yet.
  return LocalBackupRoot(std::filesystem::path(std::string(kDefault)));
}

Result<LocalBackupRoot, LocalBackupRootRefused> LocalBackupRoot::resolve(
    const std::filesystem::path& path) {
  const std::string& given = path.native();
  // c_str() ends at the first null byte for realpath(), so a path with one inside would be
  // resolved as its shorter start.
  if (given.empty() || given.find('\0') != std::string::npos) return Err{LocalBackupRootRefused{}};
  // Given a null buffer, realpath() allocates the result with malloc, hence std::free as the
  // deleter. It returns null when the path does not exist or cannot be resolved.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(given.c_str(), nullptr),
                                                       &std::free);
  if (!resolved) return Err{LocalBackupRootRefused{}};
  const std::string canonical = resolved.get();
  // A relative path is never equal: the canonical one starts at "/".
  if (given.front() != '/' || components(given) != components(canonical)) {
    return Err{LocalBackupRootRefused{}};
  }
  return LocalBackupRoot(std::filesystem::path(canonical));
}

std::string LocalBackupRoot::as_str() const {
  // Only the text falls back to the default; path() still returns the stored path.
  if (!text::is_valid_utf8(path_.native())) return std::string(kDefault);
  return path_.native();
}

// ---- S3Bucket ----

std::string S3BucketError::message() const {
  switch (kind) {
    case Kind::Length:
      return "a bucket name is " + std::to_string(min) + " to " + std::to_string(max) +
             " bytes, not " + std::to_string(actual);
    case Kind::Character:
      return "a bucket name holds only lowercase letters, digits, `-` and `.`, not " +
             ticked(character);
    case Kind::Edge: return "a bucket name begins and ends with a letter or a digit";
    case Kind::EmptyLabel:
      return "a bucket name has no empty label" + std::string(kDash) + "`..` is not a bucket";
    case Kind::IpAddress: return "a bucket name may not be spelled like an IP address";
  }
  return {};
}

Result<S3Bucket, S3BucketError> S3Bucket::parse(std::string_view text) {
  using Kind = S3BucketError::Kind;
  // Starts as a Length error with the bounds 3 and 63 filled in, so the size test only has to add
  // the actual size.
  S3BucketError e;
  if (text.size() < 3 || text.size() > 63) {
    e.actual = text.size();
    return Err{e};
  }
  for (std::size_t i = 0; i < text.size();) {
    // Decoding whole code points lets the error name the character the user typed, not its first
    // byte. A malformed byte is reported as U+FFFD.
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    if (!cp.valid || !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) {
      e.kind = Kind::Character;
      e.character = c;
      return Err{e};
    }
    i += cp.size;
  }
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // The length test above guarantees that front() and back() exist.
  if (!alnum(text.front()) || !alnum(text.back())) {
    e.kind = Kind::Edge;
    return Err{e};
  }
  std::size_t labels = 0;
  bool all_digit_labels = true;
  std::size_t start = 0;
  while (true) {
    const auto dot = text.find('.', start);
    const auto label = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // Dots at either end were refused as Edge, so only two dots in a row get here: in "a..b" the
    // second label starts and ends at 2.
    if (label.empty()) {
      e.kind = Kind::EmptyLabel;
      return Err{e};
    }
    ++labels;
    for (const char c : label) {
      if (c < '0' || c > '9') all_digit_labels = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (labels == 4 && all_digit_labels) {
    e.kind = Kind::IpAddress;
    return Err{e};
  }
  return S3Bucket(std::string(text));
}

// ---- S3ObjectPrefix ----

std::string S3ObjectPrefixError::message() const {
  switch (kind) {
    case Kind::TooLong:
      return "an object prefix is at most " + std::to_string(limit) + " bytes, not " +
             std::to_string(actual);
    case Kind::LeadingSlash:
      return "an object prefix does not begin with `/`" + std::string(kDash) + "a key has no root";
    case Kind::Character:
      return "an object prefix holds only letters, digits, `/`, `_`, `-` and `.`, not " +
             ticked(character);
    case Kind::EmptySegment: return "an object prefix has no empty segment and no trailing `/`";
    case Kind::DotSegment: return "an object prefix has no `.` or `..` segment";
  }
  return {};
}

Result<S3ObjectPrefix, S3ObjectPrefixError> S3ObjectPrefix::parse(std::string_view text) {
  using Kind = S3ObjectPrefixError::Kind;
  S3ObjectPrefixError e;
  // The error's default kind is TooLong with limit 256, so only the size is set.
  if (text.size() > 256) {
    e.actual = text.size();
    return Err{e};
  }
  // An empty prefix is valid. It must return before front() is read and before the segment loop,
  // which would refuse it as an empty segment.
  if (text.empty()) return S3ObjectPrefix(std::string());
  // Tested before the split, so "/a" is reported as a leading slash and not as an empty segment.
  if (text.front() == '/') {
    e.kind = Kind::LeadingSlash;
    return Err{e};
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '/' || c == '_' || c == '-' || c == '.';
    if (!cp.valid || !ok) {
      e.kind = Kind::Character;
      e.character = c;
      return Err{e};
    }
    i += cp.size;
  }
  std::size_t start = 0;
  while (true) {
    const auto slash = text.find('/', start);
    const auto segment = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Catches "a//b" and also "a/": after its slash start equals the size, and substr() gives an
    // empty last segment.
    if (segment.empty()) {
      e.kind = Kind::EmptySegment;
      return Err{e};
    }
    // Only a whole segment counts, so "a..b" and "..." are accepted.
    if (segment == "." || segment == "..") {
      e.kind = Kind::DotSegment;
      return Err{e};
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return S3ObjectPrefix(std::string(text));
}

// ---- S3Region ----

std::string S3RegionError::message() const {
  switch (kind) {
    case Kind::Empty: return "a region cannot be empty";
    case Kind::TooLong:
      return "a region is at most " + std::to_string(limit) + " bytes, not " +
             std::to_string(actual);
    case Kind::Character:
      return "a region holds only lowercase letters, digits and `-`, not " + ticked(character);
  }
  return {};
}

Result<S3Region, S3RegionError> S3Region::parse(std::string_view text) {
  using Kind = S3RegionError::Kind;
  S3RegionError e;
  // A new error already has the kind Empty.
  if (text.empty()) return Err{e};
  // Size is counted in bytes and tested before the characters, so an overlong text is reported as
  // TooLong whatever it holds.
  if (text.size() > 32) {
    e.kind = Kind::TooLong;
    e.actual = text.size();
    return Err{e};
  }
  for (std::size_t i = 0; i < text.size();) {
    const auto cp = text::decode_at(text, i);
    const char32_t c = cp.value;
    // The valid flag is tested along with the ranges; either failure reports the decoded value.
    if (!cp.valid || !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) {
      e.kind = Kind::Character;
      e.character = c;
      return Err{e};
    }
    i += cp.size;
  }
  return S3Region(std::string(text));
}

}  // namespace qorin::core::validation
