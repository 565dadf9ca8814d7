#!/bin/bash
# scripts/bench monitor: the monitor's readings measured directly, inside the
# sandbox (it adds 200 accounts with homes, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/monitor/bench_monitor"
