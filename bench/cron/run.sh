#!/bin/bash
# scripts/bench cron: 300 entry creations through the process host against
# the same tables installed with bare crontab, inside the sandbox (it adds an
# account and installs its crontab, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/cron/bench_cron"
