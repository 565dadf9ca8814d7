// The firewall area under one roof, for the Firewall service.
#pragma once

#include "ops/firewall/allow_port.hpp"
#include "ops/firewall/apply_ruleset.hpp"
#include "ops/firewall/ban_address.hpp"
#include "ops/firewall/deny_port.hpp"
#include "ops/firewall/ensure_bans_table.hpp"
#include "ops/firewall/firewall_error.hpp"
#include "ops/firewall/firewall_host.hpp"
#include "ops/firewall/firewall_lock.hpp"
#include "ops/firewall/firewall_paths.hpp"
#include "ops/firewall/list_bans.hpp"
#include "ops/firewall/list_rules.hpp"
#include "ops/firewall/model/active_ban.hpp"
#include "ops/firewall/model/firewall_rule.hpp"
#include "ops/firewall/model/ruleset_state.hpp"
#include "ops/firewall/process_firewall_host.hpp"
#include "ops/firewall/unban_address.hpp"
