// What a site serves: files, PHP through the account's pool of one version,
// or a proxy to a loopback or private address. On the wire: 1, 2, 3.
#pragma once

#include <variant>

#include "core/validation/web.hpp"

namespace qorin::ops::sites {

struct SiteBackend {
  struct Static {
    bool operator==(const Static&) const = default;
  };
  struct Php {
    core::validation::PhpVersion version;
    bool operator==(const Php&) const = default;
  };
  struct Proxy {
    core::validation::Upstream upstream;
    bool operator==(const Proxy&) const = default;
  };
  std::variant<Static, Php, Proxy> kind;

  const Php* php() const { return std::get_if<Php>(&kind); }
  const Proxy* proxy() const { return std::get_if<Proxy>(&kind); }
  bool operator==(const SiteBackend&) const = default;
};

}  // namespace qorin::ops::sites
