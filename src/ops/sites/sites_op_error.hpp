// The one error of every site operation. Each variant carries one text, put
// in place of "{}" in its message; the variant's index is its place in the
// list below, which the Sites service maps to an AgentError code.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "core/result.hpp"
#include "ops/php/php_op_error.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::sites {

class SitesOpError {
 public:
  // 0 "site '{}' already exists": the domain.
  struct AlreadyExists { std::string text; bool operator==(const AlreadyExists&) const = default; };
  // 1 "site '{}' was not found": the domain.
  struct NotFound { std::string text; bool operator==(const NotFound&) const = default; };
  // 2 "nginx validation failed: {}": the validator's standard error, untrimmed.
  struct Validation { std::string text; bool operator==(const Validation&) const = default; };
  // 3 "nginx reload failed: {}": the reload command's standard error.
  struct Reload { std::string text; bool operator==(const Reload&) const = default; };
  // 4 "failed to render the site configuration: {}": the RenderError text.
  struct Render { std::string text; bool operator==(const Render&) const = default; };
  // 5 "failed to write the site configuration: {}": a SafeWriteError's or
  // PhpOpError's whole message.
  struct Write { std::string text; bool operator==(const Write&) const = default; };
  // 6 "could not create the document root as the account: {}": the PrivError text.
  struct DocumentRoot { std::string text; bool operator==(const DocumentRoot&) const = default; };
  // 7 "could not create the site log directory: {}": "{path}: {system error}".
  struct LogDirectory { std::string text; bool operator==(const LogDirectory&) const = default; };
  // 8 "the document root is not inside the account's home: {}":
  // "path escapes account home" or "path not found".
  struct OutsideHome { std::string text; bool operator==(const OutsideHome&) const = default; };
  // 9 "PHP {} is not installed on this host": the version.
  struct PhpNotInstalled {
    std::string text;
    bool operator==(const PhpNotInstalled&) const = default;
  };
  // 10 "could not read the site configuration at {}": the path.
  struct ReadConfig { std::string text; bool operator==(const ReadConfig&) const = default; };
  // 11 "could not read the site log at {}": the log directory or the log's name.
  struct ReadLog { std::string text; bool operator==(const ReadLog&) const = default; };
  // 12 "nginx's server-name table cannot take this site's names: {}": which
  // name and why (server_name_hash.hpp).
  struct NameTable { std::string text; bool operator==(const NameTable&) const = default; };

  using Variant = std::variant<AlreadyExists, NotFound, Validation, Reload, Render, Write,
                               DocumentRoot, LogDirectory, OutsideHome, PhpNotInstalled,
                               ReadConfig, ReadLog, NameTable>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, SitesOpError>>>
  SitesOpError(T&& alternative) : value_(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // Validation and Reload keep their text; everything else is Write with the
  // write's whole message.
  static SitesOpError from_safe_write(const safe_write::SafeWriteError& error);
  // NotInstalled keeps its version, Reload its text (so a failed php-fpm
  // reload reads "nginx reload failed: ..."); everything else is Write with
  // the PHP error's whole message.
  static SitesOpError from_php(const php::PhpOpError& error);

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  // The carried text.
  const std::string& text() const;
  // The display text the client reads.
  std::string message() const;

  bool operator==(const SitesOpError&) const = default;

 private:
  Variant value_;
};

template <class T>
using SitesResult = core::Result<T, SitesOpError>;

}  // namespace qorin::ops::sites
