#!/bin/bash
# scripts/bench firewall: the firewall's changes with the real nft, inside the
# sandbox (it loads rulesets and thousands of bans, which must never reach
# this machine's network namespace). Takes a few minutes: 10,000 bans are
# added one by one twice over, then 2,000 more. An optional count of bans
# takes a quicker look: scripts/bench firewall 1000.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/firewall/bench_firewall" "${@:2}"
