// The one error of every certificate operation. A variant that carries a
// text puts it in place of "{}" in its message; the variant's index is its
// place in the list below, which the SSL service maps to an AgentError code.
//
// No variant ever carries what the private-key tool wrote to standard error:
// a key's tool may echo key material.
#pragma once

#include <cstddef>
#include <string>
#include <type_traits>
#include <variant>

#include "core/result.hpp"
#include "ops/safe_write/safe_write_error.hpp"
#include "ops/sites/sites_op_error.hpp"

namespace qorin::ops::ssl {

class SslOpError {
 public:
  // 0 "the private key does not match the certificate"
  struct KeyMismatch { bool operator==(const KeyMismatch&) const = default; };
  // 1 "the certificate could not be parsed: {}": openssl's standard error.
  struct CertificateUnparsable {
    std::string text;
    bool operator==(const CertificateUnparsable&) const = default;
  };
  // 2 "the private key could not be parsed"
  struct KeyUnparsable { bool operator==(const KeyUnparsable&) const = default; };
  // 3 "the certificate's expiry could not be read: {}"
  struct ExpiryUnreadable {
    std::string text;
    bool operator==(const ExpiryUnreadable&) const = default;
  };
  // 4 "could not run the certificate tool: {}"
  struct ToolFailed { std::string text; bool operator==(const ToolFailed&) const = default; };
  // 5 "site '{}' was not found": the domain.
  struct SiteNotFound { std::string text; bool operator==(const SiteNotFound&) const = default; };
  // 6 "no certificate is installed for '{}'": the domain.
  struct NoCertificate {
    std::string text;
    bool operator==(const NoCertificate&) const = default;
  };
  // 7 "a certificate is already installed for '{}'": the domain.
  struct AlreadyInstalled {
    std::string text;
    bool operator==(const AlreadyInstalled&) const = default;
  };
  // 8 "failed to write the certificate material: {}"
  struct WriteMaterial {
    std::string text;
    bool operator==(const WriteMaterial&) const = default;
  };
  // 9 "nginx validation failed: {}": nginx's output.
  struct Validation { std::string text; bool operator==(const Validation&) const = default; };
  // 10 "nginx reload failed: {}": the reload's output.
  struct Reload { std::string text; bool operator==(const Reload&) const = default; };
  // 11 "failed to render the site configuration: {}"
  struct Render { std::string text; bool operator==(const Render&) const = default; };
  // 12 "failed to write the site configuration: {}"
  struct WriteSite { std::string text; bool operator==(const WriteSite&) const = default; };

  // 13 "site '{}' already exists": a name the request would serve that
  // another site's vhost lists.
  struct NameTaken { std::string text; bool operator==(const NameTaken&) const = default; };

  using Variant = std::variant<KeyMismatch, CertificateUnparsable, KeyUnparsable,
                               ExpiryUnreadable, ToolFailed, SiteNotFound, NoCertificate,
                               AlreadyInstalled, WriteMaterial, Validation, Reload, Render,
                               WriteSite, NameTaken>;

  template <class T, class = std::enable_if_t<std::is_constructible_v<Variant, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, SslOpError>>>
  SslOpError(T&& alternative) : value_(std::forward<T>(alternative)) {}  // NOLINT: implicit

  // Validation and Reload keep their text; everything else is WriteMaterial
  // with the write's whole message.
  static SslOpError from_safe_write(const safe_write::SafeWriteError& error);
  // NotFound, Validation, Reload and Render keep their text, AlreadyExists
  // is NameTaken; everything else is WriteSite with the site error's whole
  // message.
  static SslOpError from_sites(const sites::SitesOpError& error);

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(value_);
  }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&value_);
  }
  // The carried text; empty for the variants that carry none.
  std::string text() const;
  // The display text the client reads.
  std::string message() const;

  bool operator==(const SslOpError&) const = default;

 private:
  Variant value_;
};

template <class T>
using SslResult = core::Result<T, SslOpError>;

}  // namespace qorin::ops::ssl
