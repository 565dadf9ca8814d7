// The id of a new cron entry: a version 4 UUID from the kernel's random
// device. No retry and no other source of randomness.
#pragma once

#include <string>

#include "core/result.hpp"
#include "core/validation/cron.hpp"
#include "ops/cron/cron_error.hpp"

namespace qorin::ops::cron {

// 16 bytes of /dev/urandom, version and variant set, in 8-4-4-4-12 lowercase
// form. NoEntryId when the device cannot be opened or gives fewer bytes.
core::Result<core::validation::CronEntryId, CronError> mint_entry_id();

// The UUID text of 16 bytes, with the version 4 and variant bits set.
std::string uuid_v4_text(const unsigned char (&bytes)[16]);

}  // namespace qorin::ops::cron
