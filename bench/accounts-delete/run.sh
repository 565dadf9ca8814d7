#!/bin/bash
# scripts/bench accounts-delete: DeleteAccount, GetAccountSuspensionState and
# SetAccountLoginsLocked over the Release daemon's socket against the same
# host work by hand, inside the sandbox (it adds a hundred accounts with
# logins, databases and homes of 10,000 files, and starts a private MariaDB
# server, which must not touch this machine).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
exec "$here/../../tests/sandbox/run-in-sandbox.sh" "$build/bench/accounts-delete/bench_accounts_delete"
