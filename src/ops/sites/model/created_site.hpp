// See create_site_input.hpp, which holds the small site values together.
#pragma once

#include "ops/sites/model/create_site_input.hpp"
