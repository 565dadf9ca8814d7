#!/bin/bash
# scripts/bench rpc: inside the sandbox, since the daemon's start-up reloads
# the PHP-FPM pool tree of every installed version.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/rpc/bench_rpc" "${@:2}"
