#!/bin/bash
# scripts/bench accounts: the Accounts service over the Release daemon's
# socket against the same account tools run by hand, inside the sandbox (it
# adds 400 users and a home of 100,000 files, which must not touch this
# machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/accounts/bench_accounts"
