// The file-system lookup lives beside its interface.
#pragma once

#include "ops/backup/executable_lookup.hpp"
