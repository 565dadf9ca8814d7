// See site_operations.hpp: the site operations share one header.
#pragma once

#include "ops/sites/site_operations.hpp"
