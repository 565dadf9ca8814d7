#pragma once
#include "ops/sites/render_vhost.hpp"
