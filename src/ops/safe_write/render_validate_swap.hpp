// Writing one configuration file: stage beside the target, swap in by a
// rename, validate, reload, and put the previous state back on any failure
// after the swap.
#pragma once

#include <string_view>

#include "core/result.hpp"
#include "ops/safe_write/config_host.hpp"
#include "ops/safe_write/safe_write_error.hpp"

namespace qorin::ops::safe_write {

// The target ends up with mode 0600 whatever its predecessor had. Writes even
// when the contents equal what is on disk. A target that is a symbolic link
// is refused with LinkTarget before anything is written; the reply comes
// only after the rename is flushed to disk. Blocks; takes CONFIG_WRITES.
core::Result<void, SafeWriteError> write_config(ConfigHost& host, std::string_view path,
                                                std::string_view contents, const Command& validate,
                                                const Command& reload);

}  // namespace qorin::ops::safe_write
