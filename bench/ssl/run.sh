#!/bin/bash
# scripts/bench ssl: inside the sandbox (it adds a user, 1,000 TLS vhosts and
# their certificates, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/ssl/bench_ssl" "${@:2}"
