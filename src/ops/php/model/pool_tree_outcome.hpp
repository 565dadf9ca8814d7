// The result of validating and reloading one version's pool tree at start-up.
#pragma once

#include <string>
#include <variant>

namespace qorin::ops::php {

struct PoolTreeStatus {
  // The tree validated and its service was reloaded onto it.
  struct Reloaded {
    bool operator==(const Reloaded&) const = default;
  };
  // The validator refused the tree (the service was not reloaded): its
  // standard error.
  struct Rejected {
    std::string stderr_text;
    bool operator==(const Rejected&) const = default;
  };
  // Anything else: the failure's display text.
  struct ReloadFailed {
    std::string message;
    bool operator==(const ReloadFailed&) const = default;
  };
  using Variant = std::variant<Reloaded, Rejected, ReloadFailed>;
};

struct PoolTreeOutcome {
  std::string version;
  PoolTreeStatus::Variant status;

  bool operator==(const PoolTreeOutcome&) const = default;
};

}  // namespace qorin::ops::php
