#!/bin/bash
# scripts/bench tail: inside the sandbox (it writes into /var/log/qorin, which
# must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/tail/bench_tail" "${@:2}"
