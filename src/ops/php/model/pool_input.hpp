// What a pool write needs.
#pragma once

#include <cstdint>
#include <vector>

#include "core/validation/name.hpp"
#include "core/validation/web.hpp"
#include "ops/php/model/php_override.hpp"

namespace qorin::ops::php {

struct PoolInput {
  core::validation::AccountName account;
  core::validation::PhpVersion version;
  std::vector<PhpOverride> overrides;  // in the order the request gave them
  std::uint32_t max_children = 0;      // the worker budget, 1 to 256
};

}  // namespace qorin::ops::php
