// The one error of every PHP operation. Each variant carries the values its
// text names; the variant's index is its place in the list below, which the
// PHP service maps to an AgentError code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <variant>

#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::php {

class PhpOpError {
 public:
  // 0 "PHP {version} is not a supported version"
  struct UnsupportedVersion {
    std::string version;
    bool operator==(const UnsupportedVersion&) const = default;
  };
  // 1 "PHP {version} is not installed on this host"
  struct NotInstalled {
    std::string version;
    bool operator==(const NotInstalled&) const = default;
  };
  // 2 "`{name}` is not a setting a customer may change"
  struct SettingNotAllowed {
    std::string name;
    bool operator==(const SettingNotAllowed&) const = default;
  };
  // 3 "`{value}` is not a valid value for `{name}`"
  struct InvalidValue {
    std::string value;
    std::string name;
    bool operator==(const InvalidValue&) const = default;
  };
  // 4 "`{value}` exceeds the maximum of {maximum} allowed for `{name}`"
  struct ExceedsMaximum {
    std::string value;
    std::uint64_t maximum = 0;
    std::string name;
    bool operator==(const ExceedsMaximum&) const = default;
  };
  // 5 "the value of `{name}` cannot contain a control character"
  struct ControlCharacter {
    std::string name;
    bool operator==(const ControlCharacter&) const = default;
  };
  // 6 "a worker budget of {value} is outside {lowest}..={highest}"
  struct WorkerBudget {
    std::uint32_t value = 0;
    std::uint32_t lowest = 0;
    std::uint32_t highest = 0;
    bool operator==(const WorkerBudget&) const = default;
  };
  // 7 "failed to render the php-fpm pool: {text}"
  struct Render {
    std::string text;
    bool operator==(const Render&) const = default;
  };
  // 8 "php-fpm validation failed: {output}": the validator's standard error.
  struct Validation {
    std::string output;
    bool operator==(const Validation&) const = default;
  };
  // 9 "php-fpm reload failed: {output}": the reload command's standard error.
  struct Reload {
    std::string output;
    bool operator==(const Reload&) const = default;
  };
  // 10 "failed to write the php-fpm pool: {text}"
  struct Write {
    std::string text;
    bool operator==(const Write&) const = default;
  };
  // 11 "the package manager failed: {text}"
  struct PackageManager {
    std::string text;
    bool operator==(const PackageManager&) const = default;
  };
  // 12 "could not enable the php-fpm service: {text}"
  struct EnableService {
    std::string text;
    bool operator==(const EnableService&) const = default;
  };
  // 13 "another operation for account `{account}` is already running"
  struct Busy {
    std::string account;
    bool operator==(const Busy&) const = default;
  };
  // 14 "a worker budget of {value} is more than the {connections} database
  // connections each database user of the account is assured of"
  struct WorkerConnections {
    std::uint32_t value = 0;
    std::uint32_t connections = 0;
    bool operator==(const WorkerConnections&) const = default;
  };

  using Variant = std::variant<UnsupportedVersion, NotInstalled, SettingNotAllowed, InvalidValue,
                               ExceedsMaximum, ControlCharacter, WorkerBudget, Render, Validation,
                               Reload, Write, PackageManager, EnableService, Busy, WorkerConnections>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, PhpOpError>>>
  PhpOpError(T&& alternative) : value_(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // A failed transactional write: its validation and reload failures keep
  // their carried text; every other failure becomes Write carrying the
  // write's whole display text ("could not run /usr/sbin/php-fpm8.2: ...").
  static PhpOpError from_safe_write(const safe_write::SafeWriteError& error);

  const Variant& value() const { return value_; }
  // The variant's number, 0 to 14.
  std::size_t index() const { return value_.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }

  // The display text the client reads.
  std::string message() const;

  bool operator==(const PhpOpError&) const = default;

 private:
  Variant value_;
};

}  // namespace qorin::ops::php
