#!/bin/bash
# scripts/bench php: pool writes with the real php-fpm8.2, inside the sandbox
# (it adds 500 pools and their users and runs a private php-fpm, which must
# not touch this machine). An optional count of rewrites per side and tree
# takes a quicker or a steadier look: scripts/bench php 5.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/php/bench_php" "${@:2}"
