#!/bin/bash
# scripts/bench sites: inside the sandbox (it adds a user, 1,000 vhosts and
# runs a private nginx, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/sites/bench_sites" "${@:2}"
