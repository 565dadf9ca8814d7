#!/bin/bash
# scripts/bench soak: 64 concurrent clients mixing reads of every service with
# site, database and cron changes on 20 accounts, for a warm-up minute and a
# measured minute (QORIN_SOAK_SECONDS changes both), against the Release
# daemon inside the sandbox: scripts/prepare-host prepares the sandbox's
# copy of the host, and a private nginx and MariaDB server serve it. Ends
# with "soak: PASS" or "soak: FAIL (...)".
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" env QORIN_SOAK_SECONDS="${QORIN_SOAK_SECONDS:-60}" \
  "$build/bench/soak/bench_soak"
